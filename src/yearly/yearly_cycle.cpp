/*
 * Carries one year's ten grid files through reading, computation and rewriting. process_year
 * begins the year in the commit, then goes through the files in suffix order and computes,
 * finishes from a copy or skips them as the work list says. A computed file is opened, taken from
 * a worker's result or read by the reader, put into its grid in the store, then closed, reopened
 * and written. The files share one unit number and the masked ones share holding values, so
 * neither their order nor the closes between them can change.
 */
#include "yearly/yearly_cycle.h"

#include <bit>
#include <cstring>

#include "stop/termination.h"
#include "textio/commit_reports.h"
#include "textio/connections.h"
#include "textio/record_writer.h"
#include "yearly/cell_rules.h"
#include "yearly/year_workers.h"

namespace augprep {

namespace {

void write_grid(ConnectionTable& units, std::int32_t unit, const Grid& grid) {
    for (std::int32_t row = 1; row <= GRID_ROWS; ++row) {
        for (std::int32_t column = 1; column <= GRID_COLS; ++column) {
            write_value_record(units, unit, grid.at(row, column));
        }
    }
}

// How the read of the year's kth file started, for the commit's record of it.
struct FileStart {
    std::size_t index = 0;
    // Kept as bits, not as a float, so that process_year can restore the very same value from a
    // year's record, a NaN included.
    std::uint32_t holding_bits = 0;
};

// The read has ended: the commit learns what it found before the rewrite is staged.
void describe_read(ConnectionTable& units, YearCommit& commit, std::int32_t unit, const FileStart& start) {
    FileFacts facts;
    if (!units.finish_reading(unit, facts)) return;
    facts.index = start.index;
    facts.start_holding = start.holding_bits;
    commit.describe_next_file(facts);
}

// The order matters: the facts come from the connection that did the read, so they are taken
// before it is closed, and the second open gives the unit a connection for the rewrite instead of
// writing on after the read.
void rewrite_grid_file(ConnectionTable& units, YearCommit& commit, std::int32_t unit, std::string_view name,
                       const Grid& grid, const FileStart& start) {
    describe_read(units, commit, unit, start);
    units.close(unit);
    units.open(unit, name);
    write_grid(units, unit, grid);
    units.close(unit);
}

// The file's bytes are the ones a worker prepared: its values and records stand for the read
// and the computation, so that only the write is left.
void rewrite_prepared(ConnectionTable& units, YearCommit& commit, std::int32_t unit, std::string_view name,
                      const PreparedFile& prepared, const FileStart& start) {
    describe_read(units, commit, unit, start);
    units.close(unit);
    units.open(unit, name);
    units.write_record(unit, prepared.records.data(), prepared.records.size());
    units.close(unit);
}

template <typename Element>
void fill_in_file_order(CellGrid<Element>& grid, const std::vector<double>& values) {
    std::size_t cell = 0;
    for (std::int32_t row = 1; row <= GRID_ROWS; ++row) {
        for (std::int32_t column = 1; column <= GRID_COLS; ++column) grid.at(row, column) = values[cell++];
    }
}

// The caller has opened the unit and had the read adopted. The bytes written come from the
// worker's records, yet both store grids are filled too, so that the store ends up as it does when
// update_mi_file reads the file itself.
std::int32_t update_prepared_mi_file(ConnectionTable& units, GridStore& store, YearCommit& commit,
                                     std::int32_t unit, std::string_view name, std::int32_t year,
                                     const PreparedFile& prepared) {
    fill_in_file_order(store.mi_input, prepared.values);
    const double factor = store.year_factor.at(year);
    for (std::int32_t row = 1; row <= GRID_ROWS; ++row) {
        for (std::int32_t column = 1; column <= GRID_COLS; ++column) {
            store.mi_output.at(row, column) =
                augmented_value(store.mi_input.at(row, column), store.source_rate.at(row, column), factor);
        }
    }
    rewrite_prepared(units, commit, unit, name, prepared, {0, 0});
    return prepared.changed;
}

std::int32_t update_mi_file(ConnectionTable& units, GridStore& store, YearCommit& commit, std::int32_t unit,
                            std::string_view name, std::int32_t year, const PreparedFile* prepared) {
    units.open(unit, name);
    // A worker's result counts only if adopt_read accepts its digest and size for the file now
    // open; otherwise the file is read below.
    if (prepared != nullptr && units.adopt_read(unit, prepared->digest, prepared->size))
        return update_prepared_mi_file(units, store, commit, unit, name, year, *prepared);
    FreeFormReader& file = units.reader_for(unit);
    for (std::int32_t row = 1; row <= GRID_ROWS; ++row) {
        file.begin_read(false);
        for (std::int32_t column = 1; column <= GRID_COLS; ++column)
            file.read_real64(store.mi_input.at(row, column));
        file.end_read();
    }
    // The lookup checks the year before anything of it is written, with the file still open.
    const double factor = store.year_factor.at(year);
    std::int32_t changed = 0;
    for (std::int32_t row = 1; row <= GRID_ROWS; ++row) {
        for (std::int32_t column = 1; column <= GRID_COLS; ++column) {
            const double old = store.mi_input.at(row, column);
            const double augmented = augmented_value(old, store.source_rate.at(row, column), factor);
            store.mi_output.at(row, column) = augmented;
            // Bits are compared, so 0.0 turned into -0.0 counts as a change although the two
            // compare equal, and a NaN that keeps its bits does not.
            changed += bits_differ(old, augmented) ? 1 : 0;
        }
    }
    rewrite_grid_file(units, commit, unit, name, store.mi_output, {0, 0});
    return changed;
}

std::int32_t update_masked_file(ConnectionTable& units, GridStore& store, YearCommit& commit,
                                std::int32_t unit, std::string_view name, float& holding, Grid& grid,
                                std::size_t index, const PreparedFile* prepared) {
    // Taken before the read, which overwrites holding as it goes.
    const FileStart start{index, std::bit_cast<std::uint32_t>(holding)};
    std::int32_t changed = 0;
    units.open(unit, name);
    if (prepared != nullptr && units.adopt_read(unit, prepared->digest, prepared->size)) {
        std::size_t cell = 0;
        for (std::int32_t row = 1; row <= GRID_ROWS; ++row) {
            for (std::int32_t column = 1; column <= GRID_COLS; ++column) {
                // The cast brings the worker's double to the single precision that read_real32
                // gives below, so both paths mask the same number.
                grid.at(row, column) = masked_value(static_cast<float>(prepared->values[cell++]),
                                                    store.retired_flag.at(row, column));
            }
        }
        // Reading cell by cell would have left the last cell's value in holding. Without this line
        // a null value at the start of the next file of this kind would pick up an older value.
        holding = static_cast<float>(prepared->values.back());
        rewrite_prepared(units, commit, unit, name, *prepared, start);
        return prepared->changed;
    }
    FreeFormReader& file = units.reader_for(unit);
    for (std::int32_t row = 1; row <= GRID_ROWS; ++row) {
        for (std::int32_t column = 1; column <= GRID_COLS; ++column) {
            file.begin_read(false);
            // A null value leaves holding alone, so the cell takes the value of the cell before
            // it, and a file's first cell takes what was held when the file started.
            file.read_real32(holding);
            file.end_read();
            const double masked = masked_value(holding, store.retired_flag.at(row, column));
            grid.at(row, column) = masked;
            // The old side is the single-precision value widened, not the number in the text: 0.1
            // in the file is read as about 0.10000000149, and writing that back is no change.
            changed += bits_differ(static_cast<double>(holding), masked) ? 1 : 0;
        }
    }
    rewrite_grid_file(units, commit, unit, name, grid, start);
    return changed;
}

}  // namespace

// Blanks of a short year stay in the name: year 50 gives "  50.mi". The longest form,
// "2006.06.pmp", fills 11 of the 12 characters and the zeroed last one ends the string, so a
// suffix must not exceed 7 characters.
GridFileName grid_file_name(const YearText& year_text, std::string_view suffix) {
    GridFileName name;
    std::memcpy(name.text.data(), year_text.data(), year_text.size());
    std::memcpy(name.text.data() + year_text.size(), suffix.data(), suffix.size());
    name.length = year_text.size() + suffix.size();
    return name;
}

// The position here is the file's index in the work list, the changed counts and the year's
// record, and masked_files follows the same order, so an entry cannot move alone.
const std::array<std::string_view, YEAR_FILE_COUNT> YEAR_FILE_SUFFIXES = {
    ".mi", ".agw", ".06.pmp", ".07.pmp", ".08.pmp", ".09.pmp", ".06.rcg", ".07.rcg", ".08.rcg", ".09.rcg"};

YearText make_year_text(std::int32_t year) {
    YearText text;
    text.fill(' ');
    // Tested before the negation below, so that the smallest 32-bit integer, which has no positive
    // counterpart, is never negated.
    if (year > 9999 || year < -999) {
        text.fill('*');
        return text;
    }
    std::int32_t magnitude = year < 0 ? -year : year;
    std::size_t position = text.size();
    // Digits are set from the right, and the loop runs at least once, so that year 0 gives "   0"
    // and not four blanks.
    do {
        text[--position] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    // A magnitude of at most 999 takes three places, which leaves one for the sign: -45 gives "
    // -45".
    if (year < 0) text[--position] = '-';
    return text;
}

// Multiplied unsigned because signed overflow is undefined: 2006 gives 20060, and 300000000 wraps
// to -1294967296.
std::int32_t year_unit(std::int32_t year) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(year) *
                                     static_cast<std::uint32_t>(YEAR_CONNECTION_MULTIPLIER));
}

