// The console dialogue of the real binary: exact transcripts, the run guard across runs, the end
// of console input at every read, malformed answers, a closed output pipe, console events.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/checks.h"
#include "support/child_process.h"
#include "support/scenario.h"

namespace augprep::test {
namespace {

// Starts the program as a child, feeds it scripted console input and compares its output, error
// text, status and remaining files with exact expectations. The constants are the records of the
// dialogue in printing order, and tests join them into whole transcripts. The Console fixture
// supplies tables but no grid files, so a run meant to succeed there gets a range that starts
// after its end. The tests of arguments at the end add grids where a run started by mistake would
// need something to rewrite.
constexpr const char* WARNING = " WARNING,this program overwrites the original files\r\n";
// Printed between WARNING and YEARS_PROMPT when a marker exists. The file name in it is fixed
// text, the same for a marker called ALREADY.RAN or Already.Ran.
constexpr const char* GUARD_TEXTS =
    " The file Already.ran is in the directory\r\n"
    " Are you sure you want to continue: 1=Yes, 0=No\r\n";
constexpr const char* YEARS_PROMPT = " Enter the name of the augmentation years file\r\n";
constexpr const char* RETIRED_PROMPT = " Enter the name of the retired irrigation cells file\r\n";
constexpr const char* SOURCE_PROMPT = " Enter the name of the augmentation source cells file\r\n";
constexpr const char* YEAR_PROMPT = " Enter the starting and ending years\r\n";
constexpr const char* MARKER_BYTES = " You already ran this program once\r\n";
// Compared with the start of standard error, so more lines may follow. The number in parentheses
// is also the exit status.
const std::string CONSOLE_EOF = "augprep: severe (24): end-of-file during read, unit -4, file CONIN$\n";

// GoogleTest makes a new object for each test, so each starts with a fresh directory. Runs within
// one test share it, and a marker left by one changes the dialogue of the next.
class Console : public ::testing::Test {
  protected:
    void SetUp() override {
        Scenario scenario;
        scenario.years_table += "2006 0.5\n";
        write_tables(dir.path(), scenario);
    }
    ChildResult run(const std::string& input) {
        ChildOptions options;
        options.directory = dir.path();
        return run_child(options, input);
    }
    TempDir dir{TempDir::by_path};
};

TEST_F(Console, CompletedRunWithoutYearsWritesTheDialogueAndTheMarker) {
    // A start year after the end year reads the tables, processes nothing and leaves the marker;
    // standard error says so, since a range typed wrong is its usual cause.
    const ChildResult result = run(answers(2007, 2006));
    EXPECT_EQ(result.output,
              std::string(WARNING) + YEARS_PROMPT + RETIRED_PROMPT + SOURCE_PROMPT + YEAR_PROMPT);
    EXPECT_EQ(result.error, "augprep: warning: the range 2007 to 2006 holds no year\n");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_file(dir.file("Already.Ran")), MARKER_BYTES);
}

TEST_F(Console, AnswersMaySpreadOverLines) {
    // Blank lines are passed over before a name and between the years, and reading goes on until
    // both years are there. 2007 to 2006 is an empty range, so no grids are needed.
    const ChildResult result = run("years.txt\n\nretired.txt\nsources.txt\n2007\n\n2006\n");
    EXPECT_EQ(result.exit_status, 0) << result.error;
    EXPECT_TRUE(path_exists(dir.file("Already.Ran")));
}

TEST_F(Console, EndOfInputAtEveryReadEndsWithReport24OnTheConsole) {
    // Each input stops one answer later than the one before. The last gives one year of two, which
    // must not pass for a complete range.
    const std::string inputs[] = {"", "years.txt\n", "years.txt\nretired.txt\n",
                                  "years.txt\nretired.txt\nsources.txt\n",
                                  "years.txt\nretired.txt\nsources.txt\n2006\n"};
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input);
        const ChildResult result = run(input);
        EXPECT_EQ(result.exit_status, 24);
        EXPECT_TRUE(starts_with(result.error, CONSOLE_EOF));
        // Matters for the loop as well: with a marker present, the next run would ask for
        // confirmation first and read the table name as the answer.
        EXPECT_FALSE(path_exists(dir.file("Already.Ran")));
    }
}

