/*
 * Turns a report number, or a place in the input, into the exact line shown to the user. One
 * constexpr switch holds severity and wording together, and the severity, the packed status and
 * the report line are all read from it, so they agree for a given report. Names and values from
 * outside pass through one escaping routine as they are appended, and each line built here carries
 * the prefix and its own line feed. The functions keep no state between calls, so they can be
 * called in any order.
 */
#include "stop/report_table.h"

#include <cstring>

#include "stop/exit_status.h"

namespace augprep {

namespace {

// A severe report ends the process with its own number: the list of exit statuses names each.
constexpr bool ends_with_own_number(Report report, ExitStatus status) {
    return static_cast<int>(report) == status_number(status);
}
// The two enumerations are written separately, so these checks tie them together while compiling:
// changing a number in one alone stops the build. A new severe report needs its own line here,
// since nothing else compares it. Report 200 has none: its severity is error, and the exit
// statuses hold no 200.
static_assert(ends_with_own_number(Report::permission_denied, ExitStatus::permission_denied));
static_assert(ends_with_own_number(Report::record_too_long, ExitStatus::record_too_long));
static_assert(ends_with_own_number(Report::end_of_file, ExitStatus::end_of_file));
static_assert(ends_with_own_number(Report::close_error, ExitStatus::close_error));
static_assert(ends_with_own_number(Report::file_not_found, ExitStatus::file_not_found));
static_assert(ends_with_own_number(Report::open_failure, ExitStatus::open_failure));
static_assert(ends_with_own_number(Report::invalid_unit, ExitStatus::invalid_unit));
static_assert(ends_with_own_number(Report::write_error, ExitStatus::write_error));
static_assert(ends_with_own_number(Report::read_error, ExitStatus::read_error));
static_assert(ends_with_own_number(Report::no_such_device, ExitStatus::no_such_device));
static_assert(ends_with_own_number(Report::file_name_error, ExitStatus::file_name_error));
static_assert(ends_with_own_number(Report::write_to_readonly, ExitStatus::write_to_readonly));
static_assert(ends_with_own_number(Report::syntax_error, ExitStatus::syntax_error));
static_assert(ends_with_own_number(Report::conversion_error, ExitStatus::conversion_error));
static_assert(ends_with_own_number(Report::array_bounds, ExitStatus::array_bounds));

struct CatalogueRow {
    Severity severity;
    // Points at a string literal, which lives as long as the program, so a row can be returned by
    // value and its text kept.
    std::string_view text;
};

// The catalogue: one case a report. A switch without a default, so that a report added to the
// enumeration without its row is a compile-time error rather than a wrong text at run time.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
constexpr CatalogueRow row_of(Report report) {
    // In a row's text, %d takes the unit and %s the name; report_line knows no other marks.
    switch (report) {
        case Report::permission_denied:
            return {Severity::severe, "permission to access file denied, unit %d, file %s"};
        case Report::record_too_long:
            return {Severity::severe, "input record too long, unit %d, file %s"};
        case Report::end_of_file:
            return {Severity::severe, "end-of-file during read, unit %d, file %s"};
        case Report::close_error:
            return {Severity::severe, "CLOSE error, unit %d, file %s"};
        case Report::file_not_found:
            return {Severity::severe, "file not found, unit %d, file %s"};
        case Report::open_failure:
            return {Severity::severe, "open failure, unit %d, file %s"};
        case Report::invalid_unit:
            return {Severity::severe, "invalid logical unit number, unit %d, file %s"};
        case Report::write_error:
            return {Severity::severe, "error during write, unit %d, file %s"};
        case Report::read_error:
            return {Severity::severe, "error during read, unit %d, file %s"};
        case Report::no_such_device:
            return {Severity::severe, "no such device, unit %d, file %s"};
        case Report::file_name_error:
            return {Severity::severe, "file name specification error, unit %d, file %s"};
        case Report::write_to_readonly:
            return {Severity::severe, "write to READONLY file, unit %d, file %s"};
        case Report::syntax_error:
            return {Severity::severe, "list-directed I/O syntax error, unit %d, file %s"};
        case Report::conversion_error:
            return {Severity::severe, "input conversion error, unit %d, file %s"};
        case Report::array_bounds:
            return {Severity::severe, "Program Exception - array bounds exceeded"};
        case Report::program_aborting:
            return {Severity::error, "program aborting due to %s event"};
    }
    __builtin_unreachable();  // every enumerator returns above; no other value is ever made
}
#pragma GCC diagnostic pop

}  // namespace

Severity report_severity(Report report) {
    return row_of(report).severity;
}

// Packs the row's severity above the number: report 24 is severe, so 3 << 30 with 24 gives
// 0xC0000018, and report 200, an error, gives 0x800000C8.
StatusCode status_of(Report report) {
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
        // Leaves the switch for the return below it, which also gives the function a result for a
        // value outside the enumeration.
        case Severity::success:
            break;
    }
    return "success";
}

