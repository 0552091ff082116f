#include "journal/interrupted_run.h"

#include <unistd.h>

#include <bit>
#include <cerrno>

#include "commit/new_file.h"
#include "journal/recovery.h"
#include "os/platform.h"
#include "stop/messages.h"
#include "stop/report_table.h"
#include "stop/termination.h"
#include "textio/connection_numbers.h"

namespace augprep {

namespace {

std::string path_in_directory(std::string_view name) {
    std::string path;
    if (!platform().getcwd(path)) path = ".";
    return path + "/" + std::string(name);
}

std::string journal_path() {
    return path_in_directory(JOURNAL_NAME);
}

bool journal_possible(const RunDirectory& directory) {
    return directory.locked() && directory.handle() >= 0 && directory.replacements_allowed();
}

// The years a plan line or a refusal begins with.
std::string years_text(std::int32_t first, std::int32_t last) {
    if (first == last) return "year " + std::to_string(first) + " was";
    return "years " + std::to_string(first) + " to " + std::to_string(last) + " were";
}

// `why`, a whole message line, and that nothing was changed.
[[noreturn]] void refuse(const std::string& why) {
    plain_stop(ExitStatus::directory_state, why + message_line(Message::no_year_changed));
}

[[noreturn]] void refuse_other_tables(std::int32_t first, std::int32_t last) {
    refuse(message_line(Message::other_tables, years_text(first, last)));
}

[[noreturn]] void refuse_lost_state(std::int32_t year) {
    refuse(message_line(Message::state_lost, year, state_file_name(year)));
}

[[noreturn]] void journal_damaged(const RunJournal& journal) {
    ReportLocation where;
    where.file = journal.damage_file();
    where.line = journal.damage_line();
    error_stop(Report::open_failure, MARKER_UNIT, journal_path(), 0, &where);
}

// What each file of a begun year holds now; a file someone changed ends the run, before any
// change, naming it and the way out.
std::array<FileNow, YEAR_FILE_COUNT> files_now(const JournalYear& year) {
    std::array<FileNow, YEAR_FILE_COUNT> now{};
    for (std::size_t k = 0; k < YEAR_FILE_COUNT; ++k) {
        int error = 0;
        now[k] = file_now(year, k, error);
        const std::string& name = year.files[k].name;
        if (error != 0)
            error_stop(Report::read_error, static_cast<int>(year.year) * YEAR_CONNECTION_MULTIPLIER,
                       path_in_directory(name), error);
    }
    return now;
}

[[noreturn]] void refuse_changed_file(const JournalYear& year, std::size_t k) {
    refuse(message_line(Message::file_changed_since, year.files[k].name, year.year));
}

bool all_are(const std::array<FileNow, YEAR_FILE_COUNT>& now, FileNow wanted) {
    for (const FileNow file : now) {
        if (file != wanted) return false;
    }
    return true;
}

// Where the state the next year starts from is, as the plan walks the years.
struct KnownState {
    enum class Where { store, file, unknown } where = Where::store;
    ContentDigest digest;  // of the carried state in the store
};

ContentDigest digest_of_store(const GridStore& store) {
    const std::vector<char> state = carried_state(store);
    return digest_of({state.data(), state.size()});
}

// The state file of `year`, when it holds what the year before handed on.
bool state_file_vouched(const RunJournal& journal, std::int32_t year) {
    const auto file = journal.state_files().find(year);
    const JournalYear* before = journal.year(year - 1);
    return file != journal.state_files().end() && before != nullptr &&
           file->second.payload_digest == before->state_out;
}

bool state_file_holds(const RunJournal& journal, std::int32_t year, const ContentDigest& digest) {
    const auto file = journal.state_files().find(year);
    return file != journal.state_files().end() && file->second.payload_digest == digest;
}

// A year an interrupted run began: passed over, or finished from its old bytes and copies.
YearStep plan_recorded_year(const RunJournal& journal, const JournalYear& record, KnownState& known) {
    YearStep step;
    step.year = record.year;
    const std::array<FileNow, YEAR_FILE_COUNT> now = files_now(record);
    for (std::size_t k = 0; k < YEAR_FILE_COUNT; ++k) {
        if (now[k] == FileNow::changed) refuse_changed_file(record, k);
    }
    const auto after_it = [&] {
        if (state_file_holds(journal, record.year + 1, record.state_out)) {
            known = {KnownState::Where::file, record.state_out};
        } else {
            known = {KnownState::Where::unknown, {}};
        }
    };
    if (all_are(now, FileNow::done)) {
        step.passed_over = true;
        after_it();
        return step;
    }
    step.work.record = &record;
    for (std::size_t k = 0; k < YEAR_FILE_COUNT; ++k) {
        step.work.files[k] = now[k] == FileNow::to_do       ? FileWork::compute
                             : now[k] == FileNow::from_copy ? FileWork::from_copy
                                                            : FileWork::done;
    }
    // Only the .mi file reads the state itself; the masked files start from their recorded values.
    if (step.work.files[0] == FileWork::compute) {
        if (known.where == KnownState::Where::store && known.digest == record.state_in) {
        } else if (state_file_holds(journal, record.year, record.state_in)) {
            step.loads_state = true;
        } else {
            refuse_lost_state(record.year);
        }
    }
    step.work.keeps_state = all_are(now, FileNow::to_do);
    if (step.work.keeps_state) {
        known = {KnownState::Where::store, record.state_out};
    } else {
        after_it();
    }
    return step;
}

// A year no run began: computed from the state the year before handed on.
YearStep plan_fresh_year(const RunJournal& journal, std::int32_t year, bool first, KnownState& known) {
    YearStep step;
    step.year = year;
    // The first year of a range goes on from what an interrupted run handed it, where it did.
    if ((first || known.where != KnownState::Where::store) && state_file_vouched(journal, year)) {
        step.loads_state = true;
    } else if (known.where != KnownState::Where::store) {
        refuse_lost_state(year);
    }
    known.where = KnownState::Where::store;
    return step;
}

// The years of every begun year of the journal that hold anything but their old bytes.
bool years_touched(const RunJournal& journal, std::int32_t& first, std::int32_t& last) {
    bool any = false;
    for (const auto& [year, record] : journal.years()) {
        if (all_are(files_now(record), FileNow::to_do)) continue;
        first = any ? std::min(first, year) : year;
        last = any ? std::max(last, year) : year;
        any = true;
    }
    return any;
}

// What the run says: the years passed over at the start of the range and where it goes on, each
// year finished from its journal, and any other year passed over.
void describe(RunPlan& plan, std::int32_t end, bool check) {
    const std::vector<YearStep>& steps = plan.steps;
    std::size_t prefix = 0;
    while (prefix < steps.size() && steps[prefix].passed_over) ++prefix;
    if (prefix > 0) {
        const std::int32_t last = steps[prefix - 1].year;
        plan.done_before = last;
        const std::string what = years_text(steps.front().year, last);
        const bool all = last == end;
        const std::int64_t next = std::int64_t{last} + 1;
        if (check) {
            plan.lines.push_back(all ? message_text(Message::done_before_check_only_marker, what)
                                     : message_text(Message::done_before_check_goes_on, what, next));
        } else {
            plan.lines.push_back(all ? message_text(Message::done_before_only_marker, what)
                                     : message_text(Message::done_before_goes_on, what, next));
        }
    }
    for (std::size_t k = prefix; k < steps.size(); ++k) {
        const YearStep& step = steps[k];
        if (step.passed_over) {
            std::size_t last = k;
            while (last + 1 < steps.size() && steps[last + 1].passed_over) ++last;
            const std::string what = years_text(step.year, steps[last].year);
            plan.lines.push_back(check       ? message_text(Message::passed_over_in_check, what)
                                 : last == k ? message_text(Message::year_passed_over, what)
                                             : message_text(Message::years_passed_over, what));
            k = last;
            continue;
        }
        if (step.work.record == nullptr) continue;
        int left = 0;
        bool from_copy = false;
        std::string names;
        for (std::size_t file = 0; file < YEAR_FILE_COUNT; ++file) {
            const FileWork work = step.work.files[file];
            if (work == FileWork::done) continue;
            ++left;
            from_copy = from_copy || work == FileWork::from_copy;
            names += (names.empty() ? "" : " ") + step.work.record->files[file].name;
        }
        // A year whose every file is still to do is a year like any other.
        if (left == static_cast<int>(YEAR_FILE_COUNT) && !from_copy) continue;
        plan.lines.push_back(
            check ? message_text(Message::finished_from_journal_in_check, step.year, left, names)
                  : message_text(Message::finished_from_journal, step.year, left, names));
    }
}

// The last year of the range the journal has a say in: beyond the last year it records, and the
// one after it (which reads the state that year handed on), every year is a fresh one.
template <class Years>
std::int64_t last_planned_year(const Years& years, std::int32_t end) {
    std::int64_t last = std::int64_t{JOURNAL_FIRST_YEAR} - 1;
    for (const auto& entry : years) last = std::max<std::int64_t>(last, entry.year + std::int64_t{1});
    return std::min<std::int64_t>(last, end);
}

RunPlan plan_current(const RunJournal& journal, const GridStore& store, std::int32_t start, std::int32_t end,
                     bool check) {
    if (journal.scenario() != scenario_digest(store)) {
        std::int32_t first = 0;
        std::int32_t last = 0;
        if (years_touched(journal, first, last)) refuse_other_tables(first, last);
        // Nothing of it was ever changed: it describes nothing done, and a new journal replaces it.
        return {};
    }
    RunPlan plan;
    plan.found = FoundJournal::current;
    plan.keeps_journal = true;
    KnownState known{KnownState::Where::store, digest_of_store(store)};
    std::int64_t last = std::int64_t{JOURNAL_FIRST_YEAR} - 1;
    for (const auto& [year, record] : journal.years())
        last = std::max<std::int64_t>(last, year + std::int64_t{1});
    last = std::min<std::int64_t>(last, end);
    for (std::int64_t year = start; year <= last; ++year) {
        const auto y = static_cast<std::int32_t>(year);
        const JournalYear* record = journal.year(y);
        plan.steps.push_back(record != nullptr ? plan_recorded_year(journal, *record, known)
                                               : plan_fresh_year(journal, y, year == start, known));
    }
    describe(plan, end, check);
    return plan;
}

// The journal of an earlier format, by its rules: the first years of the range done as they were
// left are passed over, the rest run as fresh years.
void plan_older_steps(RunPlan& plan, const OlderJournal& older, std::int32_t start, std::int32_t end,
                      bool check) {
    plan.steps.clear();
    plan.lines.clear();
    const std::int64_t last = last_planned_year(older.years(), end);
    std::int64_t resume = start;
    while (resume <= last && older.done_as_left(static_cast<std::int32_t>(resume))) ++resume;
    for (std::int64_t later = resume + 1; later <= last; ++later) {
        if (!older.done_as_left(static_cast<std::int32_t>(later))) continue;
        refuse(message_line(Message::older_year_changed, resume, later));
    }
    for (std::int64_t year = start; year < resume; ++year) {
        YearStep step;
        step.year = static_cast<std::int32_t>(year);
        step.passed_over = year < resume;
        plan.steps.push_back(step);
    }
    describe(plan, end, check);
}

RunPlan plan_older(OlderJournal& older, const GridStore& store, const RunDirectory& directory,
                   std::int32_t start, std::int32_t end, bool check) {
    RunPlan plan;
    plan.found = FoundJournal::older;
    if (!older.years().empty() && older.written_elsewhere(directory.handle())) {
        refuse(message_line(Message::journal_of_a_copy, JOURNAL_NAME));
    }
    if (older.scenario() != scenario_digest(store)) {
        bool any = false;
        std::int32_t first = 0;
        std::int32_t last = 0;
        for (const OlderJournalYear& year : older.years()) {
            if (!older.done_as_left(year.year)) continue;
            first = any ? std::min(first, year.year) : year.year;
            last = any ? std::max(last, year.year) : year.year;
            any = true;
        }
        if (any) refuse_other_tables(first, last);
        return {};
    }
    if (check) {
        std::vector<std::string> unfinished;
        if (const OlderJournalYear* year = older.unfinished_year())
            unfinished.push_back(message_text(Message::unfinished_year_in_check, year->year));
        plan_older_steps(plan, older, start, end, check);
        plan.lines.insert(plan.lines.begin(), unfinished.begin(), unfinished.end());
    }
    return plan;
}

// An earlier format's journal, finished by its rules: its unfinished year completed, the first
// years of the range it did passed over, and the state the next one reads loaded (also given, for
// today's journal to keep). Gives the year the run goes on from.
std::int64_t finish_older(RunPlan& plan, OlderJournal& older, GridStore& store, const RunDirectory& directory,
                          std::int32_t start, std::int32_t end, std::string& payload) {
    int error = 0;
    if (const OlderJournalYear* unfinished = older.unfinished_year()) {
        const std::int32_t year = unfinished->year;
        switch (older.finish_unfinished_year(directory.handle(), error)) {
            case OlderRecovery::finished:
                say_on_standard_error(Message::unfinished_year_finished, year);
                break;
            case OlderRecovery::abandoned:
                say_on_standard_error(Message::unfinished_year_abandoned, year);
                break;
            case OlderRecovery::untouched:
                break;
            case OlderRecovery::nothing:
                if (error != 0) error_stop(Report::write_error, MARKER_UNIT, journal_path(), error);
                break;
        }
    }
    plan_older_steps(plan, older, start, end, false);
    const std::int64_t resume = std::int64_t{start} + static_cast<std::int64_t>(plan.steps.size());
    payload.clear();
    if (resume > end || !OlderJournal::read_state(static_cast<std::int32_t>(resume), payload) ||
        !restore_carried_state(store, payload))
        payload.clear();
    return resume;
}

// Then a journal of today's format replaces it and takes over its done years, each described by
// the bytes its files hold now (the bytes they held before are not known: they never match), and
// the state the run goes on from is kept in today's form, with the record of the year before it.
void take_over_older(const OlderJournal& older, RunJournal& journal, const GridStore& store,
                     const RunDirectory& directory, std::int64_t resume, const std::string& payload) {
    int error = 0;
    if (const int failure = journal.start(false, scenario_digest(store), directory.handle()))
        error_stop(Report::open_failure, MARKER_UNIT, journal_path(), failure);
    for (const OlderJournalYear& done : older.years()) {
        if (!older.done_as_left(done.year) || done.year < JOURNAL_FIRST_YEAR ||
            done.year > JOURNAL_LAST_YEAR || done.files.size() != YEAR_FILE_COUNT)
            continue;
        JournalYear record;
        record.year = done.year;
        if (done.year + std::int64_t{1} == resume && !payload.empty()) record.state_out = digest_of(payload);
        std::vector<StatKey> after;
        for (const OlderJournalFile& file : done.files) {
            JournalFile taken;
            taken.name = file.target;
            StatKey key;
            if (!stat_key_of(file.target, key) || digest_of_file(file.target, taken.new_digest) != 0)
                error_stop(Report::read_error, MARKER_UNIT, path_in_directory(file.target), errno);
            after.push_back(key);
            record.files.push_back(std::move(taken));
        }
        journal.compose_begin(record);
        if ((error = journal.record_begin(record)) != 0 ||
            (error = journal.record_done(done.year, after)) != 0)
            error_stop(Report::write_error, MARKER_UNIT, journal_path(), error);
    }
}

}  // namespace

FoundJournal read_journal(RunJournal& journal, OlderJournal& older, const RunDirectory& directory) {
    // A journal beside which no lock is held may be another run's, still at work.
    if (!directory.locked()) return FoundJournal::none;
    int error = 0;
    switch (journal.load(error)) {
        case JournalLoad::none:
            return FoundJournal::none;
        case JournalLoad::loaded:
            return FoundJournal::current;
        case JournalLoad::damaged:
            journal_damaged(journal);
        case JournalLoad::untrusted:
            error_stop(Report::open_failure, MARKER_UNIT, journal_path());
        case JournalLoad::failed:
            error_stop(Report::open_failure, MARKER_UNIT, journal_path(), error);
        case JournalLoad::older:
            break;
    }
    switch (older.load(error)) {
        case JournalLoad::none:
            return FoundJournal::none;
        case JournalLoad::failed:
            error_stop(Report::open_failure, MARKER_UNIT, journal_path(), error);
        case JournalLoad::loaded:
            return FoundJournal::older;
        default:
            error_stop(Report::open_failure, MARKER_UNIT, journal_path());
    }
}

bool journal_complete(FoundJournal found, const RunJournal& journal, const OlderJournal& older) {
    if (found == FoundJournal::current) return journal.complete();
    if (found == FoundJournal::older) return older.complete();
    return false;
}

RunPlan plan_run(FoundJournal found, const RunJournal& journal, OlderJournal& older, const GridStore& store,
                 const RunDirectory& directory, std::int32_t start, std::int32_t end, bool check) {
    if (found == FoundJournal::current) return plan_current(journal, store, start, end, check);
    if (found == FoundJournal::older) return plan_older(older, store, directory, start, end, check);
    return {};
}

const YearStep* RunPlan::step_for(std::int32_t year) const {
    if (steps.empty() || year < steps.front().year) return nullptr;
    const auto at = static_cast<std::size_t>(std::int64_t{year} - steps.front().year);
    return at < steps.size() ? &steps[at] : nullptr;
}

void start_run(RunPlan& plan, RunJournal& journal, OlderJournal& older, GridStore& store,
               RunDirectory& directory, YearCommit& commit, std::int32_t start, std::int32_t end) {
    const bool possible = journal_possible(directory);
    std::string older_state;
    std::int64_t resume = start;
    if (plan.found == FoundJournal::older)
        resume = finish_older(plan, older, store, directory, start, end, older_state);
    const std::vector<std::string> keep =
        plan.found == FoundJournal::older ? older.needed_files() : std::vector<std::string>{};
    const int removed = directory.remove_stale_files(is_replacement_file_name, keep);
    if (removed > 0 && plan.found == FoundJournal::none) {
        say_on_standard_error(Message::new_files_removed);
    }
    for (const std::string& line : plan.lines) say_on_standard_error(Message::plan_line, line);
    if (!possible) {
        say_on_standard_error(Message::no_run_journal);
        return;
    }
    if (plan.found == FoundJournal::older) {
        take_over_older(older, journal, store, directory, resume, older_state);
    } else {
        if (const int error = journal.start(plan.keeps_journal, scenario_digest(store), directory.handle())) {
            // A directory that refuses new files has its grid files rewritten in place, without one.
            if (plan.keeps_journal || !is_refusal(error))
                error_stop(Report::open_failure, MARKER_UNIT, journal_path(), error);
            journal.remove();
            say_on_standard_error(Message::no_run_journal);
            return;
        }
    }
    commit.use_journal(&journal);
}

void load_state_for(const RunJournal& journal, GridStore& store, std::int32_t year) {
    std::string payload;
    if (!journal.read_state(year, payload) || !restore_carried_state(store, payload))
        error_stop(Report::read_error, MARKER_UNIT, path_in_directory(state_file_name(year)), EIO);
}

}  // namespace augprep
