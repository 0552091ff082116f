// Atomic replacement of a rewritten file: the records written after an open are collected in a
// new file beside the target (`.<target name>.augprep-<pid>`), which is synced and renamed over
// the target, so the target holds at every instant either its old bytes or its complete new
// bytes. It owns the new file, the reusable block buffer the records gather in, and the guard
// through which a stop bars every further change to the disk and waits for renames under way.
// When a file is replaced rather than rewritten in place, the grouping of a year's files into
// one commit, and the reports of a failure, are connections.h's.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace augprep {

// Records gather up to this many bytes before one write; a grid file takes two.
constexpr std::size_t REPLACEMENT_BLOCK_SIZE = std::size_t{1} << 20;
constexpr std::string_view REPLACEMENT_TAG = ".augprep-";

// Where the last component of `path` begins.
std::size_t file_name_start(std::string_view path);

// Follows the symbolic links of `path` to the entry they lead to (a relative link is resolved
// against its own directory), so that a link stays a link and the file it names is the one
// replaced. `exists` says whether that entry exists. False, with errno set, when a link cannot
// be read or the links go on for more than 40 hops. `link` is scratch memory.
bool follow_symbolic_links(std::string& path, std::string& link, bool& exists);

// Whether a directory entry's name is a new file that a replacement makes (the tag followed by a
// process number, and a "-N" retry suffix at most): what a run killed outright leaves behind.
bool is_replacement_file_name(std::string_view name);

// Shared by the main flow and a stop on another thread. The lock is only ever held for a few
// instructions by the main flow (never across a call of the system), so a stop never waits for
// a file system; a stop holds it while it removes new files. Once `barred`, no new file is
// created, written or renamed; a group of renames already started (`renaming`) runs to its end
// first, so that a handled stop never leaves a year half-renamed.
struct ReplacementGuard {
    std::mutex lock;
    std::condition_variable renames_ended;
    // Only ever changed under the lock, so a look under it may be relaxed. The main flow also
    // looks without the lock before every write: for that look the change is a release.
    std::atomic<bool> barred{false};
    bool renaming = false;

    // For the main flow: false when a stop has barred changes; otherwise true, and the renames
    // that follow must end with end_renames().
    bool begin_renames();
    void end_renames();
    // For a stop: bars every further change and waits until no renames are under way. The lock
    // stays held by `hold` so that the stop can remove the new files before anyone else acts.
    void bar(std::unique_lock<std::mutex>& hold);
};

enum class ReplaceStart {
    replacing,  // the new file exists; records go to it
    in_place,   // replacing is not possible here (hard links, a directory refusing new files, or
                // no entry that is the open file): rewrite the target itself
    barred,     // a stop is under way
    failed,     // creating the new file failed with another error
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
    // Writes the rest and starts its writeback without waiting for it, so that the disk works
    // while the next files are read and converted. Gives 0 or the errno; on a failure the new
    // file is gone.
    int write_rest(ReplacementGuard& guard);
    // Waits until the new file's data are on the medium and closes it: it is then complete and
    // waits for its rename. Gives 0 or the errno; on a failure the new file is gone.
    int sync_and_close(ReplacementGuard& guard);
    // Renames the complete new file over its target (the caller holds the renames open through
    // the guard). Gives 0 or the errno; on a failure the new file is gone and the target as it was.
    int rename_over_target(ReplacementGuard& guard);
    // The directory that holds the target, which must be synced once the rename is done.
    const std::string& target_directory();
    // Drops the new file; the target stays as it was.
    void discard(ReplacementGuard& guard);
    // For a stop holding `guard.lock`: removes the new file unless it was renamed or removed.
    void remove_unfinished_locked();
    // Exchanges block buffers, so that the one buffer of the file being written stays with it
    // while a completed replacement waits for its commit elsewhere.
    void swap_buffers(FileReplacement& other) { buffer_.swap(other.buffer_); }

  private:
    bool follow_links();
    bool same_file_with_one_link(int target_fd, struct stat& target_info);
    ReplaceStart create_new_file(ReplacementGuard& guard, int& error);
    void make_new_name(int attempt);
    bool set_owner_and_mode(const struct stat& target_info, int& error);
    int flush();

    bool active_ = false;  // records may still come
    bool live_ = false;    // the new file exists under new_path_; guarded by ReplacementGuard::lock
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

// The directories a group of renames must sync, each once, opened before the first rename so
// that no failure to open one can come after a rename. "." uses the run's handle of the current
// directory when there is one.
class DirectorySyncs {
  public:
    explicit DirectorySyncs(int current_directory_fd) : current_directory_fd_(current_directory_fd) {}
    ~DirectorySyncs();
    DirectorySyncs(const DirectorySyncs&) = delete;
    DirectorySyncs& operator=(const DirectorySyncs&) = delete;
    // Gives 0 or the errno of opening it.
    int add(const std::string& directory);
    // Gives 0 or the errno of the first fsync that failed (all are tried).
    int sync_all();

  private:
    struct Entry {
        std::string path;
        int fd;
        bool owned;
    };
    int current_directory_fd_;
    std::vector<Entry> entries_;
};

}  // namespace augprep
