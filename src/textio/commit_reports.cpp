/*
 * Turns the outcome of claiming the run directory and of the year commits into a plain return or a
 * stop with a report. A commit's failure surfaces at a later call, so its report takes unit and
 * name from the failure itself.
 */
#include "textio/commit_reports.h"

#include "os/platform.h"
#include "stop/termination.h"
#include "textio/connection_numbers.h"

namespace augprep {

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
    // The report still needs a name when the current directory's path cannot be had.
    if (!platform().getcwd(path)) path = ".";
    if (outcome == DirectoryLock::lock_file_link) path += "/" + std::string(LOCK_FILE_NAME);
    error_stop(Report::open_failure, MARKER_UNIT, path, error);
}

void hand_over_year(YearCommit& commit) {
    if (std::optional<CommitFailure> failure = commit.hand_over_year()) {
        error_stop(Report::write_error, failure->unit, failure->name, failure->error);
    }
}

void finish_year_commits(YearCommit& commit) {
    if (std::optional<CommitFailure> failure = commit.wait()) {
        error_stop(Report::write_error, failure->unit, failure->name, failure->error);
    }
}

}  // namespace augprep
