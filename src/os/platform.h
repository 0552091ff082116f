// The thin platform layer: every file-system call of the connections, the name rule, the commit
// and the run directory, and every report a stop writes, goes through one `Platform`, so that a test can
// make any single call fail with a chosen errno. The stops' signal and process calls (sigwait,
// raise, _exit) are made directly: nothing is learnt from making them fail. The calls keep their POSIX
// contracts (result -1 and errno on failure) and add no policy; retries, reports and fallbacks belong to
// connections.h and termination.h.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace augprep {

class Platform {
  public:
    virtual ~Platform() = default;

    virtual int open(const char* path, int flags, mode_t mode);
    virtual ssize_t read(int fd, void* buffer, size_t count);
    virtual ssize_t write(int fd, const void* buffer, size_t count);
    virtual off_t lseek(int fd, off_t offset, int whence);
    virtual int ftruncate(int fd, off_t length);
    virtual int fstat(int fd, struct stat* info);
    virtual int stat(const char* path, struct stat* info);
    virtual int lstat(const char* path, struct stat* info);
    virtual int flock(int fd, int operation);
    virtual int rename(const char* from, const char* to);
    virtual int fsync(int fd);
    virtual int fdatasync(int fd);
    virtual int close(int fd);
    virtual int unlink(const char* path);
    virtual int fchmod(int fd, mode_t mode);
    virtual int fchown(int fd, uid_t owner, gid_t group);
    // An open-file-description lock (F_OFD_SETLK and the like) on the whole file.
    virtual int fcntl_lock(int fd, int command, struct flock* lock);
    // Starts writing the file's dirty pages to the medium without waiting (a hint; may fail).
    virtual int start_writeback(int fd);
    // Reserves `length` bytes from the start of the file without changing its size.
    virtual int reserve_space(int fd, off_t length);
    // The soft limit on the size of a file this process writes; false when it cannot be read.
    virtual bool file_size_limit(rlim_t& limit);
    virtual pid_t getpid();
    virtual uid_t geteuid();
    // Built on the calls above, so that an injected failure reaches them too.
    // Opens with EINTR retried; the handle, or -1 with errno set.
    int open_retrying(const char* path, int flags, mode_t mode);
    // Writes all `count` bytes, going on after a partial count and retrying EINTR. Gives 0, or
    // the errno of the call that failed (EIO for a write that takes nothing); a failure after
    // part of the bytes is still a failure.
    int write_fully(int fd, const char* bytes, size_t count);
    // Reads from `fd` to its end, appending to `bytes`, retrying EINTR. Gives 0, the errno of the
    // read that failed, or EFBIG once `bytes` would pass `limit`.
    int read_fully(int fd, std::string& bytes, size_t limit = static_cast<size_t>(-1));

    // The current directory, or false with errno set.
    virtual bool getcwd(std::string& directory);
    // The entry names of a directory ("." and ".." left out), or false with errno set.
    virtual bool read_directory(const char* path, std::vector<std::string>& names);
    // The target of a symbolic link, or false with errno set.
    virtual bool readlink(const char* path, std::string& target);
};

// Whether two descriptions name one file (the same device and inode).
inline bool same_identity(const struct stat& first, const struct stat& second) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The platform layer every system call goes through; a test installs a faulty one (not owned;
// nullptr restores the real one) and gets the previous one back (nullptr for the real one).
Platform& platform();
Platform* set_platform(Platform* replacement);

}  // namespace augprep
