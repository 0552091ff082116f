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

int write_staged_in_place(int& target_fd, std::vector<char>& bytes) {
    const int error =
        write_in_place(std::exchange(target_fd, -1), std::string_view(bytes.data(), bytes.size()));
    bytes.clear();
    return error;
}

// A torn file rewritten in place gets the new bytes its in-place copy holds, which must be the
// ones its record names.
int write_from_copy(const std::string& copy, const std::string& target, const ContentDigest& expected) {
    const int copy_fd = platform().open_retrying(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY, 0);
    if (copy_fd < 0) return errno;
    std::string bytes;
    const int error = platform().read_fully(copy_fd, bytes);
    platform().close(copy_fd);
    if (error != 0) return error;
    if (digest_of(bytes) != expected) return EBADMSG;
    const int fd = platform().open_retrying(target.c_str(), O_WRONLY | O_NOCTTY, 0);
    if (fd < 0) return errno;
    return write_in_place(fd, bytes);
}

}  // namespace

YearCommit::YearCommit(ChangeBar& bar, const RunDirectory& directory) : bar_(bar), directory_(directory) {
    for (StagedFile& staged : year_.staged) bar_.track(staged.replacement);
    for (StagedFile& staged : committing_.staged) bar_.track(staged.replacement);
}

YearCommit::~YearCommit() {
    if (committer_.joinable()) committer_.join();
    // A failed in-place commit leaves its other targets' handles open, and locked; an unfinished
    // year holds the handles of its files rewritten in place. Nothing was written through them.
    drop_in_place(committing_);
    drop_in_place(year_);
    for (StagedFile& staged : year_.staged) bar_.untrack(staged.replacement);
    for (StagedFile& staged : committing_.staged) bar_.untrack(staged.replacement);
}

void YearCommit::begin_year(std::int32_t year, std::optional<ContentDigest> state_in) {
    for (StagedFile& staged : year_.staged) {
        if (staged.replacement.active()) staged.replacement.discard(bar_);
        staged.described = false;
        staged.from_copy = false;
        staged.in_place = false;
    }
    drop_in_place(year_);
    year_.open = true;
    year_.year = year;
    year_.record = nullptr;
    year_.state_in = state_in;
    state_chained_ = false;
    year_.next_state.clear();
    year_.staged_count = 0;
    pending_facts_.reset();
    bar_.forget_creations();
}

void YearCommit::begin_recorded_year(const JournalYear& record) {
    begin_year(record.year, record.state_in);
    year_.record = &record;
}

void YearCommit::describe_next_file(const FileFacts& facts) {
    pending_facts_ = facts;
}

YearCommit::StagedFile* YearCommit::next_staged(int unit, const std::string& name) {
    if (year_.staged_count == year_.staged.size()) return nullptr;
    StagedFile& staged = year_.staged[year_.staged_count];
    staged.unit = unit;
    staged.name = name;
    staged.in_place = false;
    staged.from_copy = false;
    staged.described = pending_facts_.has_value();
    if (pending_facts_) staged.facts = std::move(*pending_facts_);
    pending_facts_.reset();
    return &staged;
}

void YearCommit::finish_from_copy(std::size_t index, int unit, const std::string& name) {
    FileFacts facts;
    facts.index = index;
    facts.name = year_.record != nullptr ? year_.record->files[index].name : name;
    pending_facts_ = std::move(facts);
    StagedFile* staged = next_staged(unit, name);
    if (staged == nullptr) return;
    staged->from_copy = true;
    ++year_.staged_count;
}

int YearCommit::stage_replacement(int unit, const std::string& name, FileReplacement& replacement) {
    StagedFile* staged = next_staged(unit, name);
    if (staged == nullptr) return ENOBUFS;
    if (const int error = replacement.write_rest(bar_)) return error;
    {
        // Swapped under the bar's lock, which a stop on another thread holds to find the new files.
        std::lock_guard<std::mutex> hold(bar_.lock);
        std::swap(staged->replacement, replacement);
        staged->replacement.swap_buffers(replacement);
    }
    ++year_.staged_count;
    return 0;
}

