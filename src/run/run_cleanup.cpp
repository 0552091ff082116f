#include "run/run_cleanup.h"

#include "os/platform.h"
#include "textio/connection_numbers.h"

namespace augprep {

namespace {

EarlierFailure as_report(CommitFailure failure) {
    return EarlierFailure{Report::write_error, failure.unit, std::move(failure.name), failure.error};
}

}  // namespace

void RunCleanup::bar_changes() {
    bar_.bar();
    release_directory();
}

std::optional<EarlierFailure> RunCleanup::earlier_failure() {
    std::optional<CommitFailure> failure = commit_.wait();
    if (!failure) return std::nullopt;
    return as_report(std::move(*failure));
}

bool RunCleanup::close_all(int* failed_unit, std::string* failed_name, PendingWrites pending) {
    if (pending == PendingWrites::discard) bar_changes();
    // Barred first, so that a commit that has not started its renames gives up at once.
    commit_.wait();
    // A stop of a run that changed no year leaves no journal behind.
    if (pending == PendingWrites::discard) journal_.remove_if_unused();
    if (!units_.close_all(failed_unit, failed_name, pending)) {
        bar_changes();
        return false;
    }
    // The held bytes of an unfinished year are dropped with their handles: nothing was written.
    commit_.drop_unfinished_year();
    // The marker is durable now: a complete run's journal has nothing left to tell.
    if (pending == PendingWrites::finish && journal_.active() && journal_.complete()) journal_.remove();
    release_directory();
    return true;
}

void RunCleanup::release_directory() {
    std::lock_guard<std::mutex> hold(release_lock_);
    directory_.release();
}

}  // namespace augprep
