// Whole runs over real grid files: every byte of the ten rewritten files of a year compared with
// what the test computes from the inputs, and the year-range and grid-file edge cases.
#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>

#include "numbers/value_format.h"
#include "support/checks.h"
#include "support/child_process.h"
#include "support/scenario.h"

namespace augprep::test {
namespace {

// Gives the value that reading a written record brings back. The padding blanks are cut off at
// both ends because from_chars does not skip leading blanks; the field must hold at least one
// other character for the loops to stop.
double value_read_back(double value) {
    const ValueField field = format_value(value);
    const char* first = field.data();
    while (*first == ' ') ++first;
    const char* last = field.data() + field.size();
    while (last[-1] == ' ') --last;
    double read = 0.0;
    std::from_chars(first, last, read);
    return read;
}

std::string year_file(int year, std::size_t index) {
    return std::to_string(year) + GRID_SUFFIXES[index];
}

class YearlyRun : public ::testing::Test {
  protected:
    void SetUp() override {
        // Only these two years are listed; a run over another year works with factor 0.
        scenario.years_table += "2006 0.7\n2100 0.5\n";
        scenario.retired = {{1, 1}, {1, 2}, {165, 326}, {80, 100}};
        // Cells (1, 2) and (165, 326) are also retired, so both effects meet there; (1, 3) and
        // (90, 7) are sources only.
        scenario.sources = {{{1, 2}, 2.5}, {{1, 3}, 1e-3}, {{165, 326}, 12345.678}, {{90, 7}, -4.25}};
        for (const Cell& cell : scenario.retired) {
            scenario.retired_table += std::to_string(cell.row) + " " + std::to_string(cell.column) + " 1\n";
        }
        for (const auto& [cell, rate] : scenario.sources) {
            char rate_text[40];
            // Seventeen significant digits bring a double back exactly, so the rate in the table's
            // text is the very one that the expected files are computed from.
            std::snprintf(rate_text, sizeof rate_text, "%.17g", rate);
            scenario.source_table +=
                std::to_string(cell.row) + " " + std::to_string(cell.column) + " 9 " + rate_text + "\n";
        }
        write_tables(dir.path(), scenario);
    }
    ChildResult run(const std::string& input) {
        ChildOptions options;
        options.directory = dir.path();
        return run_child(options, input);
    }
    // The files argument must hold the values from before the run, and scenario the tables that
    // the run read. A failed ASSERT here leaves only this helper, so the calling test goes on.
    void expect_year_rewritten(int year, const YearFiles& files, float factor) {
        const std::vector<std::string> expected = expected_year(files, scenario, factor);
        for (std::size_t index = 0; index < 10; ++index) {
            SCOPED_TRACE(year_file(year, index));
            const std::string actual = read_file(dir.file(year_file(year, index)));
            // 165 * 326 cells at 26 bytes each make 1,398,540. The size is settled before mismatch
            // walks both texts side by side.
            ASSERT_EQ(actual.size(), 1398540u);
            EXPECT_TRUE(actual == expected[index])
                << "first difference at byte "
                << std::mismatch(actual.begin(), actual.end(), expected[index].begin()).first -
                       actual.begin();
        }
    }
    std::vector<std::string> snapshot(int year) {
        std::vector<std::string> files;
        for (std::size_t index = 0; index < 10; ++index)
            files.push_back(read_file(dir.file(year_file(year, index))));
        return files;
    }
    TempDir dir{TempDir::by_path};
    Scenario scenario;
};

TEST_F(YearlyRun, EveryFileOfTheYearHoldsExactlyTheComputedRecords) {
    const YearFiles files = write_year(dir.path(), 2006, 11);
    const ChildResult result = run(answers(2006, 2006));
    ASSERT_EQ(result.exit_status, 0) << result.error;
    expect_year_rewritten(2006, files, 0.7f);
    // A source cell that is also retired is augmented in .mi and zero in every masked file.
    EXPECT_EQ(read_file(dir.file("Already.Ran")), " You already ran this program once\r\n");
}

TEST_F(YearlyRun, FactorZeroOnlyChangesTheTextForm) {
    const YearFiles files = write_year(dir.path(), 2007, 12);  // 2007 is not listed: factor 0
    ASSERT_EQ(run(answers(2007, 2007)).exit_status, 0);
    expect_year_rewritten(2007, files, 0.0f);
}

TEST_F(YearlyRun, NoRetiredCellStillRewritesEveryMaskedFile) {
    // The cell list feeds the expected files and the table text feeds the program, so both are
    // emptied together, and the tables are written again because SetUp has already written the old
    // ones.
    scenario.retired.clear();
    scenario.retired_table = "row col code\n";
    write_tables(dir.path(), scenario);
    const YearFiles files = write_year(dir.path(), 2006, 13);
    ASSERT_EQ(run(answers(2006, 2006)).exit_status, 0);
    expect_year_rewritten(2006, files, 0.7f);
}

TEST_F(YearlyRun, MiLaidOutAsRowsReadsLikeOneValuePerLine) {
    const YearFiles files = write_year(dir.path(), 2006, 14);
    // These are the same values, 326 to a line, so files still describes the input.
    write_file(dir.file("2006.mi"), grid_text(files.mi, 326));
    ASSERT_EQ(run(answers(2006, 2006)).exit_status, 0);
    expect_year_rewritten(2006, files, 0.7f);
}

TEST_F(YearlyRun, MaskedFileLongerThanTheGridIsCutToTheGrid) {
    const YearFiles files = write_year(dir.path(), 2006, 15);
    // Two values follow the 53,790 of the grid. The expected files hold no trace of them, and the
    // size check would catch a leftover tail.
    write_file(dir.file("2006.agw"), grid_text(files.masked[0]) + "1.5\r\n2.5\r\n");
    ASSERT_EQ(run(answers(2006, 2006)).exit_status, 0);
    expect_year_rewritten(2006, files, 0.7f);
}

TEST_F(YearlyRun, MaskedFileLaidOutAsRowsRunsOutOfLines) {
    const YearFiles files = write_year(dir.path(), 2006, 16);
    // Masked files are read one value per line, so 165 lines of 326 values run out long before
    // 53,790 lines are read. The .mi file, by contrast, may be laid out in rows.
    const std::string rows = grid_text(files.masked[2], 326);
    write_file(dir.file("2006.07.pmp"), rows);
    const ChildResult result = run(answers(2006, 2006));
    EXPECT_EQ(result.exit_status, 24);
    EXPECT_TRUE(starts_with(result.error, "augprep: severe (24): end-of-file during read, unit 20060, file " +
                                              dir.file("2006.07.pmp") + "\n"));
    EXPECT_TRUE(read_file(dir.file("2006.07.pmp")) == rows);
    // The year changes whole or not at all: the files before it are as they were too.
    EXPECT_TRUE(read_file(dir.file("2006.mi")) == grid_text(files.mi));
    EXPECT_TRUE(read_file(dir.file("2006.08.pmp")) == grid_text(files.masked[3]));
    EXPECT_FALSE(path_exists(dir.file("Already.Ran")));
    EXPECT_TRUE(result.error.ends_with("\naugprep: no year was changed\n")) << result.error;
}

TEST_F(YearlyRun, Year2100WorksAnd2101EndsWithBoundsReportLeavingItsFilesUnchanged) {
    const YearFiles year_2100 = write_year(dir.path(), 2100, 17);
    write_year(dir.path(), 2101, 18);
    const std::vector<std::string> before = snapshot(2101);
    const ChildResult result = run(answers(2100, 2101));
    EXPECT_EQ(result.exit_status, 161);
    EXPECT_TRUE(starts_with(result.error,
                            "augprep: severe (161): Program Exception - array bounds exceeded\n"
                            "augprep: in standard input at line 4, item 2: '2101'\nImage"));
    expect_year_rewritten(2100, year_2100, 0.5f);
    EXPECT_EQ(snapshot(2101), before);
}

TEST_F(YearlyRun, YearFiveReadsFiveDotMi) {
    const YearFiles files = write_year(dir.path(), 5, 19);
    ASSERT_EQ(run(answers(5, 5)).exit_status, 0);
    expect_year_rewritten(5, files, 0.0f);
}

TEST_F(YearlyRun, StartAfterEndOpensNoGridFile) {
    write_year(dir.path(), 2006, 20);
    const std::vector<std::string> before = snapshot(2006);
    // An empty range still counts as a successful run: no year is handled, yet the marker is
    // written.
    ASSERT_EQ(run(answers(2006, 2005)).exit_status, 0);
    EXPECT_EQ(snapshot(2006), before);
    EXPECT_TRUE(path_exists(dir.file("Already.Ran")));
}

TEST_F(YearlyRun, MissingGridFileEndsWithReport24AndIsNotLeftBehind) {
    const YearFiles files = write_year(dir.path(), 2006, 21);
    std::filesystem::remove(dir.file("2006.06.rcg"));
    const ChildResult result = run(answers(2006, 2006));
    EXPECT_EQ(result.exit_status, 24);
    EXPECT_TRUE(starts_with(result.error, "augprep: severe (24): end-of-file during read, unit 20060, file " +
                                              dir.file("2006.06.rcg") + "\n"));
    EXPECT_FALSE(path_exists(dir.file("2006.06.rcg")));
    for (std::size_t index = 0; index < 6; ++index) {
        const std::vector<double>& cells = index == 0 ? files.mi : files.masked[index - 1];
        EXPECT_TRUE(read_file(dir.file(year_file(2006, index))) == grid_text(cells)) << index;
    }
    // Nine remaining grid files and three tables: neither the missing file nor Already.Ran was
    // left in the directory.
    EXPECT_EQ(directory_entries(dir.path()).size(), 9u + 3u);
}

TEST_F(YearlyRun, TwoRunsAugmentTwice) {
    YearFiles files = write_year(dir.path(), 2006, 22);
    ASSERT_EQ(run(answers(2006, 2006)).exit_status, 0);
    // The leading 1 answers the guard that the first run's marker sets off.
    const ChildResult second = run("1\n" + answers(2006, 2006));
    ASSERT_EQ(second.exit_status, 0) << second.error;
    // The second run reads what the first wrote: the .mi values once augmented.
    std::vector<double> once = files.mi;
    for (const auto& [cell, rate] : scenario.sources) {
        // The factor is single precision and is widened only for the product: 2.5 * 0.7f is about
        // 1.74999997, not 1.75, and the difference shows in 15 digits.
        const double product = rate * static_cast<double>(0.7f);
        once[cell_index(cell.row, cell.column)] += product;
    }
    // The first run wrote 15 or 16 significant digits: the second reads those texts back.
    for (double& value : once) value = value_read_back(value);
    // From here files stands for the input of the second run, so expected_year adds the product
    // once more: cell (1, 2) gains about 1.75 twice over.
    files.mi = once;
    for (auto& masked : files.masked) {
        // The first run passed the masked values through single precision, so they are narrowed
        // the same way here. Retired cells need no step of their own, since they are expected to
        // be zero after the second run too.
        for (double& value : masked) value = static_cast<double>(static_cast<float>(value));
    }
    expect_year_rewritten(2006, files, 0.7f);
}

}  // namespace
}  // namespace augprep::test
