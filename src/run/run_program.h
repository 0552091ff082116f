// The run sequence: the warning, the run guard, the scenario tables, the year range, the yearly
// cycle over the years in ascending order, the run marker and the orderly stop. It owns the one
// grid store of the run; the phases it calls own their own work.
#pragma once

#include <cstdint>
#include <string>

#include "commit/year_commit.h"
#include "os/run_directory.h"
#include "textio/connection_numbers.h"

namespace augprep {

// What the command line asked for: a run, or a check that reads everything a run would read,
// judges everything it would write, and changes nothing (optionally drawing the scenario map).
struct RunOptions {
    bool check = false;
    std::string map_path;  // empty: no map
};

// Never returns: ends through orderly_stop, or through a stop of a failing phase. The year's commit
// and the run directory are main's, built before the process was prepared.
[[noreturn]] void run_program(const RunOptions& options, YearCommit& commit, RunDirectory& directory);

bool run_marker_present();
void write_run_marker();

// The number of years from `start` to `end`, never overflowing; zero or less means none.
constexpr std::int64_t year_count(std::int32_t start, std::int32_t end) {
    return std::int64_t{end} - std::int64_t{start} + 1;
}

}  // namespace augprep
