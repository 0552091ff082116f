// The promise a user relies on after any failure: years before the failing year are done, the
// failing year and later are untouched, and a second run from the failing year, once the cause
// is fixed, gives the bytes of one clean run. And one run per directory: a second run started
// beside a first one ends with report 30 and changes nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/checks.h"
#include "support/child_process.h"
#include "support/scenario.h"

namespace augprep::test {
namespace {

using Files = std::map<std::string, std::string>;

// Three years of a sound scenario whose factors augment every year.
Scenario three_year_scenario() {
    return small_scenario("2006 0.5\n2007 0.7\n2008 0.25\n");
}

struct Breakage {
    const char* cause;
    std::function<void(const std::string& path)> apply;
};

TEST(Recovery, AFailureInAYearLeavesItWholeAndARunFromItGivesTheCleanBytes) {
    const Breakage breakages[] = {
        {"a syntax error",
         [](const std::string& path) {
             std::string bytes = read_file(path);
             bytes.replace(26 * 3000, 3, "x!y");
             write_file(path, bytes);
         }},
        {"a short file",
         [](const std::string& path) { write_file(path, read_file(path).substr(0, 26 * 1000)); }},
        {"a missing file", [](const std::string& path) { std::filesystem::remove(path); }},
        {"a read-only file", [](const std::string& path) { chmod(path.c_str(), 0444); }},
    };
    TempDir clean{TempDir::by_path};
    const Scenario scenario = three_year_scenario();
    write_tables(clean.path(), scenario);
    for (int year = 2006; year <= 2008; ++year)
        write_year(clean.path(), year, static_cast<std::uint32_t>(year));
    const Files original = directory_contents(clean.path());
    ASSERT_EQ(run_in(clean.path(), answers(2006, 2008)).exit_status, 0);
    const Files done = directory_contents(clean.path());

    for (const Breakage& breakage : breakages) {
        for (const char* suffix : {".mi", ".07.pmp", ".09.rcg"}) {
            SCOPED_TRACE(std::string(breakage.cause) + " in 2007" + suffix);
            TempDir dir{TempDir::by_path};
            for (const auto& [name, bytes] : original) write_file(dir.file(name), bytes);
            const std::string broken = dir.file(std::string("2007") + suffix);
            breakage.apply(broken);
            const Files before = directory_contents(dir.path());

            const ChildResult failed = run_in(dir.path(), answers(2006, 2008));
            EXPECT_NE(failed.exit_status, 0);
            EXPECT_TRUE(failed.error.ends_with("\naugprep: years up to 2006 are done; run again from 2007\n"))
                << failed.error;
            const Files after = without_journal(directory_contents(dir.path()));
            EXPECT_EQ(after.size(), before.size()) << "a file appeared or vanished";
            for (const auto& [name, bytes] : before) {
                if (!after.contains(name)) continue;
                const bool year_2006 = name.starts_with("2006");
                EXPECT_TRUE(after.at(name) == (year_2006 ? done.at(name) : bytes)) << name;
            }

            write_file(broken, original.at(std::string("2007") + suffix));
            chmod(broken.c_str(), 0644);
            const ChildResult resumed = run_in(dir.path(), answers(2007, 2008));
            ASSERT_EQ(resumed.exit_status, 0) << resumed.error;
            EXPECT_TRUE(directory_contents(dir.path()) == done)
                << "the resumed run differs from one clean run";
        }
    }
}

// A file-size limit refuses the first block of the first new file: nothing has changed.
TEST(Recovery, AWriteRefusedByTheFileSizeLimitChangesNoYear) {
    TempDir dir{TempDir::by_path};
    write_tables(dir.path(), three_year_scenario());
    write_year(dir.path(), 2006, 1);
    const Files before = directory_contents(dir.path());
    ChildOptions options;
    options.directory = dir.path();
    options.file_size_limit = 1000000;
    const ChildResult result = run_child(options, answers(2006, 2006));
    EXPECT_EQ(result.exit_status, 38);
    EXPECT_TRUE(result.error.ends_with("\naugprep: no year was changed\n")) << result.error;
    EXPECT_TRUE(directory_contents(dir.path()) == before);
}

// One run per directory: a second run while the first waits at a prompt, and while it rewrites a
// long range, ends with the OS line and report 30 naming the directory and touches nothing.
TEST(Recovery, ASecondRunInTheSameDirectoryEndsWithReport30) {
    TempDir dir{TempDir::by_path};
    const Scenario scenario = three_year_scenario();
    write_tables(dir.path(), scenario);
    for (int year = 2001; year <= 2020; ++year)
        write_year(dir.path(), year, static_cast<std::uint32_t>(year));
    const std::string expected_start =
        "augprep: Resource temporarily unavailable\n"
        "augprep: severe (30): open failure, unit 19, file " +
        dir.path().string() + "\n";
    ChildOptions options;
    options.directory = dir.path();
    RunningChild first(options);
    ASSERT_TRUE(first.wait_for_output(" Enter the name of the augmentation years file\r\n"));
    const ChildResult at_prompt = run_in(dir.path(), answers(2001, 2020));
    EXPECT_EQ(at_prompt.exit_status, 30);
    EXPECT_EQ(at_prompt.output, "");
    EXPECT_TRUE(starts_with(at_prompt.error, expected_start));
    EXPECT_TRUE(at_prompt.error.ends_with("\naugprep: no year was changed\n"));

    const std::string old_mi = read_file(dir.file("2020.mi"));
    first.write_input("years.txt\nretired.txt\nsources.txt\n2001 2020\n");
    for (int tries = 0; tries < 5000 && read_file(dir.file("2002.mi")) == grid_text(random_grid(2002));
         ++tries)
        usleep(1000);
    const ChildResult while_rewriting = run_in(dir.path(), answers(2001, 2020));
    EXPECT_EQ(while_rewriting.exit_status, 30);
    EXPECT_EQ(while_rewriting.output, "");
    EXPECT_TRUE(starts_with(while_rewriting.error, expected_start));
    const ChildResult first_result = first.finish();
    ASSERT_EQ(first_result.exit_status, 0) << first_result.error;
    EXPECT_FALSE(path_exists(dir.file(".augprep.lock")));

    // Every .mi augmented exactly once: a single clean run gives the same bytes.
    TempDir once{TempDir::by_path};
    write_tables(once.path(), scenario);
    for (int year = 2001; year <= 2020; ++year)
        write_year(once.path(), year, static_cast<std::uint32_t>(year));
    ASSERT_EQ(run_in(once.path(), answers(2001, 2020)).exit_status, 0);
    EXPECT_TRUE(directory_contents(dir.path()) == directory_contents(once.path()));
    EXPECT_NE(read_file(dir.file("2020.mi")), old_mi);
}

// New files that a run killed outright left behind are removed by the next run, under its lock;
// a user's file whose name only looks like one (the digits after the tag are what tell) stays.
TEST(Recovery, NewFilesOfAKilledRunAreRemovedAtTheNextStart) {
    const char* const stale[] = {".2006.mi.augprep-4242", ".2006.agw.augprep-4242-3"};
    const char* const near_misses[] = {
        ".keep.augprep-notes",      // no process number
        ".notes.augprep-12-draft",  // no retry number
        ".notes.augprep-v2-3",      // letters in the process number
        ".notes.augprep-12-",       // an empty retry number
        ".notes.augprep-",          // nothing after the tag
        "notes.augprep-12",         // not hidden, as every new file is
    };
    TempDir dir{TempDir::by_path};
    write_tables(dir.path(), three_year_scenario());
    write_year(dir.path(), 2006, 6);
    for (const char* name : stale) write_file(dir.file(name), "half");
    for (const char* name : near_misses) write_file(dir.file(name), "mine");
    const ChildResult result = run_in(dir.path(), answers(2006, 2006));
    ASSERT_EQ(result.exit_status, 0) << result.error;
    for (const char* name : stale)
        EXPECT_FALSE(path_exists(dir.file(name))) << name << ": a stale new file stayed";
    for (const char* name : near_misses) {
        EXPECT_TRUE(path_exists(dir.file(name))) << name << ": a user's file was deleted as a stale new file";
    }
}

}  // namespace
}  // namespace augprep::test

