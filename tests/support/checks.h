// Checks that many test programs share: the stop a step ends in (stops throw in a test program),
// a double as a hex float for exact messages, and whether a captured stream starts with a text
// (the report line that a failure must write first).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "stop/termination.h"
#include "support/stop_thrower.h"

namespace augprep::test {

// Every test program starts with stops throwing (tests/test_main.cpp), so that a stop a test did
// not expect fails that test with the report's text rather than ending the program with the
// report's status. A death test's statement that must end the process as the real program does
// holds one of these.
class StopsEndTheProcess {
  public:
    StopsEndTheProcess() = default;
    StopsEndTheProcess(const StopsEndTheProcess&) = delete;
    StopsEndTheProcess& operator=(const StopsEndTheProcess&) = delete;

  private:
    ScopedStops stops_{nullptr};
};

// Runs `step`, which must end in a stop, and gives that stop (an empty one, and a test failure,
// when it ends in none).
StopError stop_of(const std::function<void()>& step);

std::string hex_of(double value);

// Passes when `text` begins with `start`; the message shows both.
::testing::AssertionResult starts_with(std::string_view text, std::string_view start);

}  // namespace augprep::test
