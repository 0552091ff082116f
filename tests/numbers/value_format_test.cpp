#include "numbers/value_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <span>
#include <string>

#include "support/checks.h"
#include "support/exact_decimal.h"

namespace augprep {
namespace {

using test::hex_of;

struct FieldCase {
    double value;
    const char* field;  // all 24 characters
};

// Every expected field is checked against the formatter and against the exact reference, so the
// reference that the sweep trusts is itself held to the same literal fields.
void expect_fields(std::span<const FieldCase> cases) {
    for (const FieldCase& c : cases) {
        ASSERT_EQ(std::string(c.field).size(), 24u) << "malformed case " << c.field;
        const ValueField field = format_value(c.value);
        EXPECT_EQ(std::string(field.data(), field.size()), c.field) << "value " << hex_of(c.value);
        EXPECT_EQ(exact::reference_value_field(c.value), c.field) << "reference, value " << hex_of(c.value);
    }
}

constexpr double INF = std::numeric_limits<double>::infinity();

TEST(ValueFieldTest, ZeroNanAndInfinitiesHaveTheirOwnTexts) {
    const FieldCase cases[] = {
        {0.0, "  0.000000000000000E+000"},
        {-0.0, "  0.000000000000000E+000"},
        {INF, " Infinity               "},
        {-INF, " -Infinity              "},
        {std::numeric_limits<double>::quiet_NaN(), " NaN                    "},
        {-std::numeric_limits<double>::quiet_NaN(), " NaN                    "},
        {std::bit_cast<double>(std::uint64_t{0x7FF0000000000001}), " NaN                    "},  // signalling
        {std::bit_cast<double>(std::uint64_t{0xFFF8000000000123}), " NaN                    "},  // payload
    };
    expect_fields(cases);
}

TEST(ValueFieldTest, FixedFormShowsFifteenSignificantDigits) {
    const FieldCase cases[] = {
        {1.0, "   1.00000000000000     "},
        {-1.0, "  -1.00000000000000     "},
        {0.5, "  0.500000000000000     "},
        {0x1.999999999999ap-4, "  0.100000000000000     "},   // 0.1
        {0x1.99999ap-4, "  0.100000001490116     "},          // 0.1 read in single precision
        {0x1.edd2f1a9fbe77p+6, "   123.456000000000     "},   // 123.456
        {0x1.78c29dccccccdp+23, "   12345678.9000000     "},  // 12345678.9
        {0x1.5555555555555p-1, "  0.666666666666667     "},   // 2/3
        {-0x1.5555555555555p-1, " -0.666666666666667     "},
        {-0x1.e240c9fbe76c9p+16, "  -123456.789000000     "},  // -123456.789
        {0x1.c6bf52633fffbp+49, "   999999999999999.     "},   // 999999999999999.375, point last
    };
    expect_fields(cases);
}

TEST(ValueFieldTest, ExponentFormShowsSixteenDigitsAndThreeExponentDigits) {
    const FieldCase cases[] = {
        {0x1.0624dd2f1a9fcp-10, "  1.000000000000000E-003"},  // 0.001
        {0x1.4f8b588e368f1p-17, "  1.000000000000000E-005"},  // 0.00001
        {1e15, "  1.000000000000000E+015"},
        {1e16, "  1.000000000000000E+016"},
        {0x1.56e1fc2f8f359p-997, "  1.000000000000000E-300"},  // 1e-300
        {0x1.7e43c8800759cp+996, "  1.000000000000000E+300"},  // 1e300
        {-0x1.8p-22, " -3.576278686523438E-007"},
    };
    expect_fields(cases);
}

// The form follows the value rounded to 15 digits with an exact half rounding up: fixed from
// 0.1 up to, not including, 1e15.
TEST(ValueFieldTest, FormChoiceFollowsTheFifteenDigitRounding) {
    const FieldCase cases[] = {
        {0x1.9999999999999p-4, "  0.100000000000000     "},   // 0.09999999999999999 rounds up to 0.1
        {0x1.9999999999996p-4, "  0.100000000000000     "},   // lowest double that still does
        {0x1.9999999999995p-4, "  9.999999999999994E-002"},   // the next one down does not
        {0x1.9999999999992p-4, "  9.999999999999989E-002"},   // 0.0999999999999999
        {0x1.c6bf52633fffcp+49, "  9.999999999999995E+014"},  // 999999999999999.5 rounds up to 1e15
    };
    expect_fields(cases);
}

// Exact ties round toward zero for 100 <= m < 1000, 1e7 <= m < 1e8, 1e9 <= m < 1e10 and
// 1e13 <= m < 1e15, and to the even digit everywhere else; each case is a tie whose even
// neighbour lies away from zero, so the two rules differ.
TEST(ValueFieldTest, ExactTiesFollowTheBandOfTheMagnitude) {
    const FieldCase toward_zero[] = {
        {100.0003662109375, "   100.000366210937     "},  {999.9998779296875, "   999.999877929687     "},
        {-999.9998779296875, "  -999.999877929687     "}, {10000000.01171875, "   10000000.0117187     "},
        {1000000000.046875, "   1000000000.04687     "},  {10000000000000.75, "   10000000000000.7     "},
        {100000000000001.5, "   100000000000001.     "},  {123456789012345.5, "   123456789012345.     "},
        {999999999999999.75, "  9.999999999999997E+014"},
    };
    const FieldCase to_even[] = {
        {0x1.0006p-1, "  0.500045776367188     "},  // 0.5000457763671875
        {0x1.8p-22, "  3.576278686523438E-007"},    // 3.5762786865234375e-7
        {0x1p-24, "  5.960464477539062E-008"},      // the smallest magnitude with a tie
        {99.99993896484375, "   99.9999389648438     "},
        {1000.000732421875, "   1000.00073242188     "},
        {100000000.0234375, "   100000000.023438     "},
        {10000000000.09375, "   10000000000.0938     "},
        {1234567890123.375, "   1234567890123.38     "},
        {1000000000000001.5, "  1.000000000000002E+015"},
        {1000000000000003.5, "  1.000000000000004E+015"},
    };
    expect_fields(toward_zero);
    expect_fields(to_even);
}

TEST(ValueFieldTest, CarryIntoANewLeadingDigit) {
    const FieldCase cases[] = {
        {0x1.3ffffffffffffp+3, "   10.0000000000000     "},   // 9.999999999999998
        {0x1.fffffffffffffp-1, "   1.00000000000000     "},   // 0.9999999999999999
        {0x1.6bcc41e8fffffp+46, "   100000000000000.     "},  // 99999999999999.98
        {0x1.ad7f29abcaf48p-24, "  1.000000000000000E-007"},  // 1e-7, just below 10^-7
        {0x1.a784379d99db4p+79, "  1.000000000000000E+024"},  // 1e24, just below 10^24
    };
    expect_fields(cases);
}

TEST(ValueFieldTest, LimitsAndSubnormals) {
    const FieldCase cases[] = {
        {0x0.0000000000001p-1022, "  4.940656458412465E-324"},
        {0x0.0000000000002p-1022, "  9.881312916824931E-324"},
        {-0x0.0000000000001p-1022, " -4.940656458412465E-324"},
        {0x0.fffffffffffffp-1022, "  2.225073858507201E-308"},
        {0x1p-1022, "  2.225073858507201E-308"},
        {0x1.fffffffffffffp+1023, "  1.797693134862316E+308"},
        {-0x1.fffffffffffffp+1023, " -1.797693134862316E+308"},
    };
    expect_fields(cases);
}

TEST(ValueFieldTest, WritesExactlyTwentyFourCharacters) {
    const double values[] = {-0x1.fffffffffffffp+1023, -0x1.5555555555555p-1, -INF, 0.0, 123456789012345.5};
    for (double value : values) {
        char buffer[VALUE_FIELD_WIDTH + 2];
        buffer[0] = '#';
        buffer[VALUE_FIELD_WIDTH + 1] = '#';
        format_value_into(value, buffer + 1);
        EXPECT_EQ(buffer[0], '#') << hex_of(value);
        EXPECT_EQ(buffer[VALUE_FIELD_WIDTH + 1], '#') << hex_of(value);
    }
}

}  // namespace
}  // namespace augprep
