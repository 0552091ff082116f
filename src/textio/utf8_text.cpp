/*
 * Decodes one character from the front of a byte string. The lead byte fixes the length and the
 * range of the second byte; any failed check gives length 0.
 */
#include "textio/utf8_text.h"

namespace augprep {

Utf8Sequence utf8_sequence_at(std::string_view text) {
    if (text.empty()) return {};
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {1, lead};
    std::size_t length = 0;
    unsigned char lowest = 0x80;
    unsigned char highest = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) lowest = 0xA0;   // no overlong forms
        if (lead == 0xED) highest = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) lowest = 0x90;
        if (lead == 0xF4) highest = 0x8F;  // nothing above U+10FFFF
    } else {
        return {};
    }
    if (text.size() < length) return {};
    if (byte(1) < lowest || byte(1) > highest) return {};
    // The mask keeps the lead byte's payload: for length 3 it is 0x0F, so E2 82 AC gives 0x2, then
    // 0x82, then 0x20AC.
    std::uint32_t code = lead & (0x7FU >> length);
    for (std::size_t i = 1; i < length; ++i) {
        // The second byte has already passed its own, sometimes narrower, range.
        if (i >= 2 && (byte(i) < 0x80 || byte(i) > 0xBF)) return {};
        code = code << 6 | (byte(i) & 0x3FU);
    }
    return {length, code};
}

}  // namespace augprep
