// The change bar: how a stop, on whatever thread it runs, bars every further change to the disk
// (creating, writing, renaming), waits for a group of renames under way to end, and removes what
// the unfinished work made: the live new files of every replacement it tracks, and the grid files
// that the unfinished year's opens created. It owns the one lock that orders the end of a year's
// renames against a stop. What is renamed, and when, is year_commit.h's and file_replace.h's.
//
// Threads: the main flow and the commit thread take the lock only for a few instructions (never
// across a call of the system, but for the end of the renames); a stop holds it while it removes
// new files, so that nobody else acts in between.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace augprep {

class FileReplacement;

class ChangeBar {
  public:
    ChangeBar() = default;
    ChangeBar(const ChangeBar&) = delete;
    ChangeBar& operator=(const ChangeBar&) = delete;

    // For any flow, without the lock: once true, nothing more may reach the disk.
    bool is_barred() const { return barred.load(std::memory_order_acquire); }

    // For the flow that renames: false when a stop has barred changes; otherwise true, and the
    // renames that follow must end with end_renames().
    bool begin_renames();
    // Ends the renames and, in the same step under the lock, runs `record` (which year is now done
    // or partly rewritten): a stop waiting for the renames never sees the one without the other.
    template <class Record>
    void end_renames(Record record) {
        {
            std::lock_guard<std::mutex> hold(lock);
            record();
            renaming = false;
        }
        renames_ended.notify_all();
    }
    void end_renames() {
        end_renames([] {});
    }

    // For a stop: bars every further change, waits until no renames are under way, and removes
    // every tracked replacement's unfinished new file and every noted creation. Idempotent.
    void bar();

    // A replacement whose unfinished new file a stop removes; tracked for the life of the bar.
    void track(FileReplacement& replacement);
    void untrack(FileReplacement& replacement);
    // A grid file that the unfinished year's open may create: noted before the open, so that a stop
    // on another thread finds it whichever comes first.
    void note_possible_creation(const std::string& path);
    // A new year: what the year before created is its own now.
    void forget_creations();

    // Guards `renaming`, the tracked replacements' new files and the noted creations. Only ever
    // changed under the lock, so a look under it may be relaxed; the look without it before every
    // write sees the change as a release.
    std::mutex lock;
    std::atomic<bool> barred{false};

  private:
    std::condition_variable renames_ended;
    bool renaming = false;
    std::vector<FileReplacement*> tracked_;
    std::vector<std::string> created_paths_;
};

}  // namespace augprep
