// The three scenario tables: the augmentation years table (a single-precision factor per year),
// the retired irrigation cells table and the augmentation source cells table (a rate per cell).
// Each is named at the console (or given whole as a path, by a command-line option), read from
// its header to its end or its record cap into the grid store, and closed before the next prompt. The store's
// subscript checks are grid_store.h's; the value syntax is freeform_reader.h's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "grid/grid_store.h"
#include "tables/table_findings.h"
#include "textio/connection_numbers.h"
#include "textio/connections.h"

namespace augprep {

constexpr int FILE_NAME_LENGTH = 80;
constexpr int YEAR_TABLE_MAX_RECORDS = 10000;
constexpr int CELL_TABLE_MAX_RECORDS = GRID_ROWS * GRID_COLS;

// Without `path` the table is named at the console after its prompt; with it, nothing is written
// to or read from the console and the path is opened whole. Each gives the table's name as the
// reports show it (its full path).
// With `findings`, what reads soundly but is almost surely a mistake is noted there
// (table_findings.h).
using GivenPath = std::optional<std::string_view>;
std::string read_augmentation_years(ConnectionTable& units, GridStore& store, GivenPath path = std::nullopt,
                                    TableFindings* findings = nullptr);
std::string read_retired_cells(ConnectionTable& units, GridStore& store, GivenPath path = std::nullopt,
                               TableFindings* findings = nullptr);
std::string read_source_cells(ConnectionTable& units, GridStore& store, GivenPath path = std::nullopt,
                              TableFindings* findings = nullptr);

// Opens the table on `unit`, named at the console after `prompt` or given as `path`, and
// passes over its header record (the end of the file there ends the run).
void open_scenario_table(ConnectionTable& units, std::string_view prompt, int unit,
                         GivenPath path = std::nullopt);

}  // namespace augprep
