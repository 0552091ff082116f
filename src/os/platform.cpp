/*
 * Forwards file-system and process queries to the operating system through virtual methods, which
 * a replacement object can override one by one. Callers reach the object in use through
 * platform(), and set_platform() switches the process-wide pointer behind it. The plain forwarders
 * leave errno as the system call set it, whereas read_fully and write_fully hand the error number
 * back as their result, with 0 for success.
 */
#include "os/platform.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

namespace augprep {

namespace {

Platform real_platform;
// Swapped only by tests, before the calls they watch.
Platform* current_platform = &real_platform;

}  // namespace

Platform& platform() {
    return *current_platform;
}

// Giving nullptr for the real object lets a caller pass the result straight back in to undo the
// switch, even when no replacement was installed before.
Platform* set_platform(Platform* replacement) {
    Platform* previous = current_platform;
    current_platform = replacement != nullptr ? replacement : &real_platform;
    return previous == &real_platform ? nullptr : previous;
}

int Platform::open(const char* path, int flags, mode_t mode) {
    // Close-on-exec is added to whatever flags the caller gives, so no descriptor opened here
    // leaks into a program started by exec.
    return ::open(path, flags | O_CLOEXEC, mode);
}
ssize_t Platform::read(int fd, void* buffer, size_t count) {
    return ::read(fd, buffer, count);
}
ssize_t Platform::write(int fd, const void* buffer, size_t count) {
    return ::write(fd, buffer, count);
}
off_t Platform::lseek(int fd, off_t offset, int whence) {
    return ::lseek(fd, offset, whence);
}
int Platform::ftruncate(int fd, off_t length) {
    return ::ftruncate(fd, length);
}
int Platform::fstat(int fd, struct stat* info) {
    return ::fstat(fd, info);
}
int Platform::stat(const char* path, struct stat* info) {
    return ::stat(path, info);
}
int Platform::lstat(const char* path, struct stat* info) {
    return ::lstat(path, info);
}
int Platform::flock(int fd, int operation) {
    return ::flock(fd, operation);
}
int Platform::rename(const char* from, const char* to) {
    return ::rename(from, to);
}
int Platform::fsync(int fd) {
    return ::fsync(fd);
}
int Platform::fdatasync(int fd) {
    return ::fdatasync(fd);
}
int Platform::close(int fd) {
    return ::close(fd);
}
int Platform::unlink(const char* path) {
    return ::unlink(path);
}
int Platform::fchmod(int fd, mode_t mode) {
    return ::fchmod(fd, mode);
}
int Platform::fchown(int fd, uid_t owner, gid_t group) {
    return ::fchown(fd, owner, group);
}
int Platform::fcntl_lock(int fd, int command, struct flock* lock) {
    return ::fcntl(fd, command, lock);
}
int Platform::start_writeback(int fd) {
    // Offset 0 with length 0 covers the file through to its end. This gives no durability: fsync
    // or fdatasync is still needed for that.
    return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}
int Platform::reserve_space(int fd, off_t length) {
    return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length);
}
bool Platform::file_size_limit(rlim_t& limit) {
    rlimit current{};
    if (::getrlimit(RLIMIT_FSIZE, &current) != 0) return false;
    limit = current.rlim_cur;
    return true;
}
pid_t Platform::getpid() {
    return ::getpid();
}
uid_t Platform::geteuid() {
    return ::geteuid();
}

int Platform::open_retrying(const char* path, int flags, mode_t mode) {
    int handle = -1;
    do {
        handle = open(path, flags, mode);
    } while (handle < 0 && errno == EINTR);
    return handle;
}

int Platform::read_fully(int fd, std::string& bytes, size_t limit) {
    char block[65536];
    for (;;) {
        const ssize_t count = read(fd, block, sizeof block);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return errno;
        if (count == 0) return 0;
        // Comparing with the room left avoids a sum that could overflow, and needs `bytes` to be
        // within `limit` on entry. With limit 100 and 90 bytes held, a block of 20 gives EFBIG and
        // is dropped whole, while a block of 10 still fits.
        if (static_cast<size_t>(count) > limit - bytes.size()) return EFBIG;
        bytes.append(block, static_cast<size_t>(count));
    }
}

int Platform::write_fully(int fd, const char* bytes, size_t count) {
    while (count > 0) {
        const ssize_t written = write(fd, bytes, count);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        // Without this, a write that keeps taking nothing would loop forever, as `count` would
        // never shrink.
        if (written == 0) return EIO;
        bytes += written;
        count -= static_cast<size_t>(written);
    }
    return 0;
}

bool Platform::getcwd(std::string& directory) {
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) == nullptr) return false;
    directory.assign(buffer);
    return true;
}

bool Platform::read_directory(const char* path, std::vector<std::string>& names) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path), ::closedir);
    if (!dir) return false;
    names.clear();
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // must be zero before each call; adding a name may have changed it.
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
        errno = 0;
    }
    return errno == 0;
}

bool Platform::readlink(const char* path, std::string& target) {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink(path, buffer, sizeof buffer);
    if (length < 0) return false;
    // readlink writes no terminating zero, so the length has to come from its result.
    target.assign(buffer, static_cast<size_t>(length));
    return true;
}

}  // namespace augprep