int YearCommit::stage_in_place(int unit, const std::string& name, int handle, std::vector<char>& bytes) {
    StagedFile* staged = next_staged(unit, name);
    if (staged == nullptr) return ENOBUFS;
    if (const int error = reserve_in_place(handle, bytes.size())) return error;
    staged->in_place = true;
    staged->target_fd = handle;
    staged->bytes.swap(bytes);
    bytes.clear();
    ++year_.staged_count;
    return 0;
}

void YearCommit::keep_state(std::vector<char> state) {
    year_.next_state = std::move(state);
    state_chained_ = true;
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
    return CommitFailure{year.staged[k].unit, year.staged[k].name, error};
}

// The year as its begin record gives it: a fresh year is described from what its files' reads
// and writes found; a year an interrupted run began keeps its record, and every file staged must
// come out with the new bytes it names. Gives 0, EINVAL when the year cannot be described whole,
// or EBADMSG for a file whose new bytes are not the recorded ones.
int YearCommit::describe_year(Year& year, JournalYear& record) {
    if (year.record != nullptr) {
        last_state_out_ = year.record->state_out;
        for (std::size_t k = 0; k < year.staged_count; ++k) {
            const StagedFile& staged = year.staged[k];
            if (!staged.described || staged.from_copy) continue;
            if (staged.new_digest != year.record->files[staged.facts.index].new_digest) return EBADMSG;
        }
        return 0;
    }
    if (year.staged_count != YEAR_FILE_COUNT) return EINVAL;
    record.year = year.year;
    record.state_in = year.state_in ? *year.state_in : last_state_out_;
    record.state_out = digest_of({year.next_state.data(), year.next_state.size()});
    last_state_out_ = record.state_out;
    for (std::size_t k = 0; k < year.staged_count; ++k) {
        const StagedFile& staged = year.staged[k];
        if (!staged.described || staged.facts.index != k) return EINVAL;
        JournalFile file;
        file.name = staged.facts.name;
        file.mode = staged.in_place ? RewriteMode::in_place : RewriteMode::replaced;
        file.before = staged.facts.stat;
        file.old_digest = staged.facts.old_digest;
        file.new_digest = staged.new_digest;
        file.start_holding = staged.facts.start_holding;
        record.files.push_back(std::move(file));
    }
    return 0;
}

// Before the renames: the year described, its in-place copies and the state the next year reads
// written and synced, and every name the begin record relies on made durable.
int YearCommit::prepare_journal(Year& year, JournalYear& fresh) {
    if (const int error = describe_year(year, fresh)) return error;
    for (std::size_t k = 0; k < year.staged_count; ++k) {
        const StagedFile& staged = year.staged[k];
        if (!staged.in_place) continue;
        if (const int error = write_synced_file(in_place_file_name(year.year, staged.facts.index),
                                                std::string_view(staged.bytes.data(), staged.bytes.size())))
            return error;
    }
    const JournalYear& record = year.record != nullptr ? *year.record : fresh;
    if (year.record == nullptr) journal_->compose_begin(fresh);
    if (!year.next_state.empty()) {
        if (const int error = journal_->write_state_file(year.year + 1, record.begin_line,
                                                         {year.next_state.data(), year.next_state.size()}))
            return error;
    }
    DirectorySyncs names(directory_.handle());
    if (const int error = names.add(".")) return error;
    return names.sync_all();
}

