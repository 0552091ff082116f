#include "run/run_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commit/new_file.h"
#include "grid/grid_store.h"
#include "journal/interrupted_run.h"
#include "journal/run_journal.h"
#include "map/scenario_map.h"
#include "os/platform.h"
#include "run/check_json.h"
#include "run/check_summary.h"
#include "run/run_cleanup.h"
#include "stop/messages.h"
#include "stop/progress_line.h"
#include "stop/termination.h"
#include "tables/scenario_tables.h"
#include "textio/commit_reports.h"
#include "textio/connections.h"
#include "textio/record_writer.h"
#include "yearly/yearly_cycle.h"

namespace augprep {

namespace {

// A range this long shows which year it is at, when standard error is a terminal.
constexpr std::int64_t PROGRESS_MIN_YEARS = 10;

// How far the run has come, for the line every stop ends with. Written by the main flow, read
// by whichever thread stops: the signal thread asks for that line through a plain function, so
// this stays at namespace scope rather than being handed down.
enum class Stage { before_years, in_years, after_years };
struct RunProgress {
    std::atomic<Stage> stage{Stage::before_years};
    std::atomic<std::int32_t> start{0};
    std::atomic<std::int32_t> end{0};
    std::atomic<bool> checking{false};  // a check changes no year, whatever it met
    // The last year an interrupted run finished before this run's first, or NO_YEAR.
    std::atomic<std::int32_t> done_before{NO_YEAR};
    std::atomic<bool> journalled{false};             // a crash here is finished by the same command again
    std::atomic<const YearCommit*> commit{nullptr};  // whose years the restart line counts
};
RunProgress progress;

// What a run or a check has found so far, for the JSON summary its stop writes: written by the
// main flow under the lock, read under it by whichever thread stops (the signal thread too, which
// is why it stays at namespace scope).
struct RunRecord {
    std::mutex lock;
    CheckOutcome outcome;
    SummaryFacts facts;
    std::vector<std::int32_t> planned_finishes;  // years the plan finishes from the journal
};
RunRecord record;

template <class Change>
void update_record(Change change) {
    std::lock_guard<std::mutex> hold(record.lock);
    change(record);
}

// The years this run committed: from the first year of the range to the last one committed,
// those the plan did not pass over.
std::vector<std::int32_t> years_done(const RunRecord& known) {
    std::vector<std::int32_t> done;
    const YearCommit* commit = progress.commit.load();
    if (known.facts.check || commit == nullptr || progress.stage == Stage::before_years) return done;
    const std::int32_t last = commit->last_committed_year();
    if (last == NO_YEAR) return done;
    for (std::int64_t year = known.outcome.start; year <= last; ++year) {
        const auto y = static_cast<std::int32_t>(year);
        const auto& passed = known.facts.years_passed_over;
        if (std::find(passed.begin(), passed.end(), y) == passed.end()) done.push_back(y);
    }
    return done;
}

// The writer every stop calls when a script asked for --json: one JSON object on standard output.
void write_summary(const StopOutcome& stop) {
    std::string line;
    {
        std::lock_guard<std::mutex> hold(record.lock);
        SummaryFacts facts = record.facts;
        facts.years_done = years_done(record);
        for (const std::int32_t year : record.planned_finishes) {
            if (std::find(facts.years_done.begin(), facts.years_done.end(), year) != facts.years_done.end())
                facts.years_finished.push_back(year);
        }
        struct stat info {};
        facts.journal_left = platform().lstat(std::string(JOURNAL_NAME).c_str(), &info) == 0;
        facts.files_changed =
            !facts.check && (!facts.years_done.empty() || stop.kind == StopOutcome::Kind::completed);
        line = summary_json(record.outcome, facts, stop) + "\n";
    }
    platform().write_fully(STDOUT_FILENO, line.data(), line.size());
}

std::string restart_line() {
    if (progress.checking || progress.stage == Stage::before_years)
        return message_line(Message::no_year_changed);
    const YearCommit* commit = progress.commit.load();
    const std::int32_t partly = commit != nullptr ? commit->partly_rewritten_year() : NO_YEAR;
    if (partly != NO_YEAR) {
        return progress.journalled ? message_line(Message::partly_rewritten_run_again, partly)
                                   : message_line(Message::partly_rewritten_restore, partly);
    }
    std::int32_t done = commit != nullptr ? commit->last_committed_year() : NO_YEAR;
    if (done == NO_YEAR) done = progress.done_before;
    // A stop that waited for the range's last year to commit leaves nothing but the marker: a range
    // starting after its end would be no range at all.
    if (progress.stage == Stage::after_years || (done != NO_YEAR && done >= progress.end))
        return message_line(Message::only_marker_missing);
    if (done == NO_YEAR || done < progress.start) return message_line(Message::no_year_changed);
    return message_line(Message::years_done_run_again, done, std::int64_t{done} + 1);
}

void say(ConnectionTable& units, std::string_view text) {
    write_text_record(units, CONSOLE_OUTPUT_UNIT, text);
}

// Every console answer starts at 0, so an answer that gives no value (a null, a slash) keeps 0.
std::int32_t read_confirmation(ConnectionTable& units) {
    std::int32_t answer = 0;
    FreeFormReader& console = units.reader_for(CONSOLE_INPUT_UNIT);
    console.begin_read(false);
    console.read_int32(answer);
    console.end_read();
    return answer;
}

struct YearRange {
    std::int32_t start = 0;
    std::int32_t end = 0;
};

YearRange read_year_range(ConnectionTable& units) {
    YearRange range;
    FreeFormReader& console = units.reader_for(CONSOLE_INPUT_UNIT);
    console.begin_read(false);
    console.read_int32(range.start);
    console.read_int32(range.end);
    console.end_read();
    return range;
}

// Points an array-bounds stop at the year of --range that lies outside the store's years.
class RangeOptionLocator final : public ReportLocator {
  public:
    explicit RangeOptionLocator(const YearRange& range)
        : range_(range), previous_(stop_state().bounds_locator) {
        stop_state().bounds_locator = this;
    }
    ~RangeOptionLocator() override { stop_state().bounds_locator = previous_; }
    RangeOptionLocator(const RangeOptionLocator&) = delete;
    RangeOptionLocator& operator=(const RangeOptionLocator&) = delete;

