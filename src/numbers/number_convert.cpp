#include "numbers/number_convert.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace augprep {

namespace {

// Decimal magnitudes (digits before the point) safely beyond either end of the double range:
// 10^309 overflows, and 10^-331 lies far below half the smallest subnormal (about 2.5e-324).
// Between them the exponent handed to from_chars stays small.
constexpr std::int64_t MAGNITUDE_ABOVE_RANGE = 310;
constexpr std::int64_t MAGNITUDE_BELOW_RANGE = -330;

constexpr std::int64_t INT32_LOWEST = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t INT32_HIGHEST = std::numeric_limits<std::int32_t>::max();

double signed_zero(bool negative) {
    return negative ? -0.0 : 0.0;
}

// std::from_chars is correctly rounded (ties to even) for any number of digits; it reports both
// overflow and underflow to zero as result_out_of_range and then leaves the value alone.
std::optional<double> convert_magnitude(DecimalNumber& number, std::int64_t magnitude) {
    char* const digits_end = number.digits + number.digit_count;
    char* suffix = digits_end;
    *suffix++ = 'e';
    const auto written = std::to_chars(suffix, digits_end + DecimalNumber::SUFFIX_ROOM, number.exponent);
    double value = 0.0;
    const auto parsed = std::from_chars(number.digits, written.ptr, value);
    if (parsed.ec == std::errc::result_out_of_range) {
        if (magnitude > 0) return std::nullopt;
        return 0.0;
    }
    return value;
}

// Whether [begin, end), as read by from_chars, ends in an exponent of more than four digits:
// rare enough to leave to the full scan, which counts significant digits only.
bool has_long_exponent(const char* begin, const char* end) {
    const char* digits = end;
    while (digits > begin && is_digit(digits[-1])) --digits;
    if (end - digits <= EXPONENT_SIGNIFICANT_DIGITS) return false;
    if (digits > begin && (digits[-1] == '+' || digits[-1] == '-')) --digits;
    return digits > begin && (digits[-1] == 'e' || digits[-1] == 'E');
}

bool ends_plain_decimal(const char* p, const char* record_end) {
    return p == record_end || *p == ' ' || *p == '\t' || *p == ',' || *p == '/';
}

// A significand of at most 2^53 and a power of ten of at most 10^22 are both exact doubles, so
// one multiplication or division rounds the exact quotient or product once: the nearest double.
constexpr std::uint64_t EXACT_SIGNIFICAND_LIMIT = std::uint64_t{1} << 53;
constexpr int EXACT_POWER_LIMIT = 22;
constexpr int SHORT_SIGNIFICANT_DIGITS = 19;  // any 19 digits fit 64 bits

constexpr std::array<double, EXACT_POWER_LIMIT + 1> EXACT_POWERS_OF_TEN = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

constexpr std::uint64_t ZERO_BYTES = 0x3030303030303030;
constexpr std::uint64_t HIGH_NIBBLES = 0xF0F0F0F0F0F0F0F0;
constexpr std::uint64_t SIX_BYTES = 0x0606060606060606;

// Whether the eight bytes (read little-endian) are all ASCII digits: the high nibble of each
// is 3, and adding 6 keeps it 3 only for 0 to 9.
bool eight_digits(std::uint64_t bytes) {
    return (bytes & HIGH_NIBBLES) == ZERO_BYTES && ((bytes + SIX_BYTES) & HIGH_NIBBLES) == ZERO_BYTES;
}

// The value of eight ASCII digits, the first one highest, read little-endian: pairs, then
// fours, then the eight, each step one multiplication of the bytes side by side.
std::uint32_t value_of_eight_digits(std::uint64_t bytes) {
    std::uint64_t digits = bytes - ZERO_BYTES;
    digits = digits * 10 + (digits >> 8);
    digits = ((digits & 0x000000FF000000FF) * (100 + (std::uint64_t{1000000} << 32)) +
              ((digits >> 16) & 0x000000FF000000FF) * (1 + (std::uint64_t{10000} << 32))) >>
             32;
    return static_cast<std::uint32_t>(digits);
}

// Decimal digits gathered into a 64-bit significand. Leading zeros count, so that any text of
// up to 19 digits fits: the grid files' 15 or 16 digits, with a leading "0." at most.
struct ShortSignificand {
    std::uint64_t value = 0;
    int digits = 0;

