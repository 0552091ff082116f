// Every connection number the program uses, one line each: the consoles, the three scenario
// tables, the run marker, and the year's grid files (each on year x 10). Which numbers may be
// opened at all is connections.h's.
#pragma once

namespace augprep {

constexpr int CONSOLE_OUTPUT_UNIT = -1;         // the process's standard output
constexpr int CONSOLE_INPUT_UNIT = -4;          // the process's standard input
constexpr int YEARS_TABLE_UNIT = 18;            // augmentation years table
constexpr int MARKER_UNIT = 19;                 // run marker
constexpr int SOURCE_TABLE_UNIT = 20;           // augmentation source cells table
constexpr int RETIRED_TABLE_UNIT = 21;          // retired irrigation cells table
constexpr int YEAR_CONNECTION_MULTIPLIER = 10;  // all ten grid files of year y use y x 10

}  // namespace augprep
