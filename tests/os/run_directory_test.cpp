// The run's claim on its directory where the file system keeps no directory locks (FUSE, 9p,
// vboxsf, NFS): each errno that means "no locks of that kind here" falls back to a lock on
// `.augprep.lock`, which the run removes again; any other refusal fails the claim.
#include "os/run_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/faulty_platform.h"
#include "support/temp_dir.h"

namespace augprep {
namespace {

using test::Call;
using test::FaultyPlatform;
using test::TempDir;

const char* name_of(DirectoryLock lock) {
    switch (lock) {
        case DirectoryLock::taken:
            return "taken";
        case DirectoryLock::not_possible:
            return "not_possible";
        case DirectoryLock::held_elsewhere:
            return "held_elsewhere";
        case DirectoryLock::failed:
            return "failed";
        case DirectoryLock::lock_file_link:
            return "lock_file_link";
    }
    return "?";
}

TEST(RunDirectoryTest, ADirectoryWithoutLocksIsClaimedThroughTheLockFile) {
    struct Case {
        const char* name;
        int error;
        DirectoryLock expected;
    };
    const Case cases[] = {
        {"ENOLCK", ENOLCK, DirectoryLock::taken},
        {"EOPNOTSUPP", EOPNOTSUPP, DirectoryLock::taken},
        {"EBADF", EBADF, DirectoryLock::taken},
        {"ENOSYS", ENOSYS, DirectoryLock::taken},
        {"EIO, a refusal of another kind", EIO, DirectoryLock::failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FaultyPlatform faulty;
        faulty.fail(Call::flock, 1, c.error);
        RunDirectory directory;
        int error = 0;
        const DirectoryLock lock = directory.claim(error);
        const bool lock_file_made = std::filesystem::exists(dir / LOCK_FILE_NAME);
        directory.release();
        if (c.expected == DirectoryLock::taken) {
            EXPECT_STREQ(name_of(lock), "taken")
                << "a directory lock refused with " << c.name << " must fall back to the lock file";
            EXPECT_TRUE(lock_file_made) << "the claim did not lock " << LOCK_FILE_NAME;
            EXPECT_FALSE(std::filesystem::exists(dir / LOCK_FILE_NAME)) << "the release left the lock file";
        } else {
            EXPECT_STREQ(name_of(lock), "failed") << c.name << " is no sign of a file system without locks";
            EXPECT_EQ(error, c.error);
            EXPECT_FALSE(lock_file_made);
        }
    }
}

// In a shared directory another user may plant the lock file as a link to any path the runner may
// write (as root, /etc/nologin): the fallback lock never creates or opens a file through it.
TEST(RunDirectoryTest, ALockFileThatIsASymbolicLinkIsRefusedAndNothingIsCreated) {
    const TempDir elsewhere;
    const TempDir dir;  // the current directory
    const std::filesystem::path target = elsewhere / "planted";
    std::filesystem::create_symlink(target, dir / LOCK_FILE_NAME);
    FaultyPlatform faulty;
    faulty.fail(Call::flock, 1, EOPNOTSUPP);
    RunDirectory directory;
    int error = 0;
    EXPECT_STREQ(name_of(directory.claim(error)), "lock_file_link");
    EXPECT_EQ(error, ELOOP);
    directory.release();
    EXPECT_FALSE(std::filesystem::exists(target)) << "a file was created where the link points";
    EXPECT_TRUE(std::filesystem::is_symlink(dir / LOCK_FILE_NAME)) << "the link itself was touched";
}

// Between the open of the lock file and its lock, the run that held it may end and remove the name,
// and another may make a new file under it and lock that: the lock just taken is on a file that no
// longer has the name, so the claim looks again and finds the other run's lock.
TEST(RunDirectoryTest, ALockFileReplacedBeforeItIsLockedIsLookedAtAgain) {
    const TempDir dir;
    int other_run = -1;
    FaultyPlatform faulty;
    faulty.fail(Call::flock, 1, EOPNOTSUPP);
    faulty.before(Call::fcntl_lock, 1, [&] {
        std::filesystem::remove(dir / LOCK_FILE_NAME);
        other_run = ::open((dir / LOCK_FILE_NAME).c_str(), O_RDWR | O_CREAT, 0666);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        ASSERT_EQ(::fcntl(other_run, F_OFD_SETLK, &whole), 0);
    });
    RunDirectory directory;
    int error = 0;
    EXPECT_STREQ(name_of(directory.claim(error)), "held_elsewhere")
        << "the claim took a lock on a lock file that had lost its name to another run's";
    directory.release();
    EXPECT_TRUE(std::filesystem::exists(dir / LOCK_FILE_NAME)) << "the other run's lock file was removed";
    ::close(other_run);
}

}  // namespace
}  // namespace augprep
