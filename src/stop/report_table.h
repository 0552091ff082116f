// Status codes and the catalogue of numbered reports: the number, severity and exact text of every
// report the program can give, and the layout of a report line. Ending the run after a report is
// the business of termination.h; this unit only names and words the outcomes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace augprep {

enum class Severity : std::uint32_t { success = 0, info = 1, error = 2, severe = 3 };

// Severity in bits 31-30, the report number in bits 15-0.
using StatusCode = std::uint32_t;

enum class Report : std::uint16_t {
    permission_denied = 9,
    record_too_long = 22,
    end_of_file = 24,
    close_error = 28,
    file_not_found = 29,
    open_failure = 30,
    invalid_unit = 32,
    write_error = 38,
    read_error = 39,
    no_such_device = 42,
    file_name_error = 43,
    write_to_readonly = 47,
    syntax_error = 59,
    conversion_error = 64,
    array_bounds = 161,
    program_aborting = 200,
};

// Begins every line of every report, followed by ": ".
constexpr std::string_view REPORT_PREFIX = "augprep";

constexpr StatusCode make_status(Severity severity, std::uint16_t number) {
    return (static_cast<std::uint32_t>(severity) << 30) | number;
}
constexpr std::uint16_t report_number(StatusCode status) {
    return static_cast<std::uint16_t>(status & 0xFFFF);
}

Severity report_severity(Report report);
StatusCode status_of(Report report);
std::string_view severity_word(Severity severity);

// One whole report line, line feed included, for example
// "augprep: severe (24): end-of-file during read, unit 18, file /home/ana/years.txt\n".
// For report 200 `name` is the console event's name and `unit` is not used. The name is escaped.
std::string report_line(Report report, int unit, std::string_view name);

// Text from outside input made safe for a terminal: every control byte (below 0x20, and 0x7F)
// becomes \xHH with two upper-case hex digits, so that no name can move the cursor or recolour
// the screen; every other byte stays as it is.
std::string escaped(std::string_view text);
void append_escaped(std::string& line, std::string_view text);

// One byte shown as `prefix` and two upper-case hex digits: "\\x" for what a terminal, the JSON
// summary and the map show, "%" for a name in the run journal.
void append_hex_escape(std::string& out, std::string_view prefix, unsigned char byte);

// What a location line says of its file. A file that gave no record at all has no line to
// point at, so the line says why instead.
enum class LocationForm {
    at_line,                 // "in FILE at line N" (", item K" where known); the line left out when 0
    empty_file,              // "in FILE: the file is empty"
    empty_input,             // "in standard input: the input is empty"
    created_empty,           // "FILE did not exist; it was created empty"
    would_be_created_empty,  // "FILE did not exist; it would be created empty" (a check)
    did_not_exist,           // "FILE did not exist" (a grid file: the stop removes what its open created)
    slash_ended_name,        // "in FILE at line N: 'TEXT': a slash ends a name not in quotes; ..."
};

// Where in the input the cause of a report lies. `item` 0 means none; the text is left out
// unless `has_text`.
struct ReportLocation {
    std::string_view file;
    std::int64_t line = 0;
    int item = 0;
    std::string_view text;
    bool has_text = false;
    LocationForm form = LocationForm::at_line;
};
// The longest part of a failing value that a location line shows.
constexpr std::size_t LOCATION_TEXT_LIMIT = 40;

// "augprep: in FILE at line N, item K: 'TEXT'\n", file and text escaped, the text cut to
// LOCATION_TEXT_LIMIT bytes; " at line N", ", item K" and ": 'TEXT'" are left out where there is
// none. The other forms of LocationForm replace the whole line after "augprep: ".
std::string location_line(const ReportLocation& where);

// "augprep: " and the system's own words for an OS error code, line feed included.
std::string os_error_line(int os_error);

}  // namespace augprep
