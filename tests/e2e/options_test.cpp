// augprep driven by options instead of answers, end to end: a run by options is the run by answers
// (files, reports, restart line, status) without a word on standard output; paths are used whole;
// each misuse is a usage error that touches nothing and reads nothing; a present marker needs
// --again; warnings and --strict; the JSON summary; -h and -V; make_demo --years.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#ifdef AUGPREP_HAVE_JSON
#include <nlohmann/json.hpp>
#endif

#include "support/checks.h"
#include "support/child_process.h"
#include "support/scenario.h"

namespace augprep::test {
namespace {

// The whole group of four options that replaces the dialogue's answers. Tests copy it and append
// to the copy. The last year must stay the last element, because
// AMissingGridFileIsRefusedBeforeAnyChange widens the range by overwriting back().
const std::vector<std::string> OPTIONS_2006_2007 = {"--years",     "years.txt", "--retired",
                                                    "retired.txt", "--sources", "sources.txt",
                                                    "--range",     "2006",      "2007"};

// The common starting point: a table that gives 2006 the factor 0.5 and 2007 the factor 0.7, and
// grid files for just those years. 2008 is in neither, so a test that adds only its files gets the
// warning about a year not in the table, and not the refusal for a missing file.
void two_years(const std::string& dir) {
    write_tables(dir, small_scenario("2006 0.5\n2007 0.7\n"));
    write_year(dir, 2006, 6);
    write_year(dir, 2007, 7);
}

// Standard error with the directory written as %D and the traceback left out.
std::string reports_of(const std::string& error, const std::string& directory) {
    std::string reports;
    std::istringstream stream(error);
    for (std::string line; std::getline(stream, line);) {
        // Keeping only the lines with the tool's own prefix is what drops the traceback.
        if (!line.starts_with("augprep: ")) continue;
        // Each search starts again at the head of the line, so a directory named twice is replaced
        // twice. This ends because "%D" does not contain the directory's path; an empty directory
        // would match at 0 forever, so callers must pass a real path.
        for (std::size_t at = line.find(directory); at != std::string::npos; at = line.find(directory))
            line.replace(at, directory.size(), "%D");
        reports += line + "\n";
    }
    return reports;
}

// A state to compare under both ways of driving the tool. The arrange step runs after two_years,
// so it can overwrite one of the files written there.
struct ByBothCase {
    const char* what;
    std::function<void(const std::string& dir)> arrange;
};

// The run by answers is the yardstick: no status or report is spelled out here, only that the run
// by options gives the same. The exception is standard output, which the dialogue fills with
// prompts and the options leave empty.
TEST(Options, ARunByOptionsIsTheRunByAnswers) {
    const ByBothCase cases[] = {
        {"a clean run", [](const std::string&) {}},
        // A file that is there but runs short shows only while it is read: the years before it stay done.
        {"a failing second year", [](const std::string& d) { write_file(d + "/2007.08.rcg", "1.5\n"); }},
        {"a report on a table",
         [](const std::string& d) { write_file(d + "/retired.txt", "row col code\n1 2 7x\n"); }},
    };
    for (const ByBothCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Both directories are new for each case, since a run rewrites its grid files and may
        // leave the marker, which would turn the next run with options into a refusal.
        TempDir by_answers{TempDir::by_path};
        TempDir by_options{TempDir::by_path};
        for (const std::string& dir : {by_answers.path().string(), by_options.path().string()}) {
            two_years(dir);
            c.arrange(dir);
        }
        const ChildResult answered = run_in(by_answers.path(), answers(2006, 2007));
        const ChildResult optioned = run_in(by_options.path(), "", OPTIONS_2006_2007);
        EXPECT_EQ(optioned.exit_status, answered.exit_status) << optioned.error;
        // The two runs work in directories of different names, so a report that holds a path would
        // never match until reports_of has put %D in its place.
        EXPECT_EQ(reports_of(optioned.error, by_options.path()),
                  reports_of(answered.error, by_answers.path()));
        EXPECT_EQ(optioned.output, "");
        // The journal is taken out of both listings, so it may differ between the two runs; the
        // remaining entries must be equal. Comparing inside EXPECT_TRUE keeps a mismatch from
        // printing whole grid files.
        EXPECT_TRUE(without_journal(directory_contents(by_options.path())) ==
                    without_journal(directory_contents(by_answers.path())));
    }
}

// Each table is given a path that shortening, splitting or trimming would break: one in a
// subdirectory, one long and absolute with blanks and a comma, and one whose name begins and ends
// with a blank.
TEST(Options, PathsAreUsedWhole) {
    TempDir dir{TempDir::by_path};
    two_years(dir.path());
    const std::string long_directory = "tables of the scenario that a modeller named at some length, 2026";
    // Guards the premise of the test: the directory's name has 65 characters and "/retired
    // cells.txt" adds 18, so even the relative path has 83, more than 80. Shortening the name must
    // not quietly take the path below that length.
    ASSERT_GT(long_directory.size() + 20, 80u);
    std::filesystem::create_directories(dir.file(long_directory));
    std::filesystem::create_directories(dir.file("sub"));
    // The factor here is 0.25, while the years.txt left in the working directory says 0.5. Only a
    // run that read the file in the subdirectory can produce the grids expected below.
    write_file(dir.file("sub/years.txt"), "year factor\n2006 0.25\n");
    // The tables are moved, not copied, so a run that fell back to the plain names would find no
    // file there.
    std::filesystem::rename(dir.file("retired.txt"), dir.file(long_directory + "/retired cells.txt"));
    std::filesystem::rename(dir.file("sources.txt"), dir.file(" sources.txt "));
    // Writes 2006 again to get hold of the file contents that expected_year computes from. It has
    // to come before the run, or it would overwrite the results under test.
    const YearFiles files = write_year(dir.path(), 2006, 6);
    // Both spellings are mixed on purpose in one command: a value after an equals sign and a value
    // as the next argument, with the range given as a pair joined by a comma.
    const ChildResult result =
        run_in(dir.path(), "",
               {"--years=sub/years.txt", "--retired", dir.file(long_directory + "/retired cells.txt"),
                "--sources", " sources.txt ", "--range=2006,2006"});
    ASSERT_EQ(result.exit_status, 0) << result.error;
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.error, "");
    const std::vector<std::string> expected = expected_year(files, small_scenario("2006 0.25\n"), 0.25f);
    // The entries of expected stand in the order of GRID_SUFFIXES, so one index picks both the
    // computed text and the file to compare it with.
    for (std::size_t index = 0; index < expected.size(); ++index) {
        EXPECT_TRUE(read_file(dir.file(std::string("2006") + GRID_SUFFIXES[index])) == expected[index])
            << GRID_SUFFIXES[index];
    }
}

TEST(Options, EachMisuseIsAUsageErrorThatTouchesAndReadsNothing) {
    const std::vector<std::string> tables = {"--years",     "years.txt", "--retired",
                                             "retired.txt", "--sources", "sources.txt"};
    // Starts from a fresh copy of the three table options at each call, so the additions of one
    // misuse do not leak into the next.
    const auto with = [&tables](std::vector<std::string> more) {
        std::vector<std::string> arguments = tables;
        arguments.insert(arguments.end(), more.begin(), more.end());
        return arguments;
    };
    // The complaint is only the middle of the message; the "augprep: " before it and the pointer
    // to --help after it are added where standard error is compared.
    struct Misuse {
        std::vector<std::string> arguments;
        const char* complaint;
    };
    // The years are refused at two stages with different words. 3000000000 does not fit the whole
    // numbers up to 2147483647, so it is "not a year"; 20007 fits but lies outside 1 to 2100. Only
    // then is the order looked at, as with 2007 2006. With "2006 to 2007" the second word is the
    // one complained of, not the extra third one.
    const Misuse misuses[] = {
        {{"--years", "years.txt", "--retired", "retired.txt", "--range", "2006", "2007"},
         "--years, --retired, --sources and --range go together; missing: --sources"},
        {with({}), "--years, --retired, --sources and --range go together; missing: --range"},
        {with({"--range", "2006", "to"}),
         "--range: 'to' is not a year (a whole number from -2147483648 to 2147483647)"},
        {with({"--range", "2006", "to", "2007"}),
         "--range: 'to' is not a year (a whole number from -2147483648 to 2147483647)"},
        {with({"--range", "2006.5", "2007"}),
         "--range: '2006.5' is not a year (a whole number from -2147483648 to 2147483647)"},
        {with({"--range", "2006", "T"}),
         "--range: 'T' is not a year (a whole number from -2147483648 to 2147483647)"},
        {with({"--range", "2006", "3000000000"}),
         "--range: '3000000000' is not a year (a whole number from -2147483648 to 2147483647)"},
        {with({"--range=2006"}), "--range=FIRST,LAST needs two years separated by a comma"},
        {with({"--range", "2006"}), "--range needs two years, FIRST and LAST"},
        {with({"--range=2006,2007", "--again", "--again"}), "--again is given twice"},
        {{"--again"}, "--again goes with --years, --retired, --sources and --range"},
        {with({"--range=2006,2007", "--strict"}), "--strict goes with --check"},
        {with({"--range", "2006", "20007"}), "--range 2006 20007: 20007 is not a year from 1 to 2100"},
        {with({"--range=0,2006"}), "--range 0 2006: 0 is not a year from 1 to 2100"},
        {with({"--range", "2007", "2006"}),
         "--range 2007 2006: the first year is after the last, so the range holds no year"},
        {with({"--check", "--range", "2007", "2006"}),
         "--range 2007 2006: the first year is after the last, so the range holds no year"},
        {{"--years", "yeras.txt", "--retired", "retired.txt", "--sources", "sources.txt", "--range", "2006",
          "2007"},
         "--years yeras.txt: no such file (nothing was created)"},
        {{"--check", "--years", "years.txt", "--retired", "retired.txt", "--sources", "sourcse.txt",
          "--range", "2006", "2007"},
         "--sources sourcse.txt: no such file (nothing was created)"},
        {{"--check", "--json"},
         "--json goes with --years, --retired, --sources and --range (the dialogue writes its prompts on "
         "standard output)"},
        {with({"--range=2006,2007", "--years=other.txt"}), "--years is given twice"},
        {{"--years="}, "--years needs a file name"},
        {{"--yearz", "years.txt"}, "unknown argument '--yearz'"},
    };
    // One directory serves every misuse and is compared once, after the loop. That works because
    // none of them may change it; if the final comparison fails, any of the commands can be the
    // cause.
    TempDir dir{TempDir::by_path};
    two_years(dir.path());
    const auto before = directory_contents(dir.path());
    for (const Misuse& misuse : misuses) {
        SCOPED_TRACE(misuse.complaint);
        // The shell's `cat` gets whatever augprep left of standard input: all of it.
        std::string command = "'" + std::string(AUGPREP_BINARY) + "'";
        // Single quotes pass an argument through the shell unchanged, blanks included, as long as
        // it holds no single quote itself. Keep that in mind when adding a misuse.
        for (const std::string& argument : misuse.arguments) command += " '" + argument + "'";
        ChildOptions options;
        options.program = "/bin/sh";
        options.directory = dir.path();
        // The shell's own exit status is that of cat, so augprep's status has to be echoed before
        // cat runs. Standard output then holds, in this order, what augprep wrote, the status
        // line, and the input it did not read.
        options.arguments = {"-c", command + "; echo \"status $?\"; cat"};
        const std::string answers_text = "1\n" + answers(2006, 2007);
        const ChildResult result = run_child(options, answers_text);
        std::string output = result.output;
        // A script that asked for JSON gets its object first, even for a refused command line.
        if (std::find(misuse.arguments.begin(), misuse.arguments.end(), "--json") != misuse.arguments.end()) {
            // The object must be a complete line of its own. The ASSERT stops the test when there
            // is no newline, since the cut below relies on a real position.
            const std::size_t line_end = output.find('\n');
            ASSERT_NE(line_end, std::string::npos);
            EXPECT_NE(output.substr(0, line_end).find("\"status\":2,\"outcome\":\"usage_error\""),
                      std::string::npos)
                << output;
            // With the JSON line removed, the rest must meet the same expectation as for the
            // misuses without --json.
            output.erase(0, line_end + 1);
        }
        // An exact match proves two things at once: nothing was written ahead of the status line,
        // and the whole of the input came back, so not one answer was consumed.
        EXPECT_EQ(output, "status 2\n" + answers_text);
        EXPECT_EQ(result.error, "augprep: " + std::string(misuse.complaint) + "; see 'augprep --help'\n");
    }
    EXPECT_TRUE(directory_contents(dir.path()) == before);
}

// The counterpart of the misuse test for a run that succeeds: a script may have its own data on
// standard input, and a run by options must leave it for the next command.
TEST(Options, NoAnswerIsReadFromStandardInput) {
    TempDir dir{TempDir::by_path};
    two_years(dir.path());
    std::string command = "'" + std::string(AUGPREP_BINARY) + "'";
    for (const std::string& argument : OPTIONS_2006_2007) command += " '" + argument + "'";
    ChildOptions options;
    options.program = "/bin/sh";
    options.directory = dir.path();
    options.arguments = {"-c", command + "; echo \"status $?\"; cat"};
    const ChildResult result = run_child(options, "0\nno.txt\n");
    // The two input lines come back after "status 0", and nothing stands before it, so the run
    // neither read an answer nor wrote a prompt.
    EXPECT_EQ(result.output, "status 0\n0\nno.txt\n") << result.error;
}

TEST(Options, APresentMarkerNeedsAgain) {
    TempDir dir{TempDir::by_path};
    two_years(dir.path());
    write_file(dir.file("Already.Ran"), " You already ran this program once\r\n");
    // Taken with the marker already in place, so the comparisons also show that a refusal neither
    // removes nor rewrites it.
    const auto before = directory_contents(dir.path());
    // The empty string stands for a plain run. It is filtered out below, because passing it on
    // would hand augprep an empty argument. A check is refused just as a run is.
    for (const char* check : {"", "--check"}) {
        SCOPED_TRACE(check);
        std::vector<std::string> arguments = OPTIONS_2006_2007;
        if (*check != '\0') arguments.push_back(check);
        const ChildResult refused = run_in(dir.path(), "", arguments);
        // Status 3 is a refusal because of what the directory holds; a mistake in the command line
        // itself gives 2.
        EXPECT_EQ(refused.exit_status, 3);
        EXPECT_EQ(refused.output, "");
        EXPECT_EQ(
            refused.error,
            "augprep: this directory was already run (Already.Ran is here); give --again to augment its "
            ".mi files a second time\naugprep: no year was changed\n");
        EXPECT_TRUE(directory_contents(dir.path()) == before);
    }
    std::vector<std::string> again = OPTIONS_2006_2007;
    again.push_back("--again");
    // Runs in the very directory that was just refused, so --again is the only thing that differs
    // from the plain command above.
    const ChildResult result = run_in(dir.path(), "", again);
    EXPECT_EQ(result.exit_status, 0) << result.error;
    // Status 0 alone would not show that the files were augmented again; the changed 2006.mi does.
    // The year suits this because its factor, 0.5, is above 0.
    EXPECT_TRUE(read_file(dir.file("2006.mi")) != before.at("2006.mi"));
}

// The dialogue keeps its empty range (a warning, status 0, the marker); with options an empty range
// is a typo, refused before anything is read.
TEST(Options, AnEmptyRangeWarnsInTheDialogueAndIsRefusedWithOptionsAndStrictTurnsWarningsIntoStatusOne) {
    // The range breaks two rules, since -1 is below 1 and also comes before 2006. The message
    // expected at the end names the first, which shows that the bounds are checked before the
    // order. It also shows that "-1" is taken as a year and not as an option.
    const std::vector<std::string> empty_range = {"--years",     "years.txt", "--retired",
                                                  "retired.txt", "--sources", "sources.txt",
                                                  "--range",     "2006",      "-1"};
    const std::string warning = "augprep: warning: the range 2006 to -1 holds no year\n";
    TempDir by_answers{TempDir::by_path};
    two_years(by_answers.path());
    const ChildResult answered = run_in(by_answers.path(), answers(2006, -1));
    EXPECT_EQ(answered.exit_status, 0);
    EXPECT_EQ(answered.error, warning);
    // An empty range still counts as a run in the dialogue, so the marker is written although no
    // year was touched.
    EXPECT_TRUE(path_exists(by_answers.file("Already.Ran")));

    TempDir dir{TempDir::by_path};
    two_years(dir.path());
    const ChildResult checked = run_in(dir.path(), answers(2006, -1), {"--check"});
    EXPECT_EQ(checked.exit_status, 0);
    EXPECT_EQ(checked.error, warning);
    // The warning stays as it was; --strict adds the line with the count after it and turns the
    // status from 0 to 1. The same directory can be used again because a check leaves it as it is.
    const ChildResult strict = run_in(dir.path(), answers(2006, -1), {"--check", "--strict"});
    EXPECT_EQ(strict.exit_status, 1);
    EXPECT_EQ(strict.error, warning + "augprep: the check gave 1 warning; status 1 for --strict\n");
    // A sound check under --strict ends with 0; a year not in the table is a warning.
    std::vector<std::string> sound = OPTIONS_2006_2007;
    sound.insert(sound.end(), {"--check", "--strict"});
    EXPECT_EQ(run_in(dir.path(), "", sound).exit_status, 0);
    // The grid files of 2008 are supplied but its table entry is not. Without the files the
    // command would end in the refusal with status 3 before it could give the warning.
    write_year(dir.path(), 2008, 8);
    std::vector<std::string> unlisted = {
        "--check",          "--strict", "--years=years.txt", "--retired=retired.txt", "--sources=sources.txt",
        "--range=2007,2008"};
    const ChildResult flagged = run_in(dir.path(), "", unlisted);
    EXPECT_EQ(flagged.exit_status, 1);
    // Only the beginning is compared, because --strict puts its own closing line after the
    // warnings.
    EXPECT_TRUE(starts_with(flagged.error,
                            "augprep: warning: year 2008: not in the years table, so its factor is 0\n"))
        << flagged.error;
    // Covers all the checks made in this directory, with answers and with options: none of them
    // may leave the marker.
    EXPECT_FALSE(path_exists(dir.file("Already.Ran")));

    TempDir run_dir{TempDir::by_path};
    two_years(run_dir.path());
    const auto before = directory_contents(run_dir.path());
    const ChildResult run = run_in(run_dir.path(), "", empty_range);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.error, "augprep: --range 2006 -1: -1 is not a year from 1 to 2100; see 'augprep --help'\n");
    EXPECT_TRUE(directory_contents(run_dir.path()) == before);
}

