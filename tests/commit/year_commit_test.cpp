// The order in which a year reaches the disk, watched through the platform layer, and what each
// failing call of a year's commit leaves behind: every new file's data synced before any rename,
// the ten renames in file order before the directory's sync, that sync before the next year's
// renames and before the marker; a failure before the first rename leaves the year as it was,
// one after it (or after the first write into a file rewritten in place) leaves the year partly
// rewritten, no new file is ever left, and the run's restart line names the failing year.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "grid/grid_store.h"
#include "run/run_program.h"
#include "stop/termination.h"
#include "support/checks.h"
#include "support/child_process.h"
#include "support/faulty_platform.h"
#include "support/forked_run.h"
#include "support/run_objects.h"
#include "support/scenario.h"
#include "support/temp_dir.h"
#include "textio/commit_reports.h"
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
    GridStore store{};
    std::vector<std::string> before;
};

// A run of two years takes well under a second; the limit only keeps a hung run from hanging the
// test.

std::size_t position_of(const std::vector<FaultyPlatform::LoggedCall>& log, Call kind, std::size_t nth) {
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].kind == kind && nth-- == 1) return i;
    }
    return log.size();
}

TEST_F(YearCommit, EveryDataSyncComesBeforeTheRenamesAndTheDirectorySyncAfterThem) {
    test::write_file(dir / "Already.Ran", "an earlier run's marker\r\n");
    FaultyPlatform watched;
    process_year(test::units(), store, test::year_commit(), 2006);
    process_year(test::units(), store, test::year_commit(), 2007);
    finish_year_commits(test::year_commit());
    write_run_marker(test::units());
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from the files as they were, with the run's objects built fresh, and
        // commits 2006 before the faulty 2007.
        for (const int year : {2006, 2007}) {
            for (std::size_t index = 0; index < YEAR_FILE_COUNT; ++index) {
                test::write_file(dir / (std::to_string(year) + std::string(YEAR_FILE_SUFFIXES[index])),
                                 old_file(year, index));
            }
        }
        test::resume_after_stop();
        process_year(test::units(), store, test::year_commit(), 2006);
        finish_year_commits(test::year_commit());
        const std::vector<std::string> after_2006 = snapshot();
        std::optional<test::StopError> stop;
        {
            FaultyPlatform faulty;
            faulty.fail(c.call, c.nth, EIO);
            try {
                process_year(test::units(), store, test::year_commit(), 2007);
                finish_year_commits(test::year_commit());
            } catch (const test::StopError& error) {
                stop = error;
            }
        }
        ASSERT_TRUE(stop.has_value());
        EXPECT_EQ(stop->status, status_of(Report::write_error));
        EXPECT_EQ(stop->unit, 20070);
        EXPECT_EQ(stop->os_error, EIO);
        EXPECT_EQ(test::year_commit().partly_rewritten_year() == 2007, c.partly);
        // The year counts as done once every file holds its new bytes, and not before: the
        // restart line names the year after it.
        const bool new_bytes_everywhere = c.call == Call::fsync;
        EXPECT_EQ(test::year_commit().last_committed_year(), new_bytes_everywhere ? 2007 : 2006)
            << "the restart line would name the wrong year to run again from";
        // The stop that follows the report removes what the unfinished year made.
        test::run_cleanup().bar_changes();
        test::resume_after_stop();
        for (const std::string& name : dir.entries())
            EXPECT_EQ(name.find(".augprep-"), std::string::npos) << name;
        if (c.partly) {
            EXPECT_TRUE(file(2007, 0) != old_file(2007, 0)) << "the first file is not new";
            EXPECT_TRUE(file(2007, 9) == old_file(2007, 9)) << "the last file is not old";
        } else if (!new_bytes_everywhere) {
            EXPECT_TRUE(snapshot() == after_2006) << "the year is not as it was";
        }
    }
}

