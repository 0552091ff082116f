// Where well-formed UTF-8 begins and ends: the one reading of a sequence that both the JSON
// summary and the scenario map trust, so that a name is judged alike wherever it is shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace augprep {

struct Utf8Sequence {
    std::size_t length = 0;  // 0 when the bytes are not one well-formed sequence
    std::uint32_t code = 0;  // the character it encodes
};

// The well-formed UTF-8 sequence at the start of `text`: overlong forms, surrogates, values above
// U+10FFFF and a sequence cut short by the end of `text` are none.
Utf8Sequence utf8_sequence_at(std::string_view text);

}  // namespace augprep
