// The failures a run can meet on Linux, as rows shared by the whole-run tests: how to arrange the
// directory, the answers, the status, the start of standard error, the files that must change
// and the last line. failure_table_test runs each as a run; check_pairing_test runs each once as
// a check and once as a run and compares the two.
#pragma once

#include <sys/resource.h>

#include <functional>
#include <string>
#include <vector>

namespace augprep::test {

struct FailureCase {
    const char* condition;
    std::function<void(const std::string& dir)> arrange;
    std::string input;
    int status;
    std::string stderr_start;  // "%D" stands for the directory
    // Names whose bytes must change; every other file stays as it was.
    std::vector<std::string> changed{};
    rlim_t file_size_limit = RLIM_INFINITY;
    // The last line of standard error: where to start again.
    std::string last_line = "augprep: no year was changed\n";
};

// Replaces every "%D" of `text` by `directory`.
std::string expand(std::string text, const std::string& directory);

// The rows, each for a directory holding the tables of an empty Scenario and year 2006 (seed 5).
std::vector<FailureCase> failure_cases();

}  // namespace augprep::test
