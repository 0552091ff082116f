/*
 * Gathers doubtful table entries as they are read and words them as warnings afterwards. The note
 * calls fill private lists in the order met, and warnings() only reads those lists, so it covers
 * what has been noted so far and can be called again. Repeats are judged against the value held
 * before the new record, so a note made after the store took that record would compare the value
 * with itself and find nothing. The check for unaugmented years keeps no state here and works from
 * the filled store alone.
 */
#include "tables/table_findings.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "stop/messages.h"

namespace augprep {

namespace {

std::string cell_text(const CellName& cell) {
    return "(" + std::to_string(cell.row) + "," + std::to_string(cell.column) + ")";
}

// "N things: a b c and M more", at most SUMMARY_ITEMS_SHOWN named.
template <class Item, class Text>
std::string listed(const std::vector<Item>& items, Text text) {
    std::string out;
    for (std::size_t k = 0; k < items.size() && k < SUMMARY_ITEMS_SHOWN; ++k)
        out += (k == 0 ? "" : " ") + text(items[k]);
    // With 12 items, ten are named and " and 2 more" follows; with exactly ten there is no tail,
    // and an empty list gives an empty string.
    if (items.size() > SUMMARY_ITEMS_SHOWN)
        out += " and " + std::to_string(items.size() - SUMMARY_ITEMS_SHOWN) + " more";
    return out;
}

// Values are the same when their bits are: -0 differs from 0, and a NaN is itself.
bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Rows and columns count from 1, so (1,1) gives 0 and (2,1) gives GRID_COLS. A row or column of 0
// would wrap to a huge unsigned index, so callers must pass cells within the grid.
std::size_t cell_index(std::int32_t row, std::int32_t column) {
    return static_cast<std::size_t>(row - 1) * GRID_COLS + static_cast<std::size_t>(column - 1);
}

}  // namespace

void TableFindings::note_decimal_comma(DecimalComma found) {
    // The count goes on after the list is full; warnings() compares the two to tell whether some
    // were left out.
    ++decimal_comma_count_;
    if (decimal_commas_.size() < DECIMAL_COMMAS_SHOWN) decimal_commas_.push_back(std::move(found));
}

void TableFindings::note_year(const GridStore& store, std::int32_t year, double factor) {
    if (!store.year_factor.listed(year) || same_bits(store.year_factor.at(year), factor)) return;
    if (std::find(repeated_years_.begin(), repeated_years_.end(), year) == repeated_years_.end())
        repeated_years_.push_back(year);
}

void TableFindings::note_source(std::int32_t row, std::int32_t column, double earlier_rate, double rate) {
    if (source_named_.empty()) source_named_.assign(GRID_CELLS, false);
    const std::size_t at = cell_index(row, column);
    // On a cell's first naming the earlier rate did not come from a record of this table, so it is
    // not compared.
    if (!source_named_[at]) {
        source_named_[at] = true;
        named_sources_.push_back({row, column});
        return;
    }
    if (same_bits(earlier_rate, rate)) return;
    const auto same_cell = [&](const CellName& cell) { return cell.row == row && cell.column == column; };
    if (std::none_of(repeated_cells_.begin(), repeated_cells_.end(), same_cell))
        repeated_cells_.push_back({row, column});
}

// Duplicates are not filtered here: a cell passed twice is listed and counted twice.
void TableFindings::note_zero_rate(std::int32_t row, std::int32_t column) {
    zero_rates_.push_back({row, column});
}

std::vector<std::string> TableFindings::warnings() const {
    std::vector<std::string> out;
    for (const DecimalComma& found : decimal_commas_) {
        // The text must contain a comma, since its position is used as an index below. "1,5" gives
        // "1" as read and "1.5" as written.
        const std::string read_as = found.text.substr(0, found.text.find(','));
        std::string written = found.text;
        written[written.find(',')] = '.';
        out.push_back(
            message_text(Message::decimal_comma, found.table, found.line, found.text, read_as, written));
    }
    if (decimal_comma_count_ > static_cast<std::int64_t>(decimal_commas_.size())) {
        out.push_back(message_text(Message::decimal_commas_in_all, decimal_comma_count_));
    }
    if (!repeated_years_.empty()) {
        out.push_back(
            message_text(Message::years_listed_twice,
                         listed(repeated_years_, [](std::int32_t year) { return std::to_string(year); })));
    }
    if (!repeated_cells_.empty()) {
        out.push_back(message_text(Message::cells_listed_twice, listed(repeated_cells_, cell_text)));
    }
    if (!zero_rates_.empty()) {
        const std::string cells = listed(zero_rates_, cell_text);
        out.push_back(zero_rates_.size() == 1
                          ? message_text(Message::zero_rate_cell, cells)
                          : message_text(Message::zero_rate_cells, zero_rates_.size(), cells));
    }
    return out;
}

std::string years_not_augmented(const GridStore& store, std::int32_t start, std::int32_t end) {
    const YearFactorTable& factors = store.year_factor;
    std::vector<std::int32_t> years;
    // The range is clamped to the table's years: a start of -3 begins at 1, and a start beyond the
    // end gives no years and an empty result.
    for (std::int64_t year = std::max(start, 1); year <= std::min(end, YEAR_SLOTS); ++year) {
        const auto y = static_cast<std::int32_t>(year);
        // Written as a negated "above 0" so that a NaN factor, which fails every comparison, is
        // reported too.
        if (!(factors.listed(y) && factors.at(y) > 0.0)) years.push_back(y);
    }
    if (years.empty()) return {};
    return message_text(Message::years_not_augmented, listed(years, [&factors](std::int32_t year) {
                            return std::to_string(year) + (factors.listed(year)
                                                               ? " (factor not above 0)"
                                                               : " (not in the years table)");
                        }));
}

}  // namespace augprep
