// Takes each input as the bytes of a double (shorter inputs padded with zeros, longer ones cut)
// and aborts when the value field differs from the exact big-integer reference.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "numbers/value_format.h"
#include "support/exact_decimal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    unsigned char bytes[sizeof(double)] = {};
    std::memcpy(bytes, data, size < sizeof bytes ? size : sizeof bytes);
    double value;
    std::memcpy(&value, bytes, sizeof value);

    const augprep::ValueField field = augprep::format_value(value);
    const std::string expected = augprep::exact::reference_value_field(value);
    if (std::string(field.data(), field.size()) != expected) {
        std::fprintf(stderr, "value %a: got \"%.24s\", expected \"%s\"\n", value, field.data(),
                     expected.c_str());
        std::abort();
    }
    return 0;
}
