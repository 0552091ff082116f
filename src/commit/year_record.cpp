#include "commit/year_record.h"

#include "os/platform.h"

namespace augprep {

std::string state_file_name(std::int32_t year) {
    return std::string(STATE_FILE_PREFIX) + std::to_string(year);
}

std::string in_place_file_name(std::int32_t year, std::size_t index) {
    return std::string(IN_PLACE_FILE_PREFIX) + std::to_string(year) + '-' + std::to_string(index);
}

StatKey stat_key_from(const struct stat& info) {
    StatKey key;
    key.device = static_cast<std::uint64_t>(info.st_dev);
    key.inode = static_cast<std::uint64_t>(info.st_ino);
    key.size = static_cast<std::int64_t>(info.st_size);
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
