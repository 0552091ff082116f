// The objects that main builds for a run (the change bar, the run directory, the year's commit, the
// table of connections and the cleanup every stop runs), built once for a whole test program, so
// that in-process tests drive the same code paths as the binary.
#pragma once

#include <optional>

#include "commit/change_bar.h"
#include "commit/year_commit.h"
#include "journal/journal_v1.h"
#include "journal/run_journal.h"
#include "os/run_directory.h"
#include "run/run_cleanup.h"
#include "textio/connections.h"

namespace augprep::test {

struct RunObjects {
    ChangeBar bar;
    RunDirectory directory;
    YearCommit commit{bar, directory};
    // Built again by resume_after_stop, in the same place, so the cleanup's reference stays good.
    std::optional<ConnectionTable> units{std::in_place, commit, bar, directory};
    RunJournal journal;
    OlderJournal older;
    RunCleanup cleanup{bar, commit, directory, journal, *units};
};

// Built on first use.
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

// Forgets that a stop claimed the run and barred changes, and gives the tests a fresh table of
// connections, so that one test process can go on after a case that stopped.
void resume_after_stop();

}  // namespace augprep::test
