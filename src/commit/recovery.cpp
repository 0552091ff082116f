/*
 * Works out from the journal and the files on disk how far an unfinished year's commit got, then
 * completes it or gives it up. The files are all judged before the first change, since one changed
 * or lost file can decide for the whole year. Completion keeps a fixed order: renames and in-place
 * writes, directory sync, done record, removal of the side files. A failure part-way returns with
 * `error` set, and a later call judges the files afresh.
 */
#include "commit/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "commit/file_replace.h"
#include "os/platform.h"

namespace augprep {

namespace {

enum class FileState {
    to_rename,   // its new file waits, and the target is as the journal described it
    to_write,    // rewritten in place: its staged content waits in a side file
    renamed,     // its new file is gone and the target is no longer what it was: renamed already
    never_made,  // its new file is gone and the target is as it was: a stop removed it
    changed,     // the target was changed since: not ours to replace
};

bool exists(const std::string& path) {
    struct stat info {};
    return platform().lstat(path.c_str(), &info) == 0;
}

FileState state_of(const JournalFile& file) {
    FileIdentity now;
    const bool target_as_before = identity_of(file.target, now) && now == file.before;
    // For a file rewritten in place only the side file counts: the target may be half written, so
    // its identity proves nothing.
    if (file.in_place) return exists(file.source) ? FileState::to_write : FileState::renamed;
    if (exists(file.source)) return target_as_before ? FileState::to_rename : FileState::changed;
    return target_as_before ? FileState::never_made : FileState::renamed;
}

int read_whole(const std::string& path, std::string& bytes) {
    const int fd = platform().open_retrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY, 0);
    if (fd < 0) return errno;
    const int error = platform().read_fully(fd, bytes);
    platform().close(fd);
    return error;
}

int write_in_place(const JournalFile& file) {
    std::string bytes;
    // The staged bytes are read whole before the target is opened, so a failed read leaves the
    // target as it was.
    if (const int error = read_whole(file.source, bytes)) return error;
    const int fd = platform().open_retrying(file.target.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY, 0);
    if (fd < 0) return errno;
    int error = platform().write_fully(fd, bytes.data(), bytes.size());
    // Cuts the tail of a longer old file: 100 bytes written over 120 leave 20 to drop.
    if (error == 0 && platform().ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) error = errno;
    if (error == 0 && platform().fdatasync(fd) != 0) error = errno;
    if (platform().close(fd) != 0 && error == 0) error = errno;
    return error;
}

void remove_sources(const JournalYear& year) {
    for (const JournalFile& file : year.files) platform().unlink(file.source.c_str());
}

}  // namespace

Recovery finish_interrupted_year(RunJournal& journal, int directory_fd, int& error) {
    const JournalYear* unfinished = journal.unfinished_year();
    if (unfinished == nullptr) return Recovery::nothing;
    // A copy, because the journal's own entry must stay unfinished until the done record is
    // written.
    JournalYear year = *unfinished;
    std::vector<FileState> states;
    bool any_changed = false;
    bool any_made = false;
    bool any_lost = false;
    for (const JournalFile& file : year.files) {
        states.push_back(state_of(file));
        any_changed = any_changed || states.back() == FileState::changed;
        any_made = any_made || states.back() == FileState::renamed;
        any_lost = any_lost || states.back() == FileState::never_made;
    }
    // With one file renamed and another's new file lost, neither the old year nor the new one can
    // be had whole.
    if (any_changed || (any_made && any_lost)) {
        remove_sources(year);
        return Recovery::abandoned;
    }
    if (!any_made && any_lost) {
        remove_sources(year);
        return Recovery::untouched;
    }
    for (std::size_t k = 0; k < year.files.size(); ++k) {
        const JournalFile& file = year.files[k];
        if (states[k] == FileState::to_rename &&
            platform().rename(file.source.c_str(), file.target.c_str()) != 0) {
            error = errno;
            return Recovery::nothing;
        }
        if (states[k] == FileState::to_write) {
            if ((error = write_in_place(file)) != 0) return Recovery::nothing;
        }
    }
    // The renames must be on the medium before the done record, or a crash could leave a year
    // recorded done with old files.
    DirectorySyncs syncs(directory_fd);
    if ((error = syncs.add(".")) != 0 || (error = syncs.sync_all()) != 0) return Recovery::nothing;
    year.done = true;
    for (const JournalFile& file : year.files) {
        FileIdentity identity;
        if (!identity_of(file.target, identity)) {
            error = errno;
            return Recovery::nothing;
        }
        year.after.emplace_back(file.target, identity);
    }
    if ((error = journal.record_done(year)) != 0) return Recovery::nothing;
    for (const JournalFile& file : year.files) {
        // Side files stay until the done record is synced, so that after a crash before it the
        // write can be repeated.
        if (file.in_place) platform().unlink(file.source.c_str());
    }
    journal.note_done(year);
    return Recovery::finished;
}

}  // namespace augprep
