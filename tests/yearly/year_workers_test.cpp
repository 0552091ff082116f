// The workers' hand-over: what a take gives for a file the fast read takes, declines or that is
// missing; files passed over and files never given back do not hold a worker up; and the records
// a worker prepares are the value records of what the cell rules make of the values read.

#include "yearly/year_workers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/scenario.h"
#include "support/temp_dir.h"

namespace augprep {
namespace {

using test::CELLS;
using test::GRID_SUFFIXES;

std::string year_file(int year, std::size_t index) {
    return std::to_string(year) + GRID_SUFFIXES[index];
}

class YearWorkersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        store->year_factor.set_listed(2006, 0.0);  // .mi values written back as read
        store->year_factor.set_listed(2007, 0.0);
        store->retired_flag.at(1, 1) = 1;
        for (int year = 2006; year <= 2007; ++year)
            files.push_back(test::write_year(".", year, static_cast<std::uint32_t>(year)));
    }
    // The records a masked file must get back: each value through single precision, zero where
    // retired.
    static std::string masked_records(const std::vector<double>& values) {
        std::vector<double> expected;
        for (const double value : values) expected.push_back(static_cast<double>(static_cast<float>(value)));
        expected[0] = 0.0;
        return test::value_records(expected);
    }
    test::TempDir dir;  // the current directory, where the workers look
    std::unique_ptr<GridStore> store = std::make_unique<GridStore>();
    std::vector<test::YearFiles> files;
};

std::string records_of(const PreparedFile& file) {
    return {file.records.data(), file.records.size()};
}

TEST_F(YearWorkersTest, EveryFileIsPreparedInTurnWithTheRecordsTheCycleWrites) {
    YearWorkers workers(*store, 2);
    workers.start(2006, 2007);
    for (int year = 2006; year <= 2007; ++year) {
        const test::YearFiles& year_files = files[static_cast<std::size_t>(year - 2006)];
        for (std::size_t index = 0; index < 10; ++index) {
            SCOPED_TRACE(year_file(year, index));
            const PreparedFile* file = workers.take(year, index);
            ASSERT_NE(file, nullptr);
            EXPECT_EQ(file->size, test::read_file(year_file(year, index)).size());
            EXPECT_EQ(file->digest, digest_of(test::read_file(year_file(year, index))));
            if (index == 0) {
                EXPECT_TRUE(records_of(*file) == test::value_records(year_files.mi));
            } else {
                EXPECT_TRUE(records_of(*file) == masked_records(year_files.masked[index - 1]));
                EXPECT_EQ(file->changed, year_files.masked[index - 1][0] != 0.0 ? 1 : 0);
            }
            workers.release(file);
        }
    }
}

TEST_F(YearWorkersTest, AFileTheFastReadDeclinesOrThatIsMissingIsLeftToTheReader) {
    test::write_file(year_file(2006, 3), " ,\r\n" + test::grid_text(std::vector<double>(CELLS - 1, 1.0)));
    std::filesystem::remove(year_file(2006, 4));
    YearWorkers workers(*store, 2);
    workers.start(2006, 2007);
    for (std::size_t index = 0; index < 10; ++index) {
        const PreparedFile* file = workers.take(2006, index);
        EXPECT_EQ(file != nullptr, index != 3 && index != 4) << year_file(2006, index);
        workers.release(file);
    }
}

// The main flow may pass over files (a year finished from its journal, a file already written)
// and may keep a file it took: neither stops the workers from reaching the files after.
TEST_F(YearWorkersTest, FilesPassedOverOrNotGivenBackHoldNoWorkerUp) {
    YearWorkers workers(*store, 2);
    workers.start(2006, 2007);
    ASSERT_NE(workers.take(2006, 2), nullptr);  // kept, never released
    const PreparedFile* later = workers.take(2007, 4);
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(later->year, 2007);
    EXPECT_EQ(later->index, 4u);
    workers.release(later);
    EXPECT_NE(workers.take(2007, 5), nullptr);
    EXPECT_EQ(workers.take(2007, 2), nullptr);  // already passed
    EXPECT_EQ(workers.take(2008, 0), nullptr);  // outside what was started
}

TEST_F(YearWorkersTest, NoThreadsOrNoStartPrepareNothing) {
    YearWorkers none(*store, 0);
    none.start(2006, 2007);
    EXPECT_EQ(none.take(2006, 0), nullptr);
    YearWorkers not_started(*store, 2);
    EXPECT_EQ(not_started.take(2006, 0), nullptr);
}

}  // namespace
}  // namespace augprep