TEST_F(Console, MalformedYearAnswersEndWithTheirReports) {
    struct Case {
        const char* range;
        int status;
    };
    // Text that starts with a letter gives 59; a quoted year, or one that starts like a number but
    // is no 32-bit integer, gives 64. 3e9 is 3000000000, above the limit of 2147483647.
    const Case cases[] = {
        {"abc 2006", 59},         {"2006 x7", 59},  {"1-2 2006", 64},
        {"2006 '2007'", 64},      {"3e9 2006", 64},  // beyond 32 bits: refused, never wrapped
        {"2006 99999999999", 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        const ChildResult result = run(std::string("years.txt\nretired.txt\nsources.txt\n") + c.range + "\n");
        EXPECT_EQ(result.exit_status, c.status);
        EXPECT_NE(result.error.find("(" + std::to_string(c.status) + "): "), std::string::npos)
            << result.error;
        EXPECT_NE(result.error.find("unit -4, file CONIN$\n"), std::string::npos) << result.error;
    }
}

TEST_F(Console, WarningIsExactlyOneRecordOnAnyStandardOutput) {
    const ChildResult result = run("");
    EXPECT_TRUE(starts_with(result.output, WARNING));
}

TEST_F(Console, ClosedOutputPipeEndsWithTheOsErrorLineAndReport38) {
    ChildOptions options;
    options.directory = dir.path();
    // The default action of SIGPIPE would kill the child without a report, so exit status 38 shows
    // that the failed write came back as an error.
    options.output_to_closed_pipe = true;
    const ChildResult result = run_child(options, answers(2007, 2006));
    EXPECT_EQ(result.exit_status, 38);
    EXPECT_TRUE(starts_with(result.error,
                            "augprep: Broken pipe\n"
                            "augprep: severe (38): error during write, unit -1, file CONOUT$\n"));
}

TEST_F(Console, ClosedStandardErrorSendsTheReportNowhere) {
    ChildOptions options;
    options.directory = dir.path();
    // A newly opened file gets the lowest free descriptor, which can be 2 once standard error is
    // closed. A report written there blindly would land in that file, here missing.txt.
    options.close_standard_error = true;
    const ChildResult result = run_child(options, "missing.txt\n");
    EXPECT_EQ(result.exit_status, 24);
    // The missing table was created empty by its open; no file took the report.
    EXPECT_EQ(read_file(dir.file("missing.txt")), "");
    EXPECT_EQ(directory_entries(dir.path()),
              (std::vector<std::string>{"missing.txt", "retired.txt", "sources.txt", "years.txt"}));
    EXPECT_EQ(read_file(dir.file("years.txt")), "year factor\n2006 0.5\n");
}

class RunGuard : public Console {};

TEST_F(RunGuard, AnswerZeroStopsAtOnceAndTouchesNothing) {
    // Not the spelling the program itself writes: the marker is found in any letter case.
    write_file(dir.file("ALREADY.RAN"), "anything");
    const auto before = directory_entries(dir.path());
    // A lone comma or slash gives no value, and the answer then counts as 0.
    for (const char* answer : {"0\n", ",\n", "/\n"}) {
        SCOPED_TRACE(answer);
        const ChildResult result = run(answer);
        EXPECT_EQ(result.output, std::string(WARNING) + GUARD_TEXTS);
        EXPECT_EQ(result.error, "");
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(directory_entries(dir.path()), before);
        EXPECT_EQ(read_file(dir.file("ALREADY.RAN")), "anything");
    }
}

TEST_F(RunGuard, EveryOtherAnswerGoesOn) {
    // None of these is refused as malformed, though T is no number and 1.9 is not whole.
    for (const char* answer : {"1", "2", "-1", "T", "1.9"}) {
        SCOPED_TRACE(answer);
        // Written anew each time, because the completed run before it replaced the content; "old"
        // makes that replacement visible.
        write_file(dir.file("Already.Ran"), "old");
        const ChildResult result = run(std::string(answer) + "\n" + answers(2007, 2006));
        EXPECT_EQ(result.output, std::string(WARNING) + GUARD_TEXTS + YEARS_PROMPT + RETIRED_PROMPT +
                                     SOURCE_PROMPT + YEAR_PROMPT);
        EXPECT_EQ(result.exit_status, 0) << result.error;
        EXPECT_EQ(read_file(dir.file("Already.Ran")), MARKER_BYTES);
    }
}

TEST_F(RunGuard, TheMarkerOfOneRunIsFoundByTheNext) {
    // No marker is made by hand here, so the name a run writes is tested against the name the next
    // run looks for.
    ASSERT_EQ(run(answers(2007, 2006)).exit_status, 0);
    EXPECT_EQ(directory_entries(dir.path()),
              (std::vector<std::string>{"Already.Ran", "retired.txt", "sources.txt", "years.txt"}));
    const ChildResult second = run("0\n");
    EXPECT_EQ(second.output, std::string(WARNING) + GUARD_TEXTS);
}

TEST_F(RunGuard, EndOfInputAtTheConfirmation) {
    write_file(dir.file("Already.Ran"), MARKER_BYTES);
    // An end of input must not be taken for the answer 0, which would end quietly with status 0.
    const ChildResult result = run("");
    EXPECT_EQ(result.exit_status, 24);
    EXPECT_TRUE(starts_with(result.error, CONSOLE_EOF));
}

struct EventCase {
    int signal;
    const char* report;
};

TEST_F(Console, ConsoleEventsEndTheRunByTheirOwnSignalAfterReport200) {
    // Each text is the whole of standard error. SIGTERM gets the closing line alone, without
    // report 200.
    const EventCase cases[] = {
        {SIGINT,
         "augprep: error (200): program aborting due to control-C event\n"
         "augprep: no year was changed\n"},
        {SIGQUIT,
         "augprep: error (200): program aborting due to control-BREAK event\n"
         "augprep: no year was changed\n"},
        {SIGHUP,
         "augprep: error (200): program aborting due to window-CLOSE event\n"
         "augprep: no year was changed\n"},
        {SIGTERM, "augprep: no year was changed\n"},
    };
    for (const EventCase& c : cases) {
        SCOPED_TRACE(c.signal);
        ChildOptions options;
        options.directory = dir.path();
        RunningChild child(options);
        // The signal must find the program waiting for its first answer; sent earlier, it could
        // arrive during startup, before any handler is in place.
        ASSERT_TRUE(child.wait_for_output(YEARS_PROMPT));
        child.send_signal(c.signal);
        // Closing the input would compete with the signal, since an end of input ends the run with
        // 24.
        const ChildResult result = child.finish(/*keep_input_open=*/true);
        // The child must die of the signal itself, so that a parent such as a shell sees an
        // interrupted program and not a plain exit status.
        EXPECT_EQ(result.signal, c.signal);
        EXPECT_EQ(result.error, c.report);
        EXPECT_FALSE(path_exists(dir.file("Already.Ran")));
    }
}

TEST_F(Console, SignalIgnoredAtStartStaysIgnored) {
    ChildOptions options;
    options.directory = dir.path();
    // An ignored signal stays ignored across exec, which is how nohup protects a program from
    // SIGHUP. A handler installed regardless would undo that and end this run.
    options.ignored_signals = {SIGINT, SIGHUP};
    RunningChild child(options);
    ASSERT_TRUE(child.wait_for_output(YEARS_PROMPT));
    child.send_signal(SIGINT);
    child.send_signal(SIGHUP);
    child.write_input(answers(2007, 2006));
    const ChildResult result = child.finish();
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 0) << result.error;
}

}  // namespace
}  // namespace augprep::test

