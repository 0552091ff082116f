// The two rules that decide every value the yearly cycle writes back: augmentation of a .mi cell
// and retirement masking of a masked grid cell. Pure functions, exact to the bit under the run's
// floating-point environment (round to nearest, exceptions masked, no fused multiply-add), which
// prepare_process (termination.h) establishes.
#pragma once

#include <bit>
#include <cstdint>

namespace augprep {

// old + rate * factor, two separate roundings, when factor > 0 (NaN fails); else old unchanged.
inline double augmented_value(double old, double rate, double factor) {
    if (!(factor > 0.0)) return old;
    const double product = rate * factor;
    return old + product;
}

// Positive zero in a retired cell; elsewhere the single-precision value widened exactly.
inline double masked_value(float read, std::int32_t retired) {
    return retired == 1 ? 0.0 : static_cast<double>(read);
}

// Bit for bit, so that -0 against +0 counts as a change and a NaN read back as itself does not.
inline bool bits_differ(double read, double written) {
    return std::bit_cast<std::uint64_t>(read) != std::bit_cast<std::uint64_t>(written);
}

}  // namespace augprep
