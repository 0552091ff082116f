// Writes a small demonstration scenario into a directory: the three tables with their header
// lines, the console answers of one run, and the ten grid files of each year from 2006 on (2006
// and 2007 unless --years says how many) in the tool's own record form, with values of the kind a
// groundwater model holds.
//
//   make_demo [--years N] [--rich] DIR
//   --rich: a scenario whose map shows something: two retired blocks, a river of sources with
//   rising rates, and cells in both roles where they meet
//
// DIR must be new (or empty): a scenario written over an old one could keep that one's run
// marker or augmented grid files, and the demo would no longer show what one run does.
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "grid/grid_store.h"
#include "numbers/value_format.h"

namespace {

using augprep::GRID_COLS;
using augprep::GRID_ROWS;

constexpr int FIRST_YEAR = 2006;
constexpr int DEFAULT_YEARS = 2;
// The last year the tool's factor table holds is 2100.
constexpr int MOST_YEARS = 2100 - FIRST_YEAR + 1;
// The factors of the years table, repeated year after year: some augment more, some less.
constexpr const char* FACTORS[] = {"0.5", "0.7", "0.25", "0.9", "0.4"};
constexpr const char* SUFFIXES[] = {".mi",     ".agw",    ".06.pmp", ".07.pmp", ".08.pmp",
                                    ".09.pmp", ".06.rcg", ".07.rcg", ".08.rcg", ".09.rcg"};

// A small deterministic generator, so the demo is the same on every machine.
class Sequence {
  public:
    explicit Sequence(std::uint64_t seed) : state_(seed) {}
    double next_unit() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state_ >> 11) * 0x1.0p-53;
    }

  private:
    std::uint64_t state_;
};

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

// A smooth field with some noise: recharge and pumping in model units, many cells zero.
double cell_value(Sequence& sequence, int row, int column, int file_index, bool single) {
    if (sequence.next_unit() < 0.4) return 0.0;
    const double wave = 1.5 + std::sin(row * 0.07 + file_index) * std::cos(column * 0.05);
    double value = std::round(wave * (50.0 + 400.0 * sequence.next_unit()) * 1000.0) / 1000.0;
    if (single) value = static_cast<double>(static_cast<float>(value));
    return value;
}

bool write_grid_file(const std::string& path, Sequence& sequence, int file_index) {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(GRID_ROWS) * GRID_COLS * 26);
    for (int row = 1; row <= GRID_ROWS; ++row) {
        for (int column = 1; column <= GRID_COLS; ++column) {
            const augprep::ValueField field =
                augprep::format_value(cell_value(sequence, row, column, file_index, file_index > 0));
            bytes.append(field.data(), field.size()).append("\r\n");
        }
    }
    return write_text(path, bytes);
}

struct CellTables {
    std::string retired;
    std::string sources;
};

CellTables small_cell_tables() {
    return {"row col code\r\n1 1 7\r\n1 2 7\r\n1 3 7\r\n2 1 7\r\n",
            "row col code rate\r\n1 4 3 120.5\r\n1 5 3 80.25\r\n1 6 3 10\r\n"};
}

// Two retired blocks, one of them across a river two cells wide that runs from the upper middle
// of the grid to its lower right; the rate of its sources rises downstream over three decades.
CellTables rich_cell_tables() {
    CellTables tables{"row col code\r\n", "row col code rate\r\n"};
    const auto retire_block = [&](int top, int left, int rows, int columns) {
        for (int row = top; row < top + rows; ++row) {
            for (int column = left; column < left + columns; ++column) {
                tables.retired += std::to_string(row) + " " + std::to_string(column) + " 7\r\n";
            }
        }
    };
    retire_block(30, 40, 25, 50);
    retire_block(96, 220, 16, 24);
    constexpr int RIVER_START = 120;
    constexpr int RIVER_END = 320;
    for (int column = RIVER_START; column <= RIVER_END; ++column) {
        const double along = static_cast<double>(column - RIVER_START) / (RIVER_END - RIVER_START);
        const int row = static_cast<int>(std::lround(12 + 140 * along + 8 * std::sin(column / 11.0)));
        // Three significant digits, as a modeller would type them.
        const double rate = 0.5 * std::pow(1000.0, along);
        char rate_text[32];
        std::snprintf(rate_text, sizeof rate_text, "%.3g", rate);
        for (int bank = 0; bank < 2; ++bank) {
            tables.sources +=
                std::to_string(row + bank) + " " + std::to_string(column) + " 3 " + rate_text + "\r\n";
        }
    }
    return tables;
}

