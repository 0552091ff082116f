// libFuzzer target for the free-form reader. Every input must end in values or in a report of the
// reader's own (22, 24, 59, 64), never in a crash, a hang or another report; and wherever a
// value is a plain decimal that glibc's strtod reads too, the reader must agree with strtod
// (real64), with (float)strtod (real32) and with the integer rules (int32).
//
// An input is a control line, then the bytes of the connection. The control line names the
// reads as the reader's table test does ("i" int32, "f" real32, "d" real64, "t" text of 8, "T"
// text of 80, "|" between reads, "?" before a read with an end-of-file branch) and may hold
// the flags "1" (one byte at a time), "3" or "7" (fills of at most that many bytes), "c" (a
// record memory ceiling of 100 bytes, and 300 for a record passed over) and "=" (differential mode: the first
// record is one number, read alone as real64, real32 and int32 and checked against strtod).
//
// Build (from the repository root):
//   clang++-14 -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -ffp-contract=off -Isrc -Itests \
//     src/numbers/*.cpp src/textio/freeform_reader.cpp src/stop/termination.cpp \
//     src/os/platform.cpp src/stop/report_table.cpp fuzz/reader_fuzz.cpp -o reader_fuzz
//   ./reader_fuzz fuzz/corpus/reader
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stop/termination.h"
#include "support/memory_source.h"
#include "support/stop_thrower.h"
#include "textio/freeform_reader.h"