// What the tables hold that reads soundly but is almost surely a mistake: a run with options warns
// on standard error and still ends with 0, a check lists the same lines (and fails under --strict),
// and the dialogue keeps its standard error as it always was.
TEST(Options, WhatIsAlmostSurelyAMistakeIsWarnedWithOptionsAndNotInTheDialogue) {
    // One pair of tables and the warnings they give. The fields keep apart what a run and a check
    // word alike and what only a run says in its summary; a case with both empty must stay silent.
    struct WarningCase {
        const char* what;
        std::string years;                     // the years table's records
        std::string sources;                   // the source cells table's records
        std::vector<std::string> table_lines;  // the same in a run and a check
        std::string run_only;                  // the run's summary of the years it leaves as they are
    };
    // Source records with nothing to warn about, for the cases whose point lies in the years
    // table.
    const std::string sources = "1 4 3 120.5\n1 5 3 80.25\n";
    std::string eleven_commas;
    std::vector<std::string> ten_named;
    for (int row = 1; row <= 11; ++row) {
        eleven_commas += std::to_string(row) + " 9 3 2,5\n";
        if (row <= 10)
            ten_named.push_back("in sources.txt at line " + std::to_string(row + 1) +
                                ": '2,5' is read as 2 (a comma separates values); for a decimal, write 2.5");
    }
    // The total counts all eleven records, including the ten already named, so it is not the
    // number of those left over.
    ten_named.push_back("11 records in all end in a value followed by a comma and digits");
    // The silent cases mark the limits of each warning. "1,5" is warned of, but "1, 5" and "1 ,5"
    // have a blank at the comma, and "2.5,3" and "-120,5" do not have a plain whole number before
    // it. A repeat is named only if its values differ: 2006 with 0.5 and 0.6 is, 2007 with 0.7
    // twice is not.
    const WarningCase cases[] = {
        {"a decimal comma in the years table",
         "2006 1,5\n2007 0.7\n",
         sources,
         {"in years.txt at line 2: '1,5' is read as 1 (a comma separates values); for a decimal, write 1.5"},
         ""},
        {"a decimal comma in the sources table",
         "2006 0.5\n2007 0.7\n",
         "1 4 3 120,5\n1 5 3 80.25\n",
         {"in sources.txt at line 2: '120,5' is read as 120 (a comma separates values); for a decimal, write "
          "120.5"},
         ""},
        {"a comma with a blank beside it separates values", "2006 1, 5\n2007 1 ,5\n", sources, {}, ""},
        {"a signed or decimal value before the comma is not one",
         "2006 2.5,3\n2007 0.7\n",
         "1 4 3 -120,5\n1 5 3 80.25\n",
         {},
         ""},
        {"ten records named, the rest counted", "2006 0.5\n2007 0.7\n", eleven_commas, ten_named, ""},
        {"a year listed twice",
         "2006 0.5\n2007 0.7\n2006 0.6\n2007 0.7\n",
         sources,
         {"years listed twice with different factors (the later one is taken): 2006"},
         ""},
        {"a cell listed twice and a rate of 0",
         "2006 0.5\n2007 0.7\n",
         "1 4 3 120.5\n1 5 3 80.25\n1 4 3 99\n2 2 3 0\n1 5 3 80.25\n",
         {"source cells listed twice with different rates (the later one is taken): (1,4)",
          "1 source cell has rate 0 and gets no augmentation: (2,2)"},
         ""},
        {"a year of the range not in the table",
         "2006 0.5\n",
         sources,
         {},
         "years of the range that are not augmented: 2007 (not in the years table)"},
        {"a year of factor 0",
         "2006 0.5\n2007 0\n",
         sources,
         {},
         "years of the range that are not augmented: 2007 (factor not above 0)"},
    };
    for (const WarningCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string expected;
        for (const std::string& line : c.table_lines) expected += "augprep: warning: " + line + "\n";
        // The order is part of what is tested: first the lines about the tables, then the one
        // summary of the years left as they are.
        const std::string run_expected =
            expected + (c.run_only.empty() ? "" : "augprep: warning: " + c.run_only + "\n");

        // The check comes first and the run follows in the same directory. This depends on the
        // check leaving no marker, since the run is given without --again.
        TempDir by_options{TempDir::by_path};
        two_years(by_options.path());
        write_file(by_options.file("years.txt"), "year factor\n" + c.years);
        write_file(by_options.file("sources.txt"), "row col code rate\n" + c.sources);
        std::vector<std::string> check = OPTIONS_2006_2007;
        check.insert(check.end(), {"--check", "--strict"});
        const ChildResult checked = run_in(by_options.path(), "", check);
        // A year left as it is also fails the strict check, though the check does not word it as
        // the run does. That is why run_only decides the status here but is not part of the text
        // compared.
        EXPECT_EQ(checked.exit_status, c.table_lines.empty() && c.run_only.empty() ? 0 : 1);
        // A prefix is enough because the line for --strict follows. For a case without table lines
        // the prefix is empty and matches anything, so there the status carries the test.
        EXPECT_TRUE(starts_with(checked.error, expected)) << checked.error;

        const ChildResult optioned = run_in(by_options.path(), "", OPTIONS_2006_2007);
        EXPECT_EQ(optioned.exit_status, 0);
        // Compared whole, unlike the check's: any further warning from the run fails the case, and
        // so does a missing summary.
        EXPECT_EQ(optioned.error, run_expected);

        TempDir by_answers{TempDir::by_path};
        two_years(by_answers.path());
        write_file(by_answers.file("years.txt"), "year factor\n" + c.years);
        write_file(by_answers.file("sources.txt"), "row col code rate\n" + c.sources);
        const ChildResult answered = run_in(by_answers.path(), answers(2006, 2007));
        EXPECT_EQ(answered.exit_status, 0);
        EXPECT_EQ(answered.error, "");
        // Warnings must not alter results, so both runs have to leave the same files. Only the
        // side run with options has its journal taken out; one left behind by the dialogue's run
        // would show up as a difference.
        EXPECT_TRUE(directory_contents(by_answers.path()) ==
                    without_journal(directory_contents(by_options.path())));
    }
}

