/*
 * Exercises the rewriting of files through numbered connections: open, write records, close.
 * Normally the records go to a new file beside the target, which is renamed over it at the close;
 * where that cannot be done, or the open created the file, they go straight into the file itself.
 * The tests tell the two ways apart by inode, by directory listing and by counted system calls.
 * Later cases fail calls in turn or let a stop arrive in the middle, and check that the target is
 * left whole.
 */
#include "commit/file_replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "stop/termination.h"
#include "support/checks.h"
#include "support/faulty_platform.h"
#include "support/run_objects.h"
#include "support/temp_dir.h"
#include "textio/connections.h"

namespace augprep {
namespace {

using test::stop_of;

namespace fs = std::filesystem;
using test::Call;
using test::FaultyPlatform;
using test::read_file;
using test::TempDir;
using test::write_file;

constexpr int GRID = 20060;
// The count below divides by this width. The division drops at most 25 bytes, while the extra 1000
// records add 26,000, so the data surely reaches past the second block.
constexpr std::size_t RECORD_SIZE = 26;
// More than two blocks of records, so that a replacement takes three writes.
constexpr int RECORDS_OVER_TWO_BLOCKS = static_cast<int>(2 * REPLACEMENT_BLOCK_SIZE / RECORD_SIZE) + 1000;

// A 24-character value field and CR LF, distinct for each `index` and `generation`.
std::string value_record(int index, int generation) {
    char record[RECORD_SIZE + 1];
    // Index 3 of generation 1 is 3.5, printed as 3.500000000000000E+00: 21 characters, so three
    // blanks go in front to fill 24. The array has one place more than the record for the
    // terminating NUL.
    std::snprintf(record, sizeof record, "%24.15E\r\n", index + generation * 0.5);
    return std::string(record, RECORD_SIZE);
}

std::string grid_bytes(int count, int generation) {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(count) * RECORD_SIZE);
    for (int i = 0; i < count; ++i) bytes += value_record(i, generation);
    return bytes;
}

// Sends the same bytes that grid_bytes builds, but one record per call, so that gathering them
// into blocks is left to the connection.
void write_grid(int number, int count, int generation) {
    for (int i = 0; i < count; ++i) {
        const std::string record = value_record(i, generation);
        test::units().write_record(number, record.data(), record.size());
    }
}

// Uses lstat, so a link is described itself and not the file it leads to.
struct stat status_of_path(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

class FileReplaceTest : public ::testing::Test {
  protected:
    // A case may end with a stop that closed everything, or with one under way.
    void TearDown() override {
        // The connections and the stop state outlast a single test. close_all counts as a stop,
        // after which no new file may be created, so a second resume is needed before the next
        // test can write.
        test::resume_after_stop();
        test::run_cleanup().close_all();
        test::resume_after_stop();
    }
    std::string full(std::string_view name) const { return (dir / name).string(); }
    std::string new_file_name(std::string_view target) const {
        std::string name(1, '.');
        name.append(target).append(REPLACEMENT_TAG).append(std::to_string(getpid()));
        return name;
    }

    // TearDown runs before the members are destroyed, so leftover connections are closed while
    // their directory still exists.
    TempDir dir;
    test::ThrowingStops stops;
    const std::string old_bytes = grid_bytes(300, 0);
};

TEST_F(FileReplaceTest, TheTargetHoldsItsOldBytesUntilTheCloseReplacesItWhole) {
    write_file("2006.agw", old_bytes);
    // A different inode after the close proves that the file was replaced and not overwritten.
    const ino_t old_inode = status_of_path("2006.agw").st_ino;
    test::units().open(GRID, "2006.agw");
    write_grid(GRID, 100, 1);
    EXPECT_EQ(read_file("2006.agw"), old_bytes);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{new_file_name("2006.agw"), "2006.agw"}));
    test::units().close(GRID);
    EXPECT_EQ(read_file("2006.agw"), grid_bytes(100, 1));
    EXPECT_NE(status_of_path("2006.agw").st_ino, old_inode);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"2006.agw"});
}

