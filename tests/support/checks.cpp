/*
 * Turns a stop thrown as StopError into a value that a test can inspect, and gives numbers and
 * texts a form in which a mismatch can be read exactly.
 */
#include "support/checks.h"

#include <cstdio>

namespace augprep::test {

StopError stop_of(const std::function<void()>& step) {
    try {
        step();
    } catch (const StopError& stop) {
        return stop;
    }
    ADD_FAILURE() << "the step ended in no stop";
    return {};
}

std::string hex_of(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%a", value);
    return text;
}

::testing::AssertionResult starts_with(std::string_view text, std::string_view start) {
    // substr cuts its count to what is there, so a text shorter than `start` compares unequal.
    if (text.substr(0, start.size()) == start) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "expected a start of\n  " << start << "\nbut the text is\n  " << text;
}

}  // namespace augprep::test
