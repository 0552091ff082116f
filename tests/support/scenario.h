// Builds scenario directories for whole-run tests: grid files of 53,790 values in a chosen layout,
// the three tables and the answers, and the bytes a rewritten grid file must hold, computed here
// from the input values rather than by the code under test's reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace augprep::test {

constexpr std::size_t CELLS = 165 * 326;
constexpr const char* GRID_SUFFIXES[] = {".mi",     ".agw",    ".06.pmp", ".07.pmp", ".08.pmp",
                                         ".09.pmp", ".06.rcg", ".07.rcg", ".08.rcg", ".09.rcg"};

// Grid-like values in row order: zeros, and values of up to 15 significant digits, some negative.
std::vector<double> random_grid(std::uint32_t seed);

// The values as text, shortest round-trip form, `per_line` values to a line, CR LF line ends.
std::string grid_text(const std::vector<double>& cells, int per_line = 1);

// The rewritten file: one 26-byte value record per cell.
std::string value_records(const std::vector<double>& cells);

// Row order index of (row, column), both from 1.
constexpr std::size_t cell_index(int row, int column) {
    return static_cast<std::size_t>((row - 1) * 326 + (column - 1));
}

struct Cell {
    int row;
    int column;
};

struct Scenario {
    std::string years_table = "year factor\n";
    std::string retired_table = "row col code\n";
    std::string source_table = "row col code rate\n";
    std::vector<Cell> retired;
    std::vector<std::pair<Cell, double>> sources;
};

// Writes years.txt, retired.txt and sources.txt into `directory`.
void write_tables(const std::string& directory, const Scenario& scenario);

struct YearFiles {
    std::vector<double> mi;
    std::vector<std::vector<double>> masked;  // the nine masked files in processing order
};

// Writes the ten files of `year` (one value per line) with fresh values, and gives the values.
YearFiles write_year(const std::string& directory, int year, std::uint32_t seed);

// The bytes each of the ten files must hold after the year is processed.
std::vector<std::string> expected_year(const YearFiles& files, const Scenario& scenario, float factor);

std::string answers(int start_year, int end_year);

// A scenario of two retired cells and two source cells, with these records in its years table.
Scenario small_scenario(const std::string& year_records);

// Every entry of a directory with its bytes ("<dir>" for a directory), to compare before and after.
std::map<std::string, std::string> directory_contents(const std::string& directory);

// Whether an entry is the run journal or one of its side files (`.augprep.journal`,
// `.augprep.state-YEAR`, `.augprep.inplace-N`): what a stopped run leaves for the same command
// again, whose bytes name inodes and so differ from one directory to the next.
bool is_journal_entry(const std::string& name);
std::map<std::string, std::string> without_journal(std::map<std::string, std::string> contents);
std::vector<std::string> without_journal(std::vector<std::string> names);

}  // namespace augprep::test
