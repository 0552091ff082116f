// The fast read of a grid file laid out as the program writes it: one plain decimal a line. It
// gives the values of the file's first cells exactly as the free-form reader (textio) would, or
// declines, and the reader then takes the file and judges whatever it holds.
#pragma once

#include <span>
#include <string_view>

namespace augprep {

// Fills `values` from the first values.size() lines of `bytes` when each of them holds one plain
// decimal (number_convert.h's read_plain_decimal) between blanks, ending in LF, CR LF or the end
// of the bytes; what follows those lines is not looked at. False for anything else: a null value,
// a repeat count, a separator, a second value, a line without a value, too few lines.
bool scan_one_value_a_line(std::string_view bytes, std::span<double> values);

}  // namespace augprep
