// An independent exact reference for the 24-character value field, for the sweep test and the
// fuzz target. It expands a double into every one of its decimal digits by big-integer
// arithmetic and applies the rounding, tie and layout rules to that expansion directly, sharing
// nothing with textio/value_format.cpp. It is slow and allocates freely; it carries no test
// framework so that the fuzz target can link it.
#pragma once

#include <string>

namespace augprep::exact {

// The complete decimal expansion of a finite nonzero magnitude: value = 0.d1d2d3... x 10^(exponent + 1),
// that is d1.d2d3... x 10^exponent, with no trailing zeros in `digits`.
struct DecimalExpansion {
    std::string digits;
    int exponent = 0;
};

// Exact expansion of |value|; value must be finite and nonzero.
DecimalExpansion expand_exactly(double value);

// The value field of `value`, 24 characters, computed from the exact expansion.
std::string reference_value_field(double value);

}  // namespace augprep::exact
