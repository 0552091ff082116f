// Free-form reading of grid-like values from memory, beside std::from_chars on the same values
// already split into tokens: one value a line read as real32 (the masked grid files) and 326
// values a line read as real64 (the .mi files). Before timing, every value the reader gives is
// checked against from_chars; after the run the ratios reader / from_chars are printed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "textio/freeform_reader.h"

namespace {

using augprep::ByteSource;
using augprep::FreeFormReader;
using augprep::ReadOutcome;

// ROWS is picked so the product lands near a million: 326 * 3068 = 1,000,168. Being an exact
// multiple of ROW_VALUES, it also leaves the last row complete and ended by CR LF.
constexpr int ROW_VALUES = 326;
constexpr int ROWS = 3068;
constexpr int VALUE_COUNT = ROW_VALUES * ROWS;  // about one million
constexpr double ZERO_SHARE = 0.45;
constexpr int FIELD_WIDTH = 24;

// Hands out an in-memory file in blocks, as a disk file's connection does.
class BufferSource : public ByteSource {
  public:
    explicit BufferSource(const std::string& bytes) : bytes_(bytes) {}
    // position_ never passes the end, so the subtraction cannot wrap. Once all bytes are handed
    // out, count is 0, and error is left untouched.
    std::size_t fill(char* destination, std::size_t capacity, int& /*error*/) override {
        const std::size_t count = std::min(capacity, bytes_.size() - position_);
        std::memcpy(destination, bytes_.data() + position_, count);
        position_ += count;
        return count;
    }
    bool one_byte_at_a_time() const override { return false; }
    int unit() const override { return 20060; }
    std::string_view name() const override { return "/bench/2006.agw"; }

  private:
    // A reference, so making a new source inside a timed loop copies no text. The string must
    // outlive the source.
    const std::string& bytes_;
    std::size_t position_ = 0;
};

// tokens point into one_per_line, so that string must not change once they are taken, and a copied
// GridText would still view the original's bytes.
struct GridText {
    std::string one_per_line;  // 24-character field, CR LF
    std::string rows;          // 326 fields, CR LF
    std::vector<std::string_view> tokens;
};

// 0, or 1e-3 to 1e5 with 1 to 15 significant digits, written right-aligned in 24 characters.
double grid_like_value(std::mt19937_64& random) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // A zero uses one draw from the generator, any other value three, so changing this test shifts
    // every later value.
    if (unit(random) < ZERO_SHARE) return 0.0;
    const double value = std::pow(10.0, -3.0 + 8.0 * unit(random));
    const int digits = 1 + static_cast<int>(random() % 15);
    char text[40];
    // Rounds to the chosen number of digits by way of text: 12.3456 with digits = 3 prints as
    // 1.23e+01 and is read back as 12.3.
    std::snprintf(text, sizeof text, "%.*e", digits - 1, value);
    return std::strtod(text, nullptr);
}

GridText make_grid_text() {
    GridText grid;
    // The fixed seed gives each run of a build the same values, so timings can be compared.
    std::mt19937_64 random(2006);
    grid.one_per_line.reserve(static_cast<std::size_t>(VALUE_COUNT) * (FIELD_WIDTH + 2));
    grid.rows.reserve(static_cast<std::size_t>(VALUE_COUNT) * FIELD_WIDTH + ROWS * 2);
    for (int i = 0; i < VALUE_COUNT; ++i) {
        char field[FIELD_WIDTH + 8];
        // The number takes 21 characters (1.230000000000000E+01), which leaves three leading
        // blanks. In rows these blanks are all that separates neighbouring values.
        std::snprintf(field, sizeof field, "%24.15E", grid_like_value(random));
        grid.one_per_line.append(field).append("\r\n");
        grid.rows.append(field);
        if ((i + 1) % ROW_VALUES == 0) grid.rows.append("\r\n");
    }
    // Steps over 24 characters and CR LF, 26 bytes, which works only while every field has exactly
    // that width. The views are taken after the last append, since a reallocation would leave them
    // dangling.
    for (std::size_t at = 0; at < grid.one_per_line.size(); at += FIELD_WIDTH + 2) {
        std::string_view field(grid.one_per_line.data() + at, FIELD_WIDTH);
        // from_chars does not skip leading blanks, so they are cut off here.
        field.remove_prefix(field.find_first_not_of(' '));
        grid.tokens.push_back(field);
    }
    return grid;
}

const GridText& grid_text() {
    // Built on the first call and kept until the program ends, which keeps the token views and the
    // sources' references valid. The benchmarks make that call before their timed loops.
    static const GridText grid = make_grid_text();
    return grid;
}

double from_chars_value(std::string_view token) {
    double value = 0.0;
    std::from_chars(token.data(), token.data() + token.size(), value);
    return value;
}

