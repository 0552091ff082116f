/*
 * Checks that write_file_atomically puts a file in place whole or leaves the old one, and that
 * name_same_file tells files apart by identity. The cases work with relative names inside a fresh
 * temporary directory, then look at the target's bytes and at the directory listing, where a
 * forgotten new file would show up. Failures are injected through a FaultyPlatform that lives just
 * as long as the call under test.
 */
#include "commit/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "commit/new_file.h"
#include "support/faulty_platform.h"
#include "support/temp_dir.h"

namespace augprep {
namespace {

namespace fs = std::filesystem;
using test::Call;
using test::FaultyPlatform;
using test::read_file;
using test::TempDir;
using test::write_file;

const std::string OLD_BYTES = "old map bytes";
// Differs from OLD_BYTES in length as well as content, so a target written in part or left partly
// old matches neither.
const std::string NEW_BYTES(100000, 'n');

mode_t permission_bits(const char* path) {
    struct stat info {};
    EXPECT_EQ(::stat(path, &info), 0) << path;
    return info.st_mode & 0777;
}

// Must equal the first name the writer would choose, process id included; otherwise the test that
// occupies this name would cause no collision.
std::string new_file_name(const std::string& target) {
    return "." + target + std::string(ATOMIC_FILE_TAG) + std::to_string(getpid());
}

TEST(AtomicFileTest, ReplacesTheTargetWholeKeepingItsBitsAndLeavesNothingBeside) {
    TempDir dir;
    write_file("map.png", OLD_BYTES);
    ASSERT_EQ(::chmod("map.png", 0640), 0);
    int error = -1;
    ASSERT_TRUE(write_file_atomically("map.png", NEW_BYTES, error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(read_file("map.png"), NEW_BYTES);
    EXPECT_EQ(permission_bits("map.png"), 0640u);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"map.png"});
}

TEST(AtomicFileTest, CreatesAMissingFileInAnotherDirectoryWithTheUmaskBits) {
    TempDir dir;
    fs::create_directory("maps");
    // The mask belongs to the whole process, so it is set to a known value and put back before the
    // first assertion can leave the test. With 022 a new file asked for with 0666 gets 0644.
    const mode_t previous = ::umask(022);
    int error = -1;
    const bool written = write_file_atomically("maps/new.png", NEW_BYTES, error);
    ::umask(previous);
    ASSERT_TRUE(written) << error;
    EXPECT_EQ(read_file("maps/new.png"), NEW_BYTES);
    EXPECT_EQ(permission_bits("maps/new.png"), 0644u);
    EXPECT_EQ(TempDir::entries_of("maps"), std::vector<std::string>{"new.png"});
}

// The name is never opened: a link, dangling or not, and a named pipe are replaced by the new
// file, and what a link pointed to keeps its bytes. A pipe without a reader would block an open
// for writing, so a writer that opened it would hang here.
TEST(AtomicFileTest, ALinkOrAPipeAtTheNameIsReplacedNeverOpened) {
    struct Case {
        const char* label;
        void (*arrange)();
    };
    const Case cases[] = {
        {"a link to a file", [] { fs::create_symlink("kept/map.png", "map.png"); }},
        {"a dangling link", [] { fs::create_symlink("kept/none.png", "map.png"); }},
        {"a named pipe", [] { ASSERT_EQ(::mkfifo("map.png", 0600), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        fs::create_directory("kept");
        write_file("kept/map.png", OLD_BYTES);
        // Runs after "kept" is filled, as the first link points there. A failed assertion inside
        // the lambda ends the lambda, not the test.
        c.arrange();
        int error = -1;
        ASSERT_TRUE(write_file_atomically("map.png", NEW_BYTES, error)) << error;
        // symlink_status does not follow links, so a link left in place fails here even if it
        // leads to a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("map.png")));
        EXPECT_EQ(read_file("map.png"), NEW_BYTES);
        EXPECT_EQ(read_file("kept/map.png"), OLD_BYTES);
        // For the dangling link this shows that none.png was not created through it.
        EXPECT_EQ(TempDir::entries_of("kept"), std::vector<std::string>{"map.png"});
    }
}

TEST(AtomicFileTest, ANewFileNameInUseIsLeftAloneForAnother) {
    TempDir dir;
    const std::string stranger = new_file_name("map.png");
    write_file(stranger, "someone else's");
    int error = -1;
    ASSERT_TRUE(write_file_atomically("map.png", NEW_BYTES, error)) << error;
    EXPECT_EQ(read_file("map.png"), NEW_BYTES);
    EXPECT_EQ(read_file(stranger), "someone else's");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{stranger, "map.png"}));
}

// Every failure before the rename leaves the old bytes; only the directory sync comes after it.
TEST(AtomicFileTest, EachCallFailingInTurnGivesItsErrorAndLeavesNoNewFile) {
    // `nth` counts calls of one kind from the moment the FaultyPlatform exists: the first open and
    // fsync are for the new file, the second for the directory. The two directory steps follow the
    // rename, hence `target_new`.
    struct Case {
        const char* label;
        Call call;
        int nth;
        int error;
        bool target_new;
    };
    const Case cases[] = {
        {"creating the new file", Call::open, 1, EACCES, false},
        {"giving it the target's bits", Call::fchmod, 1, EPERM, false},
        {"writing", Call::write, 1, ENOSPC, false},
        {"fsync of the new file", Call::fsync, 1, EIO, false},
        {"closing the new file", Call::close, 1, EIO, false},
        {"rename", Call::rename, 1, EXDEV, false},
        {"opening the directory", Call::open, 2, EMFILE, true},
        {"directory fsync", Call::fsync, 2, EIO, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        write_file("map.png", OLD_BYTES);
        int error = 0;
        bool written = true;
        {
            FaultyPlatform faulty;
            faulty.fail(c.call, c.nth, c.error);
            written = write_file_atomically("map.png", NEW_BYTES, error);
        }
        // Failure is reported even in the rows where the target already holds its new bytes, since
        // the directory change was not confirmed on disk.
        EXPECT_FALSE(written);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(read_file("map.png"), c.target_new ? NEW_BYTES : OLD_BYTES);
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"map.png"});
    }
}

TEST(AtomicFileTest, ADirectoryInTheWayIsRefusedAndKept) {
    TempDir dir;
    fs::create_directory("map.png");
    int error = 0;
    EXPECT_FALSE(write_file_atomically("map.png", NEW_BYTES, error));
    EXPECT_EQ(error, EISDIR);
    EXPECT_TRUE(fs::is_directory("map.png"));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"map.png"});
}

// Equal content is not enough: other.mi holds the same bytes in another inode. Links are followed,
// the form of the path does not matter, and a missing file is not even the same as itself, having
// no inode to compare.
TEST(AtomicFileTest, SameFileMeansSameInodeUnderAnyName) {
    TempDir dir;
    write_file("2006.mi", "grid");
    write_file("other.mi", "grid");
    fs::create_hard_link("2006.mi", "hard.mi");
    fs::create_symlink("2006.mi", "soft.mi");
    EXPECT_TRUE(name_same_file("2006.mi", "hard.mi"));
    EXPECT_TRUE(name_same_file("soft.mi", (dir / "2006.mi").string()));
    EXPECT_FALSE(name_same_file("2006.mi", "other.mi"));
    EXPECT_FALSE(name_same_file("missing.png", "missing.png"));
}

}  // namespace
}  // namespace augprep
