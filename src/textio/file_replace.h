// Atomic replacement of a rewritten file: the records written after an open are collected in a
// new file beside the target (`.<target name>.augprep-<pid>`), which is synced and renamed over
// the target when the connection closes, so the target holds at every instant either its old
// bytes or its complete new bytes. It owns the new file, the reusable block buffer the records
// gather in, and the guard that keeps a stop on another thread and the main flow from racing
// over creating, renaming and removing new files. When a file is replaced rather than rewritten
// in place, and the reports of a failure, are connections.h's.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace augprep {

// Records gather up to this many bytes before one write; a grid file takes two.
constexpr std::size_t REPLACEMENT_BLOCK_SIZE = std::size_t{1} << 20;
constexpr std::string_view REPLACEMENT_TAG = ".augprep-";

// Guards creating and renaming new files. Once a stop has barred replacements under this lock,
// no new file is created and none is renamed; a rename already done stays done.
struct ReplacementGuard {
    std::mutex lock;
    bool barred = false;
};

enum class ReplaceStart {
    replacing,  // the new file exists; records go to it
    in_place,   // replacing is not possible here (hard links, a directory refusing new files, or
                // no entry that is the open file): rewrite the target itself
    barred,     // a stop is under way
    failed,     // creating the new file failed with another error
};

enum class CommitOutcome {
    done,
    failed_before_rename,  // target unchanged, new file removed
    failed_after_rename,   // target holds the new bytes, their directory entry may not be durable
    barred,                // a stop is under way and removed the new file
};

class FileReplacement {
  public:
    // Begins replacing the file open on `target_fd`, opened by `opened_path` (a symbolic link is
    // followed to the file it names, so the link stays a link). `error` gets the errno of a
    // failure.
    ReplaceStart begin(ReplacementGuard& guard, int target_fd, std::string_view opened_path, int& error);
    bool active() const { return active_; }
    // Adds one record; gives the errno of a refused block write (0 when all is well).
    int append(const char* bytes, std::size_t count);
    // Writes the rest, syncs, renames over the target and syncs the directory.
    CommitOutcome commit(ReplacementGuard& guard, int& error);
    // Drops the new file; the target stays as it was.
    void discard(ReplacementGuard& guard);
    // For a stop holding `guard.lock`: removes the new file unless it was renamed or removed.
    void remove_unfinished_locked();

  private:
    bool follow_links();
    bool same_file_with_one_link(int target_fd, struct stat& target_info);
    ReplaceStart create_new_file(ReplacementGuard& guard, int& error);
    void make_new_name(int attempt);
    bool set_owner_and_mode(const struct stat& target_info, int& error);
    int flush();
    int sync_directory();

    bool active_ = false;
    bool live_ = false;  // the new file exists under new_path_; guarded by ReplacementGuard::lock
    int fd_ = -1;
    pid_t pid_ = 0;
    std::string target_path_;
    std::string new_path_;
    // Scratch, kept so that a replacement allocates nothing once warmed up.
    std::string link_;
    std::string directory_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
};

}  // namespace augprep
