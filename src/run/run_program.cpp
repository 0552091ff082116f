#include "run/run_program.h"

#include <atomic>
#include <string>

#include "commit/new_file.h"
#include "grid/grid_store.h"
#include "os/platform.h"
#include "run/check_summary.h"
#include "run/scenario_map.h"
#include "tables/scenario_tables.h"
#include "textio/connections.h"
#include "textio/record_writer.h"
#include "textio/run_cleanup.h"
#include "textio/termination.h"
#include "yearly/yearly_cycle.h"

namespace augprep {

namespace {

// The one store of the run: 3 MB of grids that live from start to stop.
GridStore store;

constexpr int USAGE_ERROR_STATUS = 2;
constexpr int MAP_FAILURE_STATUS = 1;

// How far the run has come, for the line every stop ends with. Written by the main flow, read
// by whichever thread stops.
enum class Stage { before_years, in_years, after_years };
struct RunProgress {
    std::atomic<Stage> stage{Stage::before_years};
    std::atomic<std::int32_t> start{0};
    std::atomic<bool> checking{false};  // a check changes no year, whatever it met
};
RunProgress progress;

// The commit whose years the restart line counts; set once before the first year.
std::atomic<const YearCommit*> counted_commit{nullptr};

std::string restart_line() {
    const std::string prefix = std::string(REPORT_PREFIX) + ": ";
    if (progress.checking || progress.stage == Stage::before_years) return prefix + "no year was changed\n";
    const YearCommit* commit = counted_commit.load();
    const std::int32_t partly = commit != nullptr ? commit->partly_rewritten_year() : NO_YEAR;
    if (partly != NO_YEAR) {
        return prefix + "year " + std::to_string(partly) + " is partly rewritten; restore it from a copy\n";
    }
    if (progress.stage == Stage::after_years)
        return prefix + "every year is done; only the run marker is missing\n";
    const std::int32_t done = commit != nullptr ? commit->last_committed_year() : NO_YEAR;
    if (done == NO_YEAR || done < progress.start) return prefix + "no year was changed\n";
    return prefix + "years up to " + std::to_string(done) + " are done; run again from " +
           std::to_string(std::int64_t{done} + 1) + "\n";
}

void say(std::string_view text) {
    write_text_record(CONSOLE_OUTPUT_CONNECTION, text);
}

// Every console answer starts at 0, so an answer that gives no value (a null, a slash) keeps 0.
std::int32_t read_confirmation() {
    std::int32_t answer = 0;
    FreeFormReader& console = reader_for(CONSOLE_INPUT_CONNECTION);
    console.begin_read(false);
    console.read_int32(answer);
    console.end_read();
    return answer;
}

struct YearRange {
    std::int32_t start = 0;
    std::int32_t end = 0;
};

YearRange read_year_range() {
    YearRange range;
    FreeFormReader& console = reader_for(CONSOLE_INPUT_CONNECTION);
    console.begin_read(false);
    console.read_int32(range.start);
    console.read_int32(range.end);
    console.end_read();
    return range;
}

}  // namespace

bool run_marker_present() {
    return file_exists("Already.ran");
}

void write_run_marker() {
    open_connection(MARKER_CONNECTION, "Already.Ran");
    write_text_record(MARKER_CONNECTION, "You already ran this program once");
}

// A map is refused over any file the check read: a grid file, a table or the marker.
[[noreturn]] void usage_error_for_map(const std::string& path) {
    const std::string line = std::string(REPORT_PREFIX) + ": --map " + escaped(path) +
                             " names a file of the scenario; choose another name\n";
    plain_stop(USAGE_ERROR_STATUS, line);
}

// The tables as the user named them from the run directory, for the map's title.
MapScenario map_scenario(const std::string (&tables)[3], const CheckOutcome& outcome) {
    std::string directory;
    if (!platform().getcwd(directory)) directory.clear();
    return {name_from(directory, tables[0]), name_from(directory, tables[1]), name_from(directory, tables[2]),
            outcome.start, outcome.end};
}

void finish_check(const CheckOutcome& outcome, const std::string (&tables)[3], const std::string& map_path) {
    if (!map_path.empty() && opened_in_this_check(map_path)) usage_error_for_map(map_path);
    const std::string summary = check_summary(store, outcome);
    write_record(CONSOLE_OUTPUT_CONNECTION, summary.data(), summary.size());
    if (map_path.empty()) return;
    int error = 0;
    if (!write_scenario_map(store, map_scenario(tables, outcome), map_path, error)) {
        plain_stop(MAP_FAILURE_STATUS, map_failure_line(map_path, error));
    }
}

void run_program(const RunOptions& options, YearCommit& commit, RunDirectory& directory) {
    progress.checking = options.check;
    counted_commit = &commit;
    set_check_mode(options.check);
    set_last_stop_line(restart_line);
    claim_run_directory(directory);
    if (!options.check) directory.remove_stale_files(is_replacement_file_name);
    CheckOutcome outcome;
    say("WARNING,this program overwrites the original files");
    if (run_marker_present()) {
        say("The file Already.ran is in the directory");
        say("Are you sure you want to continue: 1=Yes, 0=No");
        if (read_confirmation() == 0) orderly_stop();
        outcome.already_run = true;
    }
    store.clear();
    const std::string tables[] = {read_augmentation_years(store), read_retired_cells(store),
                                  read_source_cells(store)};
    say("Enter the starting and ending years");
    const YearRange range = read_year_range();
    progress.start = range.start;
    progress.stage = Stage::in_years;
    outcome.start = range.start;
    outcome.end = range.end;
    // A year outside the store's bounds is refused only once its .mi file is read; the report
    // then points at the answer that took the range there.
    SubscriptLocator answer(reader_for(CONSOLE_INPUT_CONNECTION));
    answer.watch(1, range.start, 1, YEAR_SLOTS);
    answer.watch(2, range.end, 1, YEAR_SLOTS);
    const std::int64_t years = year_count(range.start, range.end);
    for (std::int64_t offset = 0; offset < years; ++offset) {
        const auto year = static_cast<std::int32_t>(range.start + offset);
        const ChangedCells changed = process_year(store, commit, year);
        if (options.check) {
            outcome.years.push_back(
                {year, store.year_factor.at(year), store.year_factor.listed(year), changed});
        }
    }
    finish_year_commits(commit);
    progress.stage = Stage::after_years;
    // Every year is done: from here the run completes, and a signal no longer stops it.
    if (!begin_completion()) wait_for_the_stop();
    write_run_marker();
    if (options.check) finish_check(outcome, tables, options.map_path);
    orderly_stop();
}

}  // namespace augprep