// A year of the range whose ten grid files are not all there is refused before the first change,
// naming the first missing file, even when an interrupted run waits to be finished: the refusal
// comes before that recovery too. The dialogue keeps its report after the change.
TEST(Options, AMissingGridFileIsRefusedBeforeAnyChange) {
    TempDir dir{TempDir::by_path};
    two_years(dir.path());
    write_year(dir.path(), 2008, 8);
    // 2008 gets a factor above 0, so the missing files belong to a year that the run would really
    // augment.
    write_file(dir.file("years.txt"), "year factor\n2006 0.5\n2007 0.7\n2008 0.9\n");
    // Two files are removed to pin down which one counts as first. The message names 2008.09.pmp
    // although 2008.07.rcg sorts before it, so the tool's own order of the files decides, not the
    // alphabet.
    std::filesystem::remove(dir.file("2008.07.rcg"));
    std::filesystem::remove(dir.file("2008.09.pmp"));
    const auto before = directory_contents(dir.path());
    std::vector<std::string> to_2008 = OPTIONS_2006_2007;
    // Replaces the 2007 that ends the shared options, so the range becomes 2006 to 2008.
    to_2008.back() = "2008";
    const std::string refusal =
        "augprep: 2008.09.pmp is not here: a run would stop at year 2008 with the years before it rewritten; "
        "supply it, then run again\naugprep: no year was changed\n";
    // The check must foretell exactly what the run would say, so both are held to the same status
    // and text. The refused run changes nothing, which lets both share the directory.
    for (const bool check : {false, true}) {
        std::vector<std::string> arguments = to_2008;
        if (check) arguments.push_back("--check");
        const ChildResult refused = run_in(dir.path(), "", arguments);
        EXPECT_EQ(refused.exit_status, 3);
        EXPECT_EQ(refused.output, "");
        EXPECT_EQ(refused.error, refusal);
        EXPECT_TRUE(directory_contents(dir.path()) == before);
    }
}

