/*
 * Checks the store of fixed-size tables through its 1-based subscripts: that it starts and clears
 * to zero, that cells lie column by column in memory, and that a subscript outside a table stops
 * the run. The stop is seen in two ways. The death tests let it end a child process and check the
 * exit code and message, while the last test turns it into an exception, so that the same process
 * can go on and look at the tables afterwards.
 */
#include "grid/grid_store.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/checks.h"

namespace augprep {
namespace {

// EXPECT_EXIT reads this as a regular expression for what the child prints on stderr, so the
// parentheses around 161 are escaped to match as plain characters.
constexpr const char* BOUNDS_REPORT = "augprep: severe \\(161\\): Program Exception - array bounds exceeded";

TEST(GridStore, StartsAndClearsToZero) {
    auto store = std::make_unique<GridStore>();
    EXPECT_EQ(store->year_factor.at(2100), 0.0);
    EXPECT_EQ(store->retired_flag.at(165, 326), 0);
    store->source_rate.at(3, 4) = 2.5;
    store->retired_flag.at(1, 1) = 1;
    store->year_factor.at(1) = 0.5;
    store->pmp_holding = 3.0f;
    store->clear();
    EXPECT_EQ(store->source_rate.at(3, 4), 0.0);
    EXPECT_EQ(store->retired_flag.at(1, 1), 0);
    EXPECT_EQ(store->year_factor.at(1), 0.0);
    EXPECT_EQ(store->pmp_holding, 0.0f);
}

TEST(GridStore, StorageIsColumnMajor) {
    auto store = std::make_unique<GridStore>();
    const double* first = &store->mi_input.at(1, 1);
    EXPECT_EQ(&store->mi_input.at(2, 1) - first, 1);
    EXPECT_EQ(&store->mi_input.at(1, 2) - first, GRID_ROWS);
    // With 165 rows, cell (165, 326) lies (326 - 1) * 165 + 164 = 53789 elements past the first,
    // the last place in a table of 53790.
    EXPECT_EQ(&store->mi_input.at(165, 326) - first, GRID_CELLS - 1);
}

TEST(GridStore, EdgeSubscriptsAreAccepted) {
    auto store = std::make_unique<GridStore>();
    for (int row : {1, 165}) {
        for (int column : {1, 326}) {
            store->agw_grid.at(row, column) = 1.0;
            EXPECT_EQ(store->agw_grid.at(row, column), 1.0);
        }
    }
    store->year_factor.at(1) = 1.0;
    store->year_factor.at(2100) = 1.0;
    EXPECT_EQ(store->year_factor.at(2100), 1.0);
}

struct BadSubscript {
    int row;
    int column;
};

TEST(GridStoreDeathTest, OutOfRangeCellEndsTheRunWithReport161) {
    // Each pair breaks one subscript and keeps the other valid. The smallest int is spelt
    // -2147483647 - 1 because the literal 2147483648 does not fit an int.
    const BadSubscript cases[] = {{0, 1}, {166, 1}, {1, 0}, {1, 327}, {-1, 5}, {5, -2147483647 - 1}};
    for (const BadSubscript& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.row << "," << c.column);
        EXPECT_EXIT(
            {
                test::StopsEndTheProcess real;
                auto store = std::make_unique<GridStore>();
                store->retired_flag.at(c.row, c.column) = 1;
            },
            ::testing::ExitedWithCode(161), BOUNDS_REPORT);
    }
}

TEST(GridStoreDeathTest, OutOfRangeYearEndsTheRunWithReport161) {
    for (int year : {0, 2101, -1, 2147483647}) {
        SCOPED_TRACE(year);
        EXPECT_EXIT(
            {
                test::StopsEndTheProcess real;
                auto store = std::make_unique<GridStore>();
                store->year_factor.at(year) = 1.0;
            },
            ::testing::ExitedWithCode(161), BOUNDS_REPORT);
    }
}

TEST(GridStore, OutOfRangeSubscriptLeavesEveryElementUntouched) {
    auto store = std::make_unique<GridStore>();
    test::ThrowingStops guard;
    EXPECT_THROW(store->retired_flag.at(166, 1) = 1, test::StopError);
    EXPECT_THROW(store->year_factor.at(0) = 7.0, test::StopError);
    for (int row = 1; row <= GRID_ROWS; ++row) {
        for (int column = 1; column <= GRID_COLS; ++column) ASSERT_EQ(store->retired_flag.at(row, column), 0);
    }
    for (int year = 1; year <= YEAR_SLOTS; ++year) ASSERT_EQ(store->year_factor.at(year), 0.0);
}

}  // namespace
}  // namespace augprep
