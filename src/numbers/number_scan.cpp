/*
 * Splits the text of a number into parts without computing its value. Finding the extent comes
 * first: it gives where the value ends and which marks it holds, and a caller can then pass that
 * range to the integer scan or the decimal scan. The decimal scan fills a DecimalNumber with
 * digits and a power of ten, which to_real64 turns into a double. No state is kept between calls.
 */
#include "numbers/number_scan.h"

#include <array>

namespace augprep {

namespace {

// OTHER must stay 0: the table starts zero-filled, so every character not named in
// make_char_classes gets this class.
enum CharClass : std::uint8_t { OTHER, DIGIT, SIGN, POINT, EXPONENT_LETTER, TERMINATOR };

constexpr std::array<std::uint8_t, 256> make_char_classes() {
    std::array<std::uint8_t, 256> classes{};
    for (std::size_t c = '0'; c <= '9'; ++c) classes[c] = DIGIT;
    classes['+'] = SIGN;
    classes['-'] = SIGN;
    classes['.'] = POINT;
    for (char c : {'E', 'e', 'D', 'd', 'Q', 'q'}) classes[static_cast<unsigned char>(c)] = EXPONENT_LETTER;
    for (char c : {' ', '\t', ',', '/', '*', ')'}) classes[static_cast<unsigned char>(c)] = TERMINATOR;
    return classes;
}

// One table lookup a character keeps the scan of the million-value grid files cheap.
constexpr std::array<std::uint8_t, 256> CHAR_CLASSES = make_char_classes();

CharClass class_of(char c) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    return static_cast<CharClass>(CHAR_CLASSES[static_cast<unsigned char>(c)]);
}

bool is_sign(char c) {
    return c == '+' || c == '-';
}

struct ExponentPart {
    std::int64_t value = 0;
    bool too_long = false;
    bool negative = false;
};

// Reads the digits of an exponent at `p`, counting only significant digits toward the limit.
const char* scan_exponent_digits(const char* p, const char* end, ExponentPart& exponent) {
    int significant = 0;
    for (; p < end && is_digit(*p); ++p) {
        if (significant == 0 && *p == '0') continue;
        if (++significant > EXPONENT_SIGNIFICANT_DIGITS) {
            exponent.too_long = true;
            // Digits past the limit are still consumed, so that the caller finds the end of the
            // text and not leftovers; value keeps the first four. E00012 gives 12 and is not too
            // long.
            continue;
        }
        exponent.value = exponent.value * 10 + (*p - '0');
    }
    return p;
}

}  // namespace

// Needs begin < record_end, since the first character is read unchecked. well_formed is only a
// first sieve: 1-2-3 passes here and fails in scan_decimal.
NumericExtent find_numeric_extent(const char* begin, const char* record_end) {
    NumericExtent extent;
    bool well_formed = true;
    const char* p = begin;
    // The first character belongs to the value even when it would end one: it is malformed then.
    const CharClass first = class_of(*p);
    if (first == OTHER || first == EXPONENT_LETTER || first == TERMINATOR) well_formed = false;
    extent.has_point = first == POINT;
    for (++p; p < record_end; ++p) {
        switch (class_of(*p)) {
            case DIGIT:
            case SIGN:
                continue;
            case POINT:
                if (extent.has_point) well_formed = false;
                extent.has_point = true;
                continue;
            case EXPONENT_LETTER:
                if (extent.has_exponent_letter) well_formed = false;
                extent.has_exponent_letter = true;
                continue;
            case TERMINATOR:
                break;
            case OTHER:
                well_formed = false;
                continue;
        }
        // Reached only from TERMINATOR, whose break leaves just the switch; the other classes
        // continue the loop.
        break;
    }
    extent.end = p;
    extent.well_formed = well_formed;
    return extent;
}

PlainInteger scan_plain_integer(const char* begin, const char* end) {
    PlainInteger integer;
    const char* p = begin;
    if (p < end && is_sign(*p)) {
        integer.negative = *p == '-';
        ++p;
    }
    integer.digits_begin = p;
    while (p < end && is_digit(*p)) ++p;
    integer.digits_end = p;
    // A lone sign or an empty range passes too, with no digits between the two pointers.
    integer.well_formed = p == end;
    return integer;
}

// When characters are left over, only the sign and some digits have been written; the count and
// exponent fields keep their old values.
DecimalSyntax scan_decimal(const char* begin, const char* end, DecimalNumber& number) {
    constexpr int LIMIT = DecimalNumber::MAX_SIGNIFICANT_DIGITS;
    const char* p = begin;
    number.negative = false;
    if (p < end && is_sign(*p)) {
        number.negative = *p == '-';
        ++p;
    }

    // 1. Mantissa: keep the significant digits, count the digits behind the point.
    int count = 0;
    std::int64_t fraction_digits = 0;
    std::int64_t dropped_digits = 0;
    bool dropped_nonzero = false;
    bool seen_point = false;
    bool has_digit = false;
    for (; p < end; ++p) {
        const char c = *p;
        if (is_digit(c)) {
            has_digit = true;
            fraction_digits += seen_point ? 1 : 0;
            // Leading zeros take no room but still count as fraction digits: 0.05 keeps the digit
            // 5 with power -2.
            if (count == 0 && c == '0') continue;
            if (count < LIMIT) {
                number.digits[count++] = c;
            } else {
                ++dropped_digits;
                dropped_nonzero |= c != '0';
            }
        } else if (c == '.' && !seen_point) {
            seen_point = true;
        } else {
            break;
        }
    }

    // 2. Exponent: a letter with an optional sign, or a sign alone; digits may be missing.
    ExponentPart exponent;
    if (p < end) {
        if (class_of(*p) == EXPONENT_LETTER) {
            ++p;
            if (p < end && is_sign(*p)) exponent.negative = *p++ == '-';
        } else if (is_sign(*p)) {
            // A sign alone starts an exponent, so 1-5 reads as 1 × 10^-5.
            exponent.negative = *p++ == '-';
        } else {
            return DecimalSyntax::characters_left_over;
        }
        p = scan_exponent_digits(p, end, exponent);
        if (p < end) return DecimalSyntax::characters_left_over;
    }

    // 3. Normal form: digits × 10^exponent without trailing zeros, or one sticky digit for a cut.
    std::int64_t power = dropped_digits - fraction_digits;
    // The extra 1 keeps the number above its cut digits, so that a value just over a tie is not
    // rounded as the tie. It can bring the count to LIMIT + 1. Were the limit 3, 12345 would
    // become 1231 × 10^1.
    if (dropped_nonzero) {
        number.digits[count++] = '1';
        --power;
    } else {
        // 12.50 arrives as 1250 with power -2 and leaves as 125 with power -1.
        while (count > 0 && number.digits[count - 1] == '0') {
            --count;
            ++power;
        }
    }
    number.digit_count = count;
    number.has_mantissa_digit = has_digit;
    number.exponent_too_long = exponent.too_long;
    number.exponent_negative = exponent.negative;
    number.exponent = power + (exponent.negative ? -exponent.value : exponent.value);
    return DecimalSyntax::ok;
}

}  // namespace augprep
