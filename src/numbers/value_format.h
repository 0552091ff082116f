// The 24-character value field of a double: fixed form with 15 significant digits when the value
// rounded to 15 digits lies in [0.1, 1e15), otherwise exponent form with 16 digits and a
// three-digit exponent; the digits rounded once from the exact binary value, with the tie-break
// of the tie table; zero, NaN and the infinities with their own texts. Pure, no allocation.
// Writing the field as a record is record_writer.h's.
#pragma once

#include <array>

namespace augprep {

constexpr int VALUE_FIELD_WIDTH = 24;
constexpr int VALUE_DIGITS = 15;
constexpr int EXPONENT_DIGITS = 3;

using ValueField = std::array<char, VALUE_FIELD_WIDTH>;

// Writes the field of `value` into out[0..23].
void format_value_into(double value, char* out);

inline ValueField format_value(double value) {
    ValueField field;
    format_value_into(value, field.data());
    return field;
}

}  // namespace augprep
