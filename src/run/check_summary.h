// What `augprep --check` tells a user after a sound check: how many retired and source cells the
// tables hold, then for each year of the range its factor, whether its .mi file is augmented,
// and how many cells of each of its ten files would change value; with warnings for what a run
// would do silently (a factor of 0 or less, a year the years table does not list, a range that
// starts after its end, a directory already run). Plain text lines, each starting "check: ", so
// that a script can grep them. Running the check itself is run_program.h's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "grid/grid_store.h"
#include "yearly/yearly_cycle.h"

namespace augprep {

struct CheckedYear {
    std::int32_t year = 0;
    double factor = 0.0;
    bool listed = false;  // the years table gives this year's factor
    ChangedCells changed{};
};

// The three tables' paths as given by options (empty in the dialogue), for the JSON summary.
struct CheckedTables {
    std::string years;
    std::string retired;
    std::string sources;
};

struct CheckOutcome {
    bool already_run = false;  // a run marker was present and the guard was answered to go on
    std::int32_t start = 0;
    std::int32_t end = 0;
    std::vector<CheckedYear> years;
    CheckedTables tables;
    // What the journal of an interrupted run would make a run do (finish a year, skip years).
    std::vector<std::string> journal;
    // What the tables hold that is almost surely a mistake, as warnings (table_findings.h).
    std::vector<std::string> findings;
};

// The retired and source cells of the store, and the cells that are both.
struct CellCounts {
    std::int64_t retired = 0;
    std::int64_t sources = 0;
    std::int64_t both = 0;
};
CellCounts count_cells(const GridStore& store);

std::string check_summary(const GridStore& store, const CheckOutcome& outcome);

// The warnings of a sound check, in the order the summary gives them, each as the text after
// "augprep: warning: " on standard error (the message table's warning row).
std::vector<std::string> check_warnings(const CheckOutcome& outcome);

// What a run (and a check) says on standard error of a range that holds no year.
std::string empty_range_warning(std::int32_t start, std::int32_t end);

// The factor as the years table's single-precision value, in its shortest exact form.
std::string factor_text(double factor);

}  // namespace augprep
