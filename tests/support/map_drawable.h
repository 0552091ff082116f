// Whether this machine can draw a scenario map: the build has Cairo's headers and libcairo.so.2
// loads at run time. A test that needs a drawn map skips where either is missing, and says which.
#pragma once

#include <string>

namespace augprep::test {

// Empty when a map can be drawn here; else why not, for the test's skip line.
std::string why_no_map_can_be_drawn();

}  // namespace augprep::test
