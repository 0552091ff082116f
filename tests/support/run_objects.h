// The objects that main builds for a run (the change bar, the run directory, the year's commit and
// the cleanup every stop runs), built once for a whole test program and handed to the
// connections, so that in-process tests drive the same code paths as the binary.
#pragma once

#include "commit/change_bar.h"
#include "commit/year_commit.h"
#include "journal/journal_v1.h"
#include "journal/run_journal.h"
#include "os/run_directory.h"
#include "run/run_cleanup.h"

namespace augprep::test {

struct RunObjects {
    ChangeBar bar;
    RunDirectory directory;
    YearCommit commit{bar, directory};
    RunJournal journal;
    OlderJournal older;
    RunCleanup cleanup{bar, commit, directory, journal};
};

// Built, and attached to the connections, on first use.
RunObjects& run_objects();
inline YearCommit& year_commit() {
    return run_objects().commit;
}
inline RunCleanup& run_cleanup() {
    return run_objects().cleanup;
}

// Forgets that a stop claimed the run, closed the connections and barred changes, so that one
// test process can go on after a case that stopped.
void resume_after_stop();

}  // namespace augprep::test