namespace augprep::test {
namespace {

TEST(HelpAndVersion, AnswerAndTouchNothingEvenBesideAMarkerAndGridFiles) {
    TempDir dir{TempDir::by_path};
    write_tables(dir.path(), Scenario{});
    write_year(dir.path(), 2006, 3);
    write_file(dir.file("Already.Ran"), " You already ran this program once\r\n");
    std::vector<std::string> before;
    // Name and content are joined into one string per file, so a file added, removed, renamed or
    // changed makes the vectors differ.
    for (const std::string& name : directory_entries(dir.path()))
        before.push_back(name + read_file(dir.file(name)));
    struct Case {
        const char* argument;
        const char* output_start;
    };
    for (const Case c :
         {Case{"--help", "usage: augprep\n"}, Case{"--version", "augprep " AUGPREP_VERSION "\n"}}) {
        SCOPED_TRACE(c.argument);
        ChildOptions options;
        options.directory = dir.path();
        options.arguments = {c.argument};
        // Answers that would confirm and run, were they read.
        const ChildResult result = run_child(options, "1\n" + answers(2006, 2006));
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_TRUE(starts_with(result.output, c.output_start));
        EXPECT_EQ(result.error, "");
        std::vector<std::string> after;
        for (const std::string& name : directory_entries(dir.path()))
            after.push_back(name + read_file(dir.file(name)));
        EXPECT_TRUE(after == before);
    }
}

TEST(HelpAndVersion, AFailedWriteIsReportedWithStatusOne) {
    for (const char* argument : {"--help", "--version"}) {
        SCOPED_TRACE(argument);
        ChildOptions options;
        options.program = "/bin/sh";
        // With `sh -c`, the argument after the script becomes $0, so the program's path needs no
        // quoting inside the script. exec replaces the shell, so the status is the program's own.
        options.arguments = {"-c", std::string("exec \"$0\" ") + argument + " >/dev/full", AUGPREP_BINARY};
        const ChildResult result = run_child(options, "");
        EXPECT_EQ(result.exit_status, 1);
        // /dev/full opens normally and fails each write for lack of space. Buffered output may
        // meet that only when flushed, so the flush must be checked too.
        EXPECT_EQ(result.error, "augprep: write error: No space left on device\n");
    }
}

// An argument the tool does not know is a usage error that touches nothing: a mistyped option
// must never start a run that rewrites files.
TEST(Arguments, UnknownOnesEndWithAUsageLineAndStatus2TouchingNothing) {
    struct Case {
        std::vector<std::string> arguments;
        const char* named;
    };
    // `--help` and `--version` must stand alone, so the argument after them is the one named. In
    // the last case the escape byte comes out as the four characters \x1B, which a terminal does
    // not act on.
    const Case cases[] = {
        {{"--dry-run"}, "--dry-run"},        {{"-x"}, "-x"},
        {{"years.txt"}, "years.txt"},        {{"--help", "x"}, "x"},
        {{"--version", "--help"}, "--help"}, {{"a\x1b[31mb"}, "a\\x1B[31mb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        TempDir dir{TempDir::by_path};
        write_tables(dir.path(), Scenario{});
        write_year(dir.path(), 2006, 3);
        const auto before = directory_entries(dir.path());
        // Tables, grids and answers for 2006 are all there, so a run started by mistake could
        // rewrite this file while the list of names stayed the same.
        const std::string mi = read_file(dir.file("2006.mi"));
        ChildOptions options;
        options.directory = dir.path();
        options.arguments = c.arguments;
        const ChildResult result = run_child(options, answers(2006, 2006));
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.error,
                  std::string("augprep: unknown argument '") + c.named + "'; see 'augprep --help'\n");
        EXPECT_EQ(directory_entries(dir.path()), before);
        EXPECT_TRUE(read_file(dir.file("2006.mi")) == mi);
    }
}

}  // namespace
}  // namespace augprep::test
