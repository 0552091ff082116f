// The run sequence: the warning, the run guard, the scenario tables, the year range, the yearly
// cycle over the years in ascending order, the run marker and the orderly stop. It owns the one
// grid store of the run; the phases it calls own their own work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commit/year_commit.h"
#include "grid/grid_store.h"
#include "journal/journal_v1.h"
#include "journal/run_journal.h"
#include "os/run_directory.h"
#include "textio/connection_numbers.h"
#include "textio/connections.h"
#include "yearly/year_workers.h"

namespace augprep {

// The dialogue's answers given as options: the three tables' paths (used whole), the range, and
// whether a present run marker is to be passed (the guard's answer 1) rather than end the run.
struct ScriptedAnswers {
    std::string years_path;
    std::string retired_path;
    std::string sources_path;
    std::int32_t first_year = 0;
    std::int32_t last_year = 0;
    bool again = false;
};

// What the command line asked for: a run, or a check that reads everything a run would read,
// judges everything it would write, and changes nothing (optionally drawing the scenario map).
// Without `answers` the dialogue asks for them on the console.
struct RunOptions {
    bool check = false;
    bool strict = false;   // a check that gives a warning ends with status 1
    bool json = false;     // the summary as one JSON object, whatever the outcome (only with `answers`)
    std::string map_path;  // empty: no map
    std::optional<ScriptedAnswers> answers;
};

// What a run changes the disk through, built by main: the year's commit, the run directory, the
// run journal, the reader of a journal an earlier version left, and the table of connections
// (built in check mode for a check).
struct RunDisk {
    YearCommit& commit;
    RunDirectory& directory;
    RunJournal& journal;
    OlderJournal& older;
    ConnectionTable& units;
};

// Never returns: ends through orderly_stop, or through a stop of a failing phase.

// With workers, the files of the years ahead are read and computed on them while the main flow
// writes (year_workers.h); what the run writes and says is the same.
[[noreturn]] void run_program(const RunOptions& options, const RunDisk& disk, GridStore& store,
                              YearWorkers* workers = nullptr);

// The run marker, in its two spellings: a run writes MARKER_NAME; the guard looks for
// MARKER_LOOKUP_NAME, whose letter case the open form resolves, and names it so on the console.
constexpr std::string_view MARKER_NAME = "Already.Ran";
constexpr std::string_view MARKER_LOOKUP_NAME = "Already.ran";

bool run_marker_present(ConnectionTable& units);
void write_run_marker(ConnectionTable& units);

// The number of years from `start` to `end`, never overflowing; zero or less means none.
constexpr std::int64_t year_count(std::int32_t start, std::int32_t end) {
    return std::int64_t{end} - std::int64_t{start} + 1;
}

}  // namespace augprep
