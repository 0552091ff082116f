/*
 * Checks what a stop tells the user and what status it leaves. The functions that build the lines
 * are called directly and their exact text compared. error_stop and array_bounds_stop do not
 * return, so those calls run either in a child process under EXPECT_EXIT or under a ThrowingStops
 * guard that turns the stop into an exception. The number in a report's text is also the low byte
 * of its status and, where a process ends, its exit code, so a change to one has to be carried
 * through to the others.
 */
#include <gtest/gtest.h>

#include "stop/report_table.h"
#include "stop/termination.h"
#include "support/checks.h"

namespace augprep {
namespace {

// The line is held without its line feed, which the loop adds before comparing.
struct CatalogueCase {
    Report report;
    const char* line;
    StatusCode status;
};

TEST(ReportCatalogue, EveryRowGivesItsExactLineAndStatus) {
    // The status is 0xC0000000 plus the number in parentheses: 24 is 0x18, giving 0xC0000018, and
    // 161 is 0xA1, giving 0xC00000A1. The last row gets the same unit and file as the rest, yet
    // its line must show neither.
    const CatalogueCase cases[] = {
        {Report::permission_denied,
         "augprep: severe (9): permission to access file denied, unit 18, file /d/t", 0xC0000009},
        {Report::record_too_long, "augprep: severe (22): input record too long, unit 18, file /d/t",
         0xC0000016},
        {Report::end_of_file, "augprep: severe (24): end-of-file during read, unit 18, file /d/t",
         0xC0000018},
        {Report::close_error, "augprep: severe (28): CLOSE error, unit 18, file /d/t", 0xC000001C},
        {Report::file_not_found, "augprep: severe (29): file not found, unit 18, file /d/t", 0xC000001D},
        {Report::open_failure, "augprep: severe (30): open failure, unit 18, file /d/t", 0xC000001E},
        {Report::invalid_unit, "augprep: severe (32): invalid logical unit number, unit 18, file /d/t",
         0xC0000020},
        {Report::write_error, "augprep: severe (38): error during write, unit 18, file /d/t", 0xC0000026},
        {Report::read_error, "augprep: severe (39): error during read, unit 18, file /d/t", 0xC0000027},
        {Report::no_such_device, "augprep: severe (42): no such device, unit 18, file /d/t", 0xC000002A},
        {Report::file_name_error, "augprep: severe (43): file name specification error, unit 18, file /d/t",
         0xC000002B},
        {Report::write_to_readonly, "augprep: severe (47): write to READONLY file, unit 18, file /d/t",
         0xC000002F},
        {Report::syntax_error, "augprep: severe (59): list-directed I/O syntax error, unit 18, file /d/t",
         0xC000003B},
        {Report::conversion_error, "augprep: severe (64): input conversion error, unit 18, file /d/t",
         0xC0000040},
        {Report::array_bounds, "augprep: severe (161): Program Exception - array bounds exceeded",
         0xC00000A1},
    };
    for (const CatalogueCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.report));
        EXPECT_EQ(report_line(c.report, 18, "/d/t"), std::string(c.line) + "\n");
        EXPECT_EQ(status_of(c.report), c.status);
        EXPECT_EQ(report_severity(c.report), Severity::severe);
    }
}

TEST(ReportCatalogue, InterruptReportIsAnErrorNamingTheEvent) {
    // The name argument carries the event here, and the unit does not appear in the line.
    EXPECT_EQ(report_line(Report::program_aborting, 0, "control-C"),
              "augprep: error (200): program aborting due to control-C event\n");
    // 200 is 0xC8; an error has 8 as the leading hex digit where the severe reports have C.
    EXPECT_EQ(status_of(Report::program_aborting), 0x800000C8u);
    EXPECT_EQ(severity_word(Severity::error), "error");
    EXPECT_EQ(severity_word(Severity::info), "info");
}

// A negative unit keeps its sign, and the dollar sign of a console name is written as it stands.
TEST(ReportCatalogue, NegativeUnitsAndConsoleNames) {
    EXPECT_EQ(report_line(Report::end_of_file, -4, "CONIN$"),
              "augprep: severe (24): end-of-file during read, unit -4, file CONIN$\n");
    EXPECT_EQ(report_line(Report::invalid_unit, -10, "unknown"),
              "augprep: severe (32): invalid logical unit number, unit -10, file unknown\n");
}

TEST(ReportCatalogue, ControlBytesFromNamesAreEscaped) {
    // The length of 12 carries the string past its embedded NUL. ESC, NUL, DEL and tab each become
    // a backslash, an x and two upper-case hex digits, while the two bytes of the accented letter
    // stay as they are, so UTF-8 names remain readable.
    const std::string name("a\x1B[31m\0b\x7F\t\xC3\xA9", 12);
    EXPECT_EQ(escaped(name), "a\\x1B[31m\\x00b\\x7F\\x09\xC3\xA9");
    EXPECT_EQ(report_line(Report::file_name_error, 18, name),
              "augprep: severe (43): file name specification error, unit 18, file "
              "a\\x1B[31m\\x00b\\x7F\\x09\xC3\xA9\n");
}

