/*
 * Carries an interrupted run over into the next one through a single RunJournal that the three
 * public functions share. The first call loads the journal and settles a half-renamed year, the
 * second compares the recorded years with the range and the tables to find where work begins, and
 * the third starts a new record and hands it to the commit. The order matters, because the second
 * call relies on the years the first one loaded. Refusals and unreadable journals end the process
 * from inside these calls, so a caller sees only the outcomes it can go on from.
 */
#include "run/interrupted_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "commit/new_file.h"
#include "commit/recovery.h"
#include "os/platform.h"
#include "run/run_program.h"
#include "textio/connection_numbers.h"
#include "textio/status.h"
#include "textio/termination.h"

namespace augprep {

namespace {

// The line is built whole and written in one call. The result is ignored, so a closed standard
// error does not stop the recovery.
void say_on_standard_error(const std::string& text) {
    const std::string line = std::string(REPORT_PREFIX) + ": " + text + "\n";
    platform().write_fully(STDERR_FILENO, line.data(), line.size());
}

// Used only in reports: when the current directory cannot be told, the name is given relative to
// it, starting with "./".
std::string journal_path() {
    std::string path;
    if (!platform().getcwd(path)) path = ".";
    return path + "/" + std::string(JOURNAL_NAME);
}

bool journal_possible(const RunDirectory& directory) {
    return directory.locked() && directory.handle() >= 0 && directory.replacements_allowed();
}

// The verb is part of the text so that it agrees with the count: 4 and 4 give "year 4 was", 4 and
// 6 give "years 4 to 6 were".
std::string years_text(std::int32_t first, std::int32_t last) {
    if (first == last) return "year " + std::to_string(first) + " was";
    return "years " + std::to_string(first) + " to " + std::to_string(last) + " were";
}

[[noreturn]] void refuse(const std::string& why) {
    plain_stop(DIRECTORY_STATE_STATUS, std::string(REPORT_PREFIX) + ": " + why + "\n" +
                                           std::string(REPORT_PREFIX) + ": no year was changed\n");
}

// The latest record of the year: a run of the same tables after a restore records it again.
const JournalYear* done_year(const RunJournal& journal, std::int32_t year) {
    const std::vector<JournalYear>& years = journal.years();
    for (auto known = years.rbegin(); known != years.rend(); ++known) {
        // The newest record decides alone: if it is not done, an older done record of the same
        // year does not count.
        if (known->year == year) return known->done ? &*known : nullptr;
    }
    return nullptr;
}

bool done_as_left(const RunJournal& journal, std::int32_t year) {
    const JournalYear* known = done_year(journal, year);
    return known != nullptr && RunJournal::still_as_committed(*known);
}

// The done years of the journal whose files still hold what its run wrote, first and last.
bool done_years_as_left(const RunJournal& journal, std::int32_t& first, std::int32_t& last) {
    // While this stays false, first and last are not written, so they mean something only when the
    // result is true.
    bool any = false;
    for (const JournalYear& known : journal.years()) {
        if (!known.done || !RunJournal::still_as_committed(known)) continue;
        // Records may come in any order or repeat, hence the minimum and maximum. Gaps do not
        // show: years 3 and 5 give 3 to 5.
        first = any ? std::min(first, known.year) : known.year;
        last = any ? std::max(last, known.year) : known.year;
        any = true;
    }
    return any;
}

// The state the year reads from the year before, as the interrupted run kept it.
void load_state(GridStore& store, std::int32_t year) {
    const std::string name = RunJournal::state_file(year);
    // With O_NOFOLLOW a symbolic link in place of the state file fails to open, and is then
    // treated like a missing file: the store stays as it is.
    const int fd = platform().open_retrying(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY, 0);
    if (fd < 0) return;
    std::string bytes;
    const int error = platform().read_fully(fd, bytes);
    platform().close(fd);
    // A state file that cannot be read whole is no state: the year starts from the cleared store.
    if (error == 0) restore_carried_state(store, bytes);
}

}  // namespace

bool recover_interrupted_run(RunJournal& journal, const RunDirectory& directory, bool check,
                             std::vector<std::string>& notes) {
    // Without the lock the journal is not even read, and the caller is told that none is there.
    if (!directory.locked()) return false;
    int error = 0;
    // The two failing cases have no break: they rely on error_stop not returning. Only a read
    // failure has a system error to pass on.
    switch (journal.load(error)) {
        case JournalLoad::none:
            return false;
        case JournalLoad::untrusted:
            error_stop(Report::open_failure, MARKER_CONNECTION, journal_path());
        case JournalLoad::failed:
            error_stop(Report::open_failure, MARKER_CONNECTION, journal_path(), error);
        case JournalLoad::loaded:
            break;
    }
    // In a copy no file is the one the journal names, so every done year would look restored and
    // run again, augmenting a second time what the copy holds augmented. A complete journal
    // beside the marker tells of nothing left to do and only goes.
    if (!journal.years().empty() && journal.written_elsewhere(directory.handle()) &&
        !(journal.complete() && run_marker_present())) {
        refuse(std::string("the run journal ") + std::string(JOURNAL_NAME) +
               " was written in another directory, of which this one is a copy: which of its years "
               "are done here cannot be told; run the same command where the run was interrupted, or "
               "restore the grid files from a copy and remove " +
               std::string(JOURNAL_NAME));
    }
    const JournalYear* unfinished = journal.unfinished_year();
    if (unfinished == nullptr) return true;
    if (check) {
        // A check stops short of the renames and leaves the year unfinished, so the journal still
        // lists it as such afterwards.
        notes.push_back("year " + std::to_string(unfinished->year) +
                        " of an interrupted run would be finished");
        return true;
    }
    const std::int32_t year = unfinished->year;
    switch (finish_interrupted_year(journal, directory.handle(), error)) {
        case Recovery::finished:
            say_on_standard_error("year " + std::to_string(year) + " of an interrupted run was finished");
            break;
        case Recovery::abandoned:
            say_on_standard_error("year " + std::to_string(year) +
                                  " of an interrupted run was changed since it began; it is not done");
            break;
        case Recovery::untouched:
            break;
        case Recovery::nothing:
            if (error != 0) error_stop(Report::write_error, MARKER_CONNECTION, journal_path(), error);
            break;
    }
    return true;
}

std::int32_t resume_from(RunJournal& journal, GridStore& store, std::int32_t start, std::int32_t end,
                         bool check, std::vector<std::string>& notes) {
    if (journal.years().empty()) return start;
    std::int32_t first = 0;
    std::int32_t last = 0;
    if (journal.scenario() != scenario_digest(store)) {
        // Other tables matter only while some done year still holds their bytes. If all were
        // restored or changed, the whole range starts afresh.
        if (!done_years_as_left(journal, first, last)) return start;
        refuse(years_text(first, last) +
               " done here by an interrupted run of other tables; run it again with " +
               "the same tables to finish it, or restore the grid files from a copy");
    }
    std::int32_t resume = start;
    while (resume <= end && done_as_left(journal, resume)) ++resume;
    // A done year after the first one to process would be augmented twice. With range 1 to 5,
    // years 1, 2 and 4 done and 3 changed, resume is 3 and year 4 causes the refusal. The 64-bit
    // counter can step past an end at the 32-bit limit.
    for (std::int64_t later = std::int64_t{resume} + 1; later <= end; ++later) {
        if (!done_as_left(journal, static_cast<std::int32_t>(later))) continue;
        refuse("year " + std::to_string(resume) + " was changed since an interrupted run, but it finished " +
               "year " + std::to_string(later) + " after it; restore the grid files from a copy");
    }
    // Loaded even when nothing is skipped, since the year before the range may have left its
    // state.
    load_state(store, resume);
    if (resume == start) return start;
    const std::string what = years_text(start, resume - 1) + " done by an interrupted run; ";
    if (check) {
        notes.push_back(what + (resume > end ? "a run would write only the run marker"
                                             : "a run would go on from " + std::to_string(resume)));
    } else {
        say_on_standard_error(what + (resume > end ? "only the run marker is left to write"
                                                   : "going on from " + std::to_string(resume)));
    }
    // This is end + 1 when the whole range is done, which leaves no year to process.
    return resume;
}

void start_journal(RunJournal& journal, const RunDirectory& directory, YearCommit& commit,
                   std::uint64_t scenario) {
    constexpr const char* NO_JOURNAL =
        "warning: this directory keeps no run journal; a crash here cannot be recovered";
    if (!journal_possible(directory)) {
        say_on_standard_error(NO_JOURNAL);
        return;
    }
    // A nonzero result is the error. One that is not a refusal of new files ends the run here,
    // before the commit is given a journal.
    if (const int error = journal.start(scenario, directory.handle())) {
        // A directory that refuses new files has its grid files rewritten in place, without one.
        if (!is_refusal(error)) error_stop(Report::open_failure, MARKER_CONNECTION, journal_path(), error);
        journal.remove();
        say_on_standard_error(NO_JOURNAL);
        return;
    }
    // Reached only with a started journal. The commit gets a pointer, so the journal must outlive
    // the commit's use of it.
    commit.use_journal(&journal);
}

}  // namespace augprep
