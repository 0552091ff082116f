// The yearly file cycle: for one year, the ten grid files of the current directory in their fixed
// order, each read whole into its grid of the store, changed by the cell rules (cell_rules.h) and
// written back whole, one value record per cell in row order. How the year's rewrites reach the
// disk together is the year's commit's (commit/year_commit.h), which the run hands in.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "commit/year_commit.h"
#include "commit/year_record.h"
#include "grid/grid_store.h"
#include "textio/connection_numbers.h"
#include "textio/connections.h"

namespace augprep {

constexpr int YEAR_TEXT_WIDTH = 4;

using YearText = std::array<char, YEAR_TEXT_WIDTH>;

// The year right-aligned in four characters, blanks in front; "****" when it does not fit.
YearText make_year_text(std::int32_t year);

// year x 10 with two's-complement wrap-around, as a 32-bit unit.
std::int32_t year_unit(std::int32_t year);

// The ten suffixes in the order the files are processed.
extern const std::array<std::string_view, YEAR_FILE_COUNT> YEAR_FILE_SUFFIXES;

// The longest suffix is ".06.pmp"; a name is the year text followed directly by its suffix.
constexpr std::size_t LONGEST_NAME = YEAR_TEXT_WIDTH + 7;

struct GridFileName {
    std::array<char, LONGEST_NAME + 1> text{};  // NUL-terminated, for an open
    std::size_t length = 0;
    std::string_view view() const { return {text.data(), length}; }
};

GridFileName grid_file_name(const YearText& year_text, std::string_view suffix);

// How many cells of each of the year's files get a value that differs, bit for bit, from the
// value read at its own precision (a change of text form alone does not count).
using ChangedCells = std::array<std::int32_t, YEAR_FILE_COUNT>;

// What a file of a year that an interrupted run began still needs: to be computed from its old
// bytes, nothing (it holds its new bytes), or to be written from its in-place copy.
enum class FileWork { compute, done, from_copy };

// What is left of a year. A fresh year computes every file from the state the store holds; a
// year an interrupted run began keeps its begin record, and each file computed starts its read
// from the holding value that record gives it.
struct YearWork {
    const JournalYear* record = nullptr;
    std::array<FileWork, YEAR_FILE_COUNT> files{};  // all compute
    // Whether the year hands the next one its carried state (its state file is kept with the
    // commit): only a year whose every file was read from its old bytes knows it.
    bool keeps_state = true;
};

class YearWorkers;

// Rewrites the year's files as one commit; gives the changed cells of each (0 for a file not
// computed). With workers, a file they prepared from the same bytes is written from their work.
ChangedCells process_year(ConnectionTable& units, GridStore& store, YearCommit& commit, std::int32_t year,
                          const YearWork& work = {}, YearWorkers* workers = nullptr);

}  // namespace augprep
