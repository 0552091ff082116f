#include "commit/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "commit/new_file.h"
#include "os/platform.h"

namespace augprep {

namespace {

constexpr mode_t NEW_FILE_MODE = 0666;
constexpr mode_t PERMISSION_BITS = 0777;

// The new file's handle, or -1 with errno set.
int create_new_file(const std::string& target, std::string& new_path) {
    const pid_t pid = platform().getpid();
    for (int attempt = 0; attempt < NEW_NAME_ATTEMPTS; ++attempt) {
        make_new_file_name(target, ATOMIC_FILE_TAG, pid, attempt, new_path);
        const int fd = create_exclusively(new_path, NEW_FILE_MODE);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Someone who made the old file private, or shared it, expects the new one to stay so.
int keep_permissions(int fd, const struct stat* existing) {
    if (existing == nullptr) return 0;
    return platform().fchmod(fd, existing->st_mode & PERMISSION_BITS) == 0 ? 0 : errno;
}

// Gives 0, or the errno of the first call that failed; the handle is closed either way.
int fill_and_close(int fd, const struct stat* existing, std::string_view bytes) {
    int error = keep_permissions(fd, existing);
    if (error == 0) error = platform().write_fully(fd, bytes.data(), bytes.size());
    if (error == 0 && platform().fsync(fd) != 0) error = errno;
    // A refused close may mean that the bytes never reached the medium.
    if (platform().close(fd) != 0 && error == 0) error = errno;
    return error;
}

// The rename is durable only once the directory that holds both names is.
int sync_directory(const std::string& target) {
    std::string directory;
    directory_of(target, directory);
    const int fd = platform().open_retrying(directory.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return errno;
    const int error = platform().fsync(fd) != 0 ? errno : 0;
    // A directory opened for reading holds nothing to lose at its close.
    platform().close(fd);
    return error;
}

int replace_whole(const std::string& target, const struct stat* existing, std::string_view bytes) {
    std::string new_path;
    const int fd = create_new_file(target, new_path);
    if (fd < 0) return errno;
    int error = fill_and_close(fd, existing, bytes);
    if (error == 0 && platform().rename(new_path.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) {
        platform().unlink(new_path.c_str());
        return error;
    }
    return sync_directory(target);
}

}  // namespace

bool write_file_atomically(const std::string& path, std::string_view bytes, int& error) {
    struct stat info {};
    const bool regular = platform().lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    error = replace_whole(path, regular ? &info : nullptr, bytes);
    return error == 0;
}

bool name_same_file(const std::string& first, const std::string& second) {
    struct stat first_info {};
    struct stat second_info {};
    return platform().stat(first.c_str(), &first_info) == 0 &&
           platform().stat(second.c_str(), &second_info) == 0 && same_identity(first_info, second_info);
}

}  // namespace augprep
