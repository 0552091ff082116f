// What the scenario tables hold that reads soundly but is almost surely a mistake: a value written
// with a decimal comma (a comma separates values, so "1,5" is read as 1), a year or a source cell
// listed twice with different values (the later one wins), and a source cell whose rate is 0.
// The tables note what they meet while they are read (scenario_tables.h); what the run does with
// the warnings (a check's list, standard error) is the run's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
    // A years table record; `factor_bits` are the stored factor's bits.
    void note_year(std::int32_t year, std::uint64_t factor_bits);
    // A source cells table record, and after the table its cells as stored.
    void note_source(std::int32_t row, std::int32_t column, std::uint64_t rate_bits);
    void note_zero_rate(std::int32_t row, std::int32_t column);

    // The warnings, each as the text after "warning: ", in the order the tables were read.
    std::vector<std::string> warnings() const;
    // The cells the source table named, in table order (each once).
    const std::vector<CellName>& named_sources() const { return named_sources_; }

  private:
    std::vector<DecimalComma> decimal_commas_;
    std::int64_t decimal_comma_count_ = 0;
    std::vector<std::pair<std::int32_t, std::uint64_t>> years_;  // year, factor bits; first seen
    std::vector<std::int32_t> repeated_years_;
    std::vector<std::uint64_t> source_rates_;  // per cell, row-major; with `source_named_`
    std::vector<bool> source_named_;
    std::vector<CellName> named_sources_;
    std::vector<CellName> repeated_cells_;
    std::vector<CellName> zero_rates_;
};

}  // namespace augprep
