#include "textio/freeform_reader.h"

namespace augprep {

void FreeFormReader::attach(ByteSource& source) {
    source_ = &source;
}
void FreeFormReader::detach() {
    source_ = nullptr;
}
ReadOutcome FreeFormReader::begin_read(bool) {
    return ReadOutcome::ok;
}
ReadOutcome FreeFormReader::read_int32(std::int32_t&) {
    return ReadOutcome::ok;
}
ReadOutcome FreeFormReader::read_real32(float&) {
    return ReadOutcome::ok;
}
ReadOutcome FreeFormReader::read_real64(double&) {
    return ReadOutcome::ok;
}
ReadOutcome FreeFormReader::read_text(char*, std::size_t) {
    return ReadOutcome::ok;
}
void FreeFormReader::end_read() {}

}  // namespace augprep
