// Exact conversion of scanned numbers into the values that free-form items receive: reals
// correctly rounded to double (ties to even) and to float through that double, with the range,
// subnormal and signed-zero rules; 32-bit integers from plain digits or from real notation.
// The text is already split by number_scan.h; which report a failure becomes is the caller's.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

#include "numbers/number_scan.h"

namespace augprep {

// The double nearest to the number, ties to even; nullopt when it rounds beyond the largest
// finite double (the limit is the halfway point to 2^1024). Subnormal results are kept; a
// magnitude at or below half the smallest subnormal gives zero with the number's sign. An
// exponent of more than four significant digits is out of range (plus) or zero (minus) unless
// the mantissa is zero. A minus sign gives negative zero only in front of a digit.
// `number.digits` is used as scratch room and keeps its digits.
std::optional<double> to_real64(DecimalNumber& number);

// Fast path for the common text of real items. Reads the value that begins at `begin` as
// std::from_chars does; when that value is followed by a blank, tab, comma, slash or the record
// end, starts (behind an optional minus) with a digit or a point (".5" is read here, a lone "."
// is not), has an exponent of at most four digits, and a double
// result in range, it is exactly the value that scan_decimal and to_real64 would give for it:
// the value is stored and its end returned. Otherwise gives nullptr and leaves the judgement
// (a plus sign in front, D or Q exponents, missing digits, sign exponents, repeat counts,
// syntax errors, overflow, underflow to zero) to the full scan; `value` is then untouched.
const char* read_plain_decimal(const char* begin, const char* record_end, double& value);

// A real32 item's value: the float nearest to `nearest_double` (the number's nearest double, as
// to_real64 or read_plain_decimal give it), ties to even, so that a number rounds twice. nullopt
// beyond the float range, whose limit is the halfway point between the largest float and 2^128.
// Inline: returned through memory, the optional costs the one-value-a-line grid files a tenth.
inline std::optional<float> to_real32(double nearest_double) {
    const float narrow = static_cast<float>(nearest_double);
    if (std::isinf(narrow)) return std::nullopt;
    return narrow;
}

// The real value truncated toward zero; nullopt when that lies outside the 32-bit range (a
// plainly wrong low-32-bit wrap would otherwise turn 3e9 into a negative year).
std::optional<std::int32_t> to_int32_truncated(DecimalNumber& number);

// A plain integer's value; a lone sign is 0; nullopt when malformed or outside the 32-bit range.
std::optional<std::int32_t> to_int32(const PlainInteger& integer);

}  // namespace augprep
