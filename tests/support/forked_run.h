// The real program run in a forked copy of the test process, under the platform layer's test
// double: a test arranges the double (a call that fails, is held, or kills the process) and sees
// the run end as the program ends, with its real last line, exit status or signal. For the points
// that no thrown error can stand for: a SIGKILL at an exact call, a signal at an exact call.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "run/run_program.h"
#include "support/child_process.h"
#include "support/faulty_platform.h"

namespace augprep::test {

using Arrange = std::function<void(FaultyPlatform&)>;

// Runs the dialogue (or, with `run_options`, what they ask for) in `directory` with `input` on
// standard input; `arrange` sets up the double before the run starts. A child still running after
// `limit` is killed and the test fails. With `worker_threads`, the years' files are prepared on
// that many workers, as main does where two cores are free.
ChildResult run_program_forked(const std::string& directory, const std::string& input, const Arrange& arrange,
                               std::chrono::milliseconds limit = std::chrono::seconds(60),
                               const RunOptions& run_options = RunOptions{}, int worker_threads = 0);

// An arrangement that kills the run (SIGKILL: no cleanup runs) just before its nth call of `kind`.
Arrange kill_before(Call kind, int nth);
// The same, before its nth call of `kind` on a path that starts with `path_start`.
Arrange kill_before_on(Call kind, const std::string& path_start, int nth = 1);

}  // namespace augprep::test
