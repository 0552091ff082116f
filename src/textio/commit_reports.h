// The run's durable objects as the reports see them: claiming the run directory (report 30 when
// another run holds it), handing a year to its commit and waiting for the last one (report 38 on
// the failing file). The objects themselves are the commit's and os's; this unit only turns what
// they give back into reports.
#pragma once

#include "commit/year_commit.h"
#include "os/run_directory.h"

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

}  // namespace augprep
