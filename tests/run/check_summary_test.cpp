/*
 * Pins down the text that a check prints: a store with known cells and a hand-filled outcome go
 * in, and the result is compared as one string, so wording and order both count. The scenario line
 * follows from the store, and the other lines from the outcome's years, findings and journal
 * notes. The warnings are also asked for as a list, which needs the outcome alone and carries no
 * line prefix. No check is run and no year file is read here.
 */
#include "run/check_summary.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace augprep {
namespace {

// Two retired cells, two source cells, one cell that is both.
std::unique_ptr<GridStore> small_store() {
    auto store = std::make_unique<GridStore>();
    // Rows and columns count from 1, so these two are the first and the last cell of the grid. The
    // last one also gets a source rate and is the overlap.
    store->retired_flag.at(1, 1) = 1;
    store->retired_flag.at(GRID_ROWS, GRID_COLS) = 1;
    store->retired_flag.at(5, 5) = 2;  // only a flag of 1 retires a cell
    store->source_rate.at(GRID_ROWS, GRID_COLS) = 0.25;
    // A negative rate makes a source cell as well.
    store->source_rate.at(3, 7) = -1.5;
    return store;
}

CheckedYear year_of(std::int32_t year, double factor, bool listed, std::int32_t first_changed) {
    CheckedYear checked{year, factor, listed, {}};
    // Each kind of file gets its own number, so swapped columns show in the text: a first_changed
    // of 10 gives 10 for .mi up to 19 for .09.rcg.
    for (std::size_t k = 0; k < YEAR_FILE_COUNT; ++k)
        checked.changed[k] = first_changed + static_cast<int>(k);
    return checked;
}

TEST(CheckSummaryTest, CountsRetiredAndSourceCellsAndTheirOverlap) {
    const CellCounts counts = count_cells(*small_store());
    EXPECT_EQ(counts.retired, 2);
    EXPECT_EQ(counts.sources, 2);
    EXPECT_EQ(counts.both, 1);
}

// Scripts grep these lines: every one of them, in this order, is what a check promises.
TEST(CheckSummaryTest, SaysWhatEachYearWouldDoAndWarnsOfWhatARunDoesSilently) {
    CheckOutcome outcome;
    outcome.already_run = true;
    outcome.start = 2006;
    outcome.end = 2008;
    outcome.years = {year_of(2006, 1.100000023841858, true, 0), year_of(2007, 0.0, true, 10),
                     year_of(2008, 0.0, false, 20)};
    outcome.findings = {"retired cell (3, 4) has flag 7"};
    outcome.journal = {"year 2006 was finished by an interrupted run: passed over"};

    // The warning on 2007 follows that year's line, while the one on 2008 comes before it and
    // replaces the warning on the factor. Journal notes come after the years and are not marked as
    // warnings.
    const std::string expected =
        "check: warning: this directory was already run (Already.Ran is here); a real run would augment "
        "every "
        ".mi a second time\n"
        "check: scenario: 2 retired cells, 2 source cells, 1 both\n"
        "check: warning: retired cell (3, 4) has flag 7\n"
        "check: range 2006 to 2008: 3 years\n"
        "check: year 2006: factor 1.1, .mi augmented; cells that change: .mi 0 .agw 1 .06.pmp 2 .07.pmp 3 "
        ".08.pmp 4 .09.pmp 5 .06.rcg 6 .07.rcg 7 .08.rcg 8 .09.rcg 9\n"
        "check: year 2007: factor 0, .mi written back unchanged (factor not above 0); cells that change: .mi "
        "10 "
        ".agw 11 .06.pmp 12 .07.pmp 13 .08.pmp 14 .09.pmp 15 .06.rcg 16 .07.rcg 17 .08.rcg 18 .09.rcg 19\n"
        "check: year 2007: warning: the factor is not above 0: no augmentation\n"
        "check: year 2008: warning: not in the years table, so its factor is 0\n"
        "check: year 2008: factor 0, .mi written back unchanged (factor not above 0); cells that change: .mi "
        "20 "
        ".agw 21 .06.pmp 22 .07.pmp 23 .08.pmp 24 .09.pmp 25 .06.rcg 26 .07.rcg 27 .08.rcg 28 .09.rcg 29\n"
        "check: year 2006 was finished by an interrupted run: passed over\n"
        "check: no file was changed\n";
    EXPECT_EQ(check_summary(*small_store(), outcome), expected);

    // In the order of the printed lines, but without the journal note, which is no warning.
    const std::vector<std::string> warnings = {
        "this directory was already run (Already.Ran is here); a real run would augment every .mi a second "
        "time",
        "retired cell (3, 4) has flag 7",
        "year 2007: the factor is not above 0: no augmentation",
        "year 2008: not in the years table, so its factor is 0",
    };
    EXPECT_EQ(check_warnings(outcome), warnings);
}

TEST(CheckSummaryTest, ARangeThatStartsAfterItsEndIsWarnedOf) {
    CheckOutcome outcome;
    outcome.start = 2009;
    outcome.end = 2007;
    // Counting both ends, 2007 - 2009 + 1 would be -1; the line says 0 years.
    const std::string expected =
        "check: scenario: 2 retired cells, 2 source cells, 1 both\n"
        "check: range 2009 to 2007: 0 years\n"
        "check: warning: the range starts after its end: no year is processed\n"
        "check: no file was changed\n";
    EXPECT_EQ(check_summary(*small_store(), outcome), expected);
    // The list words this warning differently from the printed line, so a change to one leaves the
    // other as it is.
    EXPECT_EQ(check_warnings(outcome), std::vector<std::string>{"the range 2009 to 2007 holds no year"});
}

// The factor is the table's single-precision value: its shortest exact text, not the double's digits.
TEST(CheckSummaryTest, FactorsAreShownAsTheirSinglePrecisionValue) {
    struct Case {
        double factor;
        const char* text;
    };
    // The first value is the float nearest to 1.1 written out as a double. Whole numbers get no
    // decimal point, and a small exponent keeps two digits.
    const Case cases[] = {
        {1.100000023841858, "1.1"}, {0.0, "0"}, {-2.5, "-2.5"}, {1e-8, "1e-08"}, {3.0, "3"}};
    for (const Case& c : cases) EXPECT_EQ(factor_text(c.factor), c.text) << c.factor;
}

}  // namespace
}  // namespace augprep