// Every file of the year has a second hard link, so the whole year is rewritten in place: its
// bytes wait in memory and the commit writes them into the targets themselves. A failure once
// the first target is touched must say the year is partly rewritten (running again would read a
// half-written file), and each target's data must be synced before the year counts as done.
// Each case has a year of its own: the handles of a failed in-place commit stay open, and locked,
// until the process ends.
TEST_F(YearCommit, AFailedInPlaceCommitSaysTheYearIsPartlyRewritten) {
    struct Case {
        const char* label;
        std::int32_t year;
        std::function<void(FaultyPlatform&)> fault;
    };
    const Case cases[] = {
        {"the first write into a target fails midway", 2008,
         [](FaultyPlatform& faulty) {
             faulty.shorten_write(1, 4096);
             faulty.fail(Call::write, 2, EIO);
         }},
        {"the first target's data sync fails", 2009,
         [](FaultyPlatform& faulty) { faulty.fail(Call::fdatasync, 1, EIO); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::write_year(dir.path().string(), c.year, static_cast<std::uint32_t>(c.year));
        store.year_factor.at(c.year) = 0.5;
        const std::string first_name = std::to_string(c.year) + std::string(YEAR_FILE_SUFFIXES[0]);
        const std::string first_old = test::read_file(dir / first_name);
        for (const std::string_view suffix : YEAR_FILE_SUFFIXES) {
            const std::string name = std::to_string(c.year) + std::string(suffix);
            std::filesystem::create_hard_link(dir / name, dir / ("linked-" + name));
        }
        std::optional<test::StopError> stop;
        {
            FaultyPlatform faulty;
            c.fault(faulty);
            try {
                process_year(test::units(), store, test::year_commit(), c.year);
                finish_year_commits(test::year_commit());
            } catch (const test::StopError& error) {
                stop = error;
            }
        }
        ASSERT_TRUE(stop.has_value())
            << "the injected failure went unnoticed: the commit never made that call, or ignored it";
        EXPECT_EQ(stop->status, status_of(Report::write_error)) << stop->text;
        EXPECT_EQ(stop->os_error, EIO);
        EXPECT_EQ(test::year_commit().partly_rewritten_year(), c.year)
            << "a year whose first target was written is not reported as partly rewritten";
        EXPECT_TRUE(test::read_file(dir / first_name) != first_old) << "the first target was not touched";
        test::run_cleanup().bar_changes();
        test::resume_after_stop();
    }
}

// Space for a file rewritten in place is reserved before anything of the year is written: a full
// disk is met while the year is whole (report 38, the file as it was), while a file system that
// cannot reserve space at all is written as it is.
TEST_F(YearCommit, AReservationRefusedForWantOfSpaceStopsTheYearWhereOneNotOfferedDoesNot) {
    struct Case {
        const char* label;
        std::int32_t year;
        int error;
        bool stops;
    };
    const Case cases[] = {{"no space left", 2010, ENOSPC, true},
                          {"a file-size quota", 2011, EDQUOT, true},
                          {"no reservation on this file system", 2012, EOPNOTSUPP, false},
                          {"no such call on this system", 2013, ENOSYS, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::write_year(dir.path().string(), c.year, static_cast<std::uint32_t>(c.year));
        store.year_factor.at(c.year) = 0.5;
        const std::string first_name = std::to_string(c.year) + std::string(YEAR_FILE_SUFFIXES[0]);
        const std::string first_old = test::read_file(dir / first_name);
        for (const std::string_view suffix : YEAR_FILE_SUFFIXES) {
            const std::string name = std::to_string(c.year) + std::string(suffix);
            std::filesystem::create_hard_link(dir / name, dir / ("linked-" + name));
        }
        std::optional<test::StopError> stop;
        {
            FaultyPlatform faulty;
            faulty.fail(Call::reserve_space, 1, c.error);
            try {
                process_year(test::units(), store, test::year_commit(), c.year);
                finish_year_commits(test::year_commit());
            } catch (const test::StopError& error) {
                stop = error;
            }
        }
        EXPECT_EQ(stop.has_value(), c.stops) << (stop ? stop->text : "no stop");
        if (stop) {
            EXPECT_EQ(stop->status, status_of(Report::write_error)) << stop->text;
            EXPECT_EQ(stop->os_error, c.error);
        }
        EXPECT_EQ(test::read_file(dir / first_name) == first_old, c.stops)
            << (c.stops ? "a year whose space could not be had was written" : "the year was not written");
        test::run_cleanup().bar_changes();
        test::resume_after_stop();
    }
}

// What the user reads last when the last year's commit fails: the run must wait for that commit
// before it counts every year as done. Run in a forked copy, so that the stop ends it as it ends
// the real program and writes its restart line.
TEST_F(YearCommit, AFailedCommitOfTheLastYearNamesItInTheRestartLine) {
    test::write_tables(dir.path().string(), test::small_scenario("2006 0.5\n2007 0.5\n"));
    const test::ChildResult result =
        test::run_program_forked(dir.path().string(), test::answers(2006, 2007), [](FaultyPlatform& faulty) {
            // The journal's own rename comes first, then the first year's ten.
            faulty.fail(Call::rename, YEAR_FILE_COUNT + 2, EIO);  // the last year's first rename
        });
    EXPECT_EQ(result.exit_status, 38) << result.error;
    EXPECT_TRUE(result.error.ends_with("\naugprep: years up to 2006 are done; run again from 2007\n"))
        << "the restart line does not send the user back to the year whose commit failed:\n"
        << result.error;
    EXPECT_FALSE(std::filesystem::exists(dir / "Already.Ran")) << "the marker was written";
}

}  // namespace
}  // namespace augprep

namespace augprep {
namespace {

// A stop that arrives while a year's renames are under way waits for them to end, and must then
// read the year as done (or as partly rewritten) at once: the restart line it writes from what it
// reads would otherwise send the user back to a year that is already augmented. The commit is held
// at its last call before the renames end, the stop is brought in and waits there, then the
// commit goes on.
TEST_F(YearCommit, AStopWaitingForTheRenamesReadsTheYearAsTheyLeftIt) {
    struct Case {
        const char* label;
        Call held;
        int nth;  // counted from the start of the second year
        bool fails;
        std::int32_t done;
        std::int32_t partly;
    };
    const Case cases[] = {
        // First, while 2006 is the last year done.
        {"the fifth rename fails", Call::rename, 5, true, 2006, 2007},
        {"the renames end with the directory sync", Call::fsync, 1, false, 2007, NO_YEAR},
    };
    process_year(test::units(), store, test::year_commit(), 2006);
    finish_year_commits(test::year_commit());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::Gate gate;
        std::int32_t done_seen = 0;
        std::int32_t partly_seen = 0;
        {
            FaultyPlatform faulty;
            faulty.hold(c.held, c.nth, gate);
            if (c.fails) faulty.fail(c.held, c.nth, EIO);
            process_year(test::units(), store, test::year_commit(), 2007);
            ASSERT_TRUE(gate.wait_for_arrival()) << "the commit never reached the held call";
            std::thread stop([&] {
                test::run_cleanup().bar_changes();
                done_seen = test::year_commit().last_committed_year();
                partly_seen = test::year_commit().partly_rewritten_year();
            });
            EXPECT_TRUE(test::eventually([] { return test::run_objects().bar.is_barred(); }))
                << "the stop never barred changes";
            gate.open();
            stop.join();
            try {
                finish_year_commits(test::year_commit());
            } catch (const test::StopError&) {
                EXPECT_TRUE(c.fails) << "a commit that was meant to succeed failed";
            }
        }
        EXPECT_EQ(done_seen, c.done) << "the stop read the last year done from before the renames ended";
        EXPECT_EQ(partly_seen, c.partly) << "the stop missed that the year is partly rewritten";
        // The line agrees with the files: a year read as done holds its new bytes in every file.
        if (c.done == 2007) {
            for (std::size_t index = 0; index < YEAR_FILE_COUNT; ++index)
                EXPECT_TRUE(file(2007, index) != old_file(2007, index)) << YEAR_FILE_SUFFIXES[index];
        }
        test::resume_after_stop();
        for (std::size_t index = 0; index < YEAR_FILE_COUNT; ++index) {
            test::write_file(dir / (std::string("2007") + std::string(YEAR_FILE_SUFFIXES[index])),
                             old_file(2007, index));
        }
    }
}

}  // namespace
}  // namespace augprep

