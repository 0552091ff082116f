/*
 * Checks utf8_sequence_at against a table of byte strings on either side of each UTF-8 limit,
 * comparing the length and code point of the first sequence.
 */
#include "textio/utf8_text.h"

#include <gtest/gtest.h>

#include <string>

namespace augprep {
namespace {

// Each bound of a lead byte's second byte, on both sides, and what a short text cuts off.
TEST(Utf8TextTest, ASequenceIsWellFormedOnlyWithinItsLeadBytesBounds) {
    struct Case {
        const char* label;
        std::string bytes;
        std::size_t length;
        std::uint32_t code;
    };
    // A length of 0 marks bytes that do not start with a well-formed sequence. The overlong E0 9F
    // BF would decode to 0x7FF, which fits in two bytes, so it is refused. In the last row C3
    // gives 3 and A9 gives 0x29, so the code is 3 * 64 + 0x29 = 0xE9, and the stray FF after it
    // does not matter.
    const Case cases[] = {
        {"ASCII", "A", 1, 0x41},
        {"a control byte is still a character", "\x01", 1, 0x01},
        {"lowest two-byte", "\xC2\x80", 2, 0x80},
        {"overlong two-byte", "\xC1\xBF", 0, 0},
        {"lowest three-byte", "\xE0\xA0\x80", 3, 0x800},
        {"overlong three-byte", "\xE0\x9F\xBF", 0, 0},
        {"last before the surrogates", "\xED\x9F\xBF", 3, 0xD7FF},
        {"a surrogate", "\xED\xA0\x80", 0, 0},
        {"lowest four-byte", "\xF0\x90\x80\x80", 4, 0x10000},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", 0, 0},
        {"highest character", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
        {"a lead byte past F4", "\xF5\x80\x80\x80", 0, 0},
        {"a third byte out of range", "\xE2\x82\x41", 0, 0},
        {"cut short", "\xE2\x82", 0, 0},
        {"a continuation byte alone", "\x80", 0, 0},
        {"nothing", "", 0, 0},
        {"only the first sequence counts", "\xC3\xA9\xFF", 2, 0xE9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Utf8Sequence sequence = utf8_sequence_at(c.bytes);
        EXPECT_EQ(sequence.length, c.length);
        // With length 0 there is no character, so the code is left unchecked.
        if (c.length != 0) {
            EXPECT_EQ(sequence.code, c.code);
        }
    }
}

}  // namespace
}  // namespace augprep
