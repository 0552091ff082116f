// What a run does with the journal an interrupted run left in its directory. Before the dialogue
// it reads the journal (one that cannot be trusted, or is damaged, ends the run with report 30
// naming it), so that a run found complete beside its marker just ends. Once the tables and the
// range are known it decides, before anything changes, what each year of the range needs: passed
// over (every file holds the new bytes its record names), finished (the files still holding
// their old bytes computed again from them, a torn file rewritten in place written from its copy),
// or run as a fresh year; and it refuses, changing nothing, what it cannot finish exactly (a file
// someone changed, other tables, a state that is gone). It then says so, and starts this run's
// journal. A check says what a run would do and changes nothing. The journal itself is
// run_journal.h's (journal_v1.h's for the earlier format); what a file's bytes say is recovery.h's.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "commit/year_commit.h"
#include "grid/grid_store.h"
#include "journal/journal_v1.h"
#include "journal/run_journal.h"
#include "os/run_directory.h"
#include "yearly/yearly_cycle.h"

namespace augprep {

enum class FoundJournal { none, current, older };

// With the directory claimed: reads the journal, if there is one.
FoundJournal read_journal(RunJournal& journal, OlderJournal& older, const RunDirectory& directory);
// Whether the journal found says the run it describes is complete (only its marker was left).
bool journal_complete(FoundJournal found, const RunJournal& journal, const OlderJournal& older);

// One year of the range as the run will take it.
struct YearStep {
    std::int32_t year = 0;
    bool passed_over = false;  // done by an interrupted run
    bool loads_state = false;  // `.augprep.state-<year>` is loaded into the store first
    YearWork work;
};

// The years of the range from its start that the journal has a say in, in order; every later
// year is a fresh one.
struct RunPlan {
    FoundJournal found = FoundJournal::none;
    bool keeps_journal = false;  // the journal read goes on; otherwise a new one is started
    std::vector<YearStep> steps;
    const YearStep* step_for(std::int32_t year) const;
    // What the run says it does (on standard error, each as one line); a check's notes.
    std::vector<std::string> lines;
    // The last year of the range's first years that an interrupted run finished, or NO_YEAR.
    std::int32_t done_before = NO_YEAR;
};

// With the tables read and the range known: what the run does with each year, and what it says.
// Refuses (status 3, the reason, and that no year was changed) what it cannot finish exactly.
// Looks, changes nothing.
RunPlan plan_run(FoundJournal found, const RunJournal& journal, OlderJournal& older, const GridStore& store,
                 const RunDirectory& directory, std::int32_t start, std::int32_t end, bool check);

// The first changes of a run: what an earlier format's journal left is finished by its rules and
// its done years taken over; the new files a killed run left are removed; the plan's lines are
// said; this run's journal is started and handed to the commit (or, where none can be kept,
// that is said once). May load the state the first year reads into the store.
void start_run(RunPlan& plan, RunJournal& journal, OlderJournal& older, GridStore& store,
               RunDirectory& directory, YearCommit& commit, std::int32_t start, std::int32_t end);

// The state `.augprep.state-<year>` loaded into the store, before the plan's step that asks.
void load_state_for(const RunJournal& journal, GridStore& store, std::int32_t year);

}  // namespace augprep
