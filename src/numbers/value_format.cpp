#include "numbers/value_format.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace augprep {
namespace {

// The form is decided by rounding the magnitude to VALUE_DIGITS digits with an exact half rounding
// up; that rounding lands in [0.1, 1e15) exactly for the magnitudes in [FIXED_FORM_LOWEST,
// FIXED_FORM_LIMIT), so two comparisons decide it without producing any digits.
// FIXED_FORM_LOWEST is the smallest double not below 0.09999999999999995 (the half-way point
// between 0.0999999999999999 and 0.1); FIXED_FORM_LIMIT is the half-way point 999999999999999.5.
constexpr double FIXED_FORM_LOWEST = 0x1.9999999999996p-4;
constexpr double FIXED_FORM_LIMIT = 999999999999999.5;

constexpr int EXPONENT_FORM_DIGITS = VALUE_DIGITS + 1;
constexpr int FIXED_NUMBER_COLUMNS = 19;
constexpr int MAX_DIGITS = EXPONENT_FORM_DIGITS;

constexpr char NAN_TEXT[] = " NaN                    ";
constexpr char POSITIVE_INFINITY_TEXT[] = " Infinity               ";
constexpr char NEGATIVE_INFINITY_TEXT[] = " -Infinity              ";
constexpr char ZERO_TEXT[] = "  0.000000000000000E+000";
static_assert(sizeof(NAN_TEXT) == VALUE_FIELD_WIDTH + 1 &&
              sizeof(POSITIVE_INFINITY_TEXT) == VALUE_FIELD_WIDTH + 1 &&
              sizeof(NEGATIVE_INFINITY_TEXT) == VALUE_FIELD_WIDTH + 1 &&
              sizeof(ZERO_TEXT) == VALUE_FIELD_WIDTH + 1);

// A magnitude rounded to `count` significant digits: value = d.ddd... x 10^exponent.
struct RoundedDigits {
    char digits[MAX_DIGITS];  // only the first `count` are set
    int exponent;
};

// Whether exact ties of `magnitude` round toward zero. The bands are part of the field's
// definition: the files this tool rewrites were written by a formatter that broke exact ties
// toward zero for 100..1000, 1e7..1e8, 1e9..1e10 and 1e13..1e15 and to even elsewhere, and a
// modeller diffs our output against those files. Outside about 1e-8..1e16 no exact tie exists,
// so no other band matters. Every band bound is exact.
bool in_toward_zero_band(double magnitude) {
    return (magnitude >= 1e2 && magnitude < 1e3) || (magnitude >= 1e7 && magnitude < 1e8) ||
           (magnitude >= 1e9 && magnitude < 1e10) || (magnitude >= 1e13 && magnitude < 1e15);
}

constexpr std::array<char, 200> DIGIT_PAIRS = [] {
    std::array<char, 200> pairs{};
    for (std::size_t i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

constexpr std::uint32_t EIGHT_DIGITS = 100000000;

// The `count` (at most 8) lowest digits of `number`, two at a time.
void write_short_digits(std::uint32_t number, char* digits, int count) {
    int end = count;
    for (; end >= 2; end -= 2) {
        const std::uint32_t rest = number / 100;
        std::memcpy(digits + end - 2, DIGIT_PAIRS.data() + 2 * (number - rest * 100), 2);
        number = rest;
    }
    if (end == 1) digits[0] = static_cast<char>('0' + number);
}

// The `count` (at most 16) lowest digits of `number`, most significant first; the two halves of
// eight digits are independent, so their divisions overlap.
void write_digits(std::uint64_t number, char* digits, int count) {
    if (count <= 8) {
        write_short_digits(static_cast<std::uint32_t>(number), digits, count);
        return;
    }
    const std::uint64_t high = number / EIGHT_DIGITS;
    write_short_digits(static_cast<std::uint32_t>(number - high * EIGHT_DIGITS), digits + count - 8, 8);
    write_short_digits(static_cast<std::uint32_t>(high), digits, count - 8);
}

constexpr int MOST_INTEGER_PLACES = 27;  // 5^27 < 2^63, so a significand times it fits 128 bits

constexpr std::array<std::uint64_t, MOST_INTEGER_PLACES + 1> POWERS_OF_FIVE = [] {
    std::array<std::uint64_t, MOST_INTEGER_PLACES + 1> powers{};
    powers[0] = 1;
    for (std::size_t i = 1; i < powers.size(); ++i) powers[i] = powers[i - 1] * 5;
    return powers;
}();

constexpr std::array<std::uint64_t, MAX_DIGITS + 1> POWERS_OF_TEN = [] {
    std::array<std::uint64_t, MAX_DIGITS + 1> powers{};
    powers[0] = 1;
    for (std::size_t i = 1; i < powers.size(); ++i) powers[i] = powers[i - 1] * 10;
    return powers;
}();

// GCC and Clang give every 64-bit target a 128-bit integer; std has none.
__extension__ typedef unsigned __int128 Wide;

// floor(magnitude * 10^places) and whether the part cut off is below, at or above one half
// (-1, 0, +1), for a normal magnitude = significand * 2^binary_exponent.
struct ScaledMagnitude {
    Wide truncated;
    int remainder_against_half;
};

ScaledMagnitude scale_by_power_of_ten(std::uint64_t significand, int binary_exponent, int places) {
    const Wide product = static_cast<Wide>(significand) * POWERS_OF_FIVE[static_cast<std::size_t>(places)];
    const int shift = places + binary_exponent;  // the power of two left of 10^places = 5^places 2^places
    if (shift >= 0) return {product << shift, -1};
    const int right = -shift;
    const Wide remainder = product & ((Wide{1} << right) - 1);
    const Wide half = Wide{1} << (right - 1);
    return {product >> right, remainder < half ? -1 : remainder == half ? 0 : 1};
}

// The same rounding as round_to_digits, with 128-bit integers alone: magnitude * 10^places is
// significand * 5^places shifted by a power of two, so its integer part and the exact relation of
// the rest to one half come out without any decimal conversion. The grid files' values (every
// fixed form, and exponent forms down to about 1e-12) lie within reach; false leaves the rest to
// the general rounding. Ties to even, except toward zero in the toward-zero bands.
bool round_with_integers(double magnitude, int count, RoundedDigits& rounded) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(magnitude);
    const int biased_exponent = static_cast<int>(bits >> 52);
    if (biased_exponent == 0) return false;  // subnormal: far out of reach
    const std::uint64_t significand = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    const int binary_exponent = biased_exponent - 1075;
    // floor(log10(2^e)) for the leading bit's power e; the true decimal exponent is this or one more.
    int exponent = ((biased_exponent - 1023) * 78913) >> 18;
    const std::uint64_t lowest = POWERS_OF_TEN[static_cast<std::size_t>(count - 1)];
    const std::uint64_t limit = POWERS_OF_TEN[static_cast<std::size_t>(count)];
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int places = count - 1 - exponent;
        if (places < 0 || places > MOST_INTEGER_PLACES || -(places + binary_exponent) >= 128) return false;
        const ScaledMagnitude scaled = scale_by_power_of_ten(significand, binary_exponent, places);
        if (scaled.truncated >= limit) {
            ++exponent;
            continue;
        }
        if (scaled.truncated < lowest) return false;  // the estimate is never above; be safe
        auto digits = static_cast<std::uint64_t>(scaled.truncated);
        const bool exact_tie = scaled.remainder_against_half == 0;
        if (scaled.remainder_against_half > 0 ||
            (exact_tie && (digits & 1) != 0 && !in_toward_zero_band(magnitude))) {
            ++digits;
        }
        if (digits == limit) {
            digits = lowest;
            ++exponent;
        }
        write_digits(digits, rounded.digits, count);
        rounded.exponent = exponent;
        return true;
    }
    return false;
}

// `magnitude` (finite, above zero) rounded once to `count` significant digits, ties to even
// except in the toward-zero bands. Every band lies within the integers' reach; for the rest,
// std::to_chars with a precision rounds the exact binary value half to even, as they need.
RoundedDigits round_to_digits(double magnitude, int count) {
    RoundedDigits rounded;
    if (round_with_integers(magnitude, count, rounded)) return rounded;
    // "d.ddddddddddddddde-308": at most 2 + 15 + 5 characters.
    char text[32];
    const auto result =
        std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific, count - 1);
    rounded.digits[0] = text[0];
    std::memcpy(rounded.digits + 1, text + 2, static_cast<std::size_t>(count - 1));
    const char* exponent_text = text + count + 2;  // just past the 'e'
    const bool negative_exponent = *exponent_text == '-';
    int exponent = 0;
    for (const char* c = exponent_text + 1; c < result.ptr; ++c) exponent = exponent * 10 + (*c - '0');
    rounded.exponent = negative_exponent ? -exponent : exponent;
    return rounded;
}

