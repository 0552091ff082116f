#include "run/run_program.h"

#include "grid/grid_store.h"
#include "tables/scenario_tables.h"
#include "textio/connections.h"
#include "textio/record_writer.h"
#include "textio/termination.h"
#include "yearly/yearly_cycle.h"

namespace augprep {

namespace {

// The one store of the run: 3 MB of grids that live from start to stop.
GridStore store;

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

void run_program() {
    say("WARNING,this program overwrites the original files");
    if (run_marker_present()) {
        say("The file Already.ran is in the directory");
        say("Are you sure you want to continue: 1=Yes, 0=No");
        if (read_confirmation() == 0) orderly_stop();
    }
    store.clear();
    read_augmentation_years(store);
    read_retired_cells(store);
    read_source_cells(store);
    say("Enter the starting and ending years");
    const YearRange range = read_year_range();
    // A year outside the store's bounds is refused only once its .mi file is read; the report
    // then points at the answer that took the range there.
    SubscriptLocator answer(reader_for(CONSOLE_INPUT_CONNECTION));
    answer.watch(1, range.start, 1, YEAR_SLOTS);
    answer.watch(2, range.end, 1, YEAR_SLOTS);
    const std::int64_t years = year_count(range.start, range.end);
    for (std::int64_t offset = 0; offset < years; ++offset) {
        process_year(store, static_cast<std::int32_t>(range.start + offset));
    }
    write_run_marker();
    orderly_stop();
}

}  // namespace augprep
