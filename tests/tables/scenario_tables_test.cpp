#include "tables/scenario_tables.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "stop/termination.h"
#include "support/checks.h"
#include "support/run_objects.h"
#include "support/temp_dir.h"

namespace augprep {
namespace {

namespace fs = std::filesystem;
using test::stop_of;
using test::TempDir;
using test::write_file;

// A later record of a year replaces the earlier one, and each record gives one year: values behind
// its two are passed over with the rest of the record.
TEST(ScenarioTablesTest, TheYearsTableListsEachYearWithItsLastFactor) {
    TempDir dir;
    write_file(dir / "years.txt",
               "year factor\r\n2006 1.1\r\n2007, 2\r\n2006 0.25\r\n1 -3 9 9\r\n2100 4\r\n");
    auto store = std::make_unique<GridStore>();
    TableFindings findings;
    const std::string name = read_augmentation_years(test::units(), *store, "years.txt", &findings);

    EXPECT_EQ(name, (dir / "years.txt").string());
    EXPECT_EQ(store->year_factor.at(2006), 0.25);
    EXPECT_EQ(store->year_factor.at(2007), 2.0);
    EXPECT_EQ(store->year_factor.at(1), -3.0);
    EXPECT_EQ(store->year_factor.at(2100), 4.0);
    for (const std::int32_t listed : {1, 2006, 2007, 2100})
        EXPECT_TRUE(store->year_factor.listed(listed)) << listed;
    for (const std::int32_t unlisted : {9, 2008})
        EXPECT_FALSE(store->year_factor.listed(unlisted)) << unlisted;
    const std::vector<std::string> warnings = findings.warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("2006"), std::string::npos) << warnings[0];
}

TEST(ScenarioTablesTest, TheCellTablesFlagRetiredCellsAndSetSourceRates) {
    TempDir dir;
    write_file(dir / "retired.txt", "row col code\n1 1 0\n165 326 9\n1 1 5\n");
    write_file(dir / "sources.txt", "row col code rate\n2 3 1 0.5\n165 326 1 -1.25e2\n2 3 1 0.75\n");
    auto store = std::make_unique<GridStore>();
    read_retired_cells(test::units(), *store, "retired.txt");
    read_source_cells(test::units(), *store, "sources.txt");

    EXPECT_EQ(store->retired_flag.at(1, 1), 1);  // the code is not the flag
    EXPECT_EQ(store->retired_flag.at(GRID_ROWS, GRID_COLS), 1);
    EXPECT_EQ(store->retired_flag.at(2, 3), 0);
    EXPECT_EQ(store->source_rate.at(2, 3), 0.75);
    EXPECT_EQ(store->source_rate.at(GRID_ROWS, GRID_COLS), -125.0);
    EXPECT_EQ(store->source_rate.at(1, 1), 0.0);
}

// A cell outside the grid is refused with the record and item that named it, not stored anywhere.
TEST(ScenarioTablesTest, ACellOutsideTheGridStopsNamingItsItem) {
    TempDir dir;
    write_file(dir / "retired.txt", "row col code\n1 1 0\n3 327 0\n");
    auto store = std::make_unique<GridStore>();
    const test::StopError stop = stop_of([&] { read_retired_cells(test::units(), *store, "retired.txt"); });
    test::resume_after_stop();
    EXPECT_NE(stop.text.find("161"), std::string::npos) << stop.text;
    EXPECT_NE(stop.text.find("item 2"), std::string::npos) << stop.text;
    EXPECT_EQ(store->retired_flag.at(1, 1), 1);
}

// Standard input replaced by `answers` for the rest of this test program: the console reads it a
// byte at a time, so each table's prompt takes exactly its own answer.
void answer_from(const TempDir& dir, const std::string& answers) {
    write_file(dir / "answers.txt", answers);
    const int fd = ::open((dir / "answers.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::dup2(fd, STDIN_FILENO), STDIN_FILENO);
    ::close(fd);
}

// An unquoted answer is cut at its first slash; every report on the table it named must then say
// to type the name in quotes, since the name the user sees in the report is not the one they typed.
TEST(ScenarioTablesTest, AConsoleNameCutAtASlashIsReportedWithTheQuotedWayOut) {
    TempDir dir;
    fs::create_directory(dir / "tables");
    write_file(dir / "tables" / "years.txt", "year factor\n2006 1.5\n");
    answer_from(dir, "'tables/years.txt'\ntables/years.txt\n");
    auto store = std::make_unique<GridStore>();

    read_augmentation_years(test::units(), *store, std::nullopt);
    EXPECT_EQ(store->year_factor.at(2006), 1.5);

    const test::StopError stop =
        stop_of([&] { read_augmentation_years(test::units(), *store, std::nullopt); });
    test::resume_after_stop();
    EXPECT_NE(
        stop.text.find("standard input at line 2: 'tables/years.txt': a slash ends a name that is not in "
                       "quotes; type it in quotes ('tables/years.txt')"),
        std::string::npos)
        << stop.text;
}

}  // namespace
}  // namespace augprep
