// The three scenario tables: the augmentation years table (a single-precision factor per year),
// the retired irrigation cells table and the augmentation source cells table (a rate per cell).
// Each is named at the console, read from its header to its end or its record cap into the grid
// store, and closed before the next prompt. The store's subscript checks are grid_store.h's; the
// value syntax is freeform_reader.h's.
#pragma once

#include <string>
#include <string_view>

#include "grid/grid_store.h"
#include "textio/connection_numbers.h"

namespace augprep {

constexpr int FILE_NAME_LENGTH = 80;
constexpr int YEAR_TABLE_MAX_RECORDS = 10000;
constexpr int CELL_TABLE_MAX_RECORDS = GRID_ROWS * GRID_COLS;

// Each gives the table's name as the reports show it (its full path).
std::string read_augmentation_years(GridStore& store);
std::string read_retired_cells(GridStore& store);
std::string read_source_cells(GridStore& store);

// Writes the prompt, reads the file name from the console, opens the table on `connection` and
// passes over its header record (the end of the file there ends the run).
void open_scenario_table(std::string_view prompt, int connection);

}  // namespace augprep