// "-ddd.ddd", 15 digits, ending at column 19; a rounded value below 1 shows "0." and 15 digits
// behind the point. Built with copies of fixed size only: the digits sit between blanks, so one
// 16-byte copy puts the integer digits, blanks in front, right before the point, and one more
// the fraction behind it, followed by the blanks that end the field.
void write_fixed_form(bool negative, const RoundedDigits& rounded, char* out) {
    constexpr int PADDED = 16;
    char padded[3 * PADDED];
    std::memset(padded, ' ', sizeof padded);
    std::memcpy(padded + PADDED, rounded.digits, VALUE_DIGITS);
    const int integer_digits = rounded.exponent + 1;  // 0 for a rounded value below 1
    char room[4 * PADDED];  // the integer copy starts up to 13 columns before the field
    std::memset(room, ' ', sizeof room);
    char* const field = room + PADDED;
    char* const point = field + FIXED_NUMBER_COLUMNS - (VALUE_DIGITS - integer_digits) - 1;
    std::memcpy(point - PADDED, padded + integer_digits, PADDED);
    std::memcpy(point + 1, padded + PADDED + integer_digits, PADDED);
    *point = '.';
    char* lead = point - (integer_digits > 0 ? integer_digits : 0);
    if (integer_digits == 0) *--lead = '0';
    if (negative) *--lead = '-';
    std::memcpy(out, field, VALUE_FIELD_WIDTH);
}

