// Record writing: a text record (one blank, the text, CR LF) and a value record (the 24-character
// value field, CR LF), each built whole and handed to its connection in one call. How the
// connection passes the bytes on, and its failures, are connections.h's.
#pragma once

#include <cstddef>
#include <string_view>

#include "numbers/value_format.h"
#include "textio/connections.h"

namespace augprep {

constexpr int LINE_WIDTH = 80;
// One value record: the value field and CR LF.
constexpr std::size_t VALUE_RECORD_SIZE = VALUE_FIELD_WIDTH + 2;

// Builds the value record of `value` at `out`; gives where the next record begins.
char* put_value_record(double value, char* out);

void write_text_record(ConnectionTable& units, int unit, std::string_view text);
void write_value_record(ConnectionTable& units, int unit, double value);

}  // namespace augprep