namespace {

using namespace augprep;

constexpr std::size_t SMALL_CEILING = 100;
constexpr std::size_t SMALL_PASSED_OVER_CEILING = 300;
constexpr std::size_t MAX_ITEMS = 64;
constexpr std::size_t SHORT_TEXT = 8;
constexpr std::size_t LONG_TEXT = 80;

[[noreturn]] void fail(const char* what, std::string_view token) {
    std::fprintf(stderr, "reader_fuzz: %s: [%.*s]\n", what, static_cast<int>(token.size()), token.data());
    std::abort();
}

struct Control {
    bool one_byte = false;
    std::size_t fill_limit = 0;
    bool small_ceiling = false;
    bool differential = false;
    std::string reads;
};

Control parse_control(std::string_view line) {
    Control control;
    for (char c : line) {
        switch (c) {
            case '1':
                control.one_byte = true;
                break;
            case '3':
            case '7':
                control.fill_limit = static_cast<std::size_t>(c - '0');
                break;
            case 'c':
                control.small_ceiling = true;
                break;
            case '=':
                control.differential = true;
                break;
            case 'i':
            case 'f':
            case 'd':
            case 't':
            case 'T':
            case '|':
            case '?':
                control.reads.push_back(c);
                break;
            default:
                break;
        }
    }
    return control;
}

MemorySource make_source(const Control& control, std::string bytes) {
    MemorySource source(std::move(bytes), 18, "/fuzz/table.txt");
    source.set_one_byte_at_a_time(control.one_byte);
    if (control.fill_limit != 0) source.set_fill_limit(control.fill_limit);
    return source;
}

bool is_reader_report(const test::StopError& stop) {
    switch (report_number(stop.status)) {
        case 22:
        case 24:
        case 59:
        case 64:
            return true;
        default:
            return false;
    }
}

// Runs the reads of the control line; a read that meets the end of the data ends there.
void run_reads(FreeFormReader& reader, std::string_view reads) {
    std::size_t at = 0;
    while (at <= reads.size()) {
        std::size_t end = reads.find('|', at);
        if (end == std::string_view::npos) end = reads.size();
        std::string_view read = reads.substr(at, end - at);
        at = end + 1;
        const bool branch = !read.empty() && read[0] == '?';
        if (reader.begin_read(branch) == ReadOutcome::end_of_file) continue;
        bool ended = false;
        std::size_t items = 0;
        for (char kind : read) {
            if (ended || items++ == MAX_ITEMS) break;
            ReadOutcome outcome = ReadOutcome::ok;
            std::int32_t integer = 0;
            float real32 = 0.0F;
            double real64 = 0.0;
            std::string text(kind == 'T' ? LONG_TEXT : SHORT_TEXT, '#');
            switch (kind) {
                case 'i':
                    outcome = reader.read_int32(integer);
                    break;
                case 'f':
                    outcome = reader.read_real32(real32);
                    break;
                case 'd':
                    outcome = reader.read_real64(real64);
                    break;
                case 't':
                case 'T':
                    outcome = reader.read_text(text.data(), text.size());
                    break;
                default:
                    continue;
            }
            ended = outcome == ReadOutcome::end_of_file;
        }
        if (!ended) reader.end_read();
    }
}

void run_general(const Control& control, std::string bytes) {
    MemorySource source = make_source(control, std::move(bytes));
    FreeFormReader reader;
    if (control.small_ceiling) {
        reader.set_record_memory_ceiling(SMALL_CEILING);
        reader.set_passed_over_ceiling(SMALL_PASSED_OVER_CEILING);
    }
    reader.attach(source);
    try {
        run_reads(reader, control.reads);
    } catch (const test::StopError& stop) {
        if (!is_reader_report(stop)) fail("unexpected report", stop.text);
    }
}

// ---- Differential mode ---------------------------------------------------------------------

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_sign(char c) {
    return c == '+' || c == '-';
}
bool is_exponent_letter(char c) {
    return c == 'e' || c == 'E' || c == 'd' || c == 'D' || c == 'q' || c == 'Q';
}

// The token in the form strtod reads, when it is a plain decimal: sign, mantissa with a digit,
// and an exponent (letter or bare sign) with digits, at most four of them significant.
std::optional<std::string> strtod_form(std::string_view token) {
    std::string form;
    std::size_t i = 0;
    if (i < token.size() && is_sign(token[i])) form.push_back(token[i++]);
    bool digit = false;
    bool point = false;
    for (; i < token.size() && (is_digit(token[i]) || (token[i] == '.' && !point)); ++i) {
        digit = digit || is_digit(token[i]);
        point = point || token[i] == '.';
        form.push_back(token[i]);
    }
    if (!digit) return std::nullopt;
    if (i == token.size()) return form;
    if (is_exponent_letter(token[i])) ++i;
    form.push_back('e');
    if (i < token.size() && is_sign(token[i])) form.push_back(token[i++]);
    const std::size_t exponent_begin = i;
    while (i < token.size() && token[i] == '0') ++i;
    const std::size_t significant_begin = i;
    for (; i < token.size() && is_digit(token[i]); ++i) form.push_back(token[i]);
    if (i != token.size() || i == exponent_begin || i - significant_begin > 4) return std::nullopt;
    if (significant_begin == i) form.push_back('0');
    return form;
}

struct Outcome {
    bool stopped = false;
    int report = 0;
    std::int32_t integer = 0;
    float real32 = 0.0F;
    double real64 = 0.0;
};

Outcome read_alone(const Control& control, const std::string& record, char kind) {
    MemorySource source = make_source(control, record + "\n");
    FreeFormReader reader;
    reader.attach(source);
    Outcome outcome;
    try {
        reader.begin_read(false);
        if (kind == 'i') reader.read_int32(outcome.integer);
        if (kind == 'f') reader.read_real32(outcome.real32);
        if (kind == 'd') reader.read_real64(outcome.real64);
        reader.end_read();
    } catch (const test::StopError& stop) {
        if (!is_reader_report(stop)) fail("unexpected report", stop.text);
        outcome.stopped = true;
        outcome.report = report_number(stop.status);
    }
    return outcome;
}

void expect_report_64(const Outcome& outcome, std::string_view token) {
    if (!outcome.stopped || outcome.report != 64) fail("expected report 64", token);
}

void check_real64(const Outcome& outcome, double expected, std::string_view token) {
    if (std::isinf(expected)) return expect_report_64(outcome, token);
    if (outcome.stopped) fail("real64 stopped", token);
    if (std::bit_cast<std::uint64_t>(outcome.real64) != std::bit_cast<std::uint64_t>(expected)) {
        fail("real64 differs from strtod", token);
    }
}

void check_real32(const Outcome& outcome, double nearest, std::string_view token) {
    const float expected = static_cast<float>(nearest);
    if (std::isinf(expected)) return expect_report_64(outcome, token);
    if (outcome.stopped) fail("real32 stopped", token);
    if (std::bit_cast<std::uint32_t>(outcome.real32) != std::bit_cast<std::uint32_t>(expected)) {
        fail("real32 differs from (float)strtod", token);
    }
}

// Plain digits follow the integer rule; real notation is truncated, and out of range is 64.
void check_int32(const Outcome& outcome, std::string_view token, const std::string& form, double nearest) {
    const bool plain = token.find_first_of(".eEdDqQ") == std::string_view::npos &&
                       token.find_first_of("+-", 1) == std::string_view::npos;
    double expected = 0.0;
    if (plain) {
        errno = 0;
        const long long value = std::strtoll(form.c_str(), nullptr, 10);
        if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
            return expect_report_64(outcome, token);
        expected = static_cast<double>(value);
    } else {
        if (token.find_first_of("+-", 1) != std::string_view::npos &&
            token.find_first_of(".eEdDqQ") == std::string_view::npos) {
            return expect_report_64(outcome, token);  // a sign inside plain digits
        }
        const double truncated = std::trunc(nearest);
        if (std::isinf(nearest) || truncated < INT32_MIN || truncated > INT32_MAX) {
            return expect_report_64(outcome, token);
        }
        expected = truncated;
    }
    if (outcome.stopped) fail("int32 stopped", token);
    if (outcome.integer != static_cast<std::int32_t>(expected)) fail("int32 differs", token);
}

void run_differential(const Control& control, std::string_view bytes) {
    std::string_view record = bytes.substr(0, bytes.find('\n'));
    if (!record.empty() && record.back() == '\r') record.remove_suffix(1);
    const std::string line(record);
    const Outcome real64 = read_alone(control, line, 'd');
    const Outcome real32 = read_alone(control, line, 'f');
    const Outcome int32 = read_alone(control, line, 'i');
    const std::size_t first = record.find_first_not_of(" \t");
    if (first == std::string_view::npos) return;
    std::string_view token = record.substr(first);
    token = token.substr(0, token.find_last_not_of(" \t") + 1);
    // Only a lone number: a separator would split the record into several values.
    if (token.find_first_of(" \t,/*()'\"") != std::string_view::npos) return;
    const std::optional<std::string> form = strtod_form(token);
    if (!form) return;
    const double nearest = std::strtod(form->c_str(), nullptr);
    check_real64(real64, nearest, token);
    check_real32(real32, nearest, token);
    check_int32(int32, token, *form, nearest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t line_end = input.find('\n');
    if (line_end == std::string_view::npos) return 0;
    const Control control = parse_control(input.substr(0, line_end));
    const std::string_view bytes = input.substr(line_end + 1);
    test::ThrowingStops stops;
    if (control.differential) {
        run_differential(control, bytes);
    } else {
        run_general(control, std::string(bytes));
    }
    return 0;
}
