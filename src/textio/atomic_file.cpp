#include "textio/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "textio/file_replace.h"
#include "textio/platform.h"

namespace augprep {

namespace {

constexpr int NEW_NAME_ATTEMPTS = 100;
constexpr std::size_t FILE_NAME_LIMIT = 255;
constexpr mode_t NEW_FILE_MODE = 0666;
constexpr mode_t PERMISSION_BITS = 0777;

// `.<target name>.augprep-map-<pid>`, then `-1`, `-2`... behind it; a long target name is
// shortened so that the new name stays within the file system's limit.
std::string new_file_path(const std::string& target, pid_t pid, int attempt) {
    std::string suffix(ATOMIC_FILE_TAG);
    suffix += std::to_string(pid);
    if (attempt > 0) suffix.append(1, '-').append(std::to_string(attempt));
    const std::size_t start = file_name_start(target);
    std::string path = target.substr(0, start);
    path += '.';
    path.append(target, start, FILE_NAME_LIMIT - 1 - suffix.size());
    return path + suffix;
}

// The new file's handle, or -1 with errno set.
int create_new_file(const std::string& target, std::string& new_path) {
    const pid_t pid = platform().getpid();
    for (int attempt = 0; attempt < NEW_NAME_ATTEMPTS; ++attempt) {
        new_path = new_file_path(target, pid, attempt);
        const int fd =
            platform().open_retrying(new_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, NEW_FILE_MODE);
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
    const std::size_t start = file_name_start(target);
    const std::string directory = start == 0 ? std::string(".") : target.substr(0, start);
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
           platform().stat(second.c_str(), &second_info) == 0 && first_info.st_dev == second_info.st_dev &&
           first_info.st_ino == second_info.st_ino;
}

}  // namespace augprep
