// What the scenario tables hold that reads soundly but is almost surely a mistake: a value written
// with a decimal comma (a comma separates values, so "1,5" is read as 1), a year or a source cell
// listed twice with different values (the later one wins), and a source cell whose rate is 0.
// The tables note what they meet while they are read (scenario_tables.h); what the run does with
// the warnings (a check's list, standard error) is the run's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "grid/grid_store.h"

namespace augprep {

// The most records named one by one for a decimal comma; the rest are counted.
constexpr std::size_t DECIMAL_COMMAS_SHOWN = 10;
// The most years or cells a summary line names; the rest are counted.
constexpr std::size_t SUMMARY_ITEMS_SHOWN = 10;

struct DecimalComma {
    std::string table;  // as the location line of a report names it
    std::int64_t line = 0;
    std::string text;  // the value, the comma and the digits after it
};

struct CellName {
    std::int32_t row = 0;
    std::int32_t column = 0;
};

class TableFindings {
  public:
    void note_decimal_comma(DecimalComma found);
    // A years table record, before the store takes it: a year the store lists already, with a
    // factor of other bits, is listed twice.
    void note_year(const GridStore& store, std::int32_t year, double factor);
    // A source cells table record of a cell within the grid, with the rate the store holds for it
    // before the record (a cell named before with another rate is listed twice); and after the
    // table its cells as stored.
    void note_source(std::int32_t row, std::int32_t column, double earlier_rate, double rate);
    void note_zero_rate(std::int32_t row, std::int32_t column);

    // The warnings, each as the text after "warning: ", in the order the tables were read.
    std::vector<std::string> warnings() const;
    // The cells the source table named, in table order (each once).
    const std::vector<CellName>& named_sources() const { return named_sources_; }

  private:
    std::vector<DecimalComma> decimal_commas_;
    std::int64_t decimal_comma_count_ = 0;
    std::vector<std::int32_t> repeated_years_;
    std::vector<bool> source_named_;  // per cell, row-major: named by an earlier record
    std::vector<CellName> named_sources_;
    std::vector<CellName> repeated_cells_;
    std::vector<CellName> zero_rates_;
};

// The warning for the years of the range (within the years the table can give) that a run leaves
// unaugmented: not in the years table, or with a factor not above 0. Empty when there are none.
std::string years_not_augmented(const GridStore& store, std::int32_t start, std::int32_t end);

}  // namespace augprep