namespace augprep::test {
namespace {

// A pipe for standard error that nobody reads and that is already full, so that a stop's report
// blocks: the stop must have barred every change before it writes.
struct FullPipe {
    int read_end = -1;
    int write_end = -1;
    FullPipe() {
        int ends[2];
        if (pipe(ends) != 0) return;
        read_end = ends[0];
        write_end = ends[1];
        fcntl(write_end, F_SETFL, O_NONBLOCK);
        const std::string block(4096, 'x');
        while (write(write_end, block.data(), block.size()) > 0) {
        }
        fcntl(write_end, F_SETFL, 0);
    }
    ~FullPipe() {
        close(read_end);
        if (write_end >= 0) close(write_end);
    }
    void drain() const {
        char buffer[65536];
        fcntl(read_end, F_SETFL, O_NONBLOCK);
        while (read(read_end, buffer, sizeof buffer) > 0) {
        }
    }
};

// How long a stop may take to end once it is free to (its standard error drained, or a second
// signal): a few milliseconds of work; the limit only keeps a stop that never ends from hanging
// the test.
constexpr std::chrono::seconds STOP_TIME_LIMIT{10};

TEST(Recovery, AStopBlockedOnAFullStandardErrorChangesNothingMoreAndASecondSignalEndsIt) {
    for (const bool second_signal : {false, true}) {
        SCOPED_TRACE(second_signal ? "a second SIGTERM" : "the pipe drained");
        TempDir dir{TempDir::by_path};
        write_tables(dir.path(), three_year_scenario());
        for (int year = 2001; year <= 2012; ++year)
            write_year(dir.path(), year, static_cast<std::uint32_t>(year));
        FullPipe error;
        ChildOptions options;
        options.directory = dir.path();
        options.error_fd = error.write_end;
        RunningChild child(options);
        close(error.write_end);
        error.write_end = -1;
        child.write_input(answers(2001, 2012));
        const std::string first_old = grid_text(random_grid(2001));
        for (int tries = 0; tries < 5000 && read_file(dir.file("2001.mi")) == first_old; ++tries)
            usleep(1000);
        ASSERT_NE(read_file(dir.file("2001.mi")), first_old) << "the run had not rewritten its first year";
        child.send_signal(SIGINT);
        usleep(300000);
        const Files stopped = directory_contents(dir.path());
        usleep(500000);
        EXPECT_TRUE(directory_contents(dir.path()) == stopped) << "a file changed after the stop began";
        EXPECT_FALSE(path_exists(dir.file("Already.Ran")));
        for (const auto& [name, bytes] : stopped)
            EXPECT_EQ(name.find(".augprep-"), std::string::npos) << name;
        if (second_signal) {
            child.send_signal(SIGTERM);
            const ChildResult result = child.finish(/*keep_input_open=*/true, STOP_TIME_LIMIT);
            EXPECT_EQ(result.signal, SIGTERM)
                << "a second SIGTERM did not end the stop blocked on its full standard error";
        } else {
            // Drained until the child has ended, so that no report of the stop can block it again.
            std::atomic<bool> ended{false};
            std::thread drainer([&error, &ended] {
                while (!ended) {
                    error.drain();
                    usleep(20000);
                }
            });
            const ChildResult result = child.finish(/*keep_input_open=*/true, STOP_TIME_LIMIT);
            ended = true;
            drainer.join();
            EXPECT_EQ(result.signal, SIGINT)
                << "the stop did not end by its signal once standard error was drained";
        }
        EXPECT_TRUE(directory_contents(dir.path()) == stopped);
    }
}

}  // namespace
}  // namespace augprep::test
