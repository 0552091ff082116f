// format_value beside std::to_chars(scientific, 16) on the same million doubles in the same run:
// grid-like values (what the grid files hold) and values spread over the whole double range.
// Before timing, every field of both sets is read back and checked against its value.
#include <benchmark/benchmark.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "numbers/value_format.h"

namespace {

constexpr int SET_SIZE = 1'000'000;

// 45% zeros, the rest 1e-3 to 1e5 with 1 to 15 significant digits, 8% of all negative.
std::vector<double> make_grid_like_values() {
    std::mt19937_64 random(2024);
    std::vector<double> values;
    values.reserve(SET_SIZE);
    char text[40];
    for (int i = 0; i < SET_SIZE; ++i) {
        const std::uint64_t draw = random() % 100;
        if (draw < 45) {
            values.push_back(0.0);
            continue;
        }
        const int digits = 1 + static_cast<int>(random() % 15);
        std::uint64_t significand = 1 + random() % 9;
        for (int d = 1; d < digits; ++d) significand = significand * 10 + random() % 10;
        const int decimal_exponent = -3 + static_cast<int>(random() % 8);  // of the leading digit
        std::snprintf(text, sizeof text, "%s%llue%d", draw < 53 ? "-" : "",
                      static_cast<unsigned long long>(significand), decimal_exponent - (digits - 1));
        values.push_back(std::strtod(text, nullptr));
    }
    return values;
}

// Every finite binary exponent equally likely, random significand and sign.
std::vector<double> make_full_range_values() {
    std::mt19937_64 random(4048);
    std::vector<double> values;
    values.reserve(SET_SIZE);
    for (int i = 0; i < SET_SIZE; ++i) {
        const std::uint64_t bits = random();
        const std::uint64_t biased_exponent = random() % 2047;
        values.push_back(std::bit_cast<double>((bits & 0x800FFFFFFFFFFFFF) | biased_exponent << 52));
    }
    return values;
}

const std::vector<double>& grid_like_values() {
    static const std::vector<double> values = make_grid_like_values();
    return values;
}

const std::vector<double>& full_range_values() {
    static const std::vector<double> values = make_full_range_values();
    return values;
}

// A field read back must give the value within half a unit of its last shown digit (at most
// 5e-15 of the value in the fixed form); the grid-like values, having at most 15 significant
// digits, must come back exactly.
bool fields_read_back(const std::vector<double>& values, bool exactly) {
    for (double value : values) {
        const augprep::ValueField field = augprep::format_value(value);
        const double read_back = std::strtod(std::string(field.data(), field.size()).c_str(), nullptr);
        const double tolerance = exactly ? 0.0 : std::fabs(value) * 5e-15;
        if (std::fabs(read_back - value) > tolerance) {
            std::fprintf(stderr, "field \"%.24s\" does not hold %a\n", field.data(), value);
            return false;
        }
    }
    return true;
}

void count_values(benchmark::State& state, std::size_t count) {
    const auto values = static_cast<double>(state.iterations()) * static_cast<double>(count);
    state.SetItemsProcessed(static_cast<std::int64_t>(values));
    // Shown as seconds per value with an SI prefix, "48.1n" being 48.1 ns.
    state.counters["time_per_value"] =
        benchmark::Counter(values, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void format_value_on(benchmark::State& state, const std::vector<double>& values, bool exactly) {
    if (!fields_read_back(values, exactly)) {
        state.SkipWithError("format_value gave a wrong field");
        return;
    }
    char field[augprep::VALUE_FIELD_WIDTH];
    for (auto _ : state) {
        for (double value : values) {
            augprep::format_value_into(value, field);
            benchmark::DoNotOptimize(field);
            benchmark::ClobberMemory();
        }
    }
    count_values(state, values.size());
}

void to_chars_on(benchmark::State& state, const std::vector<double>& values) {
    char text[32];
    for (auto _ : state) {
        for (double value : values) {
            const auto result =
                std::to_chars(text, text + sizeof text, value, std::chars_format::scientific, 16);
            benchmark::DoNotOptimize(result.ptr);
            benchmark::ClobberMemory();
        }
    }
    count_values(state, values.size());
}

void BM_FormatValueGridLike(benchmark::State& state) {
    format_value_on(state, grid_like_values(), true);
}
void BM_ToCharsGridLike(benchmark::State& state) {
    to_chars_on(state, grid_like_values());
}
void BM_FormatValueFullRange(benchmark::State& state) {
    format_value_on(state, full_range_values(), false);
}
void BM_ToCharsFullRange(benchmark::State& state) {
    to_chars_on(state, full_range_values());
}

BENCHMARK(BM_FormatValueGridLike)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToCharsGridLike)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatValueFullRange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToCharsFullRange)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
