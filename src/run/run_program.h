// The run sequence: the warning, the run guard, the scenario tables, the year range, the yearly
// cycle over the years in ascending order, the run marker and the orderly stop. It owns the one
// grid store of the run; the phases it calls own their own work.
#pragma once

namespace augprep {

constexpr int MARKER_CONNECTION = 19;

[[noreturn]] void run_program();

}  // namespace augprep