ChangedCells process_year(ConnectionTable& units, GridStore& store, YearCommit& commit, std::int32_t year,
                          const YearWork& work, YearWorkers* workers) {
    // What a worker prepared of the year's kth file, given back once the file is rewritten.
    const auto take = [&](std::size_t index) -> const PreparedFile* {
        return workers != nullptr ? workers->take(year, index) : nullptr;
    };
    // A prepared file's records lie in a buffer its worker uses again for the next file, so
    // release may come only after the rewrite.
    const auto release = [&](const PreparedFile* prepared) {
        if (workers != nullptr) workers->release(prepared);
    };
    ChangedCells changed{};
    const std::int32_t unit = year_unit(year);
    const YearText year_text = make_year_text(year);
    if (work.record != nullptr) {
        commit.begin_recorded_year(*work.record);
    } else if (commit.journalled() && commit.hands_state_on()) {
        commit.begin_year(year, std::nullopt);
    } else if (commit.journalled()) {
        // The digest is of the state the year starts from, so it is taken before the files below
        // change the store.
        const std::vector<char> state_in = carried_state(store);
        commit.begin_year(year, digest_of({state_in.data(), state_in.size()}));
    } else {
        commit.begin_year(year);
    }
    const auto name_of = [&year_text](std::size_t index) {
        return grid_file_name(year_text, YEAR_FILE_SUFFIXES[index]);
    };
    if (work.files[0] == FileWork::compute) {
        const PreparedFile* prepared = take(0);
        changed[0] = update_mi_file(units, store, commit, unit, name_of(0).view(), year, prepared);
        release(prepared);
    } else if (work.files[0] == FileWork::from_copy && commit.journalled()) {
        commit.finish_from_copy(0, unit, std::string(name_of(0).view()));
    }

    // The holding value and grid of each masked file, in the order of YEAR_FILE_SUFFIXES[1..9].
    struct MaskedFile {
        // References, so that the four .pmp files share one holding value and one grid, as do the
        // four .rcg files: the value runs on from .06 to .09, and the grid keeps the last file
        // computed.
        float& holding;
        Grid& grid;
    };
    const MaskedFile masked_files[YEAR_FILE_COUNT - 1] = {
        {store.agw_holding, store.agw_grid}, {store.pmp_holding, store.pmp_grid},
        {store.pmp_holding, store.pmp_grid}, {store.pmp_holding, store.pmp_grid},
        {store.pmp_holding, store.pmp_grid}, {store.rcg_holding, store.rcg_grid},
        {store.rcg_holding, store.rcg_grid}, {store.rcg_holding, store.rcg_grid},
        {store.rcg_holding, store.rcg_grid},
    };
    for (std::size_t index = 1; index < YEAR_FILE_COUNT; ++index) {
        const MaskedFile& file = masked_files[index - 1];
        // Only a run that journals writes from a copy; a check changes nothing.
        if (work.files[index] == FileWork::from_copy) {
            if (commit.journalled()) commit.finish_from_copy(index, unit, std::string(name_of(index).view()));
            continue;
        }
        // A file already done is passed over unopened, so neither its grid nor its holding value
        // is brought up to date.
        if (work.files[index] != FileWork::compute) continue;
        // The file before it in the chain may not have been read: its record says where it starts.
        if (work.record != nullptr)
            file.holding = std::bit_cast<float>(work.record->files[index].start_holding);
        const PreparedFile* prepared = take(index);
        changed[index] = update_masked_file(units, store, commit, unit, name_of(index).view(), file.holding,
                                            file.grid, index, prepared);
        release(prepared);
    }
    // What the next year reads from this one, kept with the year's commit so that a run going on
    // after a crash reads exactly what one run would have.
    if (commit.journalled() && work.keeps_state) commit.keep_state(carried_state(store));
    hand_over_year(commit);
    return changed;
}

}  // namespace augprep