TEST_F(FileReplaceTest, RecordsGoToTheNewFileInLargeWrites) {
    // 165 x 326 is 53,790 records of 26 bytes, 1,398,540 bytes in all, which must go out in two
    // writes: one when a block is full and the rest at the close.
    constexpr int GRID_CELLS = 165 * 326;
    write_file("2006.agw", old_bytes);
    test::units().open(GRID, "2006.agw");
    // Created after the open and told to fail nothing, it just counts the calls of the writing and
    // the close.
    FaultyPlatform faulty;
    write_grid(GRID, GRID_CELLS, 1);
    test::units().close(GRID);
    EXPECT_EQ(faulty.calls(Call::write), 2);
    EXPECT_EQ(faulty.calls(Call::ftruncate), 0);
    EXPECT_EQ(faulty.calls(Call::fdatasync), 1);
    EXPECT_EQ(faulty.calls(Call::fsync), 1);  // the directory
    EXPECT_EQ(read_file("2006.agw"), grid_bytes(GRID_CELLS, 1));
}

TEST_F(FileReplaceTest, PermissionBitsAndOwnerSurvive) {
    for (const fs::perms bits : {fs::perms(0640), fs::perms(0604), fs::perms(0777), fs::perms(02750)}) {
        write_file("2006.mi", old_bytes);
        fs::permissions("2006.mi", bits);
        // Giving a file to another owner takes root, so for other users the owner checks are left
        // out and the bits alone are tested.
        const bool root = geteuid() == 0;
        if (root) {
            ASSERT_EQ(::chown("2006.mi", 1234, 5678), 0);
        }
        fs::permissions("2006.mi", bits);  // a change of owner clears the set-group-ID bit
        test::units().open(GRID, "2006.mi");
        write_grid(GRID, 3, 1);
        test::units().close(GRID);
        const struct stat info = status_of_path("2006.mi");
        // The mask takes in the set-ID bits, without which the 02750 case would lose its point.
        EXPECT_EQ(info.st_mode & 07777, static_cast<mode_t>(bits));
        if (root) {
            EXPECT_EQ(info.st_uid, 1234u);
            EXPECT_EQ(info.st_gid, 5678u);
        }
        EXPECT_EQ(read_file("2006.mi"), grid_bytes(3, 1));
    }
}

TEST_F(FileReplaceTest, ASymbolicLinkStaysALinkAndItsFileIsReplaced) {
    fs::create_directories("data/deeper");
    write_file("data/deeper/2006.mi", old_bytes);
    // A relative link is resolved from the directory it lies in, so this one means
    // data/deeper/2006.mi. Opening 2006.mi thus passes through two links, and the new file has to
    // replace the one at the end.
    fs::create_symlink("deeper/2006.mi", "data/relative.mi");
    fs::create_symlink("data/relative.mi", "2006.mi");
    fs::create_symlink(full("data/deeper/2006.mi"), "absolute.mi");
    int generation = 1;
    // The second name also has to be found despite its case. A new generation per round shows that
    // the bytes come from that round's write.
    for (const char* link : {"2006.mi", "ABSOLUTE.MI"}) {
        test::units().open(GRID, link);
        write_grid(GRID, 5, generation);
        test::units().close(GRID);
        EXPECT_TRUE(fs::is_symlink("2006.mi"));
        EXPECT_TRUE(fs::is_symlink("data/relative.mi"));
        EXPECT_TRUE(fs::is_symlink("absolute.mi"));
        EXPECT_EQ(read_file("data/deeper/2006.mi"), grid_bytes(5, generation)) << link;
        ++generation;
    }
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"2006.mi", "absolute.mi", "data"}));
    EXPECT_EQ(TempDir::entries_of("data/deeper"), std::vector<std::string>{"2006.mi"});
}

TEST_F(FileReplaceTest, TheCaseVariantFoundIsTheFileReplaced) {
    fs::create_directory("Grids");
    write_file("Grids/2006.MI", old_bytes);
    test::units().open(GRID, "grids/2006.mi");
    write_grid(GRID, 4, 1);
    test::units().close(GRID);
    EXPECT_EQ(read_file("Grids/2006.MI"), grid_bytes(4, 1));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"Grids"});
    EXPECT_EQ(TempDir::entries_of("Grids"), std::vector<std::string>{"2006.MI"});
}