// The reader's values must be exactly from_chars's, or the timing means nothing.
bool reader_agrees_with_from_chars() {
    const GridText& grid = grid_text();
    BufferSource cells(grid.one_per_line);
    BufferSource rows(grid.rows);
    FreeFormReader cell_reader;
    FreeFormReader row_reader;
    cell_reader.attach(cells);
    row_reader.attach(rows);
    std::vector<double> row(ROW_VALUES);
    for (int r = 0; r < ROWS; ++r) {
        row_reader.begin_read(false);
        for (double& value : row) row_reader.read_real64(value);
        row_reader.end_read();
        for (int c = 0; c < ROW_VALUES; ++c) {
            // Both texts were written from the same fields in the same order, so one index serves
            // both: r = 2, c = 5 is token 2 * 326 + 5 = 657.
            const double expected =
                from_chars_value(grid.tokens[static_cast<std::size_t>(r * ROW_VALUES + c)]);
            float cell = 0.0F;
            cell_reader.begin_read(false);
            cell_reader.read_real32(cell);
            cell_reader.end_read();
            // Compares bits because == would take -0.0 for 0.0. The real32 value must equal the
            // double result narrowed to float, the same conversion the real32 baseline times.
            if (std::bit_cast<std::uint64_t>(row[static_cast<std::size_t>(c)]) !=
                    std::bit_cast<std::uint64_t>(expected) ||
                std::bit_cast<std::uint32_t>(cell) !=
                    std::bit_cast<std::uint32_t>(static_cast<float>(expected))) {
                return false;
            }
        }
    }
    return true;
}

// Call after the timed loop, when the iteration count is final. The inverted rate is in seconds
// per value: 10 iterations in 0.5 s give about 5e-8, which print_ratio scales to 50 ns.
void count_values(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * VALUE_COUNT);
    state.counters["ns_per_value"] =
        benchmark::Counter(static_cast<double>(VALUE_COUNT),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ReaderReal32OnePerLine(benchmark::State& state) {
    // The check runs outside the timing. After a disagreement the timed loop makes no passes, and
    // RatioReporter leaves the run out.
    if (!reader_agrees_with_from_chars()) state.SkipWithError("reader and from_chars disagree");
    const GridText& grid = grid_text();
    FreeFormReader reader;
    for (auto _ : state) {
        // A fresh source starts at byte 0 again, while the reader itself is reused, so its
        // construction is not timed.
        BufferSource source(grid.one_per_line);
        reader.attach(source);
        float holding = 0.0F;
        for (int i = 0; i < VALUE_COUNT; ++i) {
            // Each value is a record of its own here, so the cost of beginning and ending a read
            // counts in every value's time.
            reader.begin_read(false);
            reader.read_real32(holding);
            reader.end_read();
            benchmark::DoNotOptimize(holding);
        }
    }
    count_values(state);
}

// The tokens are already split and stripped of blanks, so this times conversion alone, with no
// search for fields or line ends.
void BM_FromCharsReal32Tokens(benchmark::State& state) {
    const GridText& grid = grid_text();
    for (auto _ : state) {
        for (std::string_view token : grid.tokens) {
            float holding = static_cast<float>(from_chars_value(token));
            benchmark::DoNotOptimize(holding);
        }
    }
    count_values(state);
}

void BM_ReaderReal64Rows(benchmark::State& state) {
    if (!reader_agrees_with_from_chars()) state.SkipWithError("reader and from_chars disagree");
    const GridText& grid = grid_text();
    FreeFormReader reader;
    std::vector<double> row(ROW_VALUES);
    for (auto _ : state) {
        BufferSource source(grid.rows);
        reader.attach(source);
        for (int r = 0; r < ROWS; ++r) {
            // One begin and end covers 326 values, so the per-record cost is spread thin compared
            // with the one-per-line case.
            reader.begin_read(false);
            for (double& value : row) reader.read_real64(value);
            reader.end_read();
            benchmark::DoNotOptimize(row.data());
        }
    }
    count_values(state);
}

void BM_FromCharsReal64Tokens(benchmark::State& state) {
    const GridText& grid = grid_text();
    for (auto _ : state) {
        for (std::string_view token : grid.tokens) {
            double value = from_chars_value(token);
            benchmark::DoNotOptimize(value);
        }
    }
    count_values(state);
}

// print_ratios looks these runs up by name. Renaming a function, or adding an option that extends
// the name, such as an argument, makes its ratio line disappear without a message.
BENCHMARK(BM_ReaderReal32OnePerLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FromCharsReal32Tokens)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderReal64Rows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FromCharsReal64Tokens)->Unit(benchmark::kMillisecond);

// Prints the usual table, then the reader's time per value over from_chars's from the same run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto counter = run.counters.find("ns_per_value");
            if (run.error_occurred || counter == run.counters.end()) continue;
            // A repeated run of the same name overwrites the earlier figure, so the ratio uses the
            // last one.
            seconds_per_value_[run.benchmark_name()] = counter->second.value;
        }
    }
    void print_ratios() const {
        print_ratio("real32, one value a line", "BM_ReaderReal32OnePerLine", "BM_FromCharsReal32Tokens");
        print_ratio("real64, 326 values a line", "BM_ReaderReal64Rows", "BM_FromCharsReal64Tokens");
    }

  private:
    void print_ratio(const char* what, const std::string& reader, const std::string& baseline) const {
        const auto r = seconds_per_value_.find(reader);
        const auto b = seconds_per_value_.find(baseline);
        // A command-line filter or a failed check can leave either side without a figure; no line
        // is printed then.
        if (r == seconds_per_value_.end() || b == seconds_per_value_.end()) return;
        // 6e-8 against 3e-8 prints as 60.0 and 30.0 ns with ratio 2.00; below 1 the reader is the
        // faster.
        std::printf("%-28s reader %6.1f ns/value, from_chars %6.1f ns/value, ratio %.2f\n", what,
                    r->second * 1e9, b->second * 1e9, r->second / b->second);
    }
    std::map<std::string, double> seconds_per_value_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has taken out the flags it knows, so anything still left is a mistyped option and
    // ends the program before any timing.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Must follow the run, which fills the reporter's map through ReportRuns.
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
