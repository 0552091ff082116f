/*
 * Fills the value field with blanks and writes no terminator.
 */
#include "textio/value_format.h"

#include <cstring>

namespace augprep {

void format_value_into(double, char* out) {
    std::memset(out, ' ', VALUE_FIELD_WIDTH);
}

}  // namespace augprep
