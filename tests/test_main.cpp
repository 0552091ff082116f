// The entry of every test program: the run's objects are built and handed to the connections
// first, as main does, and their stops throw a StopError for the whole run, so that a report that
// no test expected fails the test it came from, with the report's text, instead of ending the
// program with the report's status and no assertion line.
#include <gtest/gtest.h>

#include "support/run_objects.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    augprep::test::run_objects();
    return RUN_ALL_TESTS();
}
