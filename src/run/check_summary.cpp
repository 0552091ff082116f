/*
 * Renders what a check found in two forms: a block of "check: " lines for the user, and a list of
 * bare warning texts. Both are built from the same CheckOutcome and test the same conditions, in
 * the same order, so a warning added to one form has to be added to the other. The cell counts are
 * taken from the grid store by a full scan, and nothing here changes the store or the outcome.
 */
#include "run/check_summary.h"

#include <charconv>

#include "run/run_program.h"
#include "stop/messages.h"

namespace augprep {

CellCounts count_cells(const GridStore& store) {
    CellCounts counts;
    for (std::int32_t row = 1; row <= GRID_ROWS; ++row) {
        for (std::int32_t column = 1; column <= GRID_COLS; ++column) {
            // Only a flag of exactly 1 counts as retired, while a rate other than zero, negative
            // ones included, makes a source. A cell that is both adds to all three counts.
            const bool retired = store.retired_flag.at(row, column) == 1;
            const bool source = store.source_rate.at(row, column) != 0.0;
            counts.retired += retired ? 1 : 0;
            counts.sources += source ? 1 : 0;
            counts.both += retired && source ? 1 : 0;
        }
    }
    return counts;
}

std::string factor_text(double factor) {
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, static_cast<float>(factor));
    return std::string(text, written.ptr);
}

namespace {

// An unlisted year gets only the first warning, since its factor of 0 follows from that. The test
// is written as "not above 0" so that a NaN factor is treated as no augmentation as well.
void append_year(std::string& out, const CheckedYear& year) {
    const std::string prefix = "check: year " + std::to_string(year.year) + ": ";
    if (!year.listed) out += prefix + "warning: not in the years table, so its factor is 0\n";
    out += prefix + "factor " + factor_text(year.factor) + ", .mi ";
    out += year.factor > 0.0 ? "augmented" : "written back unchanged (factor not above 0)";
    out += "; cells that change:";
    for (std::size_t index = 0; index < YEAR_FILE_COUNT; ++index) {
        out += ' ';
        out += YEAR_FILE_SUFFIXES[index];
        out += ' ';
        out += std::to_string(year.changed[index]);
    }
    out += '\n';
    if (year.listed && !(year.factor > 0.0))
        out += prefix + "warning: the factor is not above 0: no augmentation\n";
}

}  // namespace

// When the range starts after its end, the warning stands where the year lines would otherwise
// follow.
std::string check_summary(const GridStore& store, const CheckOutcome& outcome) {
    std::string out;
    if (outcome.already_run)
        out += "check: warning: " + message_text(Message::already_run_check, MARKER_NAME) + "\n";
    const CellCounts cells = count_cells(store);
    out += "check: scenario: " + std::to_string(cells.retired) + " retired cells, " +
           std::to_string(cells.sources) + " source cells, " + std::to_string(cells.both) + " both\n";
    for (const std::string& finding : outcome.findings) out += "check: warning: " + finding + "\n";
    out += "check: range " + std::to_string(outcome.start) + " to " + std::to_string(outcome.end) + ": " +
           std::to_string(outcome.years.size()) + " years\n";
    if (outcome.start > outcome.end)
        out += "check: warning: the range starts after its end: no year is processed\n";
    for (const CheckedYear& year : outcome.years) append_year(out, year);
    for (const std::string& line : outcome.journal) out += "check: " + line + "\n";
    out += "check: no file was changed\n";
    return out;
}

std::string empty_range_warning(std::int32_t start, std::int32_t end) {
    return message_text(Message::empty_range, start, end);
}

// Findings are copied as they are, because they already hold finished warning texts; the others
// are built from the message table.
std::vector<std::string> check_warnings(const CheckOutcome& outcome) {
    std::vector<std::string> warnings;
    if (outcome.already_run) warnings.push_back(message_text(Message::already_run_check, MARKER_NAME));
    warnings.insert(warnings.end(), outcome.findings.begin(), outcome.findings.end());
    if (outcome.start > outcome.end) warnings.push_back(empty_range_warning(outcome.start, outcome.end));
    for (const CheckedYear& year : outcome.years) {
        if (!year.listed) warnings.push_back(message_text(Message::year_not_listed, year.year));
        if (year.listed && !(year.factor > 0.0))
            warnings.push_back(message_text(Message::factor_not_above_zero, year.year));
    }
    return warnings;
}

}  // namespace augprep