// "-d.dddddddddddddddE+ddd" right-aligned in the whole field: every character has its column.
void write_exponent_form(bool negative, const RoundedDigits& rounded, char* out) {
    out[0] = ' ';
    out[1] = negative ? '-' : ' ';
    out[2] = rounded.digits[0];
    out[3] = '.';
    std::memcpy(out + 4, rounded.digits + 1, EXPONENT_FORM_DIGITS - 1);
    char* const exponent_text = out + VALUE_FIELD_WIDTH - EXPONENT_DIGITS - 2;
    exponent_text[0] = 'E';
    exponent_text[1] = rounded.exponent < 0 ? '-' : '+';
    int exponent = std::abs(rounded.exponent);
    for (int i = EXPONENT_DIGITS - 1; i >= 0; --i) {
        exponent_text[2 + i] = static_cast<char>('0' + exponent % 10);
        exponent /= 10;
    }
}

// The texts of their own: NaN of either sign, the infinities, zero of either sign; nullptr for
// every other value.
const char* special_text(double value) {
    if (std::isnan(value)) return NAN_TEXT;
    if (std::isinf(value)) return value > 0 ? POSITIVE_INFINITY_TEXT : NEGATIVE_INFINITY_TEXT;
    if (value == 0.0) return ZERO_TEXT;
    return nullptr;
}

}  // namespace

void format_value_into(double value, char* out) {
    if (const char* text = special_text(value)) {
        std::memcpy(out, text, VALUE_FIELD_WIDTH);
        return;
    }
    const bool negative = std::signbit(value);
    const double magnitude = std::fabs(value);
    if (magnitude >= FIXED_FORM_LOWEST && magnitude < FIXED_FORM_LIMIT) {
        write_fixed_form(negative, round_to_digits(magnitude, VALUE_DIGITS), out);
    } else {
        write_exponent_form(negative, round_to_digits(magnitude, EXPONENT_FORM_DIGITS), out);
    }
}

}  // namespace augprep