    bool locate(Report, int, ReportLocation& where) const override {
        const bool first_outside = range_.start < 1 || range_.start > YEAR_SLOTS;
        const std::int32_t year = first_outside ? range_.start : range_.end;
        if (!first_outside && year >= 1 && year <= YEAR_SLOTS) return false;
        text_ = std::to_string(year);
        where.file = "option --range";
        where.item = first_outside ? 1 : 2;
        where.text = text_;
        where.has_text = true;
        return true;
    }

  private:
    const YearRange& range_;
    const ReportLocator* previous_;
    mutable std::string text_;
};

// A present marker with answers given by options: the script did not say --again, so nothing is
// touched (status 3, the directory's state, as against 2 for a malformed request).
[[noreturn]] void refuse_already_run() {
    plain_stop(ExitStatus::directory_state,
               message_line(Message::already_run, MARKER_NAME) + message_line(Message::no_year_changed));
}

// The run guard: the dialogue asks, a script has said beforehand. True when the run goes on past
// a present marker.
bool pass_run_guard(ConnectionTable& units, const RunOptions& options) {
    if (options.answers) {
        if (!run_marker_present(units)) return false;
        if (!options.answers->again) refuse_already_run();
        return true;
    }
    say(units, "WARNING,this program overwrites the original files");
    if (!run_marker_present(units)) return false;
    say(units, "The file " + std::string(MARKER_LOOKUP_NAME) + " is in the directory");
    say(units, "Are you sure you want to continue: 1=Yes, 0=No");
    if (read_confirmation(units) == 0) orderly_stop();
    return true;
}

// The tables' names as the reports show them, for the map's title.
using TableNames = std::array<std::string, 3>;

TableNames read_scenario_tables(ConnectionTable& units, GridStore& store,
                                const std::optional<ScriptedAnswers>& answers, TableFindings& findings) {
    store.clear();
    if (answers) {
        return {read_augmentation_years(units, store, answers->years_path, &findings),
                read_retired_cells(units, store, answers->retired_path, &findings),
                read_source_cells(units, store, answers->sources_path, &findings)};
    }
    return {read_augmentation_years(units, store, std::nullopt, &findings),
            read_retired_cells(units, store, std::nullopt, &findings),
            read_source_cells(units, store, std::nullopt, &findings)};
}

// With options at a terminal, a long range says which year it is at; the dialogue's standard error
// stays as it always was.
void turn_on_progress(const RunOptions& options, const YearRange& range) {
    ProgressLine* line = progress_line();
    if (line == nullptr || !options.answers || year_count(range.start, range.end) < PROGRESS_MIN_YEARS)
        return;
    if (::isatty(STDERR_FILENO) == 1) line->turn_on();
}

void show_progress(std::int32_t year, const YearRange& range) {
    ProgressLine* line = progress_line();
    if (line == nullptr) return;
    line->show("year " + std::to_string(year) + " of " + std::to_string(range.start) + "\u2013" +
               std::to_string(range.end));
}

void erase_progress() {
    if (ProgressLine* line = progress_line()) line->erase();
}

YearRange year_range(ConnectionTable& units, const std::optional<ScriptedAnswers>& answers) {
    if (answers) return {answers->first_year, answers->last_year};
    say(units, "Enter the starting and ending years");
    return read_year_range(units);
}

}  // namespace

bool run_marker_present(ConnectionTable& units) {
    return units.exists(MARKER_LOOKUP_NAME);
}

void write_run_marker(ConnectionTable& units) {
    units.open(MARKER_UNIT, MARKER_NAME, Creation::whole_at_commit);
    write_text_record(units, MARKER_UNIT, "You already ran this program once");
}

// A map is refused over any file the check read: a grid file, a table or the marker.
[[noreturn]] void usage_error_for_map(const std::string& path) {
    plain_stop(ExitStatus::usage_error, message_line(Message::map_names_scenario_file, escaped(path)));
}

// The tables as the user named them from the run directory, for the map's title.
MapScenario map_scenario(const TableNames& tables, const CheckOutcome& outcome) {
    std::string directory;
    if (!platform().getcwd(directory)) directory.clear();
    return {name_from(directory, tables[0]), name_from(directory, tables[1]), name_from(directory, tables[2]),
            outcome.start, outcome.end};
}

void finish_check(ConnectionTable& units, const GridStore& store, const CheckOutcome& outcome,
                  const TableNames& tables, const RunOptions& options) {
    const std::string& map_path = options.map_path;
    if (!map_path.empty() && units.opened_in_this_check(map_path)) usage_error_for_map(map_path);
    const std::vector<std::string> warnings = check_warnings(outcome);
    // With --json the summary is the one the stop writes, whatever it is.
    if (options.json) {
        update_record([&](RunRecord& known) { known.facts.warnings = warnings; });
    } else {
        const std::string summary = check_summary(store, outcome);
        units.write_record(CONSOLE_OUTPUT_UNIT, summary.data(), summary.size());
    }
    for (const std::string& warning : warnings) say_on_standard_error(Message::warning, warning);
    if (!map_path.empty()) {
        std::string reason;
        if (!write_scenario_map(store, map_scenario(tables, outcome), map_path, reason)) {
            update_record([](RunRecord& known) { known.facts.status_one_outcome = "map_not_written"; });
            plain_stop(ExitStatus::map_not_written, map_failure_line(map_path, reason));
        }
    }
    if (options.strict && !warnings.empty()) {
        plain_stop(ExitStatus::strict_warning, warnings.size() == 1
                                                   ? message_line(Message::strict_one_warning)
                                                   : message_line(Message::strict_warnings, warnings.size()));
    }
}

// A journal that says its run is complete, beside the marker that run wrote (even one a kill left
// empty): there is nothing left to do but remove the journal. A dialogue still gives its warning.
void end_a_completed_run(const RunDisk& disk, const RunOptions& options) {
    if (!options.answers) say(disk.units, "WARNING,this program overwrites the original files");
    if (!options.check) {
        disk.journal.remove();
        disk.directory.remove_stale_files(is_replacement_file_name);
    }
    orderly_stop();
}

// With options a missing table is a typo, not a file to create empty: nothing is created.
void refuse_missing_tables(ConnectionTable& units, const ScriptedAnswers& answers) {
    for (const auto& [option, path] : {std::pair{"--years", &answers.years_path},
                                       {"--retired", &answers.retired_path},
                                       {"--sources", &answers.sources_path}}) {
        if (units.path_exists(*path)) continue;
        plain_stop(ExitStatus::usage_error, message_line(Message::missing_table, option, escaped(*path)));
    }
}

// With options, a year whose ten grid files are not all there would stop the run after the years
// before it were rewritten: it is refused before the first, one look a file.
void refuse_missing_grid_files(ConnectionTable& units, const RunPlan& plan, const YearRange& range) {
    for (std::int64_t year = range.start; year <= range.end; ++year) {
        const auto y = static_cast<std::int32_t>(year);
        const YearStep* step = plan.step_for(y);
        if (step != nullptr && step->passed_over) continue;
        for (std::size_t index = 0; index < YEAR_FILE_COUNT; ++index) {
            const std::string name = RunJournal::grid_file_name(y, index);
            if (units.exists(name)) continue;
            plain_stop(ExitStatus::directory_state,
                       message_line(Message::missing_grid_file, escaped(name), y) +
                           message_line(Message::no_year_changed));
        }
    }
}

// A run that could not write its marker at the end would leave every year done with nothing to
// say so: where no journal is kept, the same command again would augment them twice. So whether
// the marker can be written is asked before the first year, as its open and first write would.
void probe_run_marker(const ConnectionTable& units, const RunOptions& options) {
    const std::optional<WriteProbeFailure> failure = units.probe_first_write(MARKER_NAME);
    if (!failure) return;
    if (!options.answers)
        error_stop(failure->failure.report, MARKER_UNIT, failure->name, failure->failure.os_error);
    std::string line = report_line(failure->failure.report, MARKER_UNIT, failure->name);
    line = line.substr(line.find(": ") + 2);
    line.pop_back();
    // The system's reason first, as before a report: a read-only file system is not a matter of
    // permissions.
    const int os_error = failure->failure.os_error;
    plain_stop(ExitStatus::directory_state, (os_error != 0 ? os_error_line(os_error) : std::string()) +
                                                message_line(Message::marker_cannot_be_written, line) +
                                                message_line(Message::no_year_changed));
}

void run_program(const RunOptions& options, const RunDisk& disk, GridStore& store, YearWorkers* workers) {
    YearCommit& commit = disk.commit;
    ConnectionTable& units = disk.units;
    progress.checking = options.check;
    progress.commit = &commit;
    set_last_stop_line(restart_line);
    update_record([&](RunRecord& known) {
        known.facts.check = options.check;
        if (options.answers) {
            known.outcome.tables = {options.answers->years_path, options.answers->retired_path,
                                    options.answers->sources_path};
            known.outcome.start = options.answers->first_year;
            known.outcome.end = options.answers->last_year;
        }
    });
    if (options.json) set_outcome_writer(write_summary);
    claim_run_directory(disk.directory);
    const FoundJournal found = read_journal(disk.journal, disk.older, disk.directory);
    update_record([&](RunRecord& known) {
        known.facts.journal_found = found == FoundJournal::current ? "current"
                                    : found == FoundJournal::older ? "earlier format"
                                                                   : "none";
    });
    if (journal_complete(found, disk.journal, disk.older) && run_marker_present(units))
        end_a_completed_run(disk, options);
    const bool already_run = pass_run_guard(units, options);
    update_record([&](RunRecord& known) { known.outcome.already_run = already_run; });
    if (options.answers) refuse_missing_tables(units, *options.answers);
    TableFindings findings;
    const TableNames tables = read_scenario_tables(units, store, options.answers, findings);
    const YearRange range = year_range(units, options.answers);
    std::vector<std::string> warnings = findings.warnings();
    update_record([&](RunRecord& known) {
        known.outcome.findings = warnings;
        known.outcome.start = range.start;
        known.outcome.end = range.end;
        known.facts.scenario_known = true;
        known.facts.cells = count_cells(store);
    });
    // A script reads standard error; the dialogue's is the one it always was.
    if (options.answers && !options.check) {
        const std::string unaugmented = years_not_augmented(store, range.start, range.end);
        if (!unaugmented.empty()) warnings.push_back(unaugmented);
        for (const std::string& warning : warnings) say_on_standard_error(Message::warning, warning);
        update_record([&](RunRecord& known) { known.facts.warnings = warnings; });
    }
    // Nothing changes before it is known that the whole run can be finished exactly.
    RunPlan plan = plan_run(found, disk.journal, disk.older, store, disk.directory, range.start, range.end,
                            options.check);
    probe_run_marker(units, options);
    if (options.answers) refuse_missing_grid_files(units, plan, range);
    update_record([&](RunRecord& known) {
        known.outcome.journal = plan.lines;
        for (const YearStep& step : plan.steps) {
            if (step.passed_over) known.facts.years_passed_over.push_back(step.year);
            if (step.work.record != nullptr) known.planned_finishes.push_back(step.year);
        }
    });
    if (!options.check) {
        start_run(plan, disk.journal, disk.older, store, disk.directory, commit, range.start, range.end);
        progress.journalled = commit.journalled();
    }
    progress.start = range.start;
    progress.end = range.end;
    progress.done_before = plan.done_before;
    progress.stage = Stage::in_years;
    if (!options.check && year_count(range.start, range.end) <= 0) {
        say_on_standard_error(Message::warning, empty_range_warning(range.start, range.end));
        update_record([&](RunRecord& known) {
            known.facts.warnings.push_back(empty_range_warning(range.start, range.end));
        });
    }
    // A year outside the store's bounds is refused only once its .mi file is read; the report
    // then points at the answer or the option that took the range there.
    std::optional<SubscriptLocator> answer;
    std::optional<RangeOptionLocator> option;
    if (options.answers) {
        option.emplace(range);
    } else {
        answer.emplace(units.reader_for(CONSOLE_INPUT_UNIT));
        answer->watch(1, range.start, 1, YEAR_SLOTS);
        answer->watch(2, range.end, 1, YEAR_SLOTS);
    }
    const std::int64_t years = year_count(range.start, range.end);
    turn_on_progress(options, range);
    // A check digests nothing, so it has no use for files prepared ahead.
    if (workers != nullptr && !options.check && years > 0) workers->start(range.start, range.end);
    for (std::int64_t offset = 0; offset < years; ++offset) {
        const auto year = static_cast<std::int32_t>(range.start + offset);
        const YearStep* step = plan.step_for(year);
        if (step != nullptr && step->loads_state) {
            load_state_for(disk.journal, store, year);
            commit.break_state_chain();
        }
        if (step != nullptr && step->passed_over) continue;
        show_progress(year, range);
        const ChangedCells changed =
            process_year(units, store, commit, year, step != nullptr ? step->work : YearWork{}, workers);
        const CheckedYear checked{year, store.year_factor.at(year), store.year_factor.listed(year), changed};
        update_record([&](RunRecord& known) { known.outcome.years.push_back(checked); });
    }
    finish_year_commits(commit);
    erase_progress();
    if (disk.journal.active()) {
        if (const int error = disk.journal.record_complete())
            error_stop(Report::write_error, MARKER_UNIT, JOURNAL_NAME, error);
    }
    progress.stage = Stage::after_years;
    // Every year is done: from here the run completes, and a signal no longer stops it.
    if (!begin_completion()) wait_for_the_stop();
    write_run_marker(units);
    if (options.check) {
        CheckOutcome outcome;
        {
            std::lock_guard<std::mutex> hold(record.lock);
            outcome = record.outcome;
        }
        finish_check(units, store, outcome, tables, options);
    }
    orderly_stop();
}

}  // namespace augprep
