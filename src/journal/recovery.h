// What the files of a year that an interrupted run began hold now, each told by its bytes: the new
// bytes its begin record names (the file is done), its old bytes (still to do, and computed again
// from them), or, for a file rewritten in place, torn bytes whose synced in-place copy holds the
// new ones (finished from the copy); anything else means someone changed it. Stat data only spares
// hashing a file that cannot have changed: a replaced file whose stat key is its old one, or the
// one its done record gave it. A file rewritten in place is always hashed, since its overwritten
// blocks can reach the disk while its times do not. The journal is run_journal.h's; what the run
// does with each answer is the run's.
#pragma once

#include <cstddef>

#include "journal/run_journal.h"

namespace augprep {

enum class FileNow {
    done,       // it holds the new bytes
    to_do,      // it holds the old bytes
    from_copy,  // rewritten in place and not done; its in-place copy holds the new bytes
    changed,    // neither: someone changed it (or removed it) since the run began it
};

// Looks at the year's kth file. A file that cannot be read for another reason than its absence
// gives `error` (its errno) and counts as changed.
FileNow file_now(const JournalYear& year, std::size_t k, int& error);

}  // namespace augprep
