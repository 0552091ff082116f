/*
 * Walks the bytes line by line, one line for each slot of `values`, and stops at the first that is
 * not a single number. Slots filled before a refusal keep what was read, so `values` counts only
 * after true.
 */
#include "yearly/grid_scan.h"

#include <cstring>

#include "numbers/number_convert.h"

namespace augprep {

namespace {

const char* skip_blanks(const char* p, const char* end) {
    while (p < end && *p == ' ') ++p;
    return p;
}

}  // namespace

bool scan_one_value_a_line(std::string_view bytes, std::span<double> values) {
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    for (double& value : values) {
        // A final LF leaves `p` here, so it opens no further line.
        if (p == end) return false;
        const auto* line_feed =
            static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char* record_end = line_feed != nullptr ? line_feed : end;
        if (record_end > p && record_end[-1] == '\r') --record_end;
        const char* first = skip_blanks(p, record_end);
        if (first == record_end) return false;
        const char* after = read_plain_decimal(first, record_end, value);
        // Only blanks may follow the number: "1.5 2" is refused.
        if (after == nullptr || skip_blanks(after, record_end) != record_end) return false;
        p = line_feed != nullptr ? line_feed + 1 : end;
    }
    return true;
}

}  // namespace augprep
