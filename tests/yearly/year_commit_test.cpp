// The order in which a year reaches the disk, watched through the platform layer, and what each
// failing call of a year's commit leaves behind: every new file's data synced before any rename,
// the ten renames in file order before the directory's sync, that sync before the next year's
// renames and before the marker; a failure before the first rename leaves the year as it was,
// one after it leaves the year partly rewritten, and no new file is ever left.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "grid/grid_store.h"
#include "run/run_program.h"
#include "support/checks.h"
#include "support/faulty_platform.h"
#include "support/run_objects.h"
#include "support/scenario.h"
#include "support/temp_dir.h"
#include "textio/connections.h"
#include "yearly/yearly_cycle.h"

namespace augprep {
namespace {

using test::Call;
using test::FaultyPlatform;
using test::TempDir;

class YearCommit : public ::testing::Test {
  protected:
    void SetUp() override {
        test::write_year(dir.path().string(), 2006, 1);
        test::write_year(dir.path().string(), 2007, 2);
        store.clear();
        store.year_factor.at(2006) = 0.5;
        store.year_factor.at(2007) = 0.5;
        store.source_rate.at(1, 1) = 10.0;
        store.retired_flag.at(1, 2) = 1;
        before = snapshot();
    }
    void TearDown() override {
        test::resume_after_stop();
        test::run_cleanup().close_all();
        test::resume_after_stop();
    }
    std::vector<std::string> snapshot() const {
        std::vector<std::string> files;
        for (const std::string& name : dir.entries())
            files.push_back(name + "=" + test::read_file(dir / name));
        return files;
    }
    std::string file(int year, std::size_t index) const {
        return test::read_file(dir / (std::to_string(year) + std::string(YEAR_FILE_SUFFIXES[index])));
    }
    std::string old_file(int year, std::size_t index) const {
        const std::string name = std::to_string(year) + std::string(YEAR_FILE_SUFFIXES[index]);
        for (const std::string& entry : before) {
            if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
        }
        return {};
    }

    TempDir dir;
    GridStore store;
    std::vector<std::string> before;
};

std::size_t position_of(const std::vector<FaultyPlatform::LoggedCall>& log, Call kind, std::size_t nth) {
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].kind == kind && nth-- == 1) return i;
    }
    return log.size();
}

TEST_F(YearCommit, EveryDataSyncComesBeforeTheRenamesAndTheDirectorySyncAfterThem) {
    test::write_file(dir / "Already.Ran", "an earlier run's marker\r\n");
    FaultyPlatform watched;
    process_year(store, test::year_commit(), 2006);
    process_year(store, test::year_commit(), 2007);
    finish_year_commits(test::year_commit());
    write_run_marker();
    test::run_cleanup().close_all(nullptr, nullptr, PendingWrites::finish);
    const std::vector<FaultyPlatform::LoggedCall> log = watched.log();
    for (std::size_t year = 0; year < 2; ++year) {
        SCOPED_TRACE(2006 + year);
        const std::size_t last_data_sync = position_of(log, Call::fdatasync, 10 * year + 10);
        const std::size_t first_rename = position_of(log, Call::rename, 10 * year + 1);
        const std::size_t last_rename = position_of(log, Call::rename, 10 * year + 10);
        const std::size_t directory_sync = position_of(log, Call::fsync, year + 1);
        EXPECT_LT(last_data_sync, first_rename);
        EXPECT_LT(last_rename, directory_sync);
        EXPECT_EQ(position_of(log, Call::fsync, year + 1), directory_sync);
        for (std::size_t index = 0; index < YEAR_FILE_COUNT; ++index) {
            EXPECT_EQ(log.at(position_of(log, Call::rename, 10 * year + index + 1)).path,
                      std::to_string(2006 + year) + std::string(YEAR_FILE_SUFFIXES[index]));
        }
    }
    // The year's directory sync comes before the next year's renames, and before the marker's.
    EXPECT_LT(position_of(log, Call::fsync, 1), position_of(log, Call::rename, 11));
    EXPECT_LT(position_of(log, Call::fsync, 2), position_of(log, Call::rename, 21));
    EXPECT_EQ(log.at(position_of(log, Call::rename, 21)).path, "Already.Ran");
    EXPECT_EQ(watched.calls(Call::fsync), 3) << "one directory sync a year, and one for the marker";
}

// Each call of the second year's commit made to fail in turn.
TEST_F(YearCommit, AFailedCommitCallLeavesTheYearWholeOrSaysItIsPartlyRewritten) {
    struct Case {
        const char* label;
        Call call;
        int nth;  // counted from the start of the second year
        bool partly;
    };
    const Case cases[] = {
        {"the first data sync", Call::fdatasync, 1, false},
        {"the tenth data sync", Call::fdatasync, 10, false},
        {"the first rename", Call::rename, 1, false},
        {"the fifth rename", Call::rename, 5, true},
        {"the directory sync", Call::fsync, 1, false},
    };
    process_year(store, test::year_commit(), 2006);
    finish_year_commits(test::year_commit());
    const std::vector<std::string> after_2006 = snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<StopError> stop;
        {
            FaultyPlatform faulty;
            faulty.fail(c.call, c.nth, EIO);
            try {
                process_year(store, test::year_commit(), 2007);
                finish_year_commits(test::year_commit());
            } catch (const StopError& error) {
                stop = error;
            }
        }
        ASSERT_TRUE(stop.has_value());
        EXPECT_EQ(stop->status, status_of(Report::write_error));
        EXPECT_EQ(stop->unit, 20070);
        EXPECT_EQ(stop->os_error, EIO);
        EXPECT_EQ(test::year_commit().partly_rewritten_year() == 2007, c.partly);
        // The stop that follows the report removes what the unfinished year made.
        test::run_cleanup().bar_changes();
        test::resume_after_stop();
        for (const std::string& name : dir.entries())
            EXPECT_EQ(name.find(".augprep-"), std::string::npos) << name;
        if (c.call == Call::fsync) {
            EXPECT_EQ(test::year_commit().last_committed_year(), 2007);  // every file holds its new bytes
        } else if (!c.partly) {
            EXPECT_TRUE(snapshot() == after_2006) << "the year is not as it was";
        } else {
            EXPECT_TRUE(file(2007, 0) != old_file(2007, 0)) << "the first file is not new";
            EXPECT_TRUE(file(2007, 9) == old_file(2007, 9)) << "the last file is not old";
        }
        // Put 2007 back for the next case.
        for (std::size_t index = 0; index < YEAR_FILE_COUNT; ++index) {
            test::write_file(dir / (std::string("2007") + std::string(YEAR_FILE_SUFFIXES[index])),
                             old_file(2007, index));
        }
    }
}

}  // namespace
}  // namespace augprep
