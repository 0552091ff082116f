#include "commit/year_commit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "os/platform.h"

namespace augprep {

namespace {

// Space for the new content of a file rewritten in place is reserved before the year's renames,
// so that a full disk or a file-size limit is met while every file of the year is still as it
// was. The size of the file is not changed by the reservation.
int reserve_in_place(int fd, std::size_t size) {
    rlim_t limit = RLIM_INFINITY;
    if (platform().file_size_limit(limit) && limit != RLIM_INFINITY && size > limit) return EFBIG;
    if (size == 0) return 0;
    if (platform().reserve_space(fd, static_cast<off_t>(size)) == 0) return 0;
    // A file system that cannot reserve space is written as it is.
    if (errno == EOPNOTSUPP || errno == ENOSYS) return 0;
    return errno;
}

// Writes held bytes into a target rewritten in place, from its first byte, cuts it behind them
// and syncs it; the handle is closed whatever happens.
int write_in_place(int& target_fd, std::vector<char>& bytes) {
    const int fd = target_fd;
    target_fd = -1;
    int error = 0;
    if (platform().lseek(fd, 0, SEEK_SET) < 0) error = errno;
    if (error == 0) error = platform().write_fully(fd, bytes.data(), bytes.size());
    if (error == 0 && platform().ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) error = errno;
    if (error == 0 && platform().fdatasync(fd) != 0) error = errno;
    if (platform().close(fd) != 0 && error == 0) error = errno;
    bytes.clear();
    return error;
}

}  // namespace

YearCommit::YearCommit(ChangeBar& bar, const RunDirectory& directory) : bar_(bar), directory_(directory) {
    for (StagedFile& staged : year_.staged) bar_.track(staged.replacement);
    for (StagedFile& staged : committing_.staged) bar_.track(staged.replacement);
}

YearCommit::~YearCommit() {
    if (committer_.joinable()) committer_.join();
    for (StagedFile& staged : year_.staged) bar_.untrack(staged.replacement);
    for (StagedFile& staged : committing_.staged) bar_.untrack(staged.replacement);
}

void YearCommit::begin_year(std::int32_t year) {
    for (StagedFile& staged : year_.staged) {
        if (staged.replacement.active()) staged.replacement.discard(bar_);
    }
    drop_in_place(year_);
    if (year_.state_fd >= 0) platform().close(year_.state_fd);
    year_.state_fd = -1;
    year_.open = true;
    year_.year = year;
    year_.staged_count = 0;
    bar_.forget_creations();
}

YearCommit::StagedFile* YearCommit::next_staged(int number, const std::string& name) {
    if (year_.staged_count == year_.staged.size()) return nullptr;
    StagedFile& staged = year_.staged[year_.staged_count];
    staged.number = number;
    staged.name = name;
    return &staged;
}

int YearCommit::stage_replacement(int number, const std::string& name, FileReplacement& replacement) {
    StagedFile* staged = next_staged(number, name);
    if (staged == nullptr) return ENOBUFS;
    if (const int error = replacement.write_rest(bar_)) return error;
    {
        // Swapped under the bar's lock, which a stop on another thread holds to find the new files.
        std::lock_guard<std::mutex> hold(bar_.lock);
        std::swap(staged->replacement, replacement);
        staged->replacement.swap_buffers(replacement);
    }
    staged->in_place = false;
    ++year_.staged_count;
    return 0;
}

int YearCommit::stage_in_place(int number, const std::string& name, const std::string& target, int handle,
                               std::vector<char>& bytes) {
    StagedFile* staged = next_staged(number, name);
    if (staged == nullptr) return ENOBUFS;
    if (const int error = reserve_in_place(handle, bytes.size())) return error;
    staged->in_place = true;
    staged->target = target;
    staged->target_fd = handle;
    staged->bytes.swap(bytes);
    bytes.clear();
    ++year_.staged_count;
    return 0;
}

int YearCommit::keep_state(std::int32_t next_year, const std::vector<char>& state) {
    // Once a stop has begun nothing more is created; the stop may be removing an unused journal.
    if (!journalled() || bar_.is_barred()) return 0;
    if (year_.state_fd >= 0) platform().close(year_.state_fd);
    year_.state_fd = -1;
    const std::string name = RunJournal::state_file(next_year);
    const int fd =
        platform().open_retrying(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) return errno;
    if (const int error = platform().write_fully(fd, state.data(), state.size())) {
        platform().close(fd);
        platform().unlink(name.c_str());
        return error;
    }
    year_.state_fd = fd;
    return 0;
}

std::optional<CommitFailure> YearCommit::hand_over_year() {
    // The year before must have ended first: its failure is reported before anything of this one.
    if (std::optional<CommitFailure> failure = wait()) return failure;
    year_.open = false;
    {
        // Swapped under the bar's lock, which a stop on another thread holds to find the new files.
        std::lock_guard<std::mutex> hold(bar_.lock);
        std::swap(year_, committing_);
    }
    committer_ = std::thread([this] { failure_ = commit(committing_); });
    return std::nullopt;
}

std::optional<CommitFailure> YearCommit::wait() {
    if (!committer_.joinable()) return std::nullopt;
    committer_.join();
    std::optional<CommitFailure> failure = std::move(failure_);
    failure_.reset();
    return failure;
}

// A failure of the year's file `k` once the renames have begun, which end here, in the same step
// that records whether the year is partly rewritten.
std::optional<CommitFailure> YearCommit::failed_during_renames(const Year& year, std::size_t k, int error,
                                                               bool changed) {
    bar_.end_renames([&] {
        if (changed) partly_rewritten_year_ = year.year;
    });
    return CommitFailure{year.staged[k].number, year.staged[k].name, error};
}

namespace {

bool is_plain_name(const std::string& path) {
    return !path.empty() && path.find('/') == std::string::npos;
}

// Writes a side file whole and syncs it; gives 0 or the errno.
int write_synced_file(const std::string& name, const std::vector<char>& bytes) {
    const int fd =
        platform().open_retrying(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) return errno;
    int error = platform().write_fully(fd, bytes.data(), bytes.size());
    if (error == 0 && platform().fdatasync(fd) != 0) error = errno;
    if (platform().close(fd) != 0 && error == 0) error = errno;
    return error;
}

}  // namespace

// Before the renames: the side files synced (the kept state, and the new content of every file
// rewritten in place), and the year described as the begin record will give it. A year whose
// files are not plain names of the run directory (a grid file that is a link elsewhere) cannot be
// finished from the journal: the journal is given up for the rest of the run.
int YearCommit::journal_begin(Year& year, JournalYear& record) {
    if (year.state_fd >= 0) {
        int error = platform().fdatasync(year.state_fd) != 0 ? errno : 0;
        if (platform().close(year.state_fd) != 0 && error == 0) error = errno;
        year.state_fd = -1;
        if (error != 0) return error;
    }
    record.year = year.year;
    for (std::size_t k = 0; k < year.staged_count; ++k) {
        StagedFile& staged = year.staged[k];
        JournalFile file;
        file.in_place = staged.in_place;
        file.target = staged.in_place ? staged.target : staged.replacement.target_path();
        file.source = staged.in_place ? RunJournal::in_place_file(k) : staged.replacement.new_path();
        if (!is_plain_name(file.target) || !is_plain_name(file.source)) {
            journal_->remove();
            return 0;
        }
        if (!identity_of(file.target, file.before)) return errno;
        if (staged.in_place) {
            if (const int error = write_synced_file(file.source, staged.bytes)) return error;
        }
        record.files.push_back(std::move(file));
    }
    return 0;
}

// Once the year's directory sync has ended: how its files look as the commit left them.
int YearCommit::journal_done(JournalYear& record) {
    for (const JournalFile& file : record.files) {
        FileIdentity identity;
        if (!identity_of(file.target, identity)) return errno;
        record.after.emplace_back(file.target, identity);
    }
    if (const int error = journal_->record_done(record)) return error;
    for (const JournalFile& file : record.files) {
        if (file.in_place) platform().unlink(file.source.c_str());
    }
    // What this year read from the year before is needed no more: a run goes on after it.
    platform().unlink(RunJournal::state_file(record.year).c_str());
    return 0;
}

// Runs on the commit thread. It never stops the run itself; a stop that bars changes before the
// renames start makes it give up, and the stop removes the year's new files.
std::optional<CommitFailure> YearCommit::commit(Year& year) {
    DirectorySyncs syncs(directory_.handle());
    // Every failure that can be seen before a rename is met here, while the year is still whole.
    for (std::size_t k = 0; k < year.staged_count; ++k) {
        StagedFile& staged = year.staged[k];
        if (staged.in_place) continue;
        int error = staged.replacement.sync_and_close(bar_);
        if (error == 0) error = syncs.add(staged.replacement.target_directory());
        if (error != 0) return CommitFailure{staged.number, staged.name, error};
    }
    JournalYear record;
    if (journalled()) {
        int error = syncs.add(".");
        if (error == 0) error = journal_begin(year, record);
        if (error != 0 && year.staged_count > 0)
            return CommitFailure{year.staged[0].number, year.staged[0].name, error};
    }
    if (!bar_.begin_renames()) return std::nullopt;
    // The begin record is synced before the first rename: a crash from here on is finished by the
    // next run.
    if (journalled() && record.year != 0 && year.staged_count > 0) {
        if (const int error = journal_->record_begin(record))
            return failed_during_renames(year, 0, error, false);
    }
    bool changed = false;
    for (std::size_t k = 0; k < year.staged_count; ++k) {
        StagedFile& staged = year.staged[k];
        if (staged.in_place) continue;
        if (const int error = staged.replacement.rename_over_target(bar_)) {
            return failed_during_renames(year, k, error, changed);
        }
        changed = true;
    }
    for (std::size_t k = 0; k < year.staged_count; ++k) {
        StagedFile& staged = year.staged[k];
        if (!staged.in_place) continue;
        // Part of the file may be written: the year is partly rewritten whatever came before.
        if (const int error = write_in_place(staged.target_fd, staged.bytes))
            return failed_during_renames(year, k, error, true);
        changed = true;
    }
    int sync_error = syncs.sync_all();
    if (sync_error == 0 && journalled() && record.year != 0) sync_error = journal_done(record);
    // The year is done in the step that ends its renames, so that a stop never reads a state between.
    bar_.end_renames([&] { last_committed_year_ = year.year; });
    const std::size_t staged_count = year.staged_count;
    year.staged_count = 0;
    // Every file of the year holds its new bytes; only their names may not yet be durable.
    if (sync_error != 0 && staged_count > 0)
        return CommitFailure{year.staged[0].number, year.staged[0].name, sync_error};
    return std::nullopt;
}

int YearCommit::commit_single(FileReplacement& replacement) {
    if (const int error = replacement.write_rest(bar_)) return error;
    if (const int error = replacement.sync_and_close(bar_)) return error;
    DirectorySyncs syncs(directory_.handle());
    if (const int error = syncs.add(replacement.target_directory())) {
        replacement.discard(bar_);
        return error;
    }
    if (!bar_.begin_renames()) {
        replacement.discard(bar_);
        return COMMIT_BARRED;
    }
    int error = replacement.rename_over_target(bar_);
    if (error == 0) error = syncs.sync_all();
    bar_.end_renames();
    return error;
}

int YearCommit::sync_written_file(int fd, const std::string& path) {
    if (platform().fdatasync(fd) != 0) return errno;
    std::string directory;
    directory_of(path, directory);
    DirectorySyncs syncs(directory_.handle());
    if (const int error = syncs.add(directory)) return error;
    return syncs.sync_all();
}

void YearCommit::drop_in_place(Year& year) {
    for (StagedFile& staged : year.staged) {
        if (staged.target_fd >= 0) platform().close(staged.target_fd);
        staged.target_fd = -1;
    }
}

void YearCommit::drop_unfinished_year() {
    drop_in_place(year_);
}

void YearCommit::reset_for_tests() {
    wait();
    // A failed in-place commit leaves its other targets' handles open, and locked.
    drop_in_place(committing_);
    partly_rewritten_year_ = NO_YEAR;
    year_.open = false;
    year_.staged_count = 0;
}

}  // namespace augprep