#ifdef AUGPREP_HAVE_JSON
TEST(Options, TheJsonSummaryParsesAndAgreesWithTheText) {
    TempDir dir{TempDir::by_path};
    two_years(dir.path());
    write_year(dir.path(), 2008, 8);
    // The name is split into two literals because a hex escape takes in every hex digit that
    // follows: in "\x01ars" the "a" would become part of the number. After \xFF comes a dot, which
    // ends the escape. The byte 0xFF is never valid in UTF-8, so the name cannot go into JSON as
    // it is.
    const std::string odd_name = std::string(
        "ye\x01"
        "ars\xFF.txt");
    std::filesystem::copy_file(dir.file("years.txt"), dir.file(odd_name));
    const std::vector<std::string> arguments = {"--check",     "--years",   odd_name,      "--retired",
                                                "retired.txt", "--sources", "sources.txt", "--range",
                                                "2006",        "2008"};
    // The two commands differ only in --json. Both are checks, so the second finds the directory
    // just as the first did and their results can be compared.
    std::vector<std::string> with_json = arguments;
    with_json.push_back("--json");
    const ChildResult json_run = run_in(dir.path(), "", with_json);
    const ChildResult text_run = run_in(dir.path(), "", arguments);
    ASSERT_EQ(json_run.exit_status, 0) << json_run.error;
    ASSERT_EQ(text_run.exit_status, 0) << text_run.error;
    EXPECT_EQ(json_run.error, text_run.error);
    ASSERT_TRUE(json_run.output.ends_with("}\n"));
    // Parsing throws when anything but one JSON value is on standard output, and that fails the
    // test.
    const nlohmann::json summary = nlohmann::json::parse(json_run.output);
    // In the parsed string the odd bytes are spelled out: a backslash, an x and two hex digits,
    // four characters for each byte. The doubled backslashes here are only C++ quoting.
    EXPECT_EQ(summary["tables"]["years"], "ye\\x01ars\\xFF.txt");
    const std::string& text = text_run.output;
    // Rebuilds the line of the text report from the JSON numbers and looks for it in the other
    // run's output, so a figure that differs between the two forms fails the test without being
    // written down here.
    const std::string scenario_line =
        "check: scenario: " + std::to_string(summary["scenario"]["retired_cells"].get<int>()) +
        " retired cells, " + std::to_string(summary["scenario"]["source_cells"].get<int>()) +
        " source cells, " + std::to_string(summary["scenario"]["both"].get<int>()) + " both\n";
    EXPECT_NE(text.find(scenario_line), std::string::npos) << scenario_line;
    EXPECT_NE(text.find("check: range 2006 to 2008: " + std::to_string(summary["range"]["years"].get<int>()) +
                        " years\n"),
              std::string::npos);
    ASSERT_EQ(summary["years"].size(), 3u);
    for (const nlohmann::json& year : summary["years"]) {
        // The wording for an unchanged year matters for 2008, whose factor is 0. The factor is
        // taken from factor_text, since turning the numeric field into text could give other
        // digits than the report prints.
        std::string line =
            "check: year " + std::to_string(year["year"].get<int>()) + ": factor " +
            year["factor_text"].get<std::string>() + ", .mi " +
            (year["mi_augmented"].get<bool>() ? "augmented" : "written back unchanged (factor not above 0)") +
            "; cells that change:";
        // The report lists the counts in the order of GRID_SUFFIXES, so the line has to be put
        // together in that order to be found.
        for (const char* suffix : GRID_SUFFIXES)
            line +=
                std::string(" ") + suffix + " " + std::to_string(year["changed_cells"][suffix].get<int>());
        EXPECT_NE(text.find(line + "\n"), std::string::npos) << line;
    }
    ASSERT_EQ(summary["warnings"].size(), 1u);
    // A warning in the summary is the bare sentence, without the "augprep: warning: " that it has
    // on standard error.
    EXPECT_EQ(summary["warnings"][0], "year 2008: not in the years table, so its factor is 0");
    // 0.5 has an exact binary form, so comparing for equality holds whatever precision the factor
    // had on its way; 0.7 would not allow that.
    EXPECT_EQ(summary["years"][0]["factor"].get<double>(), 0.5);
}
#else
// Apart from --json the command is sound, so status 2 can only come from the library that the
// build lacks.
TEST(Options, JsonIsRefusedByABuildWithoutTheLibrary) {
    TempDir dir{TempDir::by_path};
    two_years(dir.path());
    std::vector<std::string> arguments = OPTIONS_2006_2007;
    arguments.insert(arguments.end(), {"--check", "--json"});
    const ChildResult result = run_in(dir.path(), "", arguments);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.error, "augprep: JSON support was not built into this augprep; see 'augprep --help'\n");
}
#endif

