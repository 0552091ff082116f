/*
 * Turns a report into the line printed for it and the status the run ends with. One table holds
 * the severity and text of each report, and report_severity, status_of and report_line all reach
 * it through row_of, so the printed severity and the one in the status cannot differ.
 * os_error_line stands apart from the table and words a system error number.
 */
#include "textio/status.h"

#include <cstring>

namespace augprep {

namespace {

struct CatalogueRow {
    Report report;
    Severity severity;
    std::string_view text;
};

// The order of rows is free, since row_of compares the report itself. A text without %d or %s
// drops the unit or name given to report_line.
constexpr CatalogueRow CATALOGUE[] = {
    {Report::permission_denied, Severity::severe, "permission to access file denied, unit %d, file %s"},
    {Report::record_too_long, Severity::severe, "input record too long, unit %d, file %s"},
    {Report::end_of_file, Severity::severe, "end-of-file during read, unit %d, file %s"},
    {Report::close_error, Severity::severe, "CLOSE error, unit %d, file %s"},
    {Report::file_not_found, Severity::severe, "file not found, unit %d, file %s"},
    {Report::open_failure, Severity::severe, "open failure, unit %d, file %s"},
    {Report::invalid_unit, Severity::severe, "invalid logical unit number, unit %d, file %s"},
    {Report::write_error, Severity::severe, "error during write, unit %d, file %s"},
    {Report::read_error, Severity::severe, "error during read, unit %d, file %s"},
    {Report::no_such_device, Severity::severe, "no such device, unit %d, file %s"},
    {Report::file_name_error, Severity::severe, "file name specification error, unit %d, file %s"},
    {Report::write_to_readonly, Severity::severe, "write to READONLY file, unit %d, file %s"},
    {Report::syntax_error, Severity::severe, "list-directed I/O syntax error, unit %d, file %s"},
    {Report::conversion_error, Severity::severe, "input conversion error, unit %d, file %s"},
    {Report::array_bounds, Severity::severe, "Program Exception - array bounds exceeded"},
    {Report::program_aborting, Severity::error, "program aborting due to %s event"},
};

const CatalogueRow& row_of(Report report) {
    for (const CatalogueRow& row : CATALOGUE) {
        if (row.report == report) return row;
    }
    return CATALOGUE[0];  // every enumerator has a row; unreachable
}

}  // namespace

Severity report_severity(Report report) {
    return row_of(report).severity;
}

StatusCode status_of(Report report) {
    // The enumerator's own value goes into the status, the same number that report_line prints in
    // parentheses.
    return make_status(report_severity(report), static_cast<std::uint16_t>(report));
}

std::string_view severity_word(Severity severity) {
    switch (severity) {
        case Severity::info:
            return "info";
        case Severity::error:
            return "error";
        case Severity::severe:
            return "severe";
        case Severity::success:
            break;
    }
    // Also the answer for a value outside the enumeration, which no case catches.
    return "success";
}

std::string report_line(Report report, int unit, std::string_view name) {
    const CatalogueRow& row = row_of(report);
    std::string line;
    // Only a starting capacity: a longer line still grows as needed.
    line.reserve(96 + name.size());
    line.append(REPORT_PREFIX).append(": ").append(severity_word(row.severity));
    line.append(" (").append(std::to_string(static_cast<int>(report))).append("): ");
    std::string_view text = row.text;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only %d and %s are replaced; any other percent sign, even one ending the text, is copied
        // as it is. Unit 12 and name "a.mi" turn "unit %d, file %s" into "unit 12, file a.mi". An
        // inserted name is not scanned again, so a %d inside it stays.
        if (text[i] == '%' && i + 1 < text.size() && (text[i + 1] == 'd' || text[i + 1] == 's')) {
            if (text[i + 1] == 'd') {
                line.append(std::to_string(unit));
            } else {
                line.append(name);
            }
            // Steps over the letter; the loop's own step has the percent sign.
            ++i;
        } else {
            line.push_back(text[i]);
        }
    }
    line.push_back('\n');
    return line;
}

std::string os_error_line(int os_error) {
    std::string line(REPORT_PREFIX);
    // strerror may reuse its buffer on a later call, so its text is copied at once.
    line.append(": ").append(std::strerror(os_error)).push_back('\n');
    return line;
}

}  // namespace augprep
