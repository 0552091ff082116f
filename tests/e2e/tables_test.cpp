// The three scenario tables through the real binary: headers, caps, later records replacing
// earlier ones, records cut short or spread over lines, nulls, and the reports for bad tables.
// The effect of a table is checked on every byte of the year's rewritten files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "support/checks.h"
#include "support/child_process.h"
#include "support/scenario.h"

namespace augprep::test {

namespace {

std::string repeated(const std::string& line, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += line;
    return text;
}

// Fields a case leaves out keep their defaults, so a table it does not name holds only its header
// line. Designated initializers must follow the order of declaration, so a field cannot be moved
// without checking the cases that name it.
struct TableCase {
    const char* what;
    std::string years = "year factor\n";
    std::string retired = "row col code\n";
    std::string sources = "row col code rate\n";
    // What the run must make of the tables (checked on the rewritten files) ...
    float factor = 0.0f;
    std::vector<Cell> retired_cells{};
    // The rate that finally stands for each cell, not one entry per record: the table may give
    // 120.5 and then 121.5 for one cell while only 121.5 is listed here.
    std::vector<std::pair<Cell, double>> source_cells{};
    // ... or the report it must end with (files unchanged).
    int status = 0;
    // Matched as a prefix of the child's error text, so it may stop before a part that varies,
    // such as the temporary directory's path.
    std::string report{};
};

std::vector<TableCase> table_cases() {
    std::vector<TableCase> cases;
    auto add = [&](TableCase c) { cases.push_back(std::move(c)); };
    add({.what = "header only: nothing stored, the run goes on"});
    add({.what = "first line is data: taken as the header", .years = "2006 0.7\n"});
    // The 10,000 fillers use up the cap, and they name 1990 so that they leave 2006 alone. The
    // record for 2006 is then number 10,001 and the expected factor stays at the default 0.
    add({.what = "10,001 year records: the last is not read",
         .years = "year factor\n" + repeated("1990 0.1\n", 10000) + "2006 0.7\n"});
    add({.what = "the 10,000th record is read",
         .years = "year factor\n" + repeated("1990 0.1\n", 9999) + "2006 0.7\n",
         .factor = 0.7f});
    // The caps of the cell tables: a record past 53,790 would retire a cell or give it a rate.
    add({.what = "53,791 retired cells: the last is not read",
         .retired = "row col code\n" + repeated("1 1 1\n", 53790) + "2 2 1\n",
         .retired_cells = {{1, 1}}});
    // The cap equals the number of grid cells, 165 rows by 326 columns = 53,790, but it counts
    // records: 53,789 copies of cell (1, 1) use up all places but one.
    add({.what = "the 53,790th retired cell is read",
         .retired = "row col code\n" + repeated("1 1 1\n", 53789) + "2 2 1\n",
         .retired_cells = {{1, 1}, {2, 2}}});
    // The years table gives 2006 a factor here because a rate only shows once multiplied by it.
    // Were the last record read, cell (2, 2) would gain 100 * 0.5 = 50.
    add({.what = "53,791 source cells: the last is not read",
         .years = "year factor\n2006 0.5\n",
         .sources = "row col code rate\n" + repeated("1 1 3 4\n", 53790) + "2 2 3 100\n",
         .factor = 0.5f,
         .source_cells = {{{1, 1}, 4.0}}});
    add({.what = "the 53,790th source cell is read",
         .years = "year factor\n2006 0.5\n",
         .sources = "row col code rate\n" + repeated("1 1 3 4\n", 53789) + "2 2 3 100\n",
         .factor = 0.5f,
         .source_cells = {{{1, 1}, 4.0}, {{2, 2}, 100.0}}});
    add({.what = "a year listed twice: the later factor wins",
         .years = "year factor\n2006 0.5\n2006 0.8\n",
         .factor = 0.8f});
    add({.what = "a last record cut short stores nothing",
         .years = "year factor\n2006 0.7\n2006",
         .factor = 0.7f});
    add({.what = "a record over two lines", .years = "year factor\n2006\n0.7\n", .factor = 0.7f});
    add({.what = "extra fields are passed over", .years = "year factor\n2006 0.7 9\n", .factor = 0.7f});
    // The empty field before the comma leaves the year at 2006, so 0.9 replaces 0.5 for that same
    // year.
    add({.what = "a null keeps the previous record's value",
         .years = "year factor\n2006 0.5\n,0.9\n",
         .factor = 0.9f});
    // The codes -7, T and 1e3 must all be accepted, though the expected cells carry no code.
    // Blanks, commas or both together separate the fields, and cell (1, 4) takes its second rate.
    add({.what = "cells, codes of any integer form, logical codes",
         .retired = "row col code\n3 4 -7\n5,6,T\n7 8 1e3\n",
         .sources = "row col code rate\n1 4 3 120.5\n9, 9, 0, -2.5e-3\n1 4 3 121.5\n",
         .retired_cells = {{3, 4}, {5, 6}, {7, 8}},
         .source_cells = {{{1, 4}, 121.5}, {{9, 9}, -2.5e-3}}});
    add({.what = "a cell named in both tables keeps both",
         .years = "year factor\n2006 0.7\n",
         .retired = "row col code\n1 4 1\n",
         .sources = "row col code rate\n1 4 3 120.5\n",
         .factor = 0.7f,
         .retired_cells = {{1, 4}},
         .source_cells = {{{1, 4}, 120.5}}});
    const std::string bounds = "augprep: severe (161): Program Exception - array bounds exceeded\n";
    // The location line names the table as typed, the record's line and the refused item.
    add({.what = "year 0",
         .years = "year factor\n0 0.5\n",
         .status = 161,
         .report = bounds + "augprep: in years.txt at line 2, item 1: '0'\nImage"});
    add({.what = "year 2101",
         .years = "year factor\n2006 0.5\n\n2101\n0.5\n",
         .status = 161,
         .report = bounds + "augprep: in years.txt at line 4, item 1: '2101'\nImage"});
    // There is no earlier record to take a value from, so the year is still 0 and the report
    // quotes '0' though the field is empty.
    add({.what = "a null year in the first record is 0",
         .years = "year factor\n,0.5\n",
         .status = 161,
         .report = bounds + "augprep: in years.txt at line 2, item 1: '0'\n"});
    add({.what = "row 0",
         .retired = "row col code\n0 1 1\n",
         .status = 161,
         .report = bounds + "augprep: in retired.txt at line 2, item 1: '0'\n"});
    add({.what = "row 166",
         .sources = "row col code rate\n1 1 1 1\n166 1 1 2.0\n",
         .status = 161,
         .report = bounds + "augprep: in sources.txt at line 3, item 1: '166'\n"});
    // The line reported is the one holding the refused item, not the one where the record starts,
    // while items are counted through the whole record: 1 is item 1 and 327 is item 2.
    add({.what = "column 327 on the record's second line",
         .retired = "row col code\n1\n327 1\n",
         .status = 161,
         .report = bounds + "augprep: in retired.txt at line 3, item 2: '327'\n"});
    // The expected text stops at "file " because the path that follows lies in the test's
    // temporary directory, which this function does not know.
    add({.what = "a letter inside a code",
         .retired = "row col code\n1 2 7x\n",
         .status = 59,
         .report = "augprep: severe (59): list-directed I/O syntax error, unit 21, file "});
    add({.what = "a rate that is not a number",
         .sources = "row col code rate\n1 2 3 abc\n",
         .status = 59,
         .report = "augprep: severe (59): list-directed I/O syntax error, unit 20, file "});
    add({.what = "an empty years table",
         .years = "",
         .status = 24,
         .report = "augprep: severe (24): end-of-file during read, unit 18, file "});
    return cases;
}

class Tables : public ::testing::Test {
  protected:
    void SetUp() override { files = write_year(dir.path(), 2006, 7); }
    TempDir dir{TempDir::by_path};
    YearFiles files;
};

TEST_F(Tables, EachTableCaseGivesItsEffectOrItsReport) {
    for (const TableCase& c : table_cases()) {
        SCOPED_TRACE(c.what);
        // A successful case leaves this marker behind, and the next run would then first ask for
        // an answer to its guard, shifting the answers by a line.
        std::remove(dir.file("Already.Ran").c_str());
        // Successful cases rewrite the grid files. The same arguments as in SetUp put back the
        // data that the files member describes; without this a case would augment values that were
        // already changed.
        write_year(dir.path(), 2006, 7);
        std::vector<std::string> before;
        for (const char* suffix : GRID_SUFFIXES)
            before.push_back(read_file(dir.file(std::string("2006") + suffix)));
        Scenario scenario;
        scenario.years_table = c.years;
        scenario.retired_table = c.retired;
        scenario.source_table = c.sources;
        scenario.retired = c.retired_cells;
        scenario.sources = c.source_cells;
        write_tables(dir.path(), scenario);
        ChildOptions options;
        options.directory = dir.path();
        const ChildResult result = run_child(options, answers(2006, 2006));
        std::vector<std::string> after;
        for (const char* suffix : GRID_SUFFIXES)
            after.push_back(read_file(dir.file(std::string("2006") + suffix)));
        if (c.status == 0) {
            ASSERT_EQ(result.exit_status, 0) << result.error;
            const std::vector<std::string> expected = expected_year(files, scenario, c.factor);
            for (std::size_t index = 0; index < 10; ++index)
                EXPECT_TRUE(after[index] == expected[index]) << index;
        } else {
            EXPECT_EQ(result.exit_status, c.status);
            EXPECT_TRUE(starts_with(result.error, c.report));
            // Comparing inside EXPECT_TRUE keeps a failure short: EXPECT_EQ would print whole grid
            // files of more than a million bytes each.
            EXPECT_TRUE(after == before);
        }
    }
}

TEST_F(Tables, MissingTableIsLeftEmptyAfterReport24NamingItsFullPath) {
    write_tables(dir.path(), Scenario{});
    ChildOptions options;
    options.directory = dir.path();
    const ChildResult result = run_child(options, "years.txt\nnosuch.txt\n");
    EXPECT_EQ(result.exit_status, 24);
    EXPECT_TRUE(
        starts_with(result.error, "augprep: severe (24): end-of-file during read, unit 21, file " +
                                      dir.file("nosuch.txt") +
                                      "\naugprep: nosuch.txt did not exist; it was created empty\nImage"));
    EXPECT_EQ(read_file(dir.file("nosuch.txt")), "");
}

TEST_F(Tables, NameWithADirectoryMustBeQuoted) {
    write_tables(dir.path(), Scenario{});
    ASSERT_EQ(::mkdir(dir.file("runs").c_str(), 0777), 0);
    write_file(dir.file("runs/years.txt"), "year factor\n2006 0.7\n");
    ChildOptions options;
    options.directory = dir.path();
    // Quoted, the whole path names the table.
    const ChildResult quoted = run_child(options, "'runs/years.txt'\nretired.txt\nsources.txt\n2006 2006\n");
    ASSERT_EQ(quoted.exit_status, 0) << quoted.error;
    EXPECT_TRUE(read_file(dir.file("2006.mi")) == expected_year(files, Scenario{}, 0.7f)[0]);
    // Unquoted, the slash ends the name, and the report says to type it in quotes (after the
    // guard's answer, the name is on line 2). A slash after a blank ends an answer as it always did.
    struct Unquoted {
        const char* answer;
        int status;
        std::string lines;  // the report and location lines, before the traceback
    };
    const std::string hint_end = "': a slash ends a name that is not in quotes; type it in quotes ('";
    // The part before the slash is taken as the name: runs is a directory and is refused (9),
    // while nodir is missing, gets created and is then found empty (24). The blanks after the
    // second answer do not appear in the hint.
    const Unquoted cases[] = {
        {"runs/years.txt", 9,
         "augprep: severe (9): permission to access file denied, unit 18, file " + dir.file("runs") +
             "\naugprep: in standard input at line 2: 'runs/years.txt" + hint_end + "runs/years.txt')\n"},
        {"nodir/years.txt  ", 24,
         "augprep: severe (24): end-of-file during read, unit 18, file " + dir.file("nodir") +
             "\naugprep: nodir did not exist; it was created empty\naugprep: in standard input at line 2: "
             "'nodir/years.txt" +
             hint_end + "nodir/years.txt')\n"},
        {"runs /years.txt", 9,
         "augprep: severe (9): permission to access file denied, unit 18, file " + dir.file("runs") + "\n"},
    };
    for (const Unquoted& c : cases) {
        SCOPED_TRACE(c.answer);
        // The quoted run left Already.Ran behind, so a 1 must answer the guard before the table
        // name.
        const ChildResult unquoted = run_child(options, std::string("1\n") + c.answer + "\n");
        EXPECT_EQ(unquoted.exit_status, c.status);
        // Requiring "Image " straight after the expected lines rules out any extra line, which
        // shows that "runs /years.txt" gets no hint.
        EXPECT_TRUE(starts_with(unquoted.error, c.lines + "Image ")) << unquoted.error;
        // The nodir case depends on the file being absent and leaves it behind empty; for the
        // other cases this removes nothing.
        std::filesystem::remove(dir.file("nodir"));
    }
}

// A severe report's traceback names the routines from the stop out to main, innermost first, as
// C++ names without their parameters or ABI tags, and nothing of the C library's start below main.
TEST_F(Tables, ASevereReportsTracebackNamesTheRoutinesFromTheStopToMain) {
    write_tables(dir.path(), Scenario{});
    // Must come after write_tables, which would otherwise replace the bad table. The code 7x stops
    // the run while retired cells are being read, and that routine is looked for below.
    write_file(dir.file("retired.txt"), "row col code\n1 2 7x\n");
    ChildOptions options;
    options.directory = dir.path();
    const ChildResult run = run_child(options, "years.txt\nretired.txt\nsources.txt\n2006 2006\n");
    ASSERT_EQ(run.exit_status, 59) << run.error;
    std::vector<std::string> routines;
    std::istringstream lines(run.error.substr(run.error.find("\nImage ") + 1));
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line) && !line.starts_with("augprep: ")) {
        std::istringstream columns(line);
        std::string image, pc, routine;
        columns >> image >> pc >> routine;
        // A routine of internal linkage has no name the binary exports: it stays Unknown.
        if (routine != "Unknown") routines.push_back(routine);
    }
    // front and back below need at least one element, so the test must stop here on an empty list.
    ASSERT_FALSE(routines.empty()) << run.error;
    EXPECT_EQ(routines.front(), "augprep::error_stop");
    EXPECT_EQ(routines.back(), "main");
    EXPECT_NE(std::find(routines.begin(), routines.end(), "augprep::read_retired_cells"), routines.end())
        << run.error;
    EXPECT_EQ(run.error.find("[abi:"), std::string::npos) << run.error;
}

}  // namespace
}  // namespace augprep::test
