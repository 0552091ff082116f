/*
 * Fills the numbered placeholders of a message row in one pass from left to right, so an inserted
 * argument is not scanned again, and builds the prefixed line.
 */
#include "stop/messages.h"

#include "stop/report_table.h"

namespace augprep {

std::string format_message(std::string_view text, std::span<const MessageArgument> arguments) {
    std::string out;
    out.reserve(text.size() + 64);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool placeholder = text[i] == '{' && i + 2 < text.size() && text[i + 1] >= '1' &&
                                 text[i + 1] <= '9' && text[i + 2] == '}';
        const auto index = placeholder ? static_cast<std::size_t>(text[i + 1] - '1') : 0;
        // A placeholder beyond the arguments stays as written: with one argument, {2} comes out as
        // {2}.
        if (placeholder && index < arguments.size()) {
            out += arguments[index].text;
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string prefixed_line(std::string_view text) {
    std::string line(REPORT_PREFIX);
    line.append(": ").append(text).push_back('\n');
    return line;
}

}  // namespace augprep
