// The cleanup every stop runs, in one place: the lock file of the fallback lock is released once,
// under its lock, whichever of the stops gets there first (the main flow closing the run, a
// signal's stop on its own thread, a second signal); a second close of its handle could close an
// unrelated file opened in between.
#include "run/run_cleanup.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "support/faulty_platform.h"
#include "support/run_objects.h"
#include "support/temp_dir.h"
#include "textio/connections.h"

namespace augprep {
namespace {

using test::Call;
using test::FaultyPlatform;
using test::TempDir;

TEST(RunCleanupTest, TheFallbackLockIsReleasedOnceWhenTwoStopsAndTheMainFlowMeet) {
    const TempDir dir;
    ChangeBar bar;
    RunDirectory directory;
    YearCommit commit(bar, directory);
    ConnectionTable units(commit, bar, directory);
    RunJournal journal;
    RunCleanup cleanup(bar, commit, directory, journal, units);
    FaultyPlatform faulty;
    faulty.fail(Call::flock, 1, EOPNOTSUPP);
    int error = 0;
    ASSERT_EQ(directory.claim(error), DirectoryLock::taken);
    ASSERT_TRUE(std::filesystem::exists(dir / LOCK_FILE_NAME));
    const int closes_before = faulty.calls(Call::close);
    // The first release is held at the close of the lock file while the others come in.
    test::Gate gate;
    faulty.hold(Call::close, 1, gate);
    std::thread first_signal([&] { cleanup.bar_changes(); });
    ASSERT_TRUE(gate.wait_for_arrival()) << "the first stop never released the lock file";
    std::thread second_signal([&] { cleanup.bar_changes(); });
    std::thread main_flow([&] { cleanup.close_all(); });
    gate.open();
    first_signal.join();
    second_signal.join();
    main_flow.join();
    EXPECT_EQ(faulty.calls(Call::close) - closes_before, 1)
        << "the lock file's handle was closed more than once";
    EXPECT_FALSE(std::filesystem::exists(dir / LOCK_FILE_NAME)) << "the lock file was left behind";
    test::resume_after_stop();
}

}  // namespace
}  // namespace augprep