TEST(ReportCatalogue, LocationLineLeavesOutWhatIsNotKnown) {
    // The values are file, line, item, text and whether there is a text. An item of 0 means none
    // is known, so the line ends after the line number.
    ReportLocation where{"2031.07.pmp", 53790, 0, {}, false};
    EXPECT_EQ(location_line(where), "augprep: in 2031.07.pmp at line 53790\n");
    where.item = 326;
    EXPECT_EQ(location_line(where), "augprep: in 2031.07.pmp at line 53790, item 326\n");
    where.text = "1.5x\r";
    where.has_text = true;
    EXPECT_EQ(location_line(where), "augprep: in 2031.07.pmp at line 53790, item 326: '1.5x\\x0D'\n");
    // Cut to 40 bytes before escaping, so that an escape is never cut in half.
    const std::string long_text = std::string(39, '9') + "\x01" + "tail";
    where.text = long_text;
    // The 39 nines and the control byte make exactly 40 bytes, so "tail" is dropped. The escape
    // then lengthens the shown text to 43 characters; cutting after escaping would have left a
    // lone backslash at the end.
    EXPECT_EQ(location_line(where),
              "augprep: in 2031.07.pmp at line 53790, item 326: '" + std::string(39, '9') + "\\x01'\n");
    where.has_text = false;
    where.item = 0;
    where.file = "my\nfile";
    // The text is still set at this point, but the cleared flag alone keeps it out of the line.
    EXPECT_EQ(location_line(where), "augprep: in my\\x0Afile at line 53790\n");
}

// A file that gave no record has no line to point at: the line says why instead.
TEST(ReportCatalogue, LocationLineOfAFileWithoutRecords) {
    struct Case {
        LocationForm form;
        const char* line;
    };
    // The control byte in the name must be escaped in each form, including those that begin with
    // the file name instead of "in".
    const Case cases[] = {
        {LocationForm::empty_file, "augprep: in my\\x1Byears.txt: the file is empty\n"},
        {LocationForm::empty_input, "augprep: in my\\x1Byears.txt: the input is empty\n"},
        {LocationForm::created_empty, "augprep: my\\x1Byears.txt did not exist; it was created empty\n"},
        {LocationForm::would_be_created_empty,
         "augprep: my\\x1Byears.txt did not exist; it would be created empty\n"},
        {LocationForm::did_not_exist, "augprep: my\\x1Byears.txt did not exist\n"},
    };
    for (const Case& c : cases) {
        // A fresh location for each case, so that no line number, item or text carries over from
        // the one before.
        ReportLocation where;
        where.file = "my\x1Byears.txt";
        where.form = c.form;
        EXPECT_EQ(location_line(where), c.line);
    }
    // Where no line is known (an option), none is shown.
    ReportLocation option;
    option.file = "option --range";
    option.item = 2;
    option.text = "2101";
    option.has_text = true;
    // The line number was never set, so "at line" is left out while the item and its text still
    // appear.
    EXPECT_EQ(location_line(option), "augprep: in option --range, item 2: '2101'\n");
}

TEST(ReportCatalogue, OsErrorLineUsesTheSystemsWords) {
    // The words come from the C library, so the expected text is that of its untranslated message.
    EXPECT_EQ(os_error_line(ENOSPC), "augprep: No space left on device\n");
}

// The child's exit code keeps only the low eight bits of the status, so 0xC0000018 is seen as 24.
// The pattern is anchored at the start, so anything written to standard error before the report
// fails the test; " +" leaves the column widths of the traceback header open.
TEST(ErrorStop, SevereReportIsFollowedByATracebackAndEndsWithItsNumber) {
    EXPECT_EXIT(
        {
            test::StopsEndTheProcess real;
            error_stop(Report::end_of_file, 18, "/d/years.txt");
        },
        ::testing::ExitedWithCode(24),
        "^augprep: severe \\(24\\): end-of-file during read, unit 18, file /d/years.txt\n"
        "Image +PC +Routine +Line +Source\n");
}

// The optional last argument is an errno value, whose words go on a line of their own before the
// report. The pattern stops at "Image", because the traceback itself varies.
TEST(ErrorStop, OsErrorLineComesFirst) {
    EXPECT_EXIT(
        {
            test::StopsEndTheProcess real;
            error_stop(Report::write_error, -1, "CONOUT$", EPIPE);
        },
        ::testing::ExitedWithCode(38),
        "^augprep: Broken pipe\naugprep: severe \\(38\\): error during write, unit -1, file CONOUT\\$\n"
        "Image");
}

TEST(ErrorStop, TracebackNamesTheRoutinesInnermostFirst) {
    const std::string traceback = traceback_text();
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // text begins with "Image".
    EXPECT_EQ(traceback.rfind("Image", 0), 0u);
    // The header plus at most 20 routine lines.
    const auto lines = std::count(traceback.begin(), traceback.end(), '\n');
    // At least one routine must follow the header; the exact number depends on how deep the call
    // stack is.
    EXPECT_GE(lines, 2);
    EXPECT_LE(lines, 21);
}

// The stop takes no arguments, so there is nothing to name beyond the report itself. 161 still
// fits in the eight bits of an exit code.
TEST(ErrorStop, ArrayBoundsReportHasNoUnitOrFile) {
    EXPECT_EXIT(
        {
            test::StopsEndTheProcess real;
            array_bounds_stop();
        },
        ::testing::ExitedWithCode(161),
        "^augprep: severe \\(161\\): Program Exception - array bounds exceeded\nImage");
}

TEST(ThrowingStops, TurnAStopIntoAnObservableError) {
    // While this guard lives, a stop throws StopError instead of ending the process. That lets a
    // test in the same process see the full 32-bit status, the unit and the name, of which an exit
    // code shows only the low byte of the status.
    test::ThrowingStops guard;
    try {
        error_stop(Report::syntax_error, -4, "CONIN$");
        // Reached only if error_stop comes back to its caller, which would otherwise let the test
        // pass without a single check.
        FAIL() << "error_stop returned";
    } catch (const test::StopError& stop) {
        EXPECT_EQ(stop.status, 0xC000003Bu);
        EXPECT_EQ(stop.unit, -4);
        EXPECT_EQ(stop.name, "CONIN$");
    }
}

}  // namespace
}  // namespace augprep