TEST_F(FileReplaceTest, ALongTargetNameGivesAShortenedNewName) {
    // The leading dot brings the new name to 251 characters, which leaves four of the usual limit
    // of 255 for the tag and the process id.
    const std::string name(250, 'g');
    write_file(name, old_bytes);
    test::units().open(GRID, name);
    write_grid(GRID, 4, 1);
    test::units().close(GRID);
    EXPECT_EQ(read_file(name), grid_bytes(4, 1));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{name});
}

TEST_F(FileReplaceTest, ANewFileNameInUseIsLeftAloneForAnother) {
    write_file("2006.mi", old_bytes);
    write_file(new_file_name("2006.mi"), "someone else's");
    test::units().open(GRID, "2006.mi");
    write_grid(GRID, 4, 1);
    test::units().close(GRID);
    EXPECT_EQ(read_file("2006.mi"), grid_bytes(4, 1));
    EXPECT_EQ(read_file(new_file_name("2006.mi")), "someone else's");
    // The stranger and the target: the new file that was written under another name is gone after
    // the rename.
    EXPECT_EQ(dir.entries().size(), 2u);
}

// Where replacing is not possible the file is rewritten in place: each record handed over at once,
// the file cut behind the first.
TEST_F(FileReplaceTest, AHardLinkedFileIsRewrittenInPlaceUnderBothNames) {
    write_file("2006.mi", old_bytes);
    // Renaming a new file over one name would leave the other name with the old bytes, which is
    // why such a file cannot be replaced.
    fs::create_hard_link("2006.mi", "copy.mi");
    const ino_t inode = status_of_path("2006.mi").st_ino;
    test::units().open(GRID, "2006.mi");
    write_grid(GRID, 1, 1);
    // Read before the close and through the other name: in place, a record reaches the file at
    // once instead of waiting for a full block.
    EXPECT_EQ(read_file("copy.mi"), grid_bytes(1, 1));
    // Starts again at index 0 and goes on behind the first record, hence the two joined pieces in
    // `expected`.
    write_grid(GRID, 2, 1);
    test::units().close(GRID);
    const std::string expected = grid_bytes(1, 1) + grid_bytes(2, 1);
    EXPECT_EQ(read_file("2006.mi"), expected);
    EXPECT_EQ(read_file("copy.mi"), expected);
    EXPECT_EQ(status_of_path("copy.mi").st_ino, inode);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"2006.mi", "copy.mi"}));
}

TEST_F(FileReplaceTest, ADirectoryRefusingTheNewFileGetsTheFileRewrittenInPlace) {
    for (const int refusal : {EACCES, EPERM, EROFS}) {
        write_file("2006.mi", old_bytes);
        test::units().open(GRID, "2006.mi");
        // Created after the target was opened, so the first open it sees, and refuses, is the one
        // for the new file.
        FaultyPlatform faulty;
        faulty.fail(Call::open, 1, refusal);
        write_grid(GRID, 1, 1);
        EXPECT_EQ(read_file("2006.mi"), grid_bytes(1, 1)) << refusal;
        write_grid(GRID, 3, 2);
        test::units().close(GRID);
        EXPECT_EQ(read_file("2006.mi"), grid_bytes(1, 1) + grid_bytes(3, 2)) << refusal;
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"2006.mi"});
    }
}

// Nothing old to lose: a file this open created is written in place, so that the run marker, which
// stays open until the stop, holds its record whatever the stop does with unfinished replacements.
TEST_F(FileReplaceTest, AFileTheOpenCreatedIsWrittenInPlace) {
    test::units().open(19, "Already.Ran");
    const std::string marker = " You already ran this program once\r\n";
    test::units().write_record(19, marker.data(), marker.size());
    EXPECT_EQ(read_file("Already.Ran"), marker);
    EXPECT_TRUE(test::run_cleanup().close_all());
    EXPECT_EQ(read_file("Already.Ran"), marker);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"Already.Ran"});
}

