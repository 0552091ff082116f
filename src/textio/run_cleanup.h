// The run's durable objects as the reports see them: claiming the run directory (report 30 when
// another run holds it), handing a year to its commit and waiting for the last one (report 38 on
// the failing file), and the cleanup that every stop runs, in one order and in one place: bar the
// changes, wait for the commit, close the connections, drop held bytes, remove the journal of a
// completed run once its marker is durable, release the directory.
// The objects themselves are built by main and are the commit's and os's; this unit only turns
// what they give back into reports.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "commit/change_bar.h"
#include "commit/run_journal.h"
#include "commit/year_commit.h"
#include "os/run_directory.h"
#include "textio/termination.h"

namespace augprep {

// Opens the current directory once and takes the run's exclusive lock on it, before anything is
// written. Another run holding it ends this one with the OS error line and report 30 on the
// marker's connection, naming the directory's full path. A directory that cannot be opened, or a
// file system without locks, gives no lock.
void claim_run_directory(RunDirectory& directory);

// Hands the year to the commit thread once the year before has ended; a failure of that one ends
// the run with its report, before anything of this year reaches the disk.
void hand_over_year(YearCommit& commit);
// Waits for the commit under way; a failure of it ends the run with its report. The run calls it
// before the marker, so that every year is committed before the marker is written.
void finish_year_commits(YearCommit& commit);

class RunCleanup final : public StopCleanup {
  public:
    RunCleanup(ChangeBar& bar, YearCommit& commit, RunDirectory& directory, RunJournal& journal)
        : bar_(bar), commit_(commit), directory_(directory), journal_(journal) {}

    void bar_changes() override;
    std::optional<EarlierFailure> earlier_failure() override;
    bool close_all(int* failed_unit = nullptr, std::string* failed_name = nullptr,
                   PendingWrites pending = PendingWrites::discard) override;

  private:
    // The directory is released once, under its own lock, by whichever thread comes first.
    void release_directory();

    ChangeBar& bar_;
    YearCommit& commit_;
    RunDirectory& directory_;
    RunJournal& journal_;
    std::mutex release_lock_;
};

}  // namespace augprep
