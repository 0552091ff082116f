/*
 * Makes a stop and a group of renames exclude each other through two flags under one lock: if
 * `barred` comes first the renames are refused, if `renaming` comes first the stop waits for them.
 */
#include "commit/change_bar.h"

#include <vector>

#include "commit/file_replace.h"
#include "os/platform.h"

namespace augprep {

bool ChangeBar::begin_renames() {
    std::lock_guard<std::mutex> hold(lock);
    if (barred.load(std::memory_order_relaxed)) return false;
    renaming = true;
    return true;
}

void ChangeBar::bar() {
    std::unique_lock<std::mutex> hold(lock);
    // Set before the wait, which gives up the lock that end_renames() needs: no new group can
    // begin meanwhile.
    barred.store(true, std::memory_order_release);
    renames_ended.wait(hold, [this] { return !renaming; });
    for (FileReplacement* replacement : tracked_) replacement->remove_unfinished_locked();
    // A noted path may never have been created, so a failed unlink is ignored.
    for (const std::string& path : created_paths_) platform().unlink(path.c_str());
    created_paths_.clear();
}

void ChangeBar::track(FileReplacement& replacement) {
    std::lock_guard<std::mutex> hold(lock);
    tracked_.push_back(&replacement);
}

void ChangeBar::untrack(FileReplacement& replacement) {
    std::lock_guard<std::mutex> hold(lock);
    std::erase(tracked_, &replacement);
}

void ChangeBar::note_possible_creation(const std::string& path) {
    std::lock_guard<std::mutex> hold(lock);
    created_paths_.push_back(path);
}

void ChangeBar::forget_creations() {
    std::lock_guard<std::mutex> hold(lock);
    created_paths_.clear();
}

}  // namespace augprep