// Once the year's directory sync has ended: the year is done, and what only an unfinished year
// needed goes.
int YearCommit::record_year_done(const Year& year, const JournalYear& record) {
    std::vector<StatKey> after(record.files.size());
    for (std::size_t k = 0; k < record.files.size(); ++k) {
        if (!stat_key_of(record.files[k].name, after[k])) return errno;
    }
    if (const int error = journal_->record_done(year.year, after)) return error;
    for (std::size_t k = 0; k < record.files.size(); ++k) {
        if (record.files[k].mode == RewriteMode::in_place)
            platform().unlink(in_place_file_name(year.year, k).c_str());
    }
    // What this year read from the year before is needed no more: a run goes on after it.
    platform().unlink(state_file_name(year.year).c_str());
    return 0;
}

// Runs on the commit thread. It never stops the run itself; a stop that bars changes before the
// renames start makes it give up, and the stop removes the year's new files.
std::optional<CommitFailure> YearCommit::commit(Year& year) {
    DirectorySyncs syncs(directory_.handle());
    const auto failure_of = [&year](std::size_t k, int error) {
        return CommitFailure{year.staged[k].unit, year.staged[k].name, error};
    };
    // Every failure that can be seen before a rename is met here, while the year is still whole.
    // The new bytes' digests are taken while their writeback runs.
    const bool journalled_year = journalled() && year.staged_count > 0;
    for (std::size_t k = 0; k < year.staged_count; ++k) {
        StagedFile& staged = year.staged[k];
        if (staged.from_copy) continue;
        if (staged.in_place) {
            if (journalled_year) staged.new_digest = digest_of({staged.bytes.data(), staged.bytes.size()});
            continue;
        }
        staged.new_digest = staged.replacement.digest();
        int error = staged.replacement.sync_and_close(bar_);
        if (error == 0) error = syncs.add(staged.replacement.target_directory());
        if (error != 0) return failure_of(k, error);
    }
    JournalYear fresh;
    if (journalled_year) {
        int error = syncs.add(".");
        if (error == 0) error = prepare_journal(year, fresh);
        if (error != 0) return failure_of(0, error);
    }
    const JournalYear& record = year.record != nullptr ? *year.record : fresh;
    if (!bar_.begin_renames()) return std::nullopt;
    // A year an interrupted run began is partly rewritten already, unless it was all still to do.
    bool changed = false;
    for (std::size_t k = 0; k < year.staged_count; ++k) changed = changed || year.staged[k].from_copy;
    changed = changed || (year.record != nullptr && year.staged_count < YEAR_FILE_COUNT);
    // The begin record is synced before the first rename: a crash from here on is finished by the
    // next run.
    if (journalled_year && year.record == nullptr) {
        if (const int error = journal_->record_begin(fresh))
            return failed_during_renames(year, 0, error, false);
    }
    for (std::size_t k = 0; k < year.staged_count; ++k) {
        StagedFile& staged = year.staged[k];
        if (staged.in_place || staged.from_copy) continue;
        if (const int error = staged.replacement.rename_over_target(bar_))
            return failed_during_renames(year, k, error, changed);
        changed = true;
    }
    for (std::size_t k = 0; k < year.staged_count; ++k) {
        StagedFile& staged = year.staged[k];
        if (!staged.in_place && !staged.from_copy) continue;
        // Part of the file may be written: the year is partly rewritten whatever came before.
        const int error = staged.in_place ? write_staged_in_place(staged.target_fd, staged.bytes)
                                          : write_from_copy(in_place_file_name(year.year, staged.facts.index),
                                                            record.files[staged.facts.index].name,
                                                            record.files[staged.facts.index].new_digest);
        if (error != 0) return failed_during_renames(year, k, error, true);
        changed = true;
    }
    int sync_error = syncs.sync_all();
    if (sync_error == 0 && journalled_year) sync_error = record_year_done(year, record);
    // The year is done in the step that ends its renames, so that a stop never reads a state between.
    bar_.end_renames([&] { last_committed_year_ = year.year; });
    const std::size_t staged_count = year.staged_count;
    year.staged_count = 0;
    // Every file of the year holds its new bytes; only their names may not yet be durable.
    if (sync_error != 0 && staged_count > 0) return failure_of(0, sync_error);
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

}  // namespace augprep
