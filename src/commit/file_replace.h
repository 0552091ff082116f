// Atomic replacement of a rewritten file: the records written after an open are collected in a
// new file beside the target (`.<target name>.augprep-<pid>`), which is synced and renamed over
// the target, so the target holds at every instant either its old bytes or its complete new
// bytes. It owns the new file and the reusable block buffer the records gather in; the bar that
// stops every change is change_bar.h's, the grouping of a year's files into one commit is
// year_commit.h's, and how new files are named and created is new_file.h's.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "commit/change_bar.h"
#include "commit/digest.h"
#include "commit/new_file.h"

namespace augprep {

// Records gather up to this many bytes before one write; a grid file takes two.
constexpr std::size_t REPLACEMENT_BLOCK_SIZE = std::size_t{1} << 20;

// What the sync before the rename makes durable: the data (and the size), or with them every
// change of the file's own attributes too, such as permission bits set after its creation.
enum class SyncScope { data, whole_file };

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
    ReplaceStart begin(ChangeBar& bar, int target_fd, std::string_view opened_path, int& error);
    // Begins making the file `path`, which does not exist, whole: its records gather in a new
    // file that is renamed into place when complete, so that the name never holds a part of
    // them. A new file gets 0666 less the umask; `tag` names it (the scenario map's apart from a
    // year's). Gives `replacing`, `barred` or `failed`.
    ReplaceStart begin_new(ChangeBar& bar, std::string_view path, int& error,
                           std::string_view tag = REPLACEMENT_TAG);
    // Gives the new file the permission bits of `existing`, the file it is to replace. Gives 0 or
    // the errno; on a failure the new file is gone.
    int keep_permission_bits(ChangeBar& bar, const struct stat& existing);
    bool active() const { return active_; }
    // Adds one record; gives the errno of a refused block write (0 when all is well).
    int append(const char* bytes, std::size_t count);
    // Writes `bytes` at once, past the block buffer: a file written whole in one call. Gives 0 or
    // the errno; on a failure the new file is gone.
    int write_all(ChangeBar& bar, std::string_view bytes);
    // Writes the rest and starts its writeback without waiting for it, so that the disk works
    // while the next files are read and converted. Gives 0 or the errno; on a failure the new
    // file is gone.
    int write_rest(ChangeBar& bar);
    // Waits until the new file's data (or, for `whole_file`, all of it) are on the medium and
    // closes it: it is then complete and waits for its rename. Gives 0 or the errno; on a failure
    // the new file is gone.
    int sync_and_close(ChangeBar& bar, SyncScope scope = SyncScope::data);
    // Renames the complete new file over its target (the caller holds the renames open through
    // the change bar). Gives 0 or the errno; on a failure the new file is gone and the target as it was.
    int rename_over_target(ChangeBar& bar);
    // The directory that holds the target, which must be synced once the rename is done.
    const std::string& target_directory();
    // The file the rename replaces: the opened path, its symbolic links followed.
    const std::string& target_path() const { return target_path_; }
    // The new file that is renamed over it.
    const std::string& new_path() const { return new_path_; }
    // The digest of every byte written to the new file, taken as its blocks are written.
    ContentDigest digest() const { return written_.digest(); }
    // Drops the new file; the target stays as it was.
    void discard(ChangeBar& bar);
    // For a stop holding `bar.lock`: removes the new file unless it was renamed or removed.
    void remove_unfinished_locked();
    // Exchanges block buffers, so that the one buffer of the file being written stays with it
    // while a completed replacement waits for its commit elsewhere.
    void swap_buffers(FileReplacement& other) { buffer_.swap(other.buffer_); }

  private:
    bool follow_links();
    bool same_file_with_one_link(int target_fd, struct stat& target_info);
    ReplaceStart create_new_file(ChangeBar& bar, int& error, mode_t mode, std::string_view tag);
    bool set_owner_and_mode(const struct stat& target_info, int& error);
    int flush();

    bool active_ = false;  // records may still come
    bool live_ = false;    // the new file exists under new_path_; guarded by ChangeBar::lock
    int fd_ = -1;
    pid_t pid_ = 0;
    std::string target_path_;
    std::string new_path_;
    // Scratch, kept so that a replacement allocates nothing once warmed up.
    std::string link_;
    std::string directory_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    DigestStream written_;
};

// Rewrites the file open on `fd` in place, for a file that cannot be replaced by a rename: `bytes`
// from its first byte, the file cut behind them, and its data synced. The handle is closed whatever
// happens; gives 0 or the errno of the first call that failed.
int write_in_place(int fd, std::string_view bytes);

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