// Copies the row's text byte by byte and fills the marks by their letter, not their position. The
// name goes straight to the output, so a file called a%d.txt keeps its %d. A row without marks,
// such as array_bounds, ignores both unit and name.
std::string report_line(Report report, int unit, std::string_view name) {
    const CatalogueRow row = row_of(report);
    std::string line;
    // Only a size hint: an escaped byte takes four characters instead of one, and the string grows
    // if that is not enough.
    line.reserve(96 + name.size());
    line.append(REPORT_PREFIX).append(": ").append(severity_word(row.severity));
    line.append(" (").append(std::to_string(static_cast<int>(report))).append("): ");
    std::string_view text = row.text;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The length test comes before the look at the next byte, so a percent sign at the very
        // end is copied as it stands.
        if (text[i] == '%' && i + 1 < text.size() && (text[i + 1] == 'd' || text[i + 1] == 's')) {
            if (text[i + 1] == 'd') {
                line.append(std::to_string(unit));
            } else {
                append_escaped(line, name);
            }
            // Steps over the letter of the mark; the loop's own step passes the percent sign.
            ++i;
        } else {
            line.push_back(text[i]);
        }
    }
    line.push_back('\n');
    return line;
}

void append_hex_escape(std::string& out, std::string_view prefix, unsigned char byte) {
    constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
    out.append(prefix);
    // The high half of the byte comes first: 0x1B gives digits 1 and 11, written 1B. An unsigned
    // byte keeps both indexes within 0 to 15.
    out.push_back(HEX_DIGITS[byte >> 4]);
    out.push_back(HEX_DIGITS[byte & 0xF]);
}

void append_escaped(std::string& line, std::string_view text) {
    for (const char c : text) {
        // Where char is signed, a byte from 0x80 up would be negative and pass for a control byte;
        // the conversion keeps UTF-8 names unescaped.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            line.push_back(c);
            continue;
        }
        append_hex_escape(line, "\\x", byte);
    }
}

std::string escaped(std::string_view text) {
    std::string line;
    append_escaped(line, text);
    return line;
}

std::string location_line(const ReportLocation& where) {
    std::string line(REPORT_PREFIX);
    line.append(": ");
    // These three forms tell of the file's absence, so line, item and text are ignored even when
    // the caller set them.
    const bool names_the_file_first = where.form == LocationForm::created_empty ||
                                      where.form == LocationForm::would_be_created_empty ||
                                      where.form == LocationForm::did_not_exist;
    if (names_the_file_first) {
        append_escaped(line, where.file);
        line.append(where.form == LocationForm::created_empty ? " did not exist; it was created empty\n"
                    : where.form == LocationForm::would_be_created_empty
                        ? " did not exist; it would be created empty\n"
                        : " did not exist\n");
        return line;
    }
    line.append("in ");
    append_escaped(line, where.file);
    if (where.form == LocationForm::empty_file || where.form == LocationForm::empty_input) {
        line.append(where.form == LocationForm::empty_file ? ": the file is empty\n"
                                                           : ": the input is empty\n");
        return line;
    }
    if (where.line > 0) line.append(" at line ").append(std::to_string(where.line));
    if (where.item > 0) line.append(", item ").append(std::to_string(where.item));
    // Shows the text twice, as read and as it should be typed. It is not cut to the limit, because
    // the user has to copy it whole, and has_text is not consulted.
    if (where.form == LocationForm::slash_ended_name) {
        line.append(": '");
        append_escaped(line, where.text);
        line.append("': a slash ends a name that is not in quotes; type it in quotes ('");
        append_escaped(line, where.text);
        line.append("')\n");
        return line;
    }
    // A flag rather than a test for empty text, so that an empty value can still be shown, as ''.
    if (where.has_text) {
        line.append(": '");
        // The cut comes before the escaping: 40 control bytes are all kept and fill 160
        // characters. A shorter text passes whole.
        append_escaped(line, where.text.substr(0, LOCATION_TEXT_LIMIT));
        line.push_back('\'');
    }
    line.push_back('\n');
    return line;
}

std::string os_error_line(int os_error) {
    std::string line(REPORT_PREFIX);
    line.append(": ").append(std::strerror(os_error)).push_back('\n');
    return line;
}

}  // namespace augprep
