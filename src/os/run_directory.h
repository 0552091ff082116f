// The directory a run works in: opened once at start, so that it serves the run's lock (one run
// per directory) and every sync of it, and so that no failure to open it can come after a
// rename. It also clears the new files that a run killed outright left behind; how such a file is
// named is the caller's (new_file.h), and the reports of a refused lock are the connections'.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace augprep {

// Beside the directory lock, where a file system refuses locks on directories.
constexpr std::string_view LOCK_FILE_NAME = ".augprep.lock";

enum class DirectoryLock {
    taken,           // no other run can work here until this process ends
    not_possible,    // the directory cannot be opened, or its file system has no locks
    held_elsewhere,  // another run holds it (the errno says so)
    lock_file_link,  // the lock file is a symbolic link: nothing is created where it points
    failed,          // the system refused for another reason (the errno)
};

class RunDirectory {
  public:
    // Opens the current directory and takes an exclusive lock on it without waiting; `error`
    // gets the errno of a refusal.
    DirectoryLock claim(int& error);
    // Whether this run holds the directory's lock (by the directory itself or the lock file).
    bool locked() const { return locked_; }
    // The handle of the current directory, or -1 (not claimed, or it could not be opened).
    int handle() const { return fd_; }
    // A directory that was claimed but cannot be opened is rewritten in place, like one that
    // refuses new files: without the handle its renames could not be made durable.
    bool replacements_allowed() const { return !claimed_ || fd_ >= 0; }
    // With the lock held no other run can own a new file here: removes every entry whose name
    // `is_stale` accepts, except those in `keep` (files that a recovery still needs).
    // Gives how many it removed.
    int remove_stale_files(bool (*is_stale)(std::string_view name),
                           const std::vector<std::string>& keep = {});
    // Removes the lock file if this run made one. The directory's handle, and its lock, stay
    // until the process ends, so that a run killed outright releases the lock too.
    void release();

  private:
    DirectoryLock lock_with_file(int& error);

    bool claimed_ = false;
    bool locked_ = false;
    int fd_ = -1;
    int lock_file_fd_ = -1;
};

}  // namespace augprep
