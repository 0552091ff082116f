// Checks that many test programs share: the stop a step ends in (stops throw under StopsThrow),
// a double as a hex float for exact messages, and whether a captured stream starts with a text
// (the report line that a failure must write first).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "textio/termination.h"

namespace augprep::test {

// Runs `step`, which must end in a stop, and gives that stop (an empty one, and a test failure,
// when it ends in none).
StopError stop_of(const std::function<void()>& step);

std::string hex_of(double value);

// Passes when `text` begins with `start`; the message shows both.
::testing::AssertionResult starts_with(std::string_view text, std::string_view start);

}  // namespace augprep::test