TEST_F(FileReplaceTest, AReadOnlyGridFileRefusesTheFirstWriteBeforeAnything) {
    write_file("2006.mi", old_bytes);
    fs::permissions("2006.mi", fs::perms(0444));
    test::units().open(GRID, "2006.mi");
    const test::StopError stop = stop_of([] { write_grid(GRID, 1, 1); });
    EXPECT_EQ(stop.status, status_of(Report::write_to_readonly));
    // The refused write leaves the unit connected, so it still has to be closed, and that close
    // must not touch the file either.
    test::units().close(GRID);
    EXPECT_EQ(read_file("2006.mi"), old_bytes);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"2006.mi"});
}

// Each call of a replacement made to fail in turn: the report names the target, never the new
// file; the target holds its old bytes, or its complete new ones once the rename is done; no new
// file is left behind.
TEST_F(FileReplaceTest, EachCallOfTheReplacementFailingInTurn) {
    // `nth` counts from after the target's own open, so open 1 is the new file and open 2 the
    // directory. The directory is opened before the rename, so its failure still leaves the old
    // bytes. The file is synced with fdatasync, which makes the directory's fsync the first, and
    // that one failure comes after the rename.
    struct Case {
        const char* label;
        Call call;
        int nth;
        int error;
        Report report;
        bool target_new;
    };
    const Case cases[] = {
        {"creating the new file", Call::open, 1, EIO, Report::open_failure, false},
        {"giving it the target's bits", Call::fchmod, 1, EIO, Report::open_failure, false},
        {"first block write", Call::write, 1, ENOSPC, Report::write_error, false},
        {"second block write", Call::write, 2, EDQUOT, Report::write_error, false},
        {"last block write, at close", Call::write, 3, EIO, Report::write_error, false},
        {"fdatasync", Call::fdatasync, 1, EIO, Report::write_error, false},
        {"closing the new file", Call::close, 1, EIO, Report::write_error, false},
        {"rename", Call::rename, 1, EXDEV, Report::write_error, false},
        {"opening the directory, before the rename", Call::open, 2, EIO, Report::write_error, false},
        {"directory fsync", Call::fsync, 1, EIO, Report::write_error, true},
    };
    const std::string new_bytes = grid_bytes(RECORDS_OVER_TWO_BLOCKS, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        write_file("2006.agw", old_bytes);
        test::units().open(GRID, "2006.agw");
        std::optional<test::StopError> stop;
        {
            FaultyPlatform faulty;
            faulty.fail(c.call, c.nth, c.error);
            // Failures up to the second block surface while records are written, later ones in the
            // close, so both calls stand in one try.
            try {
                write_grid(GRID, RECORDS_OVER_TWO_BLOCKS, 1);
                test::units().close(GRID);
            } catch (const test::StopError& error) {
                stop = error;
            }
        }
        ASSERT_TRUE(stop.has_value());
        EXPECT_EQ(stop->status, status_of(c.report));
        EXPECT_EQ(stop->os_error, c.error);
        EXPECT_EQ(stop->unit, GRID);
        EXPECT_EQ(stop->name, full("2006.agw"));
        test::units().close(GRID);  // a failed write leaves the connection closable
        EXPECT_EQ(test::units().connection_of(GRID), nullptr);
        // Compared inside EXPECT_TRUE so that a mismatch does not print more than two blocks of
        // records.
        EXPECT_TRUE(read_file("2006.agw") == (c.target_new ? new_bytes : old_bytes));
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"2006.agw"});
    }
}

TEST_F(FileReplaceTest, ABlockWrittenInPartAndThenRefusedIsAFailure) {
    write_file("2006.agw", old_bytes);
    test::units().open(GRID, "2006.agw");
    write_grid(GRID, 10, 1);
    FaultyPlatform faulty;
    // The ten records are 260 bytes: the first write takes 100 of them, and the second, for the
    // other 160, is refused.
    faulty.shorten_write(1, 100);
    faulty.fail(Call::write, 2, ENOSPC);
    const test::StopError stop = stop_of([] { test::units().close(GRID); });
    EXPECT_EQ(stop.status, status_of(Report::write_error));
    EXPECT_EQ(stop.os_error, ENOSPC);
    EXPECT_EQ(read_file("2006.agw"), old_bytes);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"2006.agw"});
}