    // Takes the digits from p on; gives where they end, or nullptr once they no longer fit.
    const char* add_digits(const char* p, const char* record_end) {
        if constexpr (std::endian::native == std::endian::little) {
            std::uint64_t bytes = 0;
            while (record_end - p >= 8 && (std::memcpy(&bytes, p, 8), eight_digits(bytes))) {
                if ((digits += 8) > SHORT_SIGNIFICANT_DIGITS) return nullptr;
                value = value * 100000000 + value_of_eight_digits(bytes);
                p += 8;
            }
        }
        for (; p < record_end && is_digit(*p); ++p) {
            if (++digits > SHORT_SIGNIFICANT_DIGITS) return nullptr;
            value = value * 10 + static_cast<std::uint64_t>(*p - '0');
        }
        return p;
    }
};

// The optional exponent behind the mantissa: an E or e, an optional sign and one to four
// digits. Gives nullptr for any other exponent text.
const char* read_short_exponent(const char* p, const char* record_end, int& exponent) {
    exponent = 0;
    if (p == record_end || (*p != 'e' && *p != 'E')) return p;
    ++p;
    const bool negative = p < record_end && *p == '-';
    if (p < record_end && (*p == '-' || *p == '+')) ++p;
    const char* const digits = p;
    for (; p < record_end && is_digit(*p); ++p) {
        if (p - digits == EXPONENT_SIGNIFICANT_DIGITS) return nullptr;
        exponent = exponent * 10 + (*p - '0');
    }
    if (p == digits) return nullptr;
    if (negative) exponent = -exponent;
    return p;
}

// The grid files' numbers, read without from_chars: an optional minus, digits with at most one
// point, an optional short exponent, and a value that one exact operation gives. nullptr for
// anything else, which from_chars then reads.
const char* read_short_decimal(const char* begin, const char* record_end, double& value) {
    const char* p = begin;
    const bool negative = p < record_end && *p == '-';
    if (negative) ++p;
    ShortSignificand significand;
    p = significand.add_digits(p, record_end);
    if (p == nullptr) return nullptr;
    int fraction_digits = 0;
    if (p < record_end && *p == '.') {
        const char* const fraction = ++p;
        p = significand.add_digits(p, record_end);
        if (p == nullptr) return nullptr;
        fraction_digits = static_cast<int>(p - fraction);
    }
    if (significand.digits == 0) return nullptr;
    int exponent = 0;
    p = read_short_exponent(p, record_end, exponent);
    if (p == nullptr || !ends_plain_decimal(p, record_end)) return nullptr;
    exponent -= fraction_digits;
    if (significand.value == 0) {
        value = signed_zero(negative);
        return p;
    }
    if (significand.value > EXACT_SIGNIFICAND_LIMIT || exponent < -EXACT_POWER_LIMIT ||
        exponent > EXACT_POWER_LIMIT) {
        return nullptr;
    }
    const auto exact = static_cast<double>(significand.value);
    const double magnitude = exponent < 0 ? exact / EXACT_POWERS_OF_TEN[static_cast<std::size_t>(-exponent)]
                                          : exact * EXACT_POWERS_OF_TEN[static_cast<std::size_t>(exponent)];
    value = negative ? -magnitude : magnitude;
    return p;
}

}  // namespace

const char* read_plain_decimal(const char* begin, const char* record_end, double& value) {
    // from_chars would also read "inf" and "nan", which are no numbers here.
    const char* const first = begin < record_end && *begin == '-' ? begin + 1 : begin;
    if (first == record_end || !(is_digit(*first) || *first == '.')) return nullptr;
    if (const char* end = read_short_decimal(begin, record_end, value)) return end;
    double read = 0.0;
    const auto parsed = std::from_chars(begin, record_end, read);
    if (parsed.ec != std::errc() || !ends_plain_decimal(parsed.ptr, record_end)) return nullptr;
    if (has_long_exponent(begin, parsed.ptr)) return nullptr;
    value = read;
    return parsed.ptr;
}

std::optional<double> to_real64(DecimalNumber& number) {
    if (number.digit_count == 0) return signed_zero(number.negative && number.has_mantissa_digit);
    if (number.exponent_too_long) {
        if (!number.exponent_negative) return std::nullopt;
        return signed_zero(number.negative);
    }
    const std::int64_t magnitude = number.exponent + number.digit_count;
    if (magnitude > MAGNITUDE_ABOVE_RANGE) return std::nullopt;
    if (magnitude < MAGNITUDE_BELOW_RANGE) return signed_zero(number.negative);
    const std::optional<double> value = convert_magnitude(number, magnitude);
    if (!value) return std::nullopt;
    return number.negative ? -*value : *value;
}

std::optional<std::int32_t> to_int32_truncated(DecimalNumber& number) {
    const std::optional<double> wide = to_real64(number);
    if (!wide) return std::nullopt;
    const double truncated = std::trunc(*wide);
    if (truncated < static_cast<double>(INT32_LOWEST) || truncated > static_cast<double>(INT32_HIGHEST)) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(truncated);
}

std::optional<std::int32_t> to_int32(const PlainInteger& integer) {
    if (!integer.well_formed) return std::nullopt;
    // -INT32_LOWEST is the largest magnitude either sign may reach; stop as soon as it is passed.
    std::int64_t magnitude = 0;
    for (const char* p = integer.digits_begin; p < integer.digits_end; ++p) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > -INT32_LOWEST) return std::nullopt;
    }
    const std::int64_t value = integer.negative ? -magnitude : magnitude;
    if (value > INT32_HIGHEST) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

}  // namespace augprep
