#include "commit/file_replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "os/platform.h"

namespace augprep {

namespace {

// A replacement's new file is private until its owner and mode are the target's; a file made
// whole gets what any new file gets.
constexpr mode_t REPLACEMENT_MODE = 0600;
constexpr mode_t NEW_FILE_MODE = 0666;

}  // namespace

ReplaceStart FileReplacement::begin(ChangeBar& bar, int target_fd, std::string_view opened_path, int& error) {
    target_path_.assign(opened_path);
    struct stat target_info {};
    if (!follow_links() || !same_file_with_one_link(target_fd, target_info)) return ReplaceStart::in_place;
    pid_ = platform().getpid();
    const ReplaceStart start = create_new_file(bar, error, REPLACEMENT_MODE, REPLACEMENT_TAG);
    if (start != ReplaceStart::replacing) return start;
    active_ = true;
    used_ = 0;
    written_.reset();
    if (!set_owner_and_mode(target_info, error)) {
        discard(bar);
        return is_refusal(error) ? ReplaceStart::in_place : ReplaceStart::failed;
    }
    if (buffer_.size() != REPLACEMENT_BLOCK_SIZE) buffer_.resize(REPLACEMENT_BLOCK_SIZE);
    return ReplaceStart::replacing;
}

ReplaceStart FileReplacement::begin_new(ChangeBar& bar, std::string_view path, int& error,
                                        std::string_view tag) {
    target_path_.assign(path);
    pid_ = platform().getpid();
    const ReplaceStart start = create_new_file(bar, error, NEW_FILE_MODE, tag);
    if (start == ReplaceStart::in_place) return ReplaceStart::failed;
    if (start != ReplaceStart::replacing) return start;
    active_ = true;
    used_ = 0;
    written_.reset();
    if (buffer_.size() != REPLACEMENT_BLOCK_SIZE) buffer_.resize(REPLACEMENT_BLOCK_SIZE);
    return ReplaceStart::replacing;
}

// Replaces the file a symbolic link names rather than the link, so the link stays a link.
bool FileReplacement::follow_links() {
    bool exists = false;
    return follow_symbolic_links(target_path_, link_, exists) && exists;
}

// A second hard link would keep the old bytes after a rename, and an entry that is no longer the
// open file (renamed or replaced since the open) is not ours to replace.
bool FileReplacement::same_file_with_one_link(int target_fd, struct stat& target_info) {
    struct stat open_info {};
    if (platform().fstat(target_fd, &open_info) != 0) return false;
    if (platform().stat(target_path_.c_str(), &target_info) != 0) return false;
    return S_ISREG(open_info.st_mode) && open_info.st_nlink == 1 && same_identity(open_info, target_info);
}

// The name is made known to the change bar before the file exists, so that a stop on another thread
// removes it whichever of the two comes first; the lock is not held across the create itself.
ReplaceStart FileReplacement::create_new_file(ChangeBar& bar, int& error, mode_t mode, std::string_view tag) {
    for (int attempt = 0; attempt < NEW_NAME_ATTEMPTS; ++attempt) {
        {
            std::lock_guard<std::mutex> hold(bar.lock);
            if (bar.barred.load(std::memory_order_relaxed)) return ReplaceStart::barred;
            make_new_file_name(target_path_, tag, pid_, attempt, new_path_);
            live_ = true;
        }
        const int fd = create_exclusively(new_path_, mode);
        const int open_error = errno;
        std::unique_lock<std::mutex> hold(bar.lock);
        if (fd >= 0 && !bar.barred.load(std::memory_order_relaxed)) {
            fd_ = fd;
            return ReplaceStart::replacing;
        }
        if (fd >= 0) {
            // The stop may have looked for the name before it existed: the new file is ours to drop.
            platform().close(fd);
            platform().unlink(new_path_.c_str());
            live_ = false;
            return ReplaceStart::barred;
        }
        live_ = false;  // the name belongs to someone else, or to nobody
        if (open_error == EEXIST) continue;
        error = open_error;
        return is_refusal(error) ? ReplaceStart::in_place : ReplaceStart::failed;
    }
    error = EEXIST;
    return ReplaceStart::failed;
}

bool FileReplacement::set_owner_and_mode(const struct stat& target_info, int& error) {
    // Ownership is carried over where the system allows it: only root may give a file away, and
    // a user may set only a group of their own. A refusal keeps the creator's ownership.
    if (platform().geteuid() == 0) {
        platform().fchown(fd_, target_info.st_uid, target_info.st_gid);
    } else {
        platform().fchown(fd_, static_cast<uid_t>(-1), target_info.st_gid);
    }
    // After the owner, since a change of owner clears the set-user-ID and set-group-ID bits.
    if (platform().fchmod(fd_, target_info.st_mode & 07777) == 0) return true;
    error = errno;
    return false;
}

// Someone who made the old file private, or shared it, expects the new one to stay so.
int FileReplacement::keep_permission_bits(ChangeBar& bar, const struct stat& existing) {
    if (platform().fchmod(fd_, existing.st_mode & 0777) == 0) return 0;
    const int error = errno;
    discard(bar);
    return error;
}

int FileReplacement::write_all(ChangeBar& bar, std::string_view bytes) {
    written_.add(bytes.data(), bytes.size());
    const int error = platform().write_fully(fd_, bytes.data(), bytes.size());
    if (error != 0) discard(bar);
    return error;
}

int FileReplacement::append(const char* bytes, std::size_t count) {
    if (used_ + count > buffer_.size()) {
        if (const int error = flush()) return error;
        if (count > buffer_.size()) {
            written_.add(bytes, count);
            return platform().write_fully(fd_, bytes, count);
        }
    }
    std::memcpy(buffer_.data() + used_, bytes, count);
    used_ += count;
    return 0;
}

int FileReplacement::flush() {
    written_.add(buffer_.data(), used_);
    const int error = platform().write_fully(fd_, buffer_.data(), used_);
    used_ = 0;
    return error;
}

int FileReplacement::write_rest(ChangeBar& bar) {
    if (const int error = flush()) {
        discard(bar);
        return error;
    }
    // Only a hint: a file system that cannot start the writeback early syncs it all later.
    platform().start_writeback(fd_);
    return 0;
}

int FileReplacement::sync_and_close(ChangeBar& bar, SyncScope scope) {
    int error = 0;
    const int synced = scope == SyncScope::whole_file ? platform().fsync(fd_) : platform().fdatasync(fd_);
    if (synced != 0) error = errno;
    if (error == 0) {
        const int fd = fd_;
        fd_ = -1;
        // A refused close of the new file may mean that its data never reached the medium.
        if (platform().close(fd) != 0) error = errno;
    }
    if (error != 0) {
        discard(bar);
        return error;
    }
    active_ = false;
    return 0;
}

int FileReplacement::rename_over_target(ChangeBar& bar) {
    if (platform().rename(new_path_.c_str(), target_path_.c_str()) != 0) {
        const int error = errno;
        discard(bar);
        return error;
    }
    std::lock_guard<std::mutex> hold(bar.lock);
    live_ = false;
    return 0;
}

const std::string& FileReplacement::target_directory() {
    directory_of(target_path_, directory_);
    return directory_;
}

void FileReplacement::discard(ChangeBar& bar) {
    // The new file is dropped, so a refused close of it loses nothing.
    if (fd_ >= 0) platform().close(fd_);
    fd_ = -1;
    active_ = false;
    used_ = 0;
    std::lock_guard<std::mutex> hold(bar.lock);
    remove_unfinished_locked();
}

void FileReplacement::remove_unfinished_locked() {
    if (!live_) return;
    platform().unlink(new_path_.c_str());
    live_ = false;
}

int write_in_place(int fd, std::string_view bytes) {
    int error = 0;
    if (platform().lseek(fd, 0, SEEK_SET) < 0) error = errno;
    if (error == 0) error = platform().write_fully(fd, bytes.data(), bytes.size());
    if (error == 0 && platform().ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) error = errno;
    if (error == 0 && platform().fdatasync(fd) != 0) error = errno;
    // A refused close may mean that the bytes never reached the medium.
    if (platform().close(fd) != 0 && error == 0) error = errno;
    return error;
}

DirectorySyncs::~DirectorySyncs() {
    // Directories opened for reading hold nothing to lose at their close.
    for (const Entry& entry : entries_) {
        if (entry.owned) platform().close(entry.fd);
    }
}

int DirectorySyncs::add(const std::string& directory) {
    for (const Entry& entry : entries_) {
        if (entry.path == directory) return 0;
    }
    if (directory == "." && current_directory_fd_ >= 0) {
        entries_.push_back({directory, current_directory_fd_, false});
        return 0;
    }
    const int fd = platform().open_retrying(directory.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return errno;
    entries_.push_back({directory, fd, true});
    return 0;
}

int DirectorySyncs::sync_all() {
    int first_error = 0;
    for (const Entry& entry : entries_) {
        if (platform().fsync(entry.fd) != 0 && first_error == 0) first_error = errno;
    }
    return first_error;
}

}  // namespace augprep
