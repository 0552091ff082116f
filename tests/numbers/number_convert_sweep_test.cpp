// Random sweeps of decimal numbers through the free-form reader, against std::from_chars for
// real64 items and (float)std::strtod for real32 items (the nearest float of the nearest double,
// never strtof): every notation the reader takes (exponent letters, sign exponents, plus signs,
// leading zeros, long mantissas), every decade of both ranges, subnormals, and exact ties
// between neighbouring doubles and floats with numbers just beside them.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "stop/termination.h"
#include "support/memory_source.h"
#include "support/stop_thrower.h"
#include "textio/freeform_reader.h"

namespace augprep {
namespace {

// A number as the reader gets it, and the same number in the form from_chars and strtod read.
struct SweepNumber {
    std::string text;
    std::string reference;
};

constexpr int MAX_REPORTED_MISMATCHES = 20;

std::string random_digits(std::mt19937_64& random, int count) {
    std::string digits(static_cast<std::size_t>(count), '0');
    for (char& digit : digits) digit = static_cast<char>('0' + random() % 10);
    return digits;
}

int digit_count_of_mantissa(std::mt19937_64& random) {
    const auto pick = random() % 100;
    if (pick < 70) return 1 + static_cast<int>(random() % 20);
    if (pick < 95) return 21 + static_cast<int>(random() % 20);
    return 41 + static_cast<int>(random() % 900);
}

// Any notation of a real value: sign, digits with a point anywhere (or none), an exponent
// written with any letter, sign or none, or as a bare sign, with leading zeros.
SweepNumber random_decimal(std::mt19937_64& random) {
    const std::string digits = random_digits(random, digit_count_of_mantissa(random));
    const std::size_t point = random() % (digits.size() + 2);
    const std::string mantissa =
        point > digits.size() ? digits : digits.substr(0, point) + "." + digits.substr(point);
    const int exponent = static_cast<int>(random() % 700) - 380 - static_cast<int>(point % 3);
    const auto sign = random() % 3;
    const std::string exponent_digits = std::string(random() % 3, '0') + std::to_string(std::abs(exponent));
    std::string written;
    switch (random() % 4) {
        case 0:
            written = (exponent < 0 ? "-" : "+") + exponent_digits;
            break;
        case 1:
            written = std::string(1, "eEdDqQ"[random() % 6]) + (exponent < 0 ? "-" : "") + exponent_digits;
            break;
        default:
            written = std::string(1, "eEdDqQ"[random() % 6]) + (exponent < 0 ? "-" : "+") + exponent_digits;
            break;
    }
    SweepNumber number;
    number.text = std::string(sign == 0 ? "" : sign == 1 ? "-" : "+") + mantissa + written;
    number.reference = std::string(sign == 1 ? "-" : "") + mantissa + "e" + std::to_string(exponent);
    return number;
}

// The exact decimal expansion of `value`, trailing zeros dropped, in e-notation.
std::string exact_decimal(long double value) {
    char text[1200];
    std::snprintf(text, sizeof text, "%.1000Le", value);
    std::string decimal(text);
    const std::size_t e = decimal.find('e');
    std::string mantissa = decimal.substr(0, e);
    mantissa.erase(mantissa.find_last_not_of('0') + 1);
    if (mantissa.back() == '.') mantissa.pop_back();
    return mantissa + decimal.substr(e);
}

// A double, normal or subnormal, of any magnitude.
double random_double(std::mt19937_64& random) {
    const std::uint64_t exponent = random() % 2047;  // 2047 would be infinity or NaN
    const std::uint64_t fraction = random() & ((std::uint64_t{1} << 52) - 1);
    return std::bit_cast<double>((exponent << 52) | fraction);
}

float random_float(std::mt19937_64& random) {
    const std::uint32_t exponent = static_cast<std::uint32_t>(random() % 255);
    const std::uint32_t fraction = static_cast<std::uint32_t>(random()) & ((1U << 23) - 1);
    return std::bit_cast<float>((exponent << 23) | fraction);
}

// The exact halfway point between two neighbours, and numbers a hair below and above it.
void add_tie_and_neighbours(const std::string& tie, std::vector<SweepNumber>& numbers) {
    const std::size_t e = tie.find('e');
    const std::string mantissa = tie.substr(0, e);
    const std::string exponent = tie.substr(e);
    numbers.push_back({tie, tie});
    const std::string above =
        mantissa + (mantissa.find('.') == std::string::npos ? "." : "") + "00000001" + exponent;
    numbers.push_back({above, above});
    if (mantissa.size() > 18) {
        const std::string below = mantissa.substr(0, 18) + exponent;
        numbers.push_back({below, below});
    }
}

void add_double_ties(std::mt19937_64& random, int count, std::vector<SweepNumber>& numbers) {
    for (int i = 0; i < count; ++i) {
        const double low = random_double(random);
        const double high = std::nextafter(low, INFINITY);
        if (std::isinf(high)) continue;
        // Two neighbouring doubles and their mean are all exact in the 64-bit long double.
        add_tie_and_neighbours(exact_decimal((static_cast<long double>(low) + high) / 2), numbers);
    }
}

void add_float_ties(std::mt19937_64& random, int count, std::vector<SweepNumber>& numbers) {
    for (int i = 0; i < count; ++i) {
        const float low = random_float(random);
        const float high = std::nextafter(low, INFINITY);
        if (std::isinf(high)) continue;
        add_tie_and_neighbours(exact_decimal((static_cast<long double>(low) + high) / 2), numbers);
    }
}

// The value from_chars gives for the reference text; nullopt where it overflows.
std::optional<double> expected_real64(const std::string& reference) {
    double value = 0.0;
    const auto parsed = std::from_chars(reference.data(), reference.data() + reference.size(), value);
    EXPECT_EQ(parsed.ptr, reference.data() + reference.size()) << reference;
    if (parsed.ec == std::errc()) return value;
    // from_chars leaves the value alone out of range; strtod tells overflow from underflow.
    const double rough = std::strtod(reference.c_str(), nullptr);
    if (std::isinf(rough)) return std::nullopt;
    return std::signbit(rough) ? -0.0 : 0.0;
}

std::optional<float> expected_real32(const std::string& reference) {
    const float value = static_cast<float>(std::strtod(reference.c_str(), nullptr));
    if (std::isinf(value)) return std::nullopt;
    return value;
}

template <typename Real>
std::uint64_t bits_of(Real value) {
    if constexpr (sizeof(Real) == 4) {
        return std::bit_cast<std::uint32_t>(value);
    } else {
        return std::bit_cast<std::uint64_t>(value);
    }
}

template <typename Real>
ReadOutcome read_real(FreeFormReader& reader, Real& item) {
    if constexpr (sizeof(Real) == 4) {
        return reader.read_real32(item);
    } else {
        return reader.read_real64(item);
    }
}

// Reads every number in range through one reader, one record each; reads each number out of
// range on its own and expects report 64.
template <typename Real, typename Expect>
void sweep(const std::vector<SweepNumber>& numbers, Expect expected_of) {
    std::string records;
    std::vector<Real> expected;
    std::vector<const SweepNumber*> in_range;
    std::vector<const SweepNumber*> out_of_range;
    for (const SweepNumber& number : numbers) {
        const std::optional<Real> value = expected_of(number.reference);
        if (!value) {
            out_of_range.push_back(&number);
            continue;
        }
        records.append(number.text).append("\r\n");
        expected.push_back(*value);
        in_range.push_back(&number);
    }
    MemorySource source(records);
    FreeFormReader reader;
    reader.attach(source);
    int mismatches = 0;
    for (std::size_t i = 0; i < expected.size() && mismatches < MAX_REPORTED_MISMATCHES; ++i) {
        Real item = 0;
        reader.begin_read(false);
        read_real(reader, item);
        reader.end_read();
        if (bits_of(item) != bits_of(expected[i])) {
            ++mismatches;
            ADD_FAILURE() << in_range[i]->text << " gave " << std::hexfloat << item << ", expected "
                          << expected[i];
        }
    }
    test::ThrowingStops stops;
    for (const SweepNumber* number : out_of_range) {
        MemorySource alone(number->text + "\n");
        FreeFormReader fresh;
        fresh.attach(alone);
        Real item = 0;
        try {
            fresh.begin_read(false);
            read_real(fresh, item);
            ADD_FAILURE() << number->text << " gave " << std::hexfloat << item << ", expected report 64";
        } catch (const test::StopError& stop) {
            EXPECT_EQ(report_number(stop.status), 64) << number->text;
        }
    }
}

TEST(NumberConvertSweep, AnyNotationMatchesFromCharsAndNearestFloatOfStrtod) {
    std::mt19937_64 random(20060101);
    std::vector<SweepNumber> numbers;
    for (int i = 0; i < 400000; ++i) numbers.push_back(random_decimal(random));
    sweep<double>(numbers, expected_real64);
    sweep<float>(numbers, expected_real32);
}

TEST(NumberConvertSweep, TiesBetweenDoublesRoundToEven) {
    std::mt19937_64 random(1998);
    std::vector<SweepNumber> numbers;
    add_double_ties(random, 60000, numbers);
    sweep<double>(numbers, expected_real64);
    sweep<float>(numbers, expected_real32);
}

TEST(NumberConvertSweep, TiesBetweenFloatsRoundTwiceAsTheReaderRounds) {
    std::mt19937_64 random(2010);
    std::vector<SweepNumber> numbers;
    add_float_ties(random, 200000, numbers);
    sweep<float>(numbers, expected_real32);
    sweep<double>(numbers, expected_real64);
}

TEST(NumberConvertSweep, GridFieldsOfEveryMagnitude) {
    std::mt19937_64 random(326);
    std::vector<SweepNumber> numbers;
    for (int i = 0; i < 400000; ++i) {
        const double value = random_double(random) * (random() % 2 == 0 ? 1 : -1);
        char field[40];
        std::snprintf(field, sizeof field, "%24.*E", static_cast<int>(random() % 17), value);
        numbers.push_back({field, field + std::string(field).find_first_not_of(' ')});
    }
    sweep<double>(numbers, expected_real64);
    sweep<float>(numbers, expected_real32);
}

// Where one exact multiplication or division gives the value: up to 19 significant digits and
// powers of ten near 10^±22, so that both sides of each limit (2^53 for the significand, 22 for
// the power) are met, with leading and trailing zeros that do not count as significant.
TEST(NumberConvertSweep, ShortDecimalsAroundTheLimitsOfOneExactOperation) {
    std::mt19937_64 random(53);
    std::vector<SweepNumber> numbers;
    for (int i = 0; i < 300000; ++i) {
        std::string digits =
            std::string(random() % 3, '0') + random_digits(random, 1 + static_cast<int>(random() % 19));
        if (random() % 4 == 0) digits.append(random() % 4, '0');
        const std::size_t point = random() % (digits.size() + 2);
        const std::string mantissa =
            point > digits.size() ? digits : digits.substr(0, point) + "." + digits.substr(point);
        const int exponent = static_cast<int>(random() % 61) - 30;
        const std::string sign = random() % 2 == 0 ? "" : "-";
        const auto form = random() % 3;
        const std::string written = form == 0 ? ""
                                    : form == 1
                                        ? "E" + std::to_string(exponent)
                                        : (exponent < 0 ? "e-0" : "e+0") + std::to_string(std::abs(exponent));
        const int value_exponent = form == 0 ? 0 : exponent;
        numbers.push_back(
            {sign + mantissa + written, sign + mantissa + "e" + std::to_string(value_exponent)});
    }
    for (const char* text :
         {"9007199254740992", "9007199254740993", "9007199254740995", "9007199254740993e-22",
          "9007199254740993e22", "9007199254740991e-22", "1e22", "1e23", "1e-22", "1e-23",
          "4.9406564584124654e-324", "-0.0", "0e9999", "-0.000E-30"}) {
        numbers.push_back({text, text});
    }
    sweep<double>(numbers, expected_real64);
    sweep<float>(numbers, expected_real32);
}

}  // namespace
}  // namespace augprep