// ---- Stops ----

TEST_F(FileReplaceTest, CloseAllRemovesTheUnfinishedNewFileAndLeavesTheTarget) {
    write_file("2006.agw", old_bytes);
    test::units().open(GRID, "2006.agw");
    write_grid(GRID, RECORDS_OVER_TWO_BLOCKS, 1);
    // Makes sure that an unfinished new file is really there for the stop to remove.
    EXPECT_EQ(dir.entries().size(), 2u);
    EXPECT_TRUE(test::run_cleanup().close_all());
    EXPECT_EQ(read_file("2006.agw"), old_bytes);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"2006.agw"});
    EXPECT_EQ(test::units().connection_of(GRID), nullptr);

    // With nothing left open, a second close_all must not close, unlink or rename again.
    FaultyPlatform faulty;
    EXPECT_TRUE(test::run_cleanup().close_all());
    EXPECT_EQ(faulty.calls(Call::close) + faulty.calls(Call::unlink) + faulty.calls(Call::rename), 0);
}

TEST_F(FileReplaceTest, AfterAStopNoNewFileIsCreated) {
    write_file("2006.agw", old_bytes);
    EXPECT_TRUE(test::run_cleanup().close_all());
    // The main flow goes on while a console event is handled on its own thread.
    test::units().open(GRID, "2006.agw");
    // The write ends as a stop with status 0 rather than a report's status, because a stop is
    // already under way and nothing is wrong with the file.
    const test::StopError stop = stop_of([] { write_grid(GRID, 1, 1); });
    EXPECT_EQ(stop.status, 0u);
    EXPECT_EQ(read_file("2006.agw"), old_bytes);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"2006.agw"});
}

TEST_F(FileReplaceTest, AStopDuringTheLastWriteKeepsTheRenameFromHappening) {
    write_file("2006.agw", old_bytes);
    test::units().open(GRID, "2006.agw");
    // Ten records stay below a block, so the first write call comes from the close.
    write_grid(GRID, 10, 1);
    FaultyPlatform faulty;
    bool closed_all = false;
    // The stop comes on its own thread just as the close writes the last block: it bars every
    // change and removes the new file, touching no connection, so the rename never happens.
    faulty.before(Call::write, 1, [&closed_all] {
        // Joining inside the hook holds the write back until the stop has finished, which fixes
        // the order of the two threads. It also makes `closed_all` readable here without a lock,
        // and would hang if bar_changes waited for the close.
        std::thread([&closed_all] {
            test::run_cleanup().bar_changes();
            closed_all = true;
        }).join();
    });
    const test::StopError stop = stop_of([] { test::units().close(GRID); });
    EXPECT_TRUE(closed_all);
    EXPECT_EQ(stop.status, 0u);
    EXPECT_EQ(faulty.calls(Call::rename), 0);
    EXPECT_EQ(read_file("2006.agw"), old_bytes);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"2006.agw"});
}

TEST_F(FileReplaceTest, TheOrderlyStopFinishesAReplacement) {
    // The marker exists beforehand, so its record goes to a new file, unlike in the test where the
    // open creates it. Passing PendingWrites::finish makes close_all complete the rename, where
    // the plain call throws the new file away.
    write_file("Already.Ran", "old marker\r\n");
    test::units().open(19, "Already.Ran");
    const std::string marker = " You already ran this program once\r\n";
    test::units().write_record(19, marker.data(), marker.size());
    EXPECT_TRUE(test::run_cleanup().close_all(nullptr, nullptr, PendingWrites::finish));
    EXPECT_EQ(read_file("Already.Ran"), marker);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"Already.Ran"});
}

}  // namespace
}  // namespace augprep
