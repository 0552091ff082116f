// What a run does with the journal that an interrupted run left in its directory: reads it before
// anything else (an untrusted one ends the run), finishes the year whose renames a crash cut
// short, and, once the tables and the range are known, skips the years the interrupted run
// finished, loads the state the next year reads, or refuses the unfinished run of other tables;
// then starts the journal of this run. A check says what a run would do and changes nothing. The
// journal itself, and how a year is finished, are the commit's (run_journal.h, recovery.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commit/run_journal.h"
#include "commit/year_commit.h"
#include "grid/grid_store.h"
#include "os/run_directory.h"

namespace augprep {

// With the directory claimed: reads the journal (report 30 on the marker's unit naming it when it
// cannot be trusted or read) and, in a run, finishes the year a crash interrupted, saying so on
// standard error. A check adds what a run would do to `notes`. Refuses, with status 3 and nothing
// changed, a journal with years that was written in another directory (this one is a copy). Gives
// whether a journal is there.
bool recover_interrupted_run(RunJournal& journal, const RunDirectory& directory, bool check,
                             std::vector<std::string>& notes);

// With the tables read and the range known: the first year of the range to process. The years
// before it were finished by an interrupted run of the same tables and are as it left them (said
// on standard error, or in `notes` in a check); the state that year reads from the year before is
// loaded into the store when the journal kept it. Refuses, with status 3 and nothing changed, an
// unfinished run of other tables whose years still hold its bytes, and a range whose done years
// follow a year changed since.
std::int32_t resume_from(RunJournal& journal, GridStore& store, std::int32_t start, std::int32_t end,
                         bool check, std::vector<std::string>& notes);

// In a run: starts this run's journal and hands it to the commit; where none can be kept (no lock,
// or a directory that refuses new files), says once that a crash here cannot be recovered.
void start_journal(RunJournal& journal, const RunDirectory& directory, YearCommit& commit,
                   std::uint64_t scenario);

}  // namespace augprep
