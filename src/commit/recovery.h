// Finishing, from the run journal, the year whose renames a crash interrupted: the remaining new
// files renamed over their targets, the staged content of files rewritten in place written, the
// directory synced and the year recorded done, so that the year is whole again without the process
// that began it. A target changed since the journal described it (restored or edited by the user)
// is never renamed over: the year's remaining new files go instead and the year counts as not done.
// What the run says about it, and what it does next, are the run's; the journal is run_journal.h's.
#pragma once

#include "commit/run_journal.h"

namespace augprep {

enum class Recovery {
    nothing,    // no year was under way
    finished,   // every file of the year holds its new content; the year is recorded done
    untouched,  // none of its renames had happened: the year is as it was, its new files gone
    abandoned,  // a target was changed since: the year's remaining new files are gone, not done
};

// Runs with the run directory's lock held and the journal loaded; `directory_fd` is the run's
// handle of the current directory (or -1). `error` gets the errno of a failure, which leaves the
// year for the next run to finish in the same way.
Recovery finish_interrupted_year(RunJournal& journal, int directory_fd, int& error);

}  // namespace augprep
