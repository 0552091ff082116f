#include "textio/file_replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "textio/platform.h"

namespace augprep {

namespace {

constexpr int SYMBOLIC_LINK_LIMIT = 40;
constexpr int NEW_NAME_ATTEMPTS = 100;
constexpr std::size_t FILE_NAME_LIMIT = 255;

// A refusal to create or set up the new file: rewriting the target in place still works there.
bool is_refusal(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits without an allocation, for names built once per file.
class DecimalText {
  public:
    explicit DecimalText(long value)
        : length_(static_cast<std::size_t>(std::to_chars(digits_, digits_ + sizeof digits_, value).ptr -
                                           digits_)) {}
    std::string_view view() const { return {digits_, length_}; }

  private:
    char digits_[24];
    std::size_t length_;
};

}  // namespace

std::size_t file_name_start(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? 0 : slash + 1;
}

bool follow_symbolic_links(std::string& path, std::string& link, bool& exists) {
    for (int hop = 0; hop < SYMBOLIC_LINK_LIMIT; ++hop) {
        struct stat info {};
        exists = platform().lstat(path.c_str(), &info) == 0;
        if (!exists || !S_ISLNK(info.st_mode)) return true;
        if (!platform().readlink(path.c_str(), link)) return false;
        if (!link.empty() && link.front() == '/') {
            path = link;
        } else {
            path.resize(file_name_start(path));
            path += link;
        }
    }
    errno = ELOOP;
    return false;
}

bool is_replacement_file_name(std::string_view name) {
    if (name.size() < 2 || name.front() != '.') return false;
    const std::size_t tag = name.rfind(REPLACEMENT_TAG);
    if (tag == std::string_view::npos || tag == 0) return false;
    const std::string_view rest = name.substr(tag + REPLACEMENT_TAG.size());
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return all_digits(rest);
    return all_digits(rest.substr(0, dash)) && all_digits(rest.substr(dash + 1));
}

bool ReplacementGuard::begin_renames() {
    std::lock_guard<std::mutex> hold(lock);
    if (barred.load(std::memory_order_relaxed)) return false;
    renaming = true;
    return true;
}

void ReplacementGuard::end_renames() {
    {
        std::lock_guard<std::mutex> hold(lock);
        renaming = false;
    }
    renames_ended.notify_all();
}

void ReplacementGuard::bar(std::unique_lock<std::mutex>& hold) {
    hold = std::unique_lock<std::mutex>(lock);
    barred.store(true, std::memory_order_release);
    renames_ended.wait(hold, [this] { return !renaming; });
}

ReplaceStart FileReplacement::begin(ReplacementGuard& guard, int target_fd, std::string_view opened_path,
                                    int& error) {
    target_path_.assign(opened_path);
    struct stat target_info {};
    if (!follow_links() || !same_file_with_one_link(target_fd, target_info)) return ReplaceStart::in_place;
    pid_ = platform().getpid();
    const ReplaceStart start = create_new_file(guard, error);
    if (start != ReplaceStart::replacing) return start;
    active_ = true;
    used_ = 0;
    if (!set_owner_and_mode(target_info, error)) {
        discard(guard);
        return is_refusal(error) ? ReplaceStart::in_place : ReplaceStart::failed;
    }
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
    return S_ISREG(open_info.st_mode) && open_info.st_nlink == 1 && open_info.st_dev == target_info.st_dev &&
           open_info.st_ino == target_info.st_ino;
}

// The name is made known to the guard before the file exists, so that a stop on another thread
// removes it whichever of the two comes first; the lock is not held across the create itself.
ReplaceStart FileReplacement::create_new_file(ReplacementGuard& guard, int& error) {
    for (int attempt = 0; attempt < NEW_NAME_ATTEMPTS; ++attempt) {
        {
            std::lock_guard<std::mutex> hold(guard.lock);
            if (guard.barred.load(std::memory_order_relaxed)) return ReplaceStart::barred;
            make_new_name(attempt);
            live_ = true;
        }
        const int fd =
            platform().open_retrying(new_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0600);
        const int open_error = errno;
        std::unique_lock<std::mutex> hold(guard.lock);
        if (fd >= 0 && !guard.barred.load(std::memory_order_relaxed)) {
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

// `.<target name>.augprep-<pid>`, then `-1`, `-2`... behind it; a long target name is shortened so
// that the new name stays within the file system's limit.
void FileReplacement::make_new_name(int attempt) {
    const DecimalText pid_text(pid_);
    const DecimalText attempt_text(attempt);
    const std::size_t suffix_length =
        REPLACEMENT_TAG.size() + pid_text.view().size() + (attempt > 0 ? 1 + attempt_text.view().size() : 0);
    const std::size_t start = file_name_start(target_path_);
    new_path_.assign(target_path_, 0, start);
    new_path_ += '.';
    new_path_.append(target_path_, start, FILE_NAME_LIMIT - 1 - suffix_length);
    new_path_.append(REPLACEMENT_TAG).append(pid_text.view());
    if (attempt > 0) new_path_.append(1, '-').append(attempt_text.view());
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

int FileReplacement::append(const char* bytes, std::size_t count) {
    if (used_ + count > buffer_.size()) {
        if (const int error = flush()) return error;
        if (count > buffer_.size()) return platform().write_fully(fd_, bytes, count);
    }
    std::memcpy(buffer_.data() + used_, bytes, count);
    used_ += count;
    return 0;
}

int FileReplacement::flush() {
    const int error = platform().write_fully(fd_, buffer_.data(), used_);
    used_ = 0;
    return error;
}

int FileReplacement::write_rest(ReplacementGuard& guard) {
    if (const int error = flush()) {
        discard(guard);
        return error;
    }
    // Only a hint: a file system that cannot start the writeback early syncs it all later.
    platform().start_writeback(fd_);
    return 0;
}

int FileReplacement::sync_and_close(ReplacementGuard& guard) {
    int error = 0;
    if (platform().fdatasync(fd_) != 0) error = errno;
    if (error == 0) {
        const int fd = fd_;
        fd_ = -1;
        // A refused close of the new file may mean that its data never reached the medium.
        if (platform().close(fd) != 0) error = errno;
    }
    if (error != 0) {
        discard(guard);
        return error;
    }
    active_ = false;
    return 0;
}

int FileReplacement::rename_over_target(ReplacementGuard& guard) {
    if (platform().rename(new_path_.c_str(), target_path_.c_str()) != 0) {
        const int error = errno;
        discard(guard);
        return error;
    }
    std::lock_guard<std::mutex> hold(guard.lock);
    live_ = false;
    return 0;
}

const std::string& FileReplacement::target_directory() {
    const std::size_t start = file_name_start(target_path_);
    if (start == 0) {
        directory_.assign(1, '.');
    } else {
        directory_.assign(target_path_, 0, start);
    }
    return directory_;
}

void FileReplacement::discard(ReplacementGuard& guard) {
    // The new file is dropped, so a refused close of it loses nothing.
    if (fd_ >= 0) platform().close(fd_);
    fd_ = -1;
    active_ = false;
    used_ = 0;
    std::lock_guard<std::mutex> hold(guard.lock);
    remove_unfinished_locked();
}

void FileReplacement::remove_unfinished_locked() {
    if (!live_) return;
    platform().unlink(new_path_.c_str());
    live_ = false;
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
