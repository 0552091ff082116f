/*
 * Checks the scanning that goes before number conversion: where a value ends in a record, how
 * plain integer text splits into sign and digits, and how decimal text becomes significant digits
 * and a power of ten. The tests run tables of literal texts through thin helpers that turn a
 * string view into the begin and end pointers the scanners take. Scan results for extents and
 * integers point back into that text, so it has to outlive them; the literals do. The tests share
 * no state and can run in any order.
 */
#include "numbers/number_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace augprep {
namespace {

NumericExtent extent_of(std::string_view record) {
    return find_numeric_extent(record.data(), record.data() + record.size());
}

// Where a value ends decides where the next one starts: a terminator eaten or missed shifts every
// value behind it.
TEST(NumericExtentTest, EndsAtTheFirstTerminatorAndJudgesTheCharactersBeforeIt) {
    struct Case {
        std::string_view record;
        std::size_t length;
        bool well_formed;
    };
    // A malformed value still reaches to its terminator: "12x4 9" has length 4, up to the blank. A
    // lone "," gives length 1 and not well formed, so an extent that starts on a terminator is not
    // empty. "8" ends with the record itself, and in "1-2" the sign opens an exponent, so the
    // value runs on through it.
    const Case cases[] = {
        {"12.5 7", 4, true},  {"-3,4", 2, true},    {"1E5/", 3, true},   {"2*3", 1, true},
        {"4)", 1, true},      {"5\t6", 1, true},    {"1.5D-3", 6, true}, {"7q+2", 4, true},
        {"+.5", 3, true},     {"1.2.3 ", 5, false}, {"1E2E3", 5, false}, {"E5", 2, false},
        {"12x4 9", 4, false}, {",", 1, false},      {"1-2", 3, true},    {"8", 1, true},
    };
    for (const Case& c : cases) {
        const NumericExtent extent = extent_of(c.record);
        EXPECT_EQ(static_cast<std::size_t>(extent.end - c.record.data()), c.length) << c.record;
        EXPECT_EQ(extent.well_formed, c.well_formed) << c.record;
    }
}

TEST(NumericExtentTest, NotesThePointAndTheExponentLetter) {
    EXPECT_TRUE(extent_of(".5").has_point);
    // The point lies behind the blank that ends the value, so it must not count.
    EXPECT_FALSE(extent_of("5 .").has_point);
    EXPECT_TRUE(extent_of("5d1").has_exponent_letter);
    EXPECT_FALSE(extent_of("51").has_exponent_letter);
}

TEST(PlainIntegerTest, SplitsSignAndDigitsAndRefusesAnythingElse) {
    struct Case {
        std::string_view text;
        bool well_formed;
        bool negative;
        std::string_view digits;
    };
    // No digits at all is still well formed: "-" and "" give an empty digit range, which a caller
    // has to expect. "1-2" is refused here although it passes as a numeric extent, because an
    // integer has no exponent.
    const Case cases[] = {
        {"123", true, false, "123"}, {"-45", true, true, "45"},  {"+7", true, false, "7"},
        {"-", true, true, ""},       {"", true, false, ""},      {"1-2", false, false, "1"},
        {"--1", false, true, ""},    {"1.0", false, false, "1"}, {"1E2", false, false, "1"},
    };
    for (const Case& c : cases) {
        const PlainInteger integer = scan_plain_integer(c.text.data(), c.text.data() + c.text.size());
        EXPECT_EQ(integer.well_formed, c.well_formed) << c.text;
        // For refused text the sign and digits columns of the table are not compared.
        if (!c.well_formed) continue;
        EXPECT_EQ(integer.negative, c.negative) << c.text;
        EXPECT_EQ(std::string_view(integer.digits_begin, integer.digits_end), c.digits) << c.text;
    }
}

// Owns the number on the heap, so returning a result moves a pointer. The digits are read by
// count, not up to a terminating zero.
struct Scanned {
    DecimalSyntax syntax;
    std::unique_ptr<DecimalNumber> number = std::make_unique<DecimalNumber>();
    std::string digits() const {
        return std::string(number->digits, static_cast<std::size_t>(number->digit_count));
    }
};

Scanned scan(std::string_view text) {
    // The `ok` is a placeholder until the scan returns; the number comes from its default
    // initializer and so exists before it is dereferenced.
    Scanned scanned{DecimalSyntax::ok};
    scanned.syntax = scan_decimal(text.data(), text.data() + text.size(), *scanned.number);
    return scanned;
}

// The conversion trusts digits × 10^exponent to be the value written, whatever its spelling.
TEST(DecimalScanTest, GivesSignificantDigitsAndPowerOfTen) {
    struct Case {
        std::string_view text;
        std::string_view digits;
        std::int64_t exponent;
        bool negative;
    };
    // The exponent is the written one less the digits behind the point, plus any trailing zeros
    // dropped: "1.5E3" is 15 with 3 - 1 = 2, "00012.3400" is 1234 with -4 + 2 = -2. An exponent
    // letter or sign without digits, as in "5E-", counts as exponent 0.
    const Case cases[] = {
        {"1.5", "15", -1, false},    {"-0.0025", "25", -4, true},
        {"1200", "12", 2, false},    {"+3.", "3", 0, false},
        {".5", "5", -1, false},      {"1.5E3", "15", 2, false},
        {"1.5e-3", "15", -4, false}, {"2D+2", "2", 2, false},
        {"2d-2", "2", -2, false},    {"7Q1", "7", 1, false},
        {"1.5+3", "15", 2, false},   {"1.5-3", "15", -4, false},
        {"-4E", "4", 0, true},       {"5E-", "5", 0, false},
        {"1E0004", "1", 4, false},   {"00012.3400", "1234", -2, false},
    };
    for (const Case& c : cases) {
        const Scanned scanned = scan(c.text);
        ASSERT_EQ(scanned.syntax, DecimalSyntax::ok) << c.text;
        EXPECT_EQ(scanned.digits(), c.digits) << c.text;
        EXPECT_EQ(scanned.number->exponent, c.exponent) << c.text;
        EXPECT_EQ(scanned.number->negative, c.negative) << c.text;
        EXPECT_FALSE(scanned.number->exponent_too_long) << c.text;
    }
}

TEST(DecimalScanTest, ZeroAndALoneSignHaveNoSignificantDigit) {
    struct Case {
        std::string_view text;
        bool has_mantissa_digit;
    };
    // Both groups end with a digit count of 0, so only has_mantissa_digit tells a written zero
    // from no number. The 3 in "+E3" belongs to the exponent and does not count.
    const Case cases[] = {{"0", true},  {"-0.000", true}, {"0E99", true},
                          {"-", false}, {"+E3", false},   {".", false}};
    for (const Case& c : cases) {
        const Scanned scanned = scan(c.text);
        ASSERT_EQ(scanned.syntax, DecimalSyntax::ok) << c.text;
        EXPECT_EQ(scanned.number->digit_count, 0) << c.text;
        EXPECT_EQ(scanned.number->has_mantissa_digit, c.has_mantissa_digit) << c.text;
    }
}

TEST(DecimalScanTest, CharactersBehindTheExponentAreLeftOver) {
    for (const std::string_view text : {"1E5+", "1.5-3-", "2D2.5", "1E+-2", "3.5.5", "4++"})
        EXPECT_EQ(scan(text).syntax, DecimalSyntax::characters_left_over) << text;
}

// Only significant exponent digits count toward the limit, so leading zeros cost nothing and a
// five-digit exponent is caught with its sign kept.
TEST(DecimalScanTest, AnOverlongExponentIsFlaggedWithItsSign) {
    struct Case {
        std::string_view text;
        bool too_long;
        bool exponent_negative;
    };
    // Four significant exponent digits fit: 9999 passes, 10000 is too long.
    const Case cases[] = {
        {"1E9999", false, false}, {"1E0000009999", false, false}, {"1E10000", true, false},
        {"1E-10000", true, true}, {"1-123456", true, true},       {"1E-0001", false, true},
    };
    for (const Case& c : cases) {
        const Scanned scanned = scan(c.text);
        ASSERT_EQ(scanned.syntax, DecimalSyntax::ok) << c.text;
        EXPECT_EQ(scanned.number->exponent_too_long, c.too_long) << c.text;
        EXPECT_EQ(scanned.number->exponent_negative, c.exponent_negative) << c.text;
    }
}

// Beyond the digit limit a nonzero cut digit must survive as a sticky 1, or a value just above a
// rounding midpoint would round as the midpoint does; cut zeros only move the exponent.
TEST(DecimalScanTest, OverlongMantissasAreCutWithoutLosingWhatDecidesRounding) {
    constexpr int LIMIT = DecimalNumber::MAX_SIGNIFICANT_DIGITS;
    const std::string kept = "1" + std::string(LIMIT - 1, '0');

    const Scanned zeros_cut = scan(kept + "000");
    EXPECT_EQ(zeros_cut.digits(), "1");
    EXPECT_EQ(zeros_cut.number->exponent, LIMIT + 2);

    const Scanned nonzero_cut = scan(kept + "005");
    // One place beyond the limit is used, for the sticky digit.
    ASSERT_EQ(nonzero_cut.number->digit_count, LIMIT + 1);
    EXPECT_EQ(nonzero_cut.digits(), kept + "1");
    // Three digits were cut, which alone would give exponent 3; the sticky 1 takes one of those
    // places back.
    EXPECT_EQ(nonzero_cut.number->exponent, 3 - 1);

    // About 10: 801 digits behind the point, the last one cut and stood in for, times 10^2.
    const Scanned fraction = scan("0." + kept + "7E2");
    EXPECT_EQ(fraction.digits(), kept + "1");
    // Two from "E2" less the LIMIT + 1 digits behind the point; the sticky 1 stands exactly where
    // the 7 was, so the cut shifts nothing.
    EXPECT_EQ(fraction.number->exponent, -(LIMIT - 1));
}

}  // namespace
}  // namespace augprep
