// The fast read of a grid file against the free-form reader it stands in for: whenever the fast
// read takes a file, the reader takes it too and gives the same bits, read a record at a time (a
// masked file) or as one long read (a .mi row); the lines the program writes are always taken.

#include "yearly/grid_scan.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/memory_source.h"
#include "support/stop_thrower.h"
#include "textio/freeform_reader.h"

namespace augprep {
namespace {

enum class ReadShape { record_each, one_read };

// The values as the yearly cycle's reader gives them, or nullopt where it ends the run.
std::optional<std::vector<double>> read_by_reader(const std::string& bytes, std::size_t count,
                                                  ReadShape shape) {
    MemorySource source(bytes);
    FreeFormReader reader;
    reader.attach(source);
    test::ThrowingStops stops;
    std::vector<double> values(count, -1.0);
    try {
        if (shape == ReadShape::one_read) reader.begin_read(false);
        for (double& value : values) {
            if (shape == ReadShape::record_each) reader.begin_read(false);
            reader.read_real64(value);
            if (shape == ReadShape::record_each) reader.end_read();
        }
        if (shape == ReadShape::one_read) reader.end_read();
    } catch (const test::StopError&) {
        return std::nullopt;
    }
    return values;
}

std::optional<std::vector<double>> scan(const std::string& bytes, std::size_t count) {
    std::vector<double> values(count);
    if (!scan_one_value_a_line(bytes, values)) return std::nullopt;
    return values;
}

void expect_same_bits(const std::vector<double>& scanned, const std::vector<double>& read,
                      const std::string& bytes) {
    ASSERT_EQ(scanned.size(), read.size());
    for (std::size_t i = 0; i < scanned.size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(scanned[i]), std::bit_cast<std::uint64_t>(read[i]))
            << "value " << i << " of:\n"
            << bytes;
    }
}

// Whenever the fast read takes the bytes, the reader gives the same values both ways.
void expect_agrees_with_reader(const std::string& bytes, std::size_t count) {
    const std::optional<std::vector<double>> scanned = scan(bytes, count);
    if (!scanned) return;
    for (const ReadShape shape : {ReadShape::record_each, ReadShape::one_read}) {
        const std::optional<std::vector<double>> read = read_by_reader(bytes, count, shape);
        ASSERT_TRUE(read.has_value()) << "the fast read took what the reader refuses:\n" << bytes;
        expect_same_bits(*scanned, *read, bytes);
    }
}

// Lines the fast read must take: the program's own records, and other plain decimals.
const std::vector<std::string> TAKEN_LINES = {
    "     0.0000000000000000E+00",
    "   1.2345678901234567E+02",
    "  -9.8765432109876543E-301",
    "1.5",
    "  -0.0",
    "0.1e-3 ",
    ".5",
    "5.",
    "-2.5E+10",
    "1e308",
    "4.9e-324",
    "  42  ",
    "0",
    "123456789012345678901234567890",
    "-.75",
};

// Lines it must leave to the reader, which gives them a meaning of their own or refuses them.
const std::vector<std::string> DECLINED_LINES = {
    "",     "   ", ",",     "1.0,",  "3*1.5",  "1.0 2.0", "+1.5",  "1.5D0", "\t1.0", "1,5",
    "1.0/", "/",   "nan",   "1e400", "1.0\r2", "'1.0'",   "\x1a",  "1.0e",  "-",     "1.0\t",
    "*",    "2*",  "1.0 ,", "inf",   "0x1p3",  "1.0 /",   "\"2\"", "1..0",
};

TEST(GridScan, EachLineFormIsTakenWithTheReadersValueOrDeclined) {
    for (const std::string& line : TAKEN_LINES) {
        for (const char* ending : {"\n", "\r\n", ""}) {
            const std::string bytes = line + ending;
            ASSERT_TRUE(scan(bytes, 1).has_value()) << "[" << line << "]";
            expect_agrees_with_reader(bytes, 1);
        }
    }
    for (const std::string& line : DECLINED_LINES) {
        EXPECT_FALSE(scan(line + "\r\n", 1).has_value()) << "[" << line << "]";
    }
}

TEST(GridScan, TooFewLinesAreDeclinedAndLinesAfterTheGridAreNotLookedAt) {
    EXPECT_FALSE(scan("1.0\r\n2.0\r\n", 3).has_value());
    const std::optional<std::vector<double>> taken = scan("1.0\r\n2.0\r\nnot a value, 3*\r\n", 2);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ((*taken)[1], 2.0);
}

std::string random_decimal(std::mt19937_64& random) {
    char text[64];
    switch (random() % 3) {
        case 0:
            std::snprintf(text, sizeof text, "%.17g", std::bit_cast<double>(random()) / 1e10);
            break;
        case 1:
            std::snprintf(text, sizeof text, "%.9g",
                          static_cast<double>(std::uniform_real_distribution<float>(-1e6f, 1e6f)(random)));
            break;
        default:
            std::snprintf(text, sizeof text, "%lld", static_cast<long long>(random() % 2000001) - 1000000);
    }
    return text;
}

// Files of a dozen lines from every kind of line, taken or not, in every line ending.
TEST(GridScan, RandomFilesAgreeWithTheReaderWheneverTheyAreTaken) {
    std::mt19937_64 random(20261218);
    constexpr std::size_t LINES = 12;
    int taken = 0;
    for (int file = 0; file < 4000; ++file) {
        const bool declined_lines = file % 2 == 1;
        std::string bytes;
        for (std::size_t line = 0; line < LINES; ++line) {
            const std::uint64_t pick = random() % 10;
            std::string text;
            if (declined_lines && pick == 0) {
                text = DECLINED_LINES[random() % DECLINED_LINES.size()];
            } else if (pick < 5) {
                text = TAKEN_LINES[random() % TAKEN_LINES.size()];
            } else {
                text =
                    std::string(random() % 3, ' ') + random_decimal(random) + std::string(random() % 2, ' ');
            }
            const bool last = line + 1 == LINES;
            bytes += text + (last && random() % 2 == 0 ? "" : random() % 2 == 0 ? "\n" : "\r\n");
        }
        if (!declined_lines) {
            ASSERT_TRUE(scan(bytes, LINES).has_value()) << bytes;
        }
        taken += scan(bytes, LINES).has_value() ? 1 : 0;
        expect_agrees_with_reader(bytes, LINES);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(taken, 2000);  // the files with a declined line may be taken only where it is missing
}

}  // namespace
}  // namespace augprep
