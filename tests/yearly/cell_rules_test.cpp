#include "yearly/cell_rules.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "support/checks.h"

namespace augprep {
namespace {

using test::hex_of;

std::uint64_t bits_of(double value) {
    return std::bit_cast<std::uint64_t>(value);
}

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
// 0.7 as the years table delivers it: read in single precision, then widened.
constexpr double FACTOR_0_7 = static_cast<double>(0.7f);
static_assert(FACTOR_0_7 == 0x1.666666p-1);

struct AugmentCase {
    const char* name;
    double old_value;
    double rate;
    double factor;
    double expected;
};

void expect_augmented(const AugmentCase& c) {
    const double result = augmented_value(c.old_value, c.rate, c.factor);
    EXPECT_EQ(bits_of(result), bits_of(c.expected))
        << c.name << ": got " << hex_of(result) << ", expected " << hex_of(c.expected);
}

TEST(AugmentedValueTest, PositiveFactorAddsRateTimesFactor) {
    const AugmentCase cases[] = {
        {"factor 0.5, rate 2, old 1", 1.0, 2.0, 0.5, 2.0},
        // 11.7499999701976776123046875, not 11.75
        {"factor 0.7 through single precision", 10.0, 2.5, FACTOR_0_7, 0x1.77fffffp+3},
        {"rate 0 leaves old", 3.25, 0.0, 0.5, 3.25},
        {"rate 0 turns old negative zero positive", -0.0, 0.0, 0.5, 0.0},
        {"smallest positive factor passes", 1.0, 0x1p+149, 0x1p-149, 2.0},
    };
    for (const AugmentCase& c : cases) expect_augmented(c);
}

// Every factor that is not strictly above zero leaves old bit for bit, negative zero and NaN
// payloads included.
TEST(AugmentedValueTest, FactorNotAboveZeroLeavesOldUnchanged) {
    const double olds[] = {-0.0, 0.0, 3.25,
                           -7.5, INF, std::bit_cast<double>(std::uint64_t{0x7FF8000000000123})};
    const double factors[] = {0.0, -0.0, -0.5, -INF, NaN, -NaN};
    for (double old_value : olds) {
        for (double factor : factors) {
            EXPECT_EQ(bits_of(augmented_value(old_value, 2.5, factor)), bits_of(old_value))
                << "old " << hex_of(old_value) << ", factor " << hex_of(factor);
        }
    }
}

// The product is rounded before the sum; a fused multiply-add would keep the product's low bits.
// Here rate * factor = 1 + 2^-23 + 2^-30 + 2^-53, which rounds (half to even) to
// 1 + 2^-23 + 2^-30, so the sum with old is exactly zero; fused it would be 2^-53.
TEST(AugmentedValueTest, ProductIsRoundedBeforeTheSum) {
    expect_augmented({"product rounded first", -(1 + 0x1p-23 + 0x1p-30), 1 + 0x1p-30, 1 + 0x1p-23, 0.0});
    // The sum rounds half to even too: 1 + 2^-53 is a tie between 1 and 1 + 2^-52.
    expect_augmented({"sum rounds to even", 1.0, 0x1p-53, 1.0, 1.0});
    expect_augmented({"sum rounds up past the tie", 1.0, 0x1.8p-53, 1.0, 1 + 0x1p-52});
}

// The product is held in plain double precision: beyond the exponent range it overflows or
// underflows before old is added, and the result is what plain double arithmetic gives.
TEST(AugmentedValueTest, ProductLeavesTheDoubleRangeBeforeTheSum) {
    expect_augmented({"product overflows", -0x1.fffffffffffffp+1023, 0x1.8p+1023, 2.0, INF});
    expect_augmented({"product underflows to zero", -0x1p-1074, 0x1p-1074, 0.5, -0x1p-1074});
    expect_augmented({"infinite rate", 1.0, INF, 0.5, INF});
    const double invalid = augmented_value(-INF, INF, 0.5);
    EXPECT_TRUE(std::isnan(invalid)) << "-inf + inf gives NaN without stopping, got " << hex_of(invalid);
}

TEST(MaskedValueTest, RetiredCellBecomesPositiveZero) {
    const float reads[] = {7.5f, -7.5f, -0.0f, std::numeric_limits<float>::quiet_NaN(),
                           -std::numeric_limits<float>::infinity()};
    for (float read : reads) {
        EXPECT_EQ(bits_of(masked_value(read, 1)), bits_of(0.0)) << "read " << hex_of(read);
    }
}

// Unretired cells keep the single-precision value, widened exactly: 0.1 written in the file comes
// back as 0.100000001490116119384765625.
TEST(MaskedValueTest, UnretiredCellKeepsTheSinglePrecisionValueExactly) {
    const struct {
        float read;
        double expected;
    } cases[] = {
        {7.5f, 7.5},
        {0.1f, 0x1.99999ap-4},
        {-0.0f, -0.0},
        {0x1p-149f, 0x1p-149},
        {0x1.fffffep+127f, 0x1.fffffep+127},
        {-std::numeric_limits<float>::infinity(), -INF},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bits_of(masked_value(c.read, 0)), bits_of(c.expected)) << "read " << hex_of(c.read);
    }
    EXPECT_TRUE(std::isnan(masked_value(std::numeric_limits<float>::quiet_NaN(), 0)));
}

// A cell named by both tables: augmentation ignores retirement and masking ignores the rate.
TEST(CellRulesTest, SourceCellThatIsAlsoRetired) {
    EXPECT_EQ(bits_of(augmented_value(1.0, 2.0, 0.5)), bits_of(2.0));
    EXPECT_EQ(bits_of(masked_value(7.5f, 1)), bits_of(0.0));
}

}  // namespace
}  // namespace augprep
