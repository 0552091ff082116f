// The formatter against the exact big-integer reference, over random doubles of every binary
// exponent, constructed exact ties of every decimal exponent where ties exist, and the doubles
// around the boundaries where the form, the band or the leading digit changes.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "numbers/value_format.h"
#include "support/checks.h"
#include "support/exact_decimal.h"

namespace augprep {
namespace {

using test::hex_of;

std::string field_text(double value) {
    const ValueField field = format_value(value);
    return {field.data(), field.size()};
}

void expect_all_match_reference(const std::vector<double>& values) {
    int mismatches = 0;
    for (double value : values) {
        const std::string expected = exact::reference_value_field(value);
        const std::string actual = field_text(value);
        if (actual == expected) continue;
        if (++mismatches <= 10) {
            ADD_FAILURE() << "value " << hex_of(value) << "\n  got      \"" << actual << "\"\n  expected \""
                          << expected << "\"";
        }
    }
    EXPECT_EQ(mismatches, 0) << "of " << values.size() << " values";
}

double from_parts(std::uint64_t sign, std::uint64_t biased_exponent, std::uint64_t fraction) {
    return std::bit_cast<double>(sign << 63 | biased_exponent << 52 | fraction);
}

// value, and `steps` doubles on each side of it.
void add_neighbourhood(std::vector<double>& values, double value, int steps) {
    double below = value;
    double above = value;
    values.push_back(value);
    for (int i = 0; i < steps; ++i) {
        below = std::nextafter(below, 0.0);
        above = std::nextafter(above, INFINITY);
        values.push_back(below);
        values.push_back(above);
    }
}

TEST(ValueFieldSweepTest, RandomDoublesOfEveryBinaryExponent) {
    constexpr int VALUES = 1 << 20;
    constexpr std::uint64_t FINITE_EXPONENTS = 2047;  // biased 0 (subnormal) to 2046
    std::mt19937_64 random(20260101);
    std::vector<double> values;
    values.reserve(VALUES);
    for (int i = 0; i < VALUES; ++i) {
        const std::uint64_t bits = random();
        values.push_back(from_parts(bits >> 63, static_cast<std::uint64_t>(i) % FINITE_EXPONENTS,
                                    bits & ((std::uint64_t{1} << 52) - 1)));
    }
    expect_all_match_reference(values);
}

// Between 2^-30 and 2^60 lie all the exact ties, the fixed form and the tie bands: a denser sweep.
TEST(ValueFieldSweepTest, RandomDoublesWhereTheFixedFormAndTiesLive) {
    std::mt19937_64 random(77);
    std::uniform_int_distribution<std::uint64_t> exponent(1023 - 30, 1023 + 60);
    std::vector<double> values;
    for (int i = 0; i < 300000; ++i) {
        const std::uint64_t bits = random();
        // Half of them with short binary fractions, which makes near-ties and exact ties common.
        const std::uint64_t fraction_mask =
            i % 2 == 0 ? (std::uint64_t{1} << 52) - 1 : ~std::uint64_t{0} << 30;
        values.push_back(
            from_parts(bits >> 63, exponent(random), bits & fraction_mask & ((std::uint64_t{1} << 52) - 1)));
    }
    expect_all_match_reference(values);
}

// Short decimals as grid files hold them: up to 15 significant digits between 1e-3 and 1e5.
TEST(ValueFieldSweepTest, ShortDecimals) {
    std::mt19937_64 random(5);
    std::vector<double> values;
    for (int i = 0; i < 200000; ++i) {
        const int digits = 1 + static_cast<int>(random() % 15);
        const auto scaled =
            static_cast<double>(random() % static_cast<std::uint64_t>(std::pow(10.0, digits)));
        const int places = static_cast<int>(random() % 9);
        values.push_back((i % 12 == 0 ? -scaled : scaled) / std::pow(10.0, places));
    }
    expect_all_match_reference(values);
}

// Odd multiples t * 2^-(s+1) of a decimal exponent x are exact ties at s = digits - 1 - x places;
// this builds them for every x where they exist, with their neighbours, and proves from the exact
// expansion that each one is a tie at the digit count of its form.
TEST(ValueFieldSweepTest, ExactTiesOfEveryDecimalExponentAndTheirNeighbours) {
    std::mt19937_64 random(11);
    std::vector<double> values;
    int ties_per_exponent[32] = {};
    for (int decimal_exponent = -8; decimal_exponent <= 15; ++decimal_exponent) {
        for (int digits : {15, 16}) {
            const int places = digits - 1 - decimal_exponent;
            const double scale = std::ldexp(1.0, places + 1);
            // Odd t with 10^x <= t * 2^-(s+1) < 10^(x+1), and t < 2^53 so that the tie is a double.
            const auto low = static_cast<std::uint64_t>(std::ceil(std::pow(10.0, decimal_exponent) * scale));
            const auto high = static_cast<std::uint64_t>(
                std::ceil(std::min(std::pow(10.0, decimal_exponent + 1) * scale, 0x1p53)));
            const std::uint64_t first = low | 1;
            if (first >= high) continue;
            const std::uint64_t odd_count = (high - first + 1) / 2;
            for (int i = 0; i < 4000; ++i) {
                // The lowest and highest ties of the decade first, then random ones.
                const std::uint64_t index = i == 0 ? 0 : i == 1 ? odd_count - 1 : random() % odd_count;
                const double tie = std::ldexp(static_cast<double>(first + 2 * index), -(places + 1));
                const exact::DecimalExpansion expansion = exact::expand_exactly(tie);
                const bool exponent_form = exact::reference_value_field(tie).find('E') != std::string::npos;
                const auto shown = static_cast<std::size_t>(exponent_form ? 16 : 15);
                if (expansion.exponent != decimal_exponent || expansion.digits.size() != shown + 1 ||
                    expansion.digits.back() != '5') {
                    continue;
                }
                ++ties_per_exponent[decimal_exponent + 8];
                add_neighbourhood(values, tie, 1);
            }
        }
    }
    for (int decimal_exponent = -8; decimal_exponent <= 15; ++decimal_exponent) {
        EXPECT_GT(ties_per_exponent[decimal_exponent + 8], 0) << "no tie built at 10^" << decimal_exponent;
    }
    expect_all_match_reference(values);
}

// Where the form changes (0.1, 1e15), the digit count before the point changes (1, every power
// of ten), and the tie band changes (its bounds), several doubles on each side.
TEST(ValueFieldSweepTest, NeighboursOfFormBandAndDecadeBoundaries) {
    std::vector<double> values;
    for (double boundary : {0.1, 1.0, 1e15, 1e16, 999999999999999.5, 0x1.9999999999996p-4}) {
        add_neighbourhood(values, boundary, 64);
    }
    for (double band_bound : {1e2, 1e3, 1e7, 1e8, 1e9, 1e10, 1e13, 1e14})
        add_neighbourhood(values, band_bound, 16);
    for (int decimal_exponent = -323; decimal_exponent <= 308; ++decimal_exponent) {
        char text[16];
        std::snprintf(text, sizeof text, "1e%d", decimal_exponent);
        add_neighbourhood(values, std::strtod(text, nullptr), 4);
    }
    add_neighbourhood(values, 0x1p-1022, 8);  // subnormal to normal
    add_neighbourhood(values, 0x1.fffffffffffffp+1023, 0);
    for (std::size_t i = 0, n = values.size(); i < n; ++i) values.push_back(-values[i]);
    expect_all_match_reference(values);
}

// The masked files write doubles that came from floats, whose short binary fractions make
// remainders of exactly zero and near-halves common; and where rounding carries into a new
// decade (9.99...95 up to 10), the digit count must be the one of the rounded value.
TEST(ValueFieldSweepTest, SinglePrecisionValuesAndCarriesIntoTheNextDecade) {
    std::mt19937_64 random(2026);
    std::vector<double> values;
    for (int i = 0; i < 200000; ++i) {
        // Every finite biased exponent (0 to 254: subnormals and normals), any fraction, either sign.
        const auto bits = static_cast<std::uint32_t>(random());
        const auto biased_exponent = static_cast<std::uint32_t>(random() % 255);
        const float single = std::bit_cast<float>((bits & 0x807fffffu) | biased_exponent << 23);
        values.push_back(static_cast<double>(single));
    }
    for (int decimal_exponent = -14; decimal_exponent <= 17; ++decimal_exponent) {
        for (int digits : {15, 16}) {
            std::string carry = "9.";
            carry.append(static_cast<std::size_t>(digits - 1), '9')
                .append("5e")
                .append(std::to_string(decimal_exponent));
            add_neighbourhood(values, std::strtod(carry.c_str(), nullptr), 8);
        }
    }
    expect_all_match_reference(values);
}

}  // namespace
}  // namespace augprep
