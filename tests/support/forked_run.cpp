/*
 * Builds the run's objects inside a child process, as the in_process step handed to run_child,
 * with a FaultyPlatform installed there and set up by the test. The test's own process keeps its
 * platform, and counts start once prepare_process is done.
 */
#include "support/forked_run.h"

#include <csignal>
#include <memory>

#include "run/run_program.h"
#include "stop/termination.h"
#include "support/run_objects.h"

namespace augprep::test {

ChildResult run_program_forked(const std::string& directory, const std::string& input, const Arrange& arrange,
                               std::chrono::milliseconds limit, const RunOptions& run_options,
                               int worker_threads) {
    ChildOptions options;
    options.directory = directory;
    // The captured references stay valid because run_child is called before this function returns.
    options.in_process = [&arrange, &run_options, worker_threads] {
        RunObjects& objects = run_objects();
        // The child's stops end it, as the binary's do, with the run's cleanup.
        StopState stops(&objects.cleanup);
        prepare_process(stops);
        FaultyPlatform faulty;
        // Standard output is kept in the child's memory unless arrange calls pass_standard_output.
        arrange(faulty);
        // As main builds it: a check's table creates and writes nothing.
        objects.units.emplace(objects.commit, objects.bar, objects.directory,
                              run_options.check ? ConnectionMode::check : ConnectionMode::run);
        const auto store = std::make_unique<GridStore>();
        YearWorkers workers(*store, worker_threads);
        run_program(run_options,
                    {objects.commit, objects.directory, objects.journal, objects.older, *objects.units},
                    *store, &workers);
    };
    return run_child(options, input, limit);
}

// SIGKILL cannot be caught, so the nth call itself never happens.
Arrange kill_before(Call kind, int nth) {
    return [kind, nth](FaultyPlatform& faulty) { faulty.before(kind, nth, [] { std::raise(SIGKILL); }); };
}

Arrange kill_before_on(Call kind, const std::string& path_start, int nth) {
    return [kind, path_start, nth](FaultyPlatform& faulty) {
        faulty.before_on(kind, path_start, nth, [] { std::raise(SIGKILL); });
    };
}

}  // namespace augprep::test
