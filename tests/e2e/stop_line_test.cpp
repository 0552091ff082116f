// What the last line of a stop says when signals come at exact points of a run, watched in a
// forked copy of the test process that runs the real program under the platform layer's test
// double and ends as the program ends: a completed run stays completed whatever signal comes
// while it writes its marker and closes; a second SIGTERM (a batch system signalling every process
// of a job, and the job's script forwarding it) never silences the first stop's line, and that
// line agrees with the files, so that following it gives one clean run's bytes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>

#include "run/run_program.h"
#include "stop/termination.h"
#include "support/child_process.h"
#include "support/faulty_platform.h"
#include "support/forked_run.h"
#include "support/run_objects.h"
#include "support/scenario.h"
#include "support/temp_dir.h"
#include "yearly/yearly_cycle.h"

namespace augprep {
namespace {

using test::Call;
using test::FaultyPlatform;

constexpr std::chrono::seconds RUN_TIME_LIMIT{60};
const char* const YEAR_RECORDS = "2006 0.5\n2007 0.25\n2008 2\n";

bool pending(int signal) {
    sigset_t set;
    sigemptyset(&set);
    return sigpending(&set) == 0 && sigismember(&set, signal) == 1;
}

// Sends `signal` to the whole process and waits until the signal thread has taken it.
void signal_and_wait_until_taken(int signal) {
    kill(getpid(), signal);
    EXPECT_TRUE(test::eventually([signal] { return !pending(signal); })) << "the signal was never taken";
}

// A scenario directory with the years 2006 to 2008.
void make_scenario(const std::string& directory) {
    test::write_tables(directory, test::small_scenario(YEAR_RECORDS));
    for (int year = 2006; year <= 2008; ++year)
        test::write_year(directory, year, static_cast<std::uint32_t>(year));
}

test::ChildResult run_forked(const std::string& directory, const std::string& answers,
                             const test::Arrange& arrange) {
    return test::run_program_forked(directory, answers, arrange, RUN_TIME_LIMIT);
}

// The entries whose bytes differ between two directories, or that only one of them holds.
std::string differences(const std::string& directory, const std::string& expected) {
    const std::map<std::string, std::string> have = test::directory_contents(directory);
    const std::map<std::string, std::string> want = test::directory_contents(expected);
    std::string names;
    for (const auto& [name, bytes] : have) {
        const auto found = want.find(name);
        if (found == want.end() || found->second != bytes) names += name + " ";
    }
    for (const auto& [name, bytes] : want) {
        if (!have.contains(name)) names += name + "(missing) ";
    }
    return names;
}

TEST(StopLine, ASignalWhileTheMarkerIsCommittedLeavesTheRunCompleted) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        const test::TempDir dir;
        make_scenario(dir.path().string());
        test::write_file(dir / "Already.Ran", "an earlier run's marker\r\n");
        // The journal's rename, one year's ten, then the marker's, made by the orderly stop as the
        // run closes.
        const test::ChildResult result = run_forked(
            dir.path().string(), "1\n" + test::answers(2006, 2006), [signal](FaultyPlatform& faulty) {
                faulty.before(Call::rename, YEAR_FILE_COUNT + 2,
                              [signal] { signal_and_wait_until_taken(signal); });
            });
        EXPECT_EQ(result.signal, 0) << "a completed run was ended by " << strsignal(result.signal);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.error, "") << "a completed run wrote a stop's line";
        EXPECT_EQ(test::read_file(dir / "Already.Ran"), " You already ran this program once\r\n");
    }
}

TEST(StopLine, ASecondSigtermWaitsForTheFirstStopsLineAndFollowingItGivesOneRunsBytes) {
    const test::TempDir clean;
    make_scenario(clean.path().string());
    const test::ChildResult clean_run = test::run_in(clean.path().string(), test::answers(2006, 2008));
    ASSERT_EQ(clean_run.exit_status, 0) << clean_run.error;

    // Followed by the line in one directory, by the same command again in another: a copy would
    // not do, since a copied file is no longer the one the run committed.
    for (const bool same_command : {false, true}) {
        SCOPED_TRACE(same_command ? "the same command again" : "following the line");
        const test::TempDir dir;
        make_scenario(dir.path().string());
        // Both signals come while 2007's renames are under way: the first stop waits for them, the
        // second signal comes before that stop has written anything.
        const test::ChildResult stopped =
            run_forked(dir.path().string(), test::answers(2006, 2008), [](FaultyPlatform& faulty) {
                faulty.before(Call::rename, YEAR_FILE_COUNT + 5, [] {
                    kill(getpid(), SIGTERM);
                    EXPECT_TRUE(test::eventually([] { return stop_state().state == RunState::stopping; }))
                        << "the first SIGTERM never started a stop";
                    signal_and_wait_until_taken(SIGTERM);
                });
            });
        EXPECT_EQ(stopped.signal, SIGTERM);
        EXPECT_EQ(stopped.error, "augprep: years up to 2007 are done; run again from 2008\n")
            << "the line was lost, cut, written twice, or disagrees with the files";
        const test::ChildResult again = test::run_in(
            dir.path().string(), same_command ? test::answers(2006, 2008) : test::answers(2008, 2008));
        ASSERT_EQ(again.exit_status, 0) << again.error;
        EXPECT_EQ(differences(dir.path().string(), clean.path().string()), "")
            << "the run after the stop did not give one clean run's bytes";
    }
}

}  // namespace
}  // namespace augprep
