// The command line: which options augprep takes, how they are spelt, and which go together. It
// turns the arguments into what the run is asked to do, or into the complaint of a usage error;
// it opens nothing and ends nothing (main.cpp writes the complaint and ends with status 2), and
// what the options do is run_program.h's.
//
//   augprep                                  the dialogue on standard input and output
//   augprep [--check [--strict] [--json] [--map FILE]]
//           --years FILE --retired FILE --sources FILE --range FIRST LAST [--again]
//   augprep --check [--strict] [--map FILE]  a check by the dialogue
//   augprep -h | --help | -V | --version
//
// A value option is also written --years=FILE, and --range=FIRST,LAST is the one-word form of
// the range. Each option at most once, in any order.
#pragma once

#include <cstdint>
#include <string>

#include "grid/grid_store.h"
#include "run/run_program.h"

namespace augprep {

enum class CommandKind { run, help, version, usage_error };

// The years a range given by options may hold: the years the years table can give a factor.
constexpr std::int32_t FIRST_RANGE_YEAR = 1;
constexpr std::int32_t LAST_RANGE_YEAR = YEAR_SLOTS;

struct Command {
    CommandKind kind = CommandKind::run;
    RunOptions options;
    std::string complaint;  // for a usage error: what is wrong, without the "augprep: " prefix
};

// Reads the arguments after the program name. Features not built in (the map, JSON) are refused
// here as usage errors, before anything is touched.
Command parse_command_line(int argc, const char* const* argv);

// A year of --range: an optional sign and decimal digits within the 32-bit signed range, and
// nothing else (no blank, point, exponent or letter).
bool parse_year(std::string_view text, std::int32_t& year);

// The text of --help. It names the manual as `man augprep` where the page is installed, and by
// its path in the source tree otherwise.
std::string usage_text();

// Whether --json can work: the JSON library was there when augprep was built.
bool json_support_built();

}  // namespace augprep
