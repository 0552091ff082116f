/*
 * Names and writes the commit's side files, and condenses a stat result into a key that compares
 * by value; a failure comes back as an errno value or as false.
 */
#include "commit/year_record.h"

#include <fcntl.h>

#include <cerrno>

#include "os/platform.h"

namespace augprep {

std::string state_file_name(std::int32_t year) {
    return std::string(STATE_FILE_PREFIX) + std::to_string(year);
}

std::string in_place_file_name(std::int32_t year, std::size_t index) {
    return std::string(IN_PLACE_FILE_PREFIX) + std::to_string(year) + '-' + std::to_string(index);
}

int write_synced_file(const std::string& name, std::string_view bytes) {
    // O_TRUNC discards what an earlier attempt left under the name, and O_NOFOLLOW makes a
    // symbolic link there an error.
    const int fd =
        platform().open_retrying(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) return errno;
    int error = platform().write_fully(fd, bytes.data(), bytes.size());
    if (error == 0 && platform().fdatasync(fd) != 0) error = errno;
    // The handle is closed even after a failed write or sync, but an earlier error wins over the
    // close's own.
    if (platform().close(fd) != 0 && error == 0) error = errno;
    return error;
}

StatKey stat_key_from(const struct stat& info) {
    StatKey key;
    key.device = static_cast<std::uint64_t>(info.st_dev);
    key.inode = static_cast<std::uint64_t>(info.st_ino);
    key.size = static_cast<std::int64_t>(info.st_size);
    // Widened before multiplying: 2 s and 5 ns give 2000000005.
    key.change_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    key.status_ns = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    return key;
}

bool stat_key_of(const std::string& path, StatKey& key) {
    struct stat info {};
    if (platform().stat(path.c_str(), &info) != 0) return false;
    key = stat_key_from(info);
    return true;
}

}  // namespace augprep