TEST(Options, ShortHelpAndVersion) {
    TempDir dir{TempDir::by_path};
    // The first entry is written out as a std::pair to give the list its element type; the second
    // is then converted to it.
    for (const auto& [short_form, long_form] : {std::pair{"-h", "--help"}, {"-V", "--version"}}) {
        const ChildResult short_result = run_in(dir.path(), "", {short_form});
        const ChildResult long_result = run_in(dir.path(), "", {long_form});
        EXPECT_EQ(short_result.exit_status, 0);
        EXPECT_EQ(short_result.output, long_result.output);
        EXPECT_FALSE(short_result.output.empty());
    }
    const ChildResult help = run_in(dir.path(), "", {"--help"});
    for (const char* option : {"--years", "--retired", "--sources", "--range", "--again", "--check",
                               "--strict", "--json", "--map", "-h", "-V"}) {
        EXPECT_NE(help.output.find(option), std::string::npos) << option;
    }
    // Run from its build tree the tool names its source tree's page; anywhere else, as an installed
    // copy, the installed page.
    EXPECT_TRUE(help.output.ends_with("The full manual: man -l " + std::string(AUGPREP_SOURCE_DIR) +
                                      "/man/augprep.1\n"))
        << help.output;
    const std::string installed = dir.file("augprep");
    // Copying the file also copies its permissions, so the copy can be run. It is the same program
    // in another place, which leaves its location as the only reason for the different last line.
    std::filesystem::copy_file(AUGPREP_BINARY, installed);
    ChildOptions elsewhere;
    elsewhere.program = installed;
    elsewhere.directory = dir.path();
    elsewhere.arguments = {"--help"};
    const ChildResult installed_help = run_child(elsewhere, "");
    EXPECT_EQ(installed_help.exit_status, 0);
    EXPECT_TRUE(installed_help.output.ends_with("The full manual: man augprep\n")) << installed_help.output;
}

