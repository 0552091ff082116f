#include "textio/record_writer.h"

#include <cstring>

namespace augprep {

void write_text_record(ConnectionTable& units, int unit, std::string_view text) {
    char record[LINE_WIDTH + 2];
    // The program's texts all fit one line; a longer one is cut rather than run over the record.
    const std::size_t length = text.size() < LINE_WIDTH - 1 ? text.size() : LINE_WIDTH - 1;
    record[0] = ' ';
    std::memcpy(record + 1, text.data(), length);
    record[length + 1] = '\r';
    record[length + 2] = '\n';
    units.write_record(unit, record, length + 3);
}

char* put_value_record(double value, char* out) {
    format_value_into(value, out);
    out[VALUE_FIELD_WIDTH] = '\r';
    out[VALUE_FIELD_WIDTH + 1] = '\n';
    return out + VALUE_RECORD_SIZE;
}

void write_value_record(ConnectionTable& units, int unit, double value) {
    char record[VALUE_RECORD_SIZE];
    put_value_record(value, record);
    units.write_record(unit, record, sizeof record);
}

}  // namespace augprep
