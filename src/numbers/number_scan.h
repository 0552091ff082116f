// Scanning of numeric value text read free-form: where a numeric value ends and whether it holds
// only the characters a number may hold, the split of a plain integer into sign and digits, and
// the split of a real into its significant decimal digits and power of ten. Nothing here turns
// digits into binary values or judges a range: that is number_convert.h's. Finding a value in a
// record (blanks, commas, repeat counts) is freeform_reader.h's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace augprep {

// An exponent with more than this many significant digits puts a nonzero mantissa out of range
// (a plus sign or none) or to zero (a minus sign), so that no exponent text costs unbounded work.
constexpr int EXPONENT_SIGNIFICANT_DIGITS = 4;

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The run of characters that makes up a numeric value: from its first character up to the next
// blank, tab, comma, slash, asterisk or closing parenthesis, or the end of the record.
struct NumericExtent {
    const char* end = nullptr;  // the terminating character, or the record end
    // Only digits, signs, at most one point and at most one exponent letter (E, D, Q in either
    // case) that is not the first character. False means a syntax error (report 59).
    bool well_formed = false;
    bool has_point = false;
    bool has_exponent_letter = false;
};

// `begin` must be before `record_end`; the first character is part of the value whatever it is.
NumericExtent find_numeric_extent(const char* begin, const char* record_end);

// An integer written as an optional sign followed by decimal digits. A lone sign is a valid
// integer without digits (its value is 0).
struct PlainInteger {
    bool well_formed = false;  // false: a sign elsewhere, or any character but digits
    bool negative = false;
    const char* digits_begin = nullptr;
    const char* digits_end = nullptr;
};

PlainInteger scan_plain_integer(const char* begin, const char* end);

// A real as the exact conversion needs it: value = ±digits × 10^exponent, with leading zeros
// dropped and trailing zeros folded into the exponent. Digits beyond MAX_SIGNIFICANT_DIGITS are
// cut and, when any of them is not zero, stand in as one extra digit 1: enough digits stay to
// decide the rounding of any double exactly, so the cut never changes a result.
struct DecimalNumber {
    static constexpr int MAX_SIGNIFICANT_DIGITS = 800;
    // Room behind the digits for the conversion to write "e-1234567" without copying.
    static constexpr int SUFFIX_ROOM = 24;

    char digits[MAX_SIGNIFICANT_DIGITS + 1 + SUFFIX_ROOM];
    int digit_count = 0;  // 0: the mantissa is zero (or has no digit at all)
    std::int64_t exponent = 0;
    bool negative = false;            // a minus sign in front of the mantissa
    bool has_mantissa_digit = false;  // a digit, zero or not, in the mantissa
    // The written exponent had more than four significant digits; with a nonzero mantissa the
    // number is then out of range above (no sign or plus) or below (minus sign).
    bool exponent_too_long = false;
    bool exponent_negative = false;
};

enum class DecimalSyntax { ok, characters_left_over };

// Splits the well-formed numeric value [begin, end) into mantissa and exponent: an optional sign,
// digits with at most one point, then either an exponent letter with an optional sign and digits,
// or a sign directly behind the mantissa followed by digits. Missing digits count as zero.
// Characters behind the exponent's digits give `characters_left_over` (report 64).
DecimalSyntax scan_decimal(const char* begin, const char* end, DecimalNumber& number);

}  // namespace augprep
