// Record writing: a text record (one blank, the text, CR LF) and a value record (the 24-character
// value field, CR LF), each built whole and handed to its connection in one call. How the
// connection passes the bytes on, and its failures, are connections.h's.
#pragma once

#include <string_view>

#include "textio/connections.h"

namespace augprep {

constexpr int LINE_WIDTH = 80;

void write_text_record(ConnectionTable& units, int unit, std::string_view text);
void write_value_record(ConnectionTable& units, int unit, double value);

}  // namespace augprep
