#include "tables/scenario_tables.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "stop/termination.h"
#include "textio/connections.h"
#include "textio/record_writer.h"

namespace augprep {

namespace {

bool ok(ReadOutcome outcome) {
    return outcome == ReadOutcome::ok;
}

// Opens the table, then reads data records up to the cap: `read_fields` takes one record's fields
// (false when the end of the file came first: that record stores nothing and the table ends),
// `keep_record` puts its effect into the store. Fields that get no value keep what the previous record gave
// them, since the caller's variables live across records. `watch_subscripts` names the fields the
// store takes as subscripts, so that a report 161 can say which record and item it refused. Gives
// the table's name as its connection holds it, for the scenario map's title.
template <typename ReadFields, typename KeepRecord, typename WatchSubscripts>
std::string read_table(ConnectionTable& units, std::string_view prompt, GivenPath path, int unit,
                       int record_cap, TableFindings* findings, ReadFields read_fields,
                       KeepRecord keep_record, WatchSubscripts watch_subscripts) {
    open_scenario_table(units, prompt, unit, path);
    FreeFormReader& table = units.reader_for(unit);
    SubscriptLocator subscripts(table);
    watch_subscripts(subscripts);
    std::string shown;
    for (int record = 0; record < record_cap; ++record) {
        if (table.begin_read(true) == ReadOutcome::end_of_file) break;
        if (!read_fields(table)) break;
        if (findings != nullptr && table.decimal_comma_follows(shown))
            findings->note_decimal_comma({std::string(table.location_name()), table.line_in_hand(), shown});
        table.end_read();
        keep_record();
    }
    std::string name = units.connection_of(unit)->name;
    units.close(unit);
    return name;
}

// The dialogue's answers whose unquoted name a slash ended ("tables/years.txt" read as "tables"):
// every report on the table that answer named then says to type the name in quotes.
class SlashEndedAnswers : public ReportLocator {
  public:
    void note(int unit, std::int64_t line, std::string answer) {
        notes_.push_back({unit, line, std::move(answer)});
        stop_state().answer_locator = this;
    }
    bool locate(Report, int unit, ReportLocation& where) const override {
        for (const Note& note : notes_) {
            if (note.unit != unit) continue;
            where = {};
            where.file = "standard input";
            where.line = note.line;
            where.text = note.answer;
            where.form = LocationForm::slash_ended_name;
            return true;
        }
        return false;
    }

  private:
    struct Note {
        int unit;
        std::int64_t line;
        std::string answer;
    };
    std::vector<Note> notes_;
};
// Asked by every report through the stops' answer locator, on whichever thread the report comes,
// so it lives as long as the process rather than with one read.
SlashEndedAnswers slash_ended_answers;

std::string without_trailing_blanks(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// Writes the prompt and reads the name field: the answer's first FILE_NAME_LENGTH characters,
// blank-filled.
std::array<char, FILE_NAME_LENGTH> name_field_from_console(ConnectionTable& units, std::string_view prompt,
                                                           int unit) {
    write_text_record(units, CONSOLE_OUTPUT_UNIT, prompt);
    std::array<char, FILE_NAME_LENGTH> name;
    name.fill(' ');
    FreeFormReader& console = units.reader_for(CONSOLE_INPUT_UNIT);
    console.begin_read(false);
    console.read_text(name.data(), name.size());
    std::string rest;
    if (console.slash_ended_unquoted_value(rest)) {
        std::string answer = without_trailing_blanks(std::string(name.data(), name.size())) + rest;
        slash_ended_answers.note(unit, console.line_in_hand(), without_trailing_blanks(std::move(answer)));
    }
    console.end_read();
    return name;
}

}  // namespace

void open_scenario_table(ConnectionTable& units, std::string_view prompt, int unit, GivenPath path) {
    if (path) {
        units.open_path(unit, *path);
    } else {
        const std::array<char, FILE_NAME_LENGTH> name = name_field_from_console(units, prompt, unit);
        units.open(unit, std::string_view(name.data(), name.size()));
    }
    FreeFormReader& table = units.reader_for(unit);
    table.begin_read(false);
    table.end_read();
}

std::string read_augmentation_years(ConnectionTable& units, GridStore& store, GivenPath path,
                                    TableFindings* findings) {
    std::int32_t year = 0;
    float factor = 0.0f;
    return read_table(
        units, "Enter the name of the augmentation years file", path, YEARS_TABLE_UNIT,
        YEAR_TABLE_MAX_RECORDS, findings,
        [&](FreeFormReader& table) { return ok(table.read_int32(year)) && ok(table.read_real32(factor)); },
        [&] {
            if (findings != nullptr) findings->note_year(store, year, static_cast<double>(factor));
            store.year_factor.set_listed(year, static_cast<double>(factor));
        },
        [&](SubscriptLocator& subscripts) { subscripts.watch(1, year, 1, YEAR_SLOTS); });
}

std::string read_retired_cells(ConnectionTable& units, GridStore& store, GivenPath path,
                               TableFindings* findings) {
    std::int32_t row = 0;
    std::int32_t column = 0;
    std::int32_t code = 0;
    return read_table(
        units, "Enter the name of the retired irrigation cells file", path, RETIRED_TABLE_UNIT,
        CELL_TABLE_MAX_RECORDS, findings,
        [&](FreeFormReader& table) {
            return ok(table.read_int32(row)) && ok(table.read_int32(column)) && ok(table.read_int32(code));
        },
        [&] { store.retired_flag.at(row, column) = 1; },
        [&](SubscriptLocator& subscripts) {
            subscripts.watch(1, row, 1, GRID_ROWS);
            subscripts.watch(2, column, 1, GRID_COLS);
        });
}

std::string read_source_cells(ConnectionTable& units, GridStore& store, GivenPath path,
                              TableFindings* findings) {
    std::int32_t row = 0;
    std::int32_t column = 0;
    std::int32_t code = 0;
    double rate = 0.0;
    std::string name = read_table(
        units, "Enter the name of the augmentation source cells file", path, SOURCE_TABLE_UNIT,
        CELL_TABLE_MAX_RECORDS, findings,
        [&](FreeFormReader& table) {
            return ok(table.read_int32(row)) && ok(table.read_int32(column)) && ok(table.read_int32(code)) &&
                   ok(table.read_real64(rate));
        },
        [&] {
            double& cell = store.source_rate.at(row, column);
            if (findings != nullptr) findings->note_source(row, column, cell, rate);
            cell = rate;
        },
        [&](SubscriptLocator& subscripts) {
            subscripts.watch(1, row, 1, GRID_ROWS);
            subscripts.watch(2, column, 1, GRID_COLS);
        });
    if (findings != nullptr) {
        for (const CellName& cell : findings->named_sources()) {
            if (store.source_rate.at(cell.row, cell.column) == 0.0)
                findings->note_zero_rate(cell.row, cell.column);
        }
    }
    return name;
}

}  // namespace augprep
