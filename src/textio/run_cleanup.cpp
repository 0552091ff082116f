#include "textio/run_cleanup.h"

#include "os/platform.h"
#include "textio/connection_numbers.h"
#include "textio/connections.h"

namespace augprep {

namespace {

EarlierFailure as_report(CommitFailure failure) {
    return EarlierFailure{Report::write_error, failure.number, std::move(failure.name), failure.error};
}

}  // namespace

void claim_run_directory(RunDirectory& directory) {
    int error = 0;
    const DirectoryLock outcome = directory.claim(error);
    switch (outcome) {
        case DirectoryLock::taken:
        case DirectoryLock::not_possible:
            return;
        case DirectoryLock::held_elsewhere:
        case DirectoryLock::failed:
        case DirectoryLock::lock_file_link:
            break;
    }
    std::string path;
    if (!platform().getcwd(path)) path = ".";
    if (outcome == DirectoryLock::lock_file_link) path += "/" + std::string(LOCK_FILE_NAME);
    error_stop(Report::open_failure, MARKER_CONNECTION, path, error);
}

void hand_over_year(YearCommit& commit) {
    if (std::optional<CommitFailure> failure = commit.hand_over_year()) {
        error_stop(Report::write_error, failure->number, failure->name, failure->error);
    }
}

void finish_year_commits(YearCommit& commit) {
    if (std::optional<CommitFailure> failure = commit.wait()) {
        error_stop(Report::write_error, failure->number, failure->name, failure->error);
    }
}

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
    if (!close_all_connections(failed_unit, failed_name, pending)) {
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
