// examples/sweep.sh and examples/sweep.slurm over generated scenario directories: which
// directories are run, which are refused or skipped before anything runs, what each run is fed,
// how a failure or a stop is named and recorded in augprep.sweep, how a directory holding a run
// journal is run with its same command again, and how --resume goes on without one. The real
// augprep runs the scenarios; stand-ins that record their input and end with a chosen last line
// on standard error check the answers the scripts feed after each kind of stop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/scenario.h"

namespace augprep::test {
namespace {

// How the stand-ins keep what they are given: the arguments one a line, then standard input.
constexpr const char* RECORD_WHAT_IS_GIVEN =
    "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; cat; } > fed.txt\n";

// What a stand-in keeps for answers of one answer a line ('tables/years.txt', retired.txt,
// sources.txt) run over RANGE: the options, standard input empty.
std::string options_given(const std::string& range) {
    const std::size_t blank = range.find(' ');
    return "--years\ntables/years.txt\n--retired\nretired.txt\n--sources\nsources.txt\n--range\n" +
           range.substr(0, blank) + "\n" + range.substr(blank + 1) + "\n";
}

// tests/e2e/sweep_test.cpp -> the repository root.
const std::filesystem::path REPOSITORY =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
const std::string SWEEP_SCRIPT = (REPOSITORY / "examples" / "sweep.sh").string();
const std::string SLURM_SCRIPT = (REPOSITORY / "examples" / "sweep.slurm").string();
constexpr const char* RECORD = "augprep.sweep";
constexpr const char* JOURNAL = ".augprep.journal";
constexpr const char* YEARS_PROMPT = " Enter the name of the augmentation years file";
constexpr const char* MARKER_BYTES = " You already ran this program once\r\n";
constexpr const char* DEMO_YEARS[] = {"2006", "2007"};

// Every grid file of a demo scenario, by name.
using GridSnapshot = std::map<std::string, std::string>;

GridSnapshot grid_files(const std::string& directory) {
    GridSnapshot files;
    for (const char* year : DEMO_YEARS) {
        for (const char* suffix : GRID_SUFFIXES) {
            const std::string name = std::string(year) + suffix;
            files[name] = read_file(directory + "/" + name);
        }
    }
    return files;
}

class Sweep : public ::testing::Test {
  protected:
    // A full demo scenario (tables, answers.txt, the grid files of 2006 and 2007).
    std::string scenario(const std::string& name) {
        ChildOptions options;
        options.program = MAKE_DEMO_BINARY;
        options.arguments = {root.file(name)};
        const ChildResult made = run_child(options, "");
        EXPECT_EQ(made.exit_status, 0) << made.error;
        return root.file(name);
    }
    // A directory with only an answers file: enough where nothing may run.
    std::string bare(const std::string& name, const std::string& answers = "years.txt\n") {
        EXPECT_EQ(::mkdir(root.file(name).c_str(), 0777), 0);
        write_file(root.file(name + "/answers.txt"), answers);
        return root.file(name);
    }
    // A stand-in for augprep that keeps what it was given in fed.txt (its arguments one a line,
    // then its standard input) and ends with status 0.
    std::string recording_tool() {
        const std::string path = root.file("recording-augprep");
        write_file(path, std::string("#!/bin/sh\n") + RECORD_WHAT_IS_GIVEN);
        EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
        return path;
    }
    // A stand-in for augprep that keeps what it was given in fed.txt, copies the directory's
    // stderr.txt (when there is one) to standard error and ends with the status in status.txt
    // (0 when there is none): a run that stops with a chosen last line. As augprep does, a run
    // that completes removes the directory's run journal, and any other leaves it as it is.
    std::string ending_tool() {
        const std::string path = root.file("ending-augprep");
        write_file(path, std::string("#!/bin/sh\n") + RECORD_WHAT_IS_GIVEN +
                             "[ ! -f stderr.txt ] || cat stderr.txt >&2\n"
                             "status=$(cat status.txt 2>/dev/null || echo 0)\n"
                             "[ \"$status\" != 0 ] || rm -f " +
                             JOURNAL +
                             "\n"
                             "exit \"$status\"\n");
        EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
        return path;
    }
    // The next run of the ending tool in `directory` ends with `status` and these reports.
    void make_next_run_end(const std::string& directory, int status, const std::string& reports) {
        write_file(directory + "/status.txt", std::to_string(status) + "\n");
        write_file(directory + "/stderr.txt", reports);
    }
    void fix(const std::string& directory) {
        std::filesystem::remove(directory + "/status.txt");
        std::filesystem::remove(directory + "/stderr.txt");
        std::filesystem::remove(directory + "/fed.txt");
    }
    ChildResult run_script(const std::string& script, std::vector<std::string> arguments,
                           std::vector<std::string> environment = {}) {
        ChildOptions options;
        options.program = "/bin/bash";
        options.directory = root.path();
        options.arguments = {script};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        options.environment = std::move(environment);
        return run_child(options, "");
    }
    ChildResult sweep(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--augprep", AUGPREP_BINARY});
        return run_script(SWEEP_SCRIPT, std::move(arguments));
    }
    ChildResult slurm_task(int task, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--augprep", AUGPREP_BINARY});
        return run_script(SLURM_SCRIPT, std::move(arguments),
                          {"SLURM_ARRAY_TASK_ID=" + std::to_string(task)});
    }
    ChildResult sweep_with(const std::string& tool, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--augprep", tool});
        return run_script(SWEEP_SCRIPT, std::move(arguments));
    }
    // sweep.slurm as task 1 of a list holding only the directory w, or sweep.sh over w alone,
    // with `tool` as augprep.
    ChildOptions script_over_w(bool slurm, const std::string& tool) {
        write_file(root.file("dirs.txt"), "w\n");
        ChildOptions options;
        options.program = "/bin/bash";
        options.directory = root.path();
        if (slurm) {
            options.arguments = {SLURM_SCRIPT, "--augprep", tool, "dirs.txt"};
            options.environment = {"SLURM_ARRAY_TASK_ID=1"};
        } else {
            options.arguments = {SWEEP_SCRIPT, "--augprep", tool, "w"};
        }
        return options;
    }
    std::string canonical(const std::string& path) const { return std::filesystem::canonical(path).string(); }

