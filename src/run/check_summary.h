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

struct CheckOutcome {
    bool already_run = false;  // a run marker was present and the guard was answered to go on
    std::int32_t start = 0;
    std::int32_t end = 0;
    std::vector<CheckedYear> years;
};

std::string check_summary(const GridStore& store, const CheckOutcome& outcome);

}  // namespace augprep