TEST(Options, MakeDemoWritesTheYearsARunAccepts) {
    TempDir root{TempDir::by_path};
    ChildOptions options;
    options.program = MAKE_DEMO_BINARY;
    options.directory = root.path();
    options.arguments = {"--years", "5", "demo"};
    ASSERT_EQ(run_child(options, "").exit_status, 0);
    const std::string demo = root.file("demo");
    // Five years starting with 2006 end with 2010. Testing for a file of the last year and for
    // none of the next catches a count that is off by one either way.
    EXPECT_TRUE(path_exists(demo + "/2010.09.rcg"));
    EXPECT_FALSE(path_exists(demo + "/2011.mi"));
    // Under --strict, status 0 also means that the scenario gives no warning. The answers come
    // from the file written with it, so that file is tested too, and the check leaves the
    // directory ready for the run below.
    const ChildResult strict = run_in(demo, read_file(demo + "/answers.txt"), {"--check", "--strict"});
    EXPECT_EQ(strict.exit_status, 0) << strict.error;
    EXPECT_NE(strict.output.find("check: range 2006 to 2010: 5 years\n"), std::string::npos);
    const ChildResult run = run_in(demo, "",
                                   {"--years", "years.txt", "--retired", "retired.txt", "--sources",
                                    "sources.txt", "--range", "2006", "2010"});
    EXPECT_EQ(run.exit_status, 0) << run.error;
    EXPECT_TRUE(path_exists(demo + "/Already.Ran"));
}

}  // namespace
}  // namespace augprep::test
