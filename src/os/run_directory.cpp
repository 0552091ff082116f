#include "os/run_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "os/platform.h"

namespace augprep {

namespace {

constexpr int LOCK_FILE_ATTEMPTS = 10;

// Errors of a file system that keeps no locks of that kind; an NFS client gives EBADF for an
// exclusive lock on a descriptor not open for writing.
bool locks_unsupported(int error) {
    return error == ENOLCK || error == EOPNOTSUPP || error == EBADF || error == ENOSYS;
}

bool same_file(int fd, const char* path) {
    struct stat open_info {};
    struct stat named_info {};
    return platform().fstat(fd, &open_info) == 0 && platform().stat(path, &named_info) == 0 &&
           same_identity(open_info, named_info);
}

}  // namespace

DirectoryLock RunDirectory::claim(int& error) {
    claimed_ = true;
    fd_ = platform().open_retrying(".", O_RDONLY | O_DIRECTORY, 0);
    if (fd_ < 0) return DirectoryLock::not_possible;
    for (;;) {
        if (platform().flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            locked_ = true;
            return DirectoryLock::taken;
        }
        error = errno;
        if (error == EINTR) continue;
        if (error == EWOULDBLOCK) return DirectoryLock::held_elsewhere;
        if (locks_unsupported(error)) return lock_with_file(error);
        return DirectoryLock::failed;
    }
}

// The lock file is re-checked after locking: a run that ended may have removed the name, and
// another may have made a new file under it, which is then the one to lock.
DirectoryLock RunDirectory::lock_with_file(int& error) {
    const std::string name(LOCK_FILE_NAME);
    for (int attempt = 0; attempt < LOCK_FILE_ATTEMPTS; ++attempt) {
        // Another user of a shared directory could plant a link here that points anywhere.
        const int fd = platform().open_retrying(name.c_str(), O_RDWR | O_CREAT | O_NOCTTY | O_NOFOLLOW, 0666);
        if (fd < 0 && errno == ELOOP) {
            error = ELOOP;
            return DirectoryLock::lock_file_link;
        }
        if (fd < 0) return DirectoryLock::not_possible;
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (platform().fcntl_lock(fd, F_OFD_SETLK, &whole) != 0) {
            error = errno;
            platform().close(fd);
            if (error == EAGAIN || error == EACCES) return DirectoryLock::held_elsewhere;
            return locks_unsupported(error) ? DirectoryLock::not_possible : DirectoryLock::failed;
        }
        if (same_file(fd, name.c_str())) {
            lock_file_fd_ = fd;
            locked_ = true;
            return DirectoryLock::taken;
        }
        platform().close(fd);
    }
    error = EAGAIN;
    return DirectoryLock::held_elsewhere;
}

int RunDirectory::remove_stale_files(bool (*is_stale)(std::string_view name),
                                     const std::vector<std::string>& keep) {
    if (!locked_) return 0;
    std::vector<std::string> names;
    if (!platform().read_directory(".", names)) return 0;
    int removed = 0;
    for (const std::string& name : names) {
        if (!is_stale(name) || std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
        if (platform().unlink(name.c_str()) == 0) ++removed;
    }
    return removed;
}

void RunDirectory::release() {
    if (lock_file_fd_ >= 0) {
        const std::string name(LOCK_FILE_NAME);
        if (same_file(lock_file_fd_, name.c_str())) platform().unlink(name.c_str());
        platform().close(lock_file_fd_);
        lock_file_fd_ = -1;
    }
}

}  // namespace augprep
