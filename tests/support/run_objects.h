// The objects that main builds for a run (the change bar, the run directory, the year's commit,
// the table of connections, the journals and the cleanup every stop runs), built for a test
// program, so that in-process tests drive the same code paths as the binary. A test program's
// stops throw (support/stop_thrower.h); after a case that stopped, a test builds every object
// fresh.
#pragma once

#include <optional>

#include "commit/change_bar.h"
#include "commit/year_commit.h"
#include "journal/journal_v1.h"
#include "journal/run_journal.h"
#include "os/run_directory.h"
#include "run/run_cleanup.h"
#include "stop/termination.h"
#include "support/stop_thrower.h"
#include "textio/connections.h"

namespace augprep::test {

struct RunObjects {
    ChangeBar bar;
    RunDirectory directory;
    YearCommit commit{bar, directory};
    // A forked run builds it again in the same place, as main would for its mode, so the
    // cleanup's reference stays good.
    std::optional<ConnectionTable> units{std::in_place, commit, bar, directory};
    RunJournal journal;
    OlderJournal older;
    RunCleanup cleanup{bar, commit, directory, journal, *units};
    StopThrower thrower;
    StopState stops{nullptr, &thrower};
};

// Built, with its stops installed, on first use.
RunObjects& run_objects();
inline YearCommit& year_commit() {
    return run_objects().commit;
}
inline RunCleanup& run_cleanup() {
    return run_objects().cleanup;
}
inline ConnectionTable& units() {
    return *run_objects().units;
}

// Builds every object of the run fresh, so that one test process can go on after a case that
// stopped: no stop has claimed the run, no change is barred, no year is staged, no connection is
// open.
void resume_after_stop();

}  // namespace augprep::test