bool write_tables(const std::string& dir, int years, bool rich) {
    const CellTables cells = rich ? rich_cell_tables() : small_cell_tables();
    std::string years_table = "year factor\r\n";
    for (int offset = 0; offset < years; ++offset) {
        years_table += std::to_string(FIRST_YEAR + offset) + " " +
                       FACTORS[static_cast<std::size_t>(offset) % std::size(FACTORS)] + "\r\n";
    }
    const std::string range = std::to_string(FIRST_YEAR) + " " + std::to_string(FIRST_YEAR + years - 1);
    return write_text(dir + "/years.txt", years_table) && write_text(dir + "/retired.txt", cells.retired) &&
           write_text(dir + "/sources.txt", cells.sources) &&
           write_text(dir + "/answers.txt", "years.txt\nretired.txt\nsources.txt\n" + range + "\n");
}

constexpr const char* USAGE =
    "usage: make_demo [--years N] [--rich] DIR\n"
    "Writes a small demonstration scenario into the new (or empty) directory DIR: the three\n"
    "tables, the answers of one run (answers.txt) and the ten grid files of N years from\n"
    "2006 on (N from 1 to 95, default 2: 2006 and 2007).\n"
    "With --rich the tables hold two retired blocks and a river of sources whose rates rise\n"
    "downstream, crossing one block: a scenario whose map (augprep --check --map) shows it.\n"
    "Then: cd DIR && augprep < answers.txt\n";

// N of --years N or --years=N: a whole number of years the factor table can hold, or 0.
int year_count_of(const char* text) {
    const std::string_view digits = text;
    int years = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), years);
    if (error != std::errc() || end != digits.data() + digits.size() || years < 1 || years > MOST_YEARS)
        return 0;
    return years;
}

struct Request {
    std::string dir;
    int years = DEFAULT_YEARS;
    bool rich = false;
};

// The directory and the year count, or false for a malformed request.
bool parse_request(int argc, char** argv, Request& request) {
    bool years_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if ((argument == "--years" || argument.starts_with("--years=")) && !years_given) {
            years_given = true;
            const char* value = argument == "--years" ? (i + 1 < argc ? argv[++i] : "") : argv[i] + 8;
            request.years = year_count_of(value);
            if (request.years == 0) return false;
        } else if (argument == "--rich" && !request.rich) {
            request.rich = true;
        } else if (request.dir.empty() && !argument.empty() && argument.front() != '-') {
            request.dir = argument;
        } else {
            // A name starting with '-' is a mistyped option far more often than a wanted directory.
            return false;
        }
    }
    return !request.dir.empty();
}

// A new directory, or an empty one: false, with a message, for anything else.
bool make_fresh_directory(const std::string& dir) {
    if (mkdir(dir.c_str(), 0777) == 0) return true;
    const int error = errno;
    std::error_code ignored;
    if (error == EEXIST && std::filesystem::is_directory(dir, ignored) &&
        std::filesystem::is_empty(dir, ignored)) {
        return true;
    }
    if (error == EEXIST) {
        std::fprintf(stderr, "make_demo: %s already exists and is not an empty directory: give a new name\n",
                     dir.c_str());
    } else {
        std::fprintf(stderr, "make_demo: cannot create %s: %s\n", dir.c_str(), std::strerror(error));
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(USAGE, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    Request request;
    if (!parse_request(argc, argv, request)) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    const std::string& dir = request.dir;
    if (!make_fresh_directory(dir)) return 1;
    Sequence sequence(2006);
    bool ok = write_tables(dir, request.years, request.rich);
    for (int year = FIRST_YEAR; year < FIRST_YEAR + request.years; ++year) {
        for (int index = 0; index < 10; ++index) {
            ok = ok && write_grid_file(dir + "/" + std::to_string(year) + SUFFIXES[index], sequence, index);
        }
    }
    if (!ok) {
        std::fprintf(stderr, "make_demo: cannot write the demo into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
