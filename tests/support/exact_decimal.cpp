#include "support/exact_decimal.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace augprep::exact {
namespace {

// A natural number in little-endian limbs of nine decimal digits each, so that its decimal
// digits can be read off without any division of the whole number.
using BigNatural = std::vector<std::uint32_t>;
constexpr std::uint32_t LIMB_BASE = 1'000'000'000;

BigNatural from_integer(std::uint64_t value) {
    BigNatural number;
    do {
        number.push_back(static_cast<std::uint32_t>(value % LIMB_BASE));
        value /= LIMB_BASE;
    } while (value != 0);
    return number;
}

// factor < 2^32, so limb * factor + carry < 10^9 * 2^32 + 2^32 fits in 64 bits.
void multiply(BigNatural& number, std::uint64_t factor) {
    std::uint64_t carry = 0;
    for (std::uint32_t& limb : number) {
        const std::uint64_t product = limb * factor + carry;
        limb = static_cast<std::uint32_t>(product % LIMB_BASE);
        carry = product / LIMB_BASE;
    }
    while (carry != 0) {
        number.push_back(static_cast<std::uint32_t>(carry % LIMB_BASE));
        carry /= LIMB_BASE;
    }
}

// Multiplies in steps of the largest power of `base` below 2^32 to keep the sweep fast.
void multiply_by_power(BigNatural& number, std::uint64_t base, int exponent) {
    std::uint64_t step = 1;
    int step_exponent = 0;
    while (step * base < (std::uint64_t{1} << 32)) {
        step *= base;
        ++step_exponent;
    }
    for (; exponent >= step_exponent; exponent -= step_exponent) multiply(number, step);
    for (; exponent > 0; --exponent) multiply(number, base);
}

std::string decimal_digits(const BigNatural& number) {
    std::string digits = std::to_string(number.back());
    char limb_text[16];
    for (auto limb = number.rbegin() + 1; limb != number.rend(); ++limb) {
        std::snprintf(limb_text, sizeof limb_text, "%09u", static_cast<unsigned>(*limb));
        digits += limb_text;
    }
    return digits;
}

enum class TieRule { half_up, toward_zero, to_even };

struct RoundedDecimal {
    std::string digits;  // exactly the requested count
    int exponent = 0;    // value = d1.d2d3... x 10^exponent
};

RoundedDecimal round_to_count(const DecimalExpansion& exact, std::size_t count, TieRule rule) {
    RoundedDecimal rounded{exact.digits.substr(0, count), exact.exponent};
    rounded.digits.resize(count, '0');
    if (exact.digits.size() <= count) return rounded;
    const char first_dropped = exact.digits[count];
    // The expansion has no trailing zeros, so any digit after the first dropped one is nonzero.
    const bool exactly_half = first_dropped == '5' && exact.digits.size() == count + 1;
    bool round_up = first_dropped >= '5';
    if (exactly_half) {
        const bool last_kept_odd = (rounded.digits.back() - '0') % 2 == 1;
        round_up = rule == TieRule::half_up || (rule == TieRule::to_even && last_kept_odd);
    }
    if (!round_up) return rounded;
    std::size_t position = count;
    while (position > 0 && rounded.digits[position - 1] == '9') rounded.digits[--position] = '0';
    if (position == 0) {
        rounded.digits[0] = '1';
        ++rounded.exponent;
    } else {
        ++rounded.digits[position - 1];
    }
    return rounded;
}

// 100 <= m < 1000, 1e7 <= m < 1e8, 1e9 <= m < 1e10 and 1e13 <= m < 1e15 round exact ties toward
// zero, by the exact magnitude's power of ten; every other magnitude to the even digit.
TieRule tie_rule_for(int exact_exponent) {
    switch (exact_exponent) {
        case 2:
        case 7:
        case 9:
        case 13:
        case 14:
            return TieRule::toward_zero;
        default:
            return TieRule::to_even;
    }
}

std::string padded_left(const std::string& text, std::size_t width) {
    if (text.size() > width) throw std::logic_error("number text wider than its columns: " + text);
    return std::string(width - text.size(), ' ') + text;
}

std::string fixed_form(bool negative, const RoundedDecimal& rounded) {
    if (rounded.exponent < -1 || rounded.exponent > 14) throw std::logic_error("fixed form out of its range");
    std::string text = negative ? "-" : "";
    if (rounded.exponent < 0) {
        text += "0." + rounded.digits;
    } else {
        const auto integer_digits = static_cast<std::size_t>(rounded.exponent + 1);
        text += rounded.digits.substr(0, integer_digits) + "." + rounded.digits.substr(integer_digits);
    }
    return padded_left(text, 19) + "     ";
}

std::string exponent_form(bool negative, const RoundedDecimal& rounded) {
    char exponent_text[16];
    std::snprintf(exponent_text, sizeof exponent_text, "E%c%03d", rounded.exponent < 0 ? '-' : '+',
                  std::abs(rounded.exponent));
    std::string text = negative ? "-" : "";
    text += rounded.digits.substr(0, 1) + "." + rounded.digits.substr(1) + exponent_text;
    return padded_left(text, 24);
}

}  // namespace

DecimalExpansion expand_exactly(double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const int biased_exponent = static_cast<int>((bits >> 52) & 0x7FF);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    // value = significand x 2^binary_exponent, subnormals included.
    const std::uint64_t significand = biased_exponent == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
    const int binary_exponent = (biased_exponent == 0 ? 1 : biased_exponent) - 1075;

    BigNatural number = from_integer(significand);
    int decimal_shift = 0;  // value = number x 10^decimal_shift
    if (binary_exponent >= 0) {
        multiply_by_power(number, 2, binary_exponent);
    } else {
        // 2^-k = 5^k / 10^k
        multiply_by_power(number, 5, -binary_exponent);
        decimal_shift = binary_exponent;
    }
    DecimalExpansion expansion{decimal_digits(number), 0};
    expansion.exponent = static_cast<int>(expansion.digits.size()) - 1 + decimal_shift;
    expansion.digits.erase(expansion.digits.find_last_not_of('0') + 1);
    return expansion;
}

std::string reference_value_field(double value) {
    if (std::isnan(value)) return " NaN" + std::string(20, ' ');
    if (std::isinf(value))
        return value > 0 ? " Infinity" + std::string(15, ' ') : " -Infinity" + std::string(14, ' ');
    if (value == 0.0) return "  0.000000000000000E+000";

    const DecimalExpansion exact = expand_exactly(value);
    const bool negative = std::signbit(value);
    const RoundedDecimal form_choice = round_to_count(exact, 15, TieRule::half_up);
    const bool fixed = form_choice.exponent >= -1 && form_choice.exponent <= 14;  // 0.1 <= r < 1e15
    const TieRule rule = tie_rule_for(exact.exponent);
    return fixed ? fixed_form(negative, round_to_count(exact, 15, rule))
                 : exponent_form(negative, round_to_count(exact, 16, rule));
}

}  // namespace augprep::exact