namespace augprep {
namespace {

// Where the journal's records fall among a year's calls: the journal has its name only once its
// header is synced; a year's begin record is synced after the names it relies on are durable and
// before its first rename, its done record is written only once the directory sync has ended;
// after the last year, the journal goes only once the marker's data and name are durable. A power
// cut at any point then leaves a journal the next run can read.
TEST_F(YearCommit, TheJournalIsSyncedBeforeTheRenamesItDescribesAndGoesAfterTheMarker) {
    RunJournal& journal = test::run_objects().journal;
    // Every record goes through the handle the journal was made under, before its rename.
    const std::string journal_handle(NEW_JOURNAL_NAME);
    FaultyPlatform watched;
    ASSERT_EQ(journal.start(false, scenario_digest(store), -1), 0);
    test::year_commit().use_journal(&journal);
    process_year(test::units(), store, test::year_commit(), 2006);
    process_year(test::units(), store, test::year_commit(), 2007);
    finish_year_commits(test::year_commit());
    ASSERT_EQ(journal.record_complete(), 0);
    write_run_marker(test::units());
    EXPECT_TRUE(test::run_cleanup().close_all(nullptr, nullptr, PendingWrites::finish));
    test::year_commit().use_journal(nullptr);
    const std::vector<FaultyPlatform::LoggedCall> log = watched.log();
    const auto nth_where = [&](Call kind, const std::function<bool(const std::string&)>& path,
                               std::size_t nth) {
        for (std::size_t i = 0; i < log.size(); ++i) {
            if (log[i].kind == kind && path(log[i].path) && nth-- == 1) return i;
        }
        return log.size();
    };
    const auto nth_on = [&](Call kind, const std::string& path, std::size_t nth) {
        return nth_where(
            kind, [&path](const std::string& seen) { return seen == path; }, nth);
    };
    const std::size_t header_synced = nth_on(Call::fdatasync, journal_handle, 1);
    const std::size_t journal_named = nth_on(Call::rename, std::string(JOURNAL_NAME), 1);
    EXPECT_LT(header_synced, journal_named) << "the journal had its name before its header was synced";
    EXPECT_LT(journal_named, nth_on(Call::fsync, ".", 1));
    // Then a begin and a done record a year, each year's names synced before its begin record.
    for (std::size_t year = 0; year < 2; ++year) {
        SCOPED_TRACE(2006 + year);
        const std::size_t begin_written = nth_on(Call::write, journal_handle, 2 + 2 * year);
        const std::size_t begin_synced = nth_on(Call::fdatasync, journal_handle, 2 + 2 * year);
        const std::size_t done_written = nth_on(Call::write, journal_handle, 3 + 2 * year);
        const std::size_t names_synced = nth_on(Call::fsync, ".", 2 + 2 * year);
        const std::size_t state_synced =
            nth_on(Call::fdatasync, state_file_name(static_cast<std::int32_t>(2007 + year)), 1);
        const std::size_t first_rename = position_of(log, Call::rename, 10 * year + 2);
        const std::size_t last_rename = position_of(log, Call::rename, 10 * year + 11);
        const std::size_t directory_synced = nth_on(Call::fsync, ".", 3 + 2 * year);
        EXPECT_LT(state_synced, names_synced);
        EXPECT_LT(names_synced, begin_written)
            << "the begin record came before the names it relies on were durable";
        EXPECT_LT(begin_synced, first_rename)
            << "a rename came before the record that describes it was synced";
        EXPECT_LT(last_rename, directory_synced);
        EXPECT_LT(directory_synced, done_written) << "the year was recorded done before its directory sync";
        EXPECT_LT(done_written, log.size()) << "no done record";
    }
    const auto marker_new_file = [](const std::string& path) {
        return path.starts_with(".Already.Ran.augprep-");
    };
    const std::size_t marker_synced = nth_where(Call::fdatasync, marker_new_file, 1);
    const std::size_t marker_named = nth_on(Call::rename, "Already.Ran", 1);
    const std::size_t journal_removed = nth_on(Call::unlink, std::string(JOURNAL_NAME), 1);
    EXPECT_LT(marker_synced, marker_named) << "the marker had its name before its bytes were on the medium";
    EXPECT_LT(marker_named, journal_removed);
    EXPECT_LT(nth_on(Call::fsync, ".", 6), journal_removed)
        << "the journal went before the marker's name was durable";
    EXPECT_LT(journal_removed, log.size()) << "the journal of a completed run was left";
    EXPECT_FALSE(std::filesystem::exists(dir / JOURNAL_NAME));
}

}  // namespace
}  // namespace augprep
