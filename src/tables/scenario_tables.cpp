#include "tables/scenario_tables.h"

#include <array>
#include <cstdint>

#include "textio/connections.h"
#include "textio/record_writer.h"

namespace augprep {

namespace {

// Reads one data record of a table; false at the end of the file. Fields that get no value keep
// what the previous record of the same table gave them.
template <typename ReadFields>
bool read_data_record(FreeFormReader& table, ReadFields read_fields) {
    if (table.begin_read(true) == ReadOutcome::end_of_file) return false;
    if (!read_fields()) return false;
    table.end_read();
    return true;
}

bool ok(ReadOutcome outcome) {
    return outcome == ReadOutcome::ok;
}

}  // namespace

void open_scenario_table(std::string_view prompt, int connection) {
    write_text_record(CONSOLE_OUTPUT_CONNECTION, prompt);
    std::array<char, FILE_NAME_LENGTH> name;
    name.fill(' ');
    FreeFormReader& console = reader_for(CONSOLE_INPUT_CONNECTION);
    console.begin_read(false);
    console.read_text(name.data(), name.size());
    console.end_read();
    open_connection(connection, std::string_view(name.data(), name.size()));
    FreeFormReader& table = reader_for(connection);
    table.begin_read(false);
    table.end_read();
}

void read_augmentation_years(GridStore& store) {
    open_scenario_table("Enter the name of the augmentation years file", YEARS_TABLE_CONNECTION);
    FreeFormReader& table = reader_for(YEARS_TABLE_CONNECTION);
    std::int32_t year = 0;
    float factor = 0.0f;
    for (int record = 0; record < YEAR_TABLE_MAX_RECORDS; ++record) {
        const bool complete = read_data_record(
            table, [&] { return ok(table.read_int32(year)) && ok(table.read_real32(factor)); });
        if (!complete) break;
        store.year_factor.at(year) = static_cast<double>(factor);
    }
    close_connection(YEARS_TABLE_CONNECTION);
}

void read_retired_cells(GridStore& store) {
    open_scenario_table("Enter the name of the retired irrigation cells file", RETIRED_TABLE_CONNECTION);
    FreeFormReader& table = reader_for(RETIRED_TABLE_CONNECTION);
    std::int32_t row = 0;
    std::int32_t column = 0;
    std::int32_t code = 0;
    for (int record = 0; record < CELL_TABLE_MAX_RECORDS; ++record) {
        const bool complete = read_data_record(table, [&] {
            return ok(table.read_int32(row)) && ok(table.read_int32(column)) && ok(table.read_int32(code));
        });
        if (!complete) break;
        store.retired_flag.at(row, column) = 1;
    }
    close_connection(RETIRED_TABLE_CONNECTION);
}

void read_source_cells(GridStore& store) {
    open_scenario_table("Enter the name of the augmentation source cells file", SOURCE_TABLE_CONNECTION);
    FreeFormReader& table = reader_for(SOURCE_TABLE_CONNECTION);
    std::int32_t row = 0;
    std::int32_t column = 0;
    std::int32_t code = 0;
    double rate = 0.0;
    for (int record = 0; record < CELL_TABLE_MAX_RECORDS; ++record) {
        const bool complete = read_data_record(table, [&] {
            return ok(table.read_int32(row)) && ok(table.read_int32(column)) && ok(table.read_int32(code)) &&
                   ok(table.read_real64(rate));
        });
        if (!complete) break;
        store.source_rate.at(row, column) = rate;
    }
    close_connection(SOURCE_TABLE_CONNECTION);
}

}  // namespace augprep
