#include "textio/file_replace.h"

#include <fcntl.h>
#include <unistd.h>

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

std::size_t name_start(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? 0 : slash + 1;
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
    for (int hop = 0; hop < SYMBOLIC_LINK_LIMIT; ++hop) {
        struct stat info {};
        if (platform().lstat(target_path_.c_str(), &info) != 0) return false;
        if (!S_ISLNK(info.st_mode)) return true;
        if (!platform().readlink(target_path_.c_str(), link_)) return false;
        if (!link_.empty() && link_.front() == '/') {
            target_path_ = link_;
        } else {
            target_path_.resize(name_start(target_path_));
            target_path_ += link_;
        }
    }
    return false;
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

ReplaceStart FileReplacement::create_new_file(ReplacementGuard& guard, int& error) {
    std::lock_guard<std::mutex> hold(guard.lock);
    if (guard.barred) return ReplaceStart::barred;
    for (int attempt = 0; attempt < NEW_NAME_ATTEMPTS; ++attempt) {
        make_new_name(attempt);
        const int fd =
            platform().open_retrying(new_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0600);
        if (fd >= 0) {
            fd_ = fd;
            live_ = true;
            return ReplaceStart::replacing;
        }
        if (errno == EEXIST) continue;
        error = errno;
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
    const std::size_t start = name_start(target_path_);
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

CommitOutcome FileReplacement::commit(ReplacementGuard& guard, int& error) {
    error = flush();
    if (error == 0 && platform().fdatasync(fd_) != 0) error = errno;
    if (error == 0) {
        const int fd = fd_;
        fd_ = -1;
        // A refused close of the new file may mean that its data never reached the medium.
        if (platform().close(fd) != 0) error = errno;
    }
    if (error != 0) {
        discard(guard);
        return CommitOutcome::failed_before_rename;
    }
    active_ = false;
    {
        std::lock_guard<std::mutex> hold(guard.lock);
        if (guard.barred || !live_) {
            remove_unfinished_locked();
            return CommitOutcome::barred;
        }
        if (platform().rename(new_path_.c_str(), target_path_.c_str()) != 0) {
            error = errno;
            remove_unfinished_locked();
            return CommitOutcome::failed_before_rename;
        }
        live_ = false;
    }
    error = sync_directory();
    return error == 0 ? CommitOutcome::done : CommitOutcome::failed_after_rename;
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

// The rename is durable only once the directory that holds both names is.
int FileReplacement::sync_directory() {
    const std::size_t start = name_start(target_path_);
    if (start == 0) {
        directory_.assign(1, '.');
    } else {
        directory_.assign(target_path_, 0, start);
    }
    const int fd = platform().open_retrying(directory_.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return errno;
    const int error = platform().fsync(fd) != 0 ? errno : 0;
    // A directory opened for reading holds nothing to lose at its close.
    platform().close(fd);
    return error;
}

}  // namespace augprep