    TempDir root{TempDir::by_path};
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The record's lines without their start times (the first word).
std::vector<std::string> attempts(const std::string& directory) {
    std::vector<std::string> outcomes;
    for (const std::string& line : lines_of(read_file(directory + "/" + RECORD))) {
        outcomes.push_back(line.substr(line.find(' ') + 1));
    }
    return outcomes;
}

bool wait_until_file_holds(const std::string& path, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (path_exists(path) && contains(read_file(path), text)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(Sweep, RunsEveryDirectoryAndNamesTheBrokenOneWithItsExitStatus) {
    const std::string first = scenario("first");
    const std::string second = scenario("second");
    const std::string broken = scenario("broken");
    write_file(broken + "/sources.txt", "");
    const GridSnapshot first_before = grid_files(first);
    const GridSnapshot broken_before = grid_files(broken);

    const ChildResult result = sweep({"-j", "3", "first", "second", "broken"});

    EXPECT_EQ(result.exit_status, 1) << result.output << result.error;
    EXPECT_TRUE(contains(result.output, "done     first\n")) << result.output;
    EXPECT_TRUE(contains(result.output, "done     second\n")) << result.output;
    EXPECT_TRUE(contains(result.output, "FAILED   broken (exit status 24)\n")) << result.output;
    EXPECT_TRUE(contains(result.output,
                         "sweep: not done:\n  failed       broken: exit status 24\n"
                         "    augprep: severe (24): end-of-file during read, unit 20, file " +
                             canonical(broken) + "/sources.txt\n"))
        << result.output;
    EXPECT_TRUE(
        contains(result.output, "sweep: 2 done, 1 failed, 0 stopped, 0 refused, 0 skipped, 0 not started\n"))
        << result.output;

    EXPECT_EQ(read_file(first + "/Already.Ran"), MARKER_BYTES);
    EXPECT_EQ(read_file(second + "/Already.Ran"), MARKER_BYTES);
    EXPECT_FALSE(grid_files(first) == first_before) << "the first scenario was not rewritten";
    // The broken scenario: its grid files untouched, no marker, the empty table left as it was.
    EXPECT_TRUE(grid_files(broken) == broken_before);
    EXPECT_FALSE(path_exists(broken + "/Already.Ran"));
    EXPECT_EQ(read_file(broken + "/sources.txt"), "");
    EXPECT_TRUE(contains(read_file(broken + "/augprep.log"), "augprep: severe (24)"));
}

struct RefusalCase {
    const char* what;
    std::vector<std::string> directories;
    std::string message;
};

TEST_F(Sweep, RefusesBeforeAnythingRuns) {
    bare("a");
    bare("b");
    bare("no-answers");
    std::filesystem::remove(root.file("no-answers/answers.txt"));
    std::filesystem::create_directory_symlink(root.file("a"), root.file("link-to-a"));
    const RefusalCase cases[] = {
        {"the same name twice", {"a", "b", "a"}, "sweep: a is listed twice\n"},
        {"another spelling", {"a", "b", "./a/"}, "sweep: ./a/ is listed twice (also as a)\n"},
        {"a symbolic link to a listed directory",
         {"a", "link-to-a"},
         "sweep: link-to-a is listed twice (also as a)\n"},
        {"a directory that does not exist", {"a", "missing"}, "sweep: missing is not a directory\n"},
        {"a name with control bytes, escaped",
         {"a", "m\x1B[2J\tx"},
         "sweep: m\\x1B[2J\\x09x is not a directory\n"},
        {"a directory without answers",
         {"a", "no-answers"},
         "sweep: no-answers has no readable answers file answers.txt\n"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.what);
        const ChildResult result = sweep(c.directories);
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_TRUE(contains(result.error, c.message)) << result.error;
        EXPECT_TRUE(contains(result.error, "sweep: nothing was run\n")) << result.error;
        EXPECT_EQ(result.output, "");
        EXPECT_FALSE(path_exists(root.file("a/augprep.log")));
        EXPECT_FALSE(path_exists(root.file("b/augprep.log")));
    }
}

TEST_F(Sweep, SkipsADirectoryHoldingARunMarkerInAnyLetterCase) {
    bare("run");
    for (const std::string marker : {"Already.Ran", "ALREADY.RAN", "already.ran", "dir:Already.ran"}) {
        SCOPED_TRACE(marker);
        const bool is_directory = marker.rfind("dir:", 0) == 0;
        const std::string name = is_directory ? marker.substr(4) : marker;
        const std::string path = root.file("run/" + name);
        if (is_directory) {
            ASSERT_EQ(::mkdir(path.c_str(), 0777), 0);
        } else {
            write_file(path, MARKER_BYTES);
        }
        const ChildResult result = sweep({"run"});
        EXPECT_EQ(result.exit_status, 0) << result.error;
        EXPECT_TRUE(contains(result.output, "skipped  run: it holds the run marker " + name))
            << result.output;
        EXPECT_TRUE(contains(result.output, "(--again runs it a second time)")) << result.output;
        EXPECT_TRUE(contains(result.output,
                             "sweep: 0 done, 0 failed, 0 stopped, 0 refused, 1 skipped, 0 not started\n"))
            << result.output;
        EXPECT_FALSE(path_exists(root.file("run/augprep.log")));
        std::filesystem::remove(path);
    }
}

TEST_F(Sweep, FeedsTheAnswersAndAGuardAnswerOfOneOnlyForASecondRun) {
    const std::string tool = recording_tool();
    const std::string answers = "'tables/years.txt'\nretired.txt\nsources.txt\n2006 2007\n";
    bare("fresh", answers);
    bare("ran", answers);
    write_file(root.file("ran/Already.Ran"), MARKER_BYTES);
    bare("other", answers);
    write_file(root.file("other/batch.txt"), "batch answers\n");

    const ChildResult again = run_script(SWEEP_SCRIPT, {"--augprep", tool, "--again", "fresh", "ran"});
    EXPECT_EQ(again.exit_status, 0) << again.output << again.error;
    // One answer a line: given as options, so that no answer can be taken for another.
    EXPECT_EQ(read_file(root.file("fresh/fed.txt")), options_given("2006 2007"));
    EXPECT_EQ(read_file(root.file("ran/fed.txt")), options_given("2006 2007") + "--again\n");

    const ChildResult named =
        run_script(SWEEP_SCRIPT, {"--augprep", tool, "--answers", "batch.txt", "other"});
    EXPECT_EQ(named.exit_status, 0) << named.output << named.error;
    EXPECT_EQ(read_file(root.file("other/fed.txt")), "batch answers\n");
}

TEST_F(Sweep, AgainRunsTheToolASecondTimeWhereTheMarkerIs) {
    const std::string run = scenario("run");
    ASSERT_EQ(sweep({"run"}).exit_status, 0);
    ASSERT_EQ(read_file(run + "/Already.Ran"), MARKER_BYTES);
    const GridSnapshot after_first = grid_files(run);

    const ChildResult skipped = sweep({"run"});
    EXPECT_EQ(skipped.exit_status, 0);
    EXPECT_TRUE(contains(skipped.output, "skipped  run:")) << skipped.output;
    EXPECT_TRUE(grid_files(run) == after_first);

    const ChildResult again = sweep({"--again", "run"});
    EXPECT_EQ(again.exit_status, 0) << again.output << read_file(run + "/augprep.log");
    EXPECT_TRUE(contains(again.output, "done     run\n")) << again.output;
    // Both demo years have a positive factor: their .mi files are augmented a second time.
    EXPECT_NE(read_file(run + "/2006.mi"), after_first.at("2006.mi"));
    EXPECT_EQ(read_file(run + "/Already.Ran"), MARKER_BYTES);
}

constexpr const char* RESUMABLE_ANSWERS = "'tables/years.txt'\nretired.txt\nsources.txt\n2006 2010\n";
constexpr const char* REPORT_LINE =
    "augprep: severe (24): end-of-file during read, unit 20080, file /x/2008.agw";

struct ResumeCase {
    const char* last_line;      // augprep's last line on standard error
    bool recognised;            // a restart line, kept in the record
    const char* plain_range;    // what a plain sweep runs again; nullptr when it refuses
    const char* resumed_range;  // what --resume feeds as the year range; nullptr when it refuses
    const char* advice;
};

// A directory without a run journal, as an augprep of an earlier version leaves it or one in a
// directory that keeps none: only what augprep's last line says is known.
TEST_F(Sweep, WithoutAJournalAFailedDirectoryRunsAgainOnlyAsItsLastLineAllows) {
    const std::string tool = ending_tool();
    const ResumeCase cases[] = {
        {"augprep: years up to 2007 are done; run again from 2008", true, nullptr, "2008 2010",
         "fix the cause, then sweep.sh --resume d goes on from 2008"},
        // Nothing was changed: the same command again is one whole run.
        {"augprep: no year was changed", true, "2006 2010", "2006 2010",
         "fix the cause, then sweep.sh d runs the range again"},
        {"augprep: every year is done; only the run marker is missing", true, nullptr, "2011 2010",
         "sweep.sh --resume d writes only the run marker"},
        {"augprep: year 2008 is partly rewritten; restore it from a copy", true, nullptr, nullptr,
         "restore the grid files from a copy, then sweep.sh --restored d"},
        // augprep itself says that the same command finishes the year.
        {"augprep: year 2008 is partly rewritten; run the same command again to finish it", true, "2006 2010",
         "2006 2010", "a year is partly rewritten: sweep.sh d runs the same command again and finishes it"},
        // No recovery line at all: the run was killed outright.
        {"augprep             0000000000007ddd  augprep::error_stop             Unknown   Unknown", false,
         nullptr, nullptr,
         "how far it came is unknown: restore the grid files from a copy, then sweep.sh --restored d"},
    };
    for (const ResumeCase& c : cases) {
        for (const char* rerun : {"plain", "--resume"}) {
            SCOPED_TRACE(std::string(c.last_line) + ", then " + rerun);
            const bool plain = std::string(rerun) == "plain";
            std::filesystem::remove_all(root.file("d"));
            const std::string dir = bare("d", RESUMABLE_ANSWERS);
            make_next_run_end(dir, 24, std::string(REPORT_LINE) + "\n" + c.last_line + "\n");

            const ChildResult failed = sweep_with(tool, {"d"});
            EXPECT_EQ(failed.exit_status, 1);
            EXPECT_TRUE(contains(failed.output, "FAILED   d (exit status 24)\n")) << failed.output;
            EXPECT_TRUE(
                contains(failed.output, "  failed       d: exit status 24\n    " + std::string(REPORT_LINE)))
                << failed.output;
            EXPECT_TRUE(contains(failed.output, c.advice)) << failed.output;
            const std::string recovery = c.recognised ? std::string(" | ") + c.last_line : "";
            EXPECT_EQ(attempts(dir), std::vector<std::string>{"years 2006 2010 failed, exit status 24 | " +
                                                              std::string(REPORT_LINE) + recovery});

            fix(dir);
            const char* range = plain ? c.plain_range : c.resumed_range;
            const ChildResult again = plain ? sweep_with(tool, {"d"}) : sweep_with(tool, {"--resume", "d"});
            if (range != nullptr) {
                EXPECT_EQ(again.exit_status, 0) << again.output;
                // An empty range, which writes only the marker, is the dialogue's: options refuse it.
                const bool empty = std::string(range) == "2011 2010";
                EXPECT_EQ(read_file(dir + "/fed.txt"),
                          empty ? "'tables/years.txt'\nretired.txt\nsources.txt\n2011 2010\n"
                                : options_given(range));
                EXPECT_EQ(attempts(dir).back(), "years " + std::string(range) + " done");
            } else {
                EXPECT_EQ(again.exit_status, 1);
                EXPECT_TRUE(contains(again.output, "REFUSED  d: the attempt of ")) << again.output;
                EXPECT_TRUE(contains(again.output, "(years 2006 2010) failed, exit status 24; "))
                    << again.output;
                EXPECT_TRUE(contains(again.output, c.advice)) << again.output;
                EXPECT_TRUE(
                    contains(again.output,
                             "sweep: 0 done, 0 failed, 0 stopped, 1 refused, 0 skipped, 0 not started\n"));
                EXPECT_FALSE(path_exists(dir + "/fed.txt")) << "a half-done directory was run";
                EXPECT_EQ(attempts(dir).size(), 1u);
                if (!plain) {
                    // After the restore the user says so, and the whole range runs.
                    const ChildResult restored = sweep_with(tool, {"--restored", "d"});
                    EXPECT_EQ(restored.exit_status, 0) << restored.output;
                    EXPECT_EQ(read_file(dir + "/fed.txt"), options_given("2006 2010"));
                    EXPECT_EQ(attempts(dir).back(), "years 2006 2010 done");
                }
            }
            if (path_exists(dir + "/fed.txt")) {
                EXPECT_EQ(attempts(dir).size(), 2u);
                // Done now: neither a plain sweep nor --resume runs it again.
                std::filesystem::remove(dir + "/fed.txt");
                for (const char* option : {"--", "--resume"}) {
                    const ChildResult done = sweep_with(tool, {option, "d"});
                    EXPECT_EQ(done.exit_status, 0);
                    EXPECT_TRUE(contains(done.output, "skipped  d: ")) << done.output;
                    EXPECT_FALSE(path_exists(dir + "/fed.txt"));
                }
            }
        }
    }
}

TEST_F(Sweep, AResumedAttemptThatChangedNothingIsResumedWithItsOwnRange) {
    const std::string tool = ending_tool();
    const std::string dir = bare("d", RESUMABLE_ANSWERS);
    make_next_run_end(dir, 24, "augprep: years up to 2007 are done; run again from 2008\n");
    ASSERT_EQ(sweep_with(tool, {"d"}).exit_status, 1);
    fix(dir);
    make_next_run_end(dir, 24, "augprep: no year was changed\n");
    ASSERT_EQ(sweep_with(tool, {"--resume", "d"}).exit_status, 1);
    EXPECT_EQ(attempts(dir).back(), "years 2008 2010 failed, exit status 24 | augprep: no year was changed");
    fix(dir);
    // Running 2006 and 2007 again would augment their .mi files twice.
    ASSERT_EQ(sweep_with(tool, {"--resume", "d"}).exit_status, 0);
    EXPECT_EQ(read_file(dir + "/fed.txt"), options_given("2008 2010"));
}

TEST_F(Sweep, ResumeRefusesWhatItCannotResumeSafely) {
    const std::string tool = ending_tool();
    const std::string failed_record =
        "2026-01-01T00:00:00Z years 2006 2010 failed, exit status 24 | augprep: years up to 2006 are done; "
        "run "
        "again from 2007\n";
    struct Case {
        const char* what;
        std::string answers;
        std::string record;
        std::string message;
    };
    const Case cases[] = {
        {"the years on two lines", "years.txt\nretired.txt\nsources.txt\n2006\n2010\n", failed_record,
         "sweep: d: answers.txt does not hold one answer a line"},
        {"an answer missing", "years.txt\nretired.txt\n2006 2010\n", failed_record,
         "sweep: d: answers.txt does not hold one answer a line"},
        {"a blank name", "years.txt\n\nsources.txt\n2006 2010\n", failed_record,
         "sweep: d: answers.txt does not hold one answer a line"},
        {"an attempt that never ended", RESUMABLE_ANSWERS, "2026-01-01T00:00:00Z years 2006 2010 running\n",
         "REFUSED  d: the attempt of 2026-01-01T00:00:00Z (years 2006 2010) never ended"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(root.file("d"));
        const std::string dir = bare("d", c.answers);
        write_file(dir + "/" + RECORD, c.record);
        const ChildResult resumed = sweep_with(tool, {"--resume", "d"});
        EXPECT_NE(resumed.exit_status, 0);
        EXPECT_TRUE(contains(resumed.output + resumed.error, c.message)) << resumed.output << resumed.error;
        EXPECT_FALSE(path_exists(dir + "/fed.txt"));
        EXPECT_EQ(read_file(dir + "/" + RECORD), c.record);
    }
}

// augprep keeps a run journal until its run is complete, and the same command again after any
// stop or crash finishes the directory exactly: such a directory is never refused, and runs the
// command of its last attempt (its range, and --again when that attempt passed the guard).
TEST_F(Sweep, ADirectoryHoldingARunJournalIsNeverRefusedAndRunsItsSameCommandAgain) {
    const std::string tool = ending_tool();
    constexpr const char* DIALOGUE_ANSWERS = "years.txt\nretired.txt\nsources.txt\n2006\n2010\n";
    struct Case {
        const char* what;
        std::string answers;
        std::string last_attempt;  // the record's last line, without its start time
        bool marker;
        std::string fed;  // what the same command gives augprep
        std::string recorded;
    };
    const Case cases[] = {
        {"a failure after two years", RESUMABLE_ANSWERS,
         "years 2006 2010 failed, exit status 24 | " + std::string(REPORT_LINE) +
             " | augprep: years up to 2007 are done; run again from 2008",
         false, options_given("2006 2010"), "years 2006 2010 done"},
        {"killed outright (SIGKILL, a node failure)", RESUMABLE_ANSWERS, "years 2006 2010 running", false,
         options_given("2006 2010"), "years 2006 2010 done"},
        {"a year partly rewritten", RESUMABLE_ANSWERS,
         "years 2006 2010 failed, exit status 38 | augprep: year 2008 is partly rewritten; run the same "
         "command again to finish it",
         false, options_given("2006 2010"), "years 2006 2010 done"},
        {"stopped by a signal", RESUMABLE_ANSWERS,
         "years 2006 2010 stopped by SIGTERM | augprep: years up to 2006 are done; run again from 2007",
         false, options_given("2006 2010"), "years 2006 2010 done"},
        {"the range of an earlier --resume", RESUMABLE_ANSWERS, "years 2008 2010 running", false,
         options_given("2008 2010"), "years 2008 2010 done"},
        {"a second run, killed", RESUMABLE_ANSWERS, "years 2006 2010 with --again running", true,
         options_given("2006 2010") + "--again\n", "years 2006 2010 with --again done"},
        {"answers for the dialogue", DIALOGUE_ANSWERS, "years as answered running", false, DIALOGUE_ANSWERS,
         "years as answered done"},
    };
    for (const Case& c : cases) {
        for (const char* rerun : {"plain", "--resume"}) {
            SCOPED_TRACE(std::string(c.what) + ", then " + rerun);
            std::filesystem::remove_all(root.file("d"));
            const std::string dir = bare("d", c.answers);
            write_file(dir + "/" + RECORD, "2026-01-01T00:00:00Z " + c.last_attempt + "\n");
            write_file(dir + "/" + JOURNAL, "");
            if (c.marker) write_file(dir + "/Already.Ran", MARKER_BYTES);

            const ChildResult result =
                std::string(rerun) == "plain" ? sweep_with(tool, {"d"}) : sweep_with(tool, {"--resume", "d"});
            EXPECT_EQ(result.exit_status, 0) << result.output << result.error;
            EXPECT_TRUE(contains(result.output, "resuming d: the attempt of 2026-01-01T00:00:00Z "))
                << result.output;
            EXPECT_TRUE(
                contains(result.output,
                         "; it left its run journal (.augprep.journal), so the same command runs again\n"))
                << result.output;
            EXPECT_TRUE(contains(result.output, "done     d\n")) << result.output;
            EXPECT_EQ(read_file(dir + "/fed.txt"), c.fed);
            EXPECT_EQ(attempts(dir), (std::vector<std::string>{c.last_attempt, c.recorded}));
        }
    }
}

// A run writes the marker at its very end: a marker beside an attempt that started without one
// and never ended means that attempt completed, and running its command again with --again would
// augment every .mi a second time. The complete journal beside it is augprep's to delete.
TEST_F(Sweep, AMarkerWrittenByAnAttemptThatNeverEndedMeansItIsDone) {
    const std::string tool = ending_tool();
    for (const bool journal : {false, true}) {
        SCOPED_TRACE(journal ? "with its journal" : "without a journal");
        std::filesystem::remove_all(root.file("d"));
        const std::string dir = bare("d", RESUMABLE_ANSWERS);
        write_file(dir + "/" + RECORD, "2026-01-01T00:00:00Z years 2006 2010 running\n");
        write_file(dir + "/Already.Ran", MARKER_BYTES);
        if (journal) write_file(dir + "/" + JOURNAL, "");
        for (const char* option : {"--", "--resume"}) {
            const ChildResult result = sweep_with(tool, {option, "d"});
            EXPECT_EQ(result.exit_status, 0) << result.output;
            EXPECT_TRUE(contains(result.output, "skipped  d: it holds the run marker Already.Ran"))
                << result.output;
            EXPECT_FALSE(path_exists(dir + "/fed.txt"));
        }
    }
}

// A second run (--again) killed between writing its marker and removing its journal had completed:
// the journal's last record says so. Running its command again would augment every .mi a third
// time, so the directory is not run again.
TEST_F(Sweep, ACompleteJournalBesideTheMarkerIsNoReasonToRunAgain) {
    const std::string tool = ending_tool();
    // The last record of a journal of the earlier format, and of today's.
    const char* const journals[] = {
        "augprep-journal 1 0123456789abcdef #0\ncomplete #0\n",
        "augprep-journal 2 0000000000000001 0123456789abcdef @0 #0000000000000000\n"
        "complete @1 #0000000000000000\n"};
    for (const char* option : {"--", "--resume"})
        for (const char* journal : journals) {
            SCOPED_TRACE(std::string(option) + " " + journal);
            std::filesystem::remove_all(root.file("d"));
            const std::string dir = bare("d", RESUMABLE_ANSWERS);
            write_file(dir + "/" + RECORD, "2026-01-01T00:00:00Z years 2006 2010 with --again running\n");
            write_file(dir + "/Already.Ran", MARKER_BYTES);
            write_file(dir + "/" + JOURNAL, journal);
            const ChildResult result = sweep_with(tool, {option, "d"});
            EXPECT_FALSE(path_exists(dir + "/fed.txt")) << "a completed second run was run again:\n"
                                                        << result.output;
            EXPECT_FALSE(contains(result.output, "so the same command runs again")) << result.output;
        }
}

// A run that fails and leaves its journal: the summary says that the same command finishes it,
// and a directory that augprep refused for its state (status 3) is told to do what augprep says.
TEST_F(Sweep, TheAdviceForADirectoryHoldingARunJournalIsTheSameCommand) {
    const std::string tool = ending_tool();
    struct Case {
        int status;
        std::string reports;
        std::string advice;
    };
    const Case cases[] = {
        {24, std::string(REPORT_LINE) + "\naugprep: years up to 2007 are done; run again from 2008\n",
         "    it keeps its run journal (.augprep.journal): fix the cause, then sweep.sh d runs the same "
         "command "
         "again and finishes it exactly\n"},
        {3,
         "augprep: an interrupted run of other tables did years 2006 to 2007\naugprep: no year was changed\n",
         "    augprep refused it for the state of the directory and changed nothing: do what its lines say, "
         "then sweep.sh --resume d\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        std::filesystem::remove_all(root.file("d"));
        const std::string dir = bare("d", RESUMABLE_ANSWERS);
        write_file(dir + "/" + JOURNAL, "");
        make_next_run_end(dir, c.status, c.reports);
        const ChildResult failed = sweep_with(tool, {"d"});
        EXPECT_EQ(failed.exit_status, 1);
        EXPECT_TRUE(contains(failed.output, c.advice)) << failed.output;
    }
}

// Two scenarios whose years table is a named pipe nobody writes: augprep waits there, after its
// first prompt, until the signal comes; a third scenario waits for a free slot.
TEST_F(Sweep, ASignalStopsEveryRunRecordsItAndTellsTheStateOfEveryDirectory) {
    for (const int signal : {SIGINT, SIGTERM}) {
        const std::string name = signal == SIGINT ? "INT" : "TERM";
        SCOPED_TRACE(name);
        for (const char* dir : {"p", "q", "r"}) std::filesystem::remove_all(root.file(dir));
        const std::string p = scenario("p");
        const std::string q = scenario("q");
        const std::string r = scenario("r");
        const std::string years_table = read_file(p + "/years.txt");
        for (const std::string& waiting : {p, q}) {
            std::filesystem::remove(waiting + "/years.txt");
            ASSERT_EQ(::mkfifo((waiting + "/years.txt").c_str(), 0600), 0);
            // The range on two lines goes to the dialogue, whose prompt shows when augprep waits.
            write_file(waiting + "/answers.txt", "years.txt\nretired.txt\nsources.txt\n2006\n2007\n");
        }
        const GridSnapshot p_before = grid_files(p);

        ChildOptions options;
        options.program = "/bin/bash";
        options.directory = root.path();
        options.arguments = {SWEEP_SCRIPT, "--augprep", AUGPREP_BINARY, "-j", "2", "p", "q", "r"};
        RunningChild sweep_run(options);
        ASSERT_TRUE(wait_until_file_holds(p + "/augprep.log", YEARS_PROMPT));
        ASSERT_TRUE(wait_until_file_holds(q + "/augprep.log", YEARS_PROMPT));
        sweep_run.send_signal(signal);
        const ChildResult stopped = sweep_run.finish(true);

        EXPECT_EQ(stopped.signal, signal) << stopped.output << stopped.error;
        EXPECT_TRUE(contains(stopped.output, "STOPPED  p (SIG" + name + ")\n")) << stopped.output;
        EXPECT_TRUE(contains(stopped.output, "  stopped      p: stopped by SIG" + name + "\n"))
            << stopped.output;
        EXPECT_TRUE(contains(stopped.output, "  stopped      q: stopped by SIG" + name + "\n"))
            << stopped.output;
        EXPECT_TRUE(contains(stopped.output, "  not started  r\n")) << stopped.output;
        EXPECT_TRUE(contains(stopped.output,
                             "sweep: 0 done, 0 failed, 2 stopped, 0 refused, 0 skipped, 1 not started\n"))
            << stopped.output;
        for (const std::string& dir : {p, q}) {
            const std::vector<std::string> record = attempts(dir);
            ASSERT_EQ(record.size(), 1u);
            EXPECT_EQ(record[0].rfind("years as answered stopped by SIG" + name, 0), 0u) << record[0];
        }
        EXPECT_FALSE(path_exists(r + "/" + RECORD));
        EXPECT_TRUE(grid_files(p) == p_before);

        // The stop changed no year: once the tables are there, a plain sweep runs the same
        // commands again, and the directory that never started.
        for (const std::string& waiting : {p, q}) {
            std::filesystem::remove(waiting + "/years.txt");
            write_file(waiting + "/years.txt", years_table);
        }
        const ChildResult after = sweep({"p", "q", "r"});
        EXPECT_EQ(after.exit_status, 0) << after.output;
        EXPECT_TRUE(contains(after.output, "resuming p: ")) << after.output;
        EXPECT_TRUE(contains(after.output, "resuming q: ")) << after.output;
        EXPECT_TRUE(contains(after.output,
                             "sweep: 3 done, 0 failed, 0 stopped, 0 refused, 0 skipped, 0 not started\n"))
            << after.output;
        EXPECT_EQ(attempts(p).back(), "years as answered done");
        EXPECT_EQ(attempts(r), std::vector<std::string>{"years 2006 2007 done"});
        EXPECT_TRUE(grid_files(p) == grid_files(r)) << "the stopped scenario differs from a clean run";
    }
}

// A stand-in for augprep that says it started, then waits for a stop: with on-stop.txt saying
// "complete" it ends with status 0 (a run that is completing does not stop), otherwise it writes
// a restart line and ends by the signal.
constexpr const char* WAITING_TOOL =
    "#!/bin/sh\n"
    "if [ \"$(cat on-stop.txt)\" = complete ]; then\n"
    "    trap 'exit 0' TERM\n"
    "else\n"
    "    trap 'echo \"augprep: years up to 2006 are done; run again from 2007\" >&2; trap - TERM; kill "
    "-TERM $$' TERM\n"
    "fi\n"
    "echo started >started.txt\n"
    "while :; do sleep 0.01; done\n";

// Whatever the moment of the stop, the record and the exit status tell how augprep ended, and the
// log ends with augprep's own last line, which the record takes as its restart line.
TEST_F(Sweep, AStopRecordsAugprepsOwnEndingAndLastLine) {
    const std::string tool = root.file("waiting-augprep");
    write_file(tool, WAITING_TOOL);
    ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
    struct Case {
        bool slurm;
        std::string on_stop;
        std::string outcome;
        std::string output;
    };
    const Case cases[] = {
        {false, "complete", "years 2006 2007 done", "done     w\n"},
        {false, "stop",
         "years 2006 2007 stopped by SIGTERM | augprep: years up to 2006 are done; run again from 2007",
         "STOPPED  w (SIGTERM)\n"},
        {true, "complete", "years 2006 2007 done", "done     w\n"},
        {true, "stop",
         "years 2006 2007 stopped by SIGTERM | augprep: years up to 2006 are done; run again from 2007",
         "STOPPED  w (SIGTERM)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.slurm ? "sweep.slurm, " : "sweep.sh, ") + c.on_stop);
        std::filesystem::remove_all(root.file("w"));
        const std::string w = bare("w", "years.txt\nretired.txt\nsources.txt\n2006 2007\n");
        write_file(w + "/on-stop.txt", c.on_stop + "\n");
        RunningChild run(script_over_w(c.slurm, tool));
        ASSERT_TRUE(wait_until_file_holds(w + "/started.txt", "started"));
        run.send_signal(SIGTERM);
        const ChildResult stopped = run.finish(true);

        EXPECT_EQ(stopped.signal, SIGTERM) << stopped.output << stopped.error;
        EXPECT_TRUE(contains(stopped.output, c.output)) << stopped.output;
        ASSERT_EQ(attempts(w).size(), 1u);
        EXPECT_EQ(attempts(w)[0], c.outcome);
    }
}

// Stands in for the command it is named after (a link to it). The first time it is called as
// $HOLD (a pattern of the command's name and arguments), it first sends SIGTERM to every process
// of its session, itself last, as Slurm does to every process of a task on scancel.
constexpr const char* SIGNALLING_COMMAND = R"(#!/bin/bash
name=${0##*/}
session_of() { # sets `session` to the session of process $1
    local stat
    read -r stat <"/proc/$1/stat" 2>/dev/null || return 1
    read -r _ _ _ session _ <<<"${stat##*) }"
}
# shellcheck disable=SC2053 # HOLD is a pattern
if [[ "$name $*" == $HOLD ]] && mkdir "$HOLD_FLAG" 2>/dev/null; then
    session_of $$
    mine=$session
    for process in /proc/[0-9]*; do
        pid=${process#/proc/}
        [ "$pid" != $$ ] && session_of "$pid" && [ "$session" = "$mine" ] && kill -TERM "$pid" 2>/dev/null
    done
    kill -TERM $$
fi
IFS=: read -ra directories <<<"$PATH"
for directory in "${directories[@]}"; do
    [ "$directory" = "${0%/*}" ] || [ ! -x "$directory/$name" ] || exec "$directory/$name" "$@"
done
exit 127
)";

// A stop that comes after augprep has ended, while the script records the outcome, is sent to
// every process of the job (Slurm's scancel and time limit do so). It must not kill the commands
// that write the record and read augprep's last line: the attempt would stay recorded as running,
// with no restart line, or the record would lose its earlier attempts. The script's own commands
// are held at the point in question.
TEST_F(Sweep, AStopWhileTheOutcomeIsRecordedLeavesTheRecordWhole) {
    const std::string tool = ending_tool();
    const std::string standins = root.file("standins");
    ASSERT_EQ(::mkdir(standins.c_str(), 0777), 0);
    write_file(standins + "/signalling", SIGNALLING_COMMAND);
    ASSERT_EQ(::chmod((standins + "/signalling").c_str(), 0755), 0);
    for (const char* name : {"head", "tail", "cat"}) {
        ASSERT_EQ(::symlink("signalling", (standins + "/" + name).c_str()), 0);
    }
    ASSERT_EQ(::mkdir(root.file("tmp").c_str(), 0777), 0);
    const std::string restart_line = "augprep: years up to 2006 are done; run again from 2007";
    struct Case {
        const char* what;
        bool slurm;
        std::string hold;
        int status;  // augprep's
        std::string outcome;
        std::string output;
        int ending_signal;  // the script's; 0 when it exits with augprep's status
    };
    const Case cases[] = {
        {"sweep.slurm rewrites the record", true, "head -n -1 *", 0, "years 2006 2007 done", "done     w\n",
         0},
        {"sweep.slurm reads the restart line", true, "tail -n 1 */augprep.log", 24,
         "years 2006 2007 failed, exit status 24 | " + restart_line, restart_line + "\n", 0},
        {"sweep.sh rewrites the record", false, "head -n -1 *", 0, "years 2006 2007 done",
         "sweep: 1 done, 0 failed, 0 stopped, 0 refused, 0 skipped, 0 not started\n", SIGTERM},
        {"sweep.sh reads the outcome for its summary", false, "cat */tmp/sweep.*/0", 0,
         "years 2006 2007 done", "sweep: 1 done, 0 failed, 0 stopped, 0 refused, 0 skipped, 0 not started\n",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(root.file("w"));
        std::filesystem::remove_all(root.file("held"));
        const std::string w = bare("w", "years.txt\nretired.txt\nsources.txt\n2006 2007\n");
        if (c.status != 0) make_next_run_end(w, c.status, restart_line + "\n");
        // An earlier attempt that changed no year: the new one runs, and the record keeps both.
        const std::string earlier = "years 2006 2007 stopped by SIGTERM | augprep: no year was changed";
        write_file(w + "/" + RECORD, "2026-01-01T00:00:00Z " + earlier + "\n");
        ChildOptions options = script_over_w(c.slurm, tool);
        options.own_session = true;
        options.environment.insert(options.environment.end(),
                                   {"PATH=" + standins + ":" + std::getenv("PATH"), "HOLD=" + c.hold,
                                    "HOLD_FLAG=" + root.file("held"), "TMPDIR=" + root.file("tmp")});
        const ChildResult result = run_child(options, "");

        EXPECT_TRUE(path_exists(root.file("held"))) << "the script never called " << c.hold;
        EXPECT_EQ(result.signal, c.ending_signal) << result.output << result.error;
        if (c.ending_signal == 0) {
            EXPECT_EQ(result.exit_status, c.slurm ? c.status : 0) << result.output;
        }
        EXPECT_TRUE(contains(result.output, c.output)) << result.output;
        EXPECT_EQ(attempts(w), (std::vector<std::string>{earlier, c.outcome}));
    }
}

// Needs augprep's last line after a failure ("years up to 2006 are done; run again from 2007").
// An augprep that keeps a run journal leaves it after the failure, and the same command again
// finishes the directory; one that keeps none needs --resume, which goes on from 2007. Both end
// in the bytes of one clean run.
TEST_F(Sweep, ARunFailingInItsSecondYearIsResumedToTheBytesOfOneCleanRun) {
    const std::string a = scenario("a");
    const std::string b = scenario("b");
    const std::string c = scenario("c");
    const std::string d = scenario("d");
    const std::string missing = read_file(c + "/2007.agw");
    write_file(c + "/2007.agw", "");

    const ChildResult failed = sweep({"-j", "2", "a", "b", "c", "d"});
    EXPECT_EQ(failed.exit_status, 1);
    EXPECT_TRUE(contains(failed.output, "FAILED   c (exit status 24)\n")) << failed.output;
    EXPECT_TRUE(
        contains(failed.output, "sweep: 3 done, 1 failed, 0 stopped, 0 refused, 0 skipped, 0 not started\n"))
        << failed.output;
    const bool journal = path_exists(c + "/" + JOURNAL);
    EXPECT_TRUE(contains(failed.output, journal
                                            ? "fix the cause, then sweep.sh c runs the same command again"
                                            : "fix the cause, then sweep.sh --resume c goes on from 2007"))
        << failed.output;
    for (const std::string& done : {a, b, d}) {
        EXPECT_EQ(attempts(done), std::vector<std::string>{"years 2006 2007 done"});
    }
    EXPECT_EQ(attempts(c),
              std::vector<std::string>{
                  "years 2006 2007 failed, exit status 24 | augprep: severe (24): end-of-file during "
                  "read, unit 20070, file " +
                  canonical(c) + "/2007.agw | augprep: years up to 2006 are done; run again from 2007"});

    write_file(c + "/2007.agw", missing);
    if (!journal) {
        const GridSnapshot half_done = grid_files(c);
        const ChildResult plain = sweep({"a", "b", "c", "d"});
        EXPECT_EQ(plain.exit_status, 1);
        EXPECT_TRUE(contains(plain.output, "REFUSED  c: ")) << plain.output;
        EXPECT_TRUE(grid_files(c) == half_done) << "a plain sweep reran a half-done scenario";
    }

    const ChildResult resumed = sweep({journal ? "--" : "--resume", "a", "b", "c", "d"});
    EXPECT_EQ(resumed.exit_status, 0) << resumed.output;
    EXPECT_TRUE(
        contains(resumed.output, "sweep: 1 done, 0 failed, 0 stopped, 0 refused, 3 skipped, 0 not started\n"))
        << resumed.output;
    EXPECT_TRUE(grid_files(c) == grid_files(a)) << "the resumed scenario differs from a clean run";
    EXPECT_EQ(read_file(c + "/Already.Ran"), MARKER_BYTES);
    EXPECT_FALSE(path_exists(c + "/" + JOURNAL));
    EXPECT_EQ(attempts(c).back(), journal ? "years 2006 2007 done" : "years 2007 2007 done");
}

// After a failure the answers file is corrected (a range one year too long): the sweep runs the
// answers as they are now, not the failed attempt's range again, and the journal passes over the
// years that attempt finished. A missing table is augprep's usage refusal, which changed nothing:
// the advice is to fix it and sweep again, never to restore.
TEST_F(Sweep, ACorrectedAnswersFileIsWhatRunsAgain) {
    const std::string clean = scenario("clean");
    const std::string b = scenario("b");
    ASSERT_EQ(sweep({"clean"}).exit_status, 0);
    // 2008's files are all there (so nothing refuses the range up front), but its .mi is empty.
    for (const char* suffix : GRID_SUFFIXES) write_file(b + "/2008" + suffix, "");
    write_file(b + "/answers.txt", "years.txt\nretired.txt\nsources.txt\n2006 2008\n");
    const ChildResult failed = sweep({"b"});
    EXPECT_TRUE(contains(failed.output, "FAILED   b (exit status 24)\n")) << failed.output;
    ASSERT_TRUE(path_exists(b + "/" + JOURNAL));

    write_file(b + "/answers.txt", "years.txt\nretired.txt\nsources.txt\n2006 2007\n");
    const ChildResult corrected = sweep({"b"});
    EXPECT_EQ(corrected.exit_status, 0) << corrected.output;
    EXPECT_TRUE(contains(corrected.output,
                         "(years 2006 2008) failed, exit status 24 (now years 2006 2007, as the "
                         "answers file says); it left its run journal"))
        << corrected.output;
    EXPECT_EQ(attempts(b).back(), "years 2006 2007 done");
    EXPECT_FALSE(path_exists(b + "/" + JOURNAL));
    EXPECT_TRUE(grid_files(b) == grid_files(clean)) << "the corrected range differs from one clean run";

    const std::string typo = scenario("typo");
    write_file(typo + "/answers.txt", "years.txt\nretired.txt\nsourcse.txt\n2006 2007\n");
    const GridSnapshot before = grid_files(typo);
    const ChildResult refused = sweep({"typo"});
    EXPECT_TRUE(contains(refused.output, "FAILED   typo (exit status 2)\n")) << refused.output;
    EXPECT_TRUE(contains(refused.output,
                         "augprep refused the request and changed nothing: fix what its line names, "
                         "then sweep.sh typo runs it again"))
        << refused.output;
    EXPECT_FALSE(path_exists(typo + "/sourcse.txt"));
    EXPECT_TRUE(grid_files(typo) == before);
    write_file(typo + "/answers.txt", "years.txt\nretired.txt\nsources.txt\n2006 2007\n");
    const ChildResult fixed = sweep({"typo"});
    EXPECT_EQ(fixed.exit_status, 0) << fixed.output;
    EXPECT_TRUE(
        contains(fixed.output, "augprep refused it and changed nothing, so the same command runs again"))
        << fixed.output;
    EXPECT_TRUE(grid_files(typo) == grid_files(clean));
}

TEST_F(Sweep, SlurmScriptPassesBashSyntaxCheck) {
    const ChildResult result = run_script("-n", {SLURM_SCRIPT});
    EXPECT_EQ(result.exit_status, 0) << result.error;
    EXPECT_EQ(result.error, "");
}

TEST_F(Sweep, SlurmTaskRunsTheDirectoryOnItsLineRecordsItAndEndsWithItsStatus) {
    const std::string first = scenario("first");
    const std::string second = scenario("second");
    const std::string broken = scenario("broken");
    const std::string unfinished = scenario("unfinished");
    write_file(broken + "/sources.txt", "");
    const std::string killed_attempt = "2026-01-01T00:00:00Z years 2006 2007 running\n";
    write_file(unfinished + "/" + RECORD, killed_attempt);
    write_file(root.file("dirs.txt"), "first\nsecond\nbroken\nunfinished\n");
    const GridSnapshot first_before = grid_files(first);
    const GridSnapshot unfinished_before = grid_files(unfinished);

    const ChildResult task = slurm_task(2, {"dirs.txt"});
    EXPECT_EQ(task.exit_status, 0) << task.output << task.error;
    EXPECT_EQ(task.output, "done     second\n");
    EXPECT_EQ(read_file(second + "/Already.Ran"), MARKER_BYTES);
    EXPECT_EQ(attempts(second), std::vector<std::string>{"years 2006 2007 done"});
    EXPECT_FALSE(path_exists(first + "/Already.Ran"));
    EXPECT_FALSE(path_exists(first + "/augprep.log"));
    EXPECT_TRUE(grid_files(first) == first_before);

    // The other spelling of the option, as sbatch users write it.
    const ChildResult failed = run_script(
        SLURM_SCRIPT, {std::string("--augprep=") + AUGPREP_BINARY, "dirs.txt"}, {"SLURM_ARRAY_TASK_ID=3"});
    EXPECT_EQ(failed.exit_status, 24);
    EXPECT_TRUE(contains(failed.output, "FAILED   broken (exit status 24)\naugprep: severe (24)"))
        << failed.output;
    ASSERT_EQ(attempts(broken).size(), 1u);
    EXPECT_EQ(attempts(broken)[0].rfind("years 2006 2007 failed, exit status 24 | augprep: severe (24)", 0),
              0u);

    // A directory that changed no year runs its same command again (and fails again: the
    // table is still empty); an unfinished one without a journal refuses to start; a done one is
    // skipped.
    struct Again {
        int task;
        std::string directory;
        std::string output;
        int status;
        bool runs;
    };
    const Again again[] = {
        {3, broken, "resuming broken: the attempt of ", 24, true},
        {4, unfinished,
         "REFUSED  unfinished: the attempt of 2026-01-01T00:00:00Z (years 2006 2007) never ended", 2, false},
        {2, second, "skipped  second:", 0, false},
    };
    for (const Again& a : again) {
        SCOPED_TRACE(a.directory);
        std::filesystem::remove(a.directory + "/augprep.log");
        const std::string record_before = read_file(a.directory + "/" + RECORD);
        const ChildResult result = slurm_task(a.task, {"dirs.txt"});
        EXPECT_EQ(result.exit_status, a.status);
        EXPECT_TRUE(contains(result.output, a.output)) << result.output;
        EXPECT_EQ(path_exists(a.directory + "/augprep.log"), a.runs);
        EXPECT_EQ(read_file(a.directory + "/" + RECORD) != record_before, a.runs);
    }
    EXPECT_TRUE(grid_files(unfinished) == unfinished_before);

    // Slurm requeues a task after a node failure: with the run journal there, the requeued task
    // runs the same command again (a stand-in plays augprep, which removes the journal at its end).
    write_file(unfinished + "/" + JOURNAL, "");
    const ChildResult requeued = run_script(SLURM_SCRIPT, {"--augprep", ending_tool(), "dirs.txt"},
                                            {"SLURM_ARRAY_TASK_ID=4", "SLURM_RESTART_COUNT=1"});
    EXPECT_EQ(requeued.exit_status, 0) << requeued.output << requeued.error;
    EXPECT_TRUE(contains(requeued.output, "requeued unfinished: ")) << requeued.output;
    EXPECT_TRUE(
        contains(requeued.output,
                 "resuming unfinished: the attempt of 2026-01-01T00:00:00Z (years 2006 2007) never ended "
                 "(the sweep was killed, or it still runs); it left its run journal"))
        << requeued.output;
    EXPECT_EQ(read_file(unfinished + "/fed.txt"), read_file(unfinished + "/answers.txt"));
    EXPECT_EQ(attempts(unfinished).back(), "years 2006 2007 done");

    // A requeued task goes on with what its first start began: --again and --restored asked for
    // a fresh start, which that start made already, and a second one would augment years twice.
    write_file(unfinished + "/" + RECORD, killed_attempt);
    std::filesystem::remove(unfinished + "/fed.txt");
    struct Requeued {
        int task;
        std::string option;
        std::string directory;
        std::string output;
        int status;
    };
    const Requeued requeued_with[] = {
        {2, "--again", second, "skipped  second: it holds the run marker Already.Ran", 0},
        {4, "--restored", unfinished, "REFUSED  unfinished: the attempt of 2026-01-01T00:00:00Z", 2},
    };
    for (const Requeued& r : requeued_with) {
        SCOPED_TRACE(r.option);
        const std::string record_before = read_file(r.directory + "/" + RECORD);
        const ChildResult result =
            run_script(SLURM_SCRIPT, {r.option, "--augprep", ending_tool(), "dirs.txt"},
                       {"SLURM_ARRAY_TASK_ID=" + std::to_string(r.task), "SLURM_RESTART_COUNT=2"});
        EXPECT_EQ(result.exit_status, r.status);
        EXPECT_TRUE(contains(result.output, r.output)) << result.output;
        EXPECT_FALSE(path_exists(r.directory + "/fed.txt")) << "a requeued task started afresh";
        EXPECT_EQ(read_file(r.directory + "/" + RECORD), record_before);
    }
}

TEST_F(Sweep, SlurmTasksRefuseADirectoryListedTwice) {
    bare("a");
    bare("b");
    write_file(root.file("dirs.txt"), "a\nb\n./a/\n");
    for (int task : {1, 3}) {
        SCOPED_TRACE(task);
        const ChildResult result = slurm_task(task, {"dirs.txt"});
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_TRUE(contains(result.error, "is listed twice in dirs.txt (lines ")) << result.error;
        EXPECT_FALSE(path_exists(root.file("a/augprep.log")));
    }
}

TEST_F(Sweep, SlurmScriptRefusesOutsideAnArrayJobWithOneLine) {
    const std::string a = scenario("a");
    write_file(root.file("dirs.txt"), "a\n");
    struct Outside {
        const char* task;
        const char* line;
    };
    const Outside cases[] = {
        {"",
         "sweep.slurm: not an array job (SLURM_ARRAY_TASK_ID is not set): submit with sbatch --array=1-N\n"},
        {"0",
         "sweep.slurm: array index 0 names no line of the list: they count from 1 (sbatch --array=1-N)\n"},
        {"4294967294", "sweep.slurm: line 4294967294 of dirs.txt names no directory: ''\n"},
    };
    for (const Outside& outside : cases) {
        SCOPED_TRACE(outside.task);
        const ChildResult result = run_script(SLURM_SCRIPT, {"--augprep", AUGPREP_BINARY, "dirs.txt"},
                                              {std::string("SLURM_ARRAY_TASK_ID=") + outside.task});
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.error, outside.line);
        EXPECT_FALSE(path_exists(a + "/augprep.log"));
        EXPECT_FALSE(path_exists(a + "/" + RECORD));
    }
}

}  // namespace
}  // namespace augprep::test
