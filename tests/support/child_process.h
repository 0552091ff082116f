// Runs the real augprep binary (or any program, or a function in a forked copy of the test
// process) as a child in a chosen directory, with standard input from a pipe and standard output
// and error captured in files, so that a test can check a whole console transcript, the exit
// status or ending signal, and the disk afterwards.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace augprep::test {

struct ChildOptions {
    std::string directory = ".";
    std::vector<std::string> arguments;  // after the program name
    std::string program = AUGPREP_BINARY;
    bool close_standard_error = false;
    bool close_standard_output = false;
    bool output_to_closed_pipe = false;  // standard output a pipe nobody reads
    int error_fd = -1;                   // standard error on this descriptor instead of a file
    rlim_t file_size_limit = RLIM_INFINITY;
    std::vector<int> ignored_signals;      // ignored in the child before exec
    bool own_session = false;              // the child leads a new session (setsid)
    std::vector<std::string> environment;  // extra NAME=VALUE entries
    // Run as this user (and the group of the same number) where the test runs as another, which
    // only root may do; -1: as the test.
    int user_id = -1;
    // Run in a forked copy of the test process instead of `program`, so that a run can meet a
    // fault the platform layer injects and still end as the real program ends (status 0 when it
    // returns). Set up as `program` would be: same directory, streams and signals.
    std::function<void()> in_process;
};

// How long a test waits for a child to end before it kills it and fails.
constexpr std::chrono::seconds CHILD_TIME_LIMIT{120};

struct ChildResult {
    int exit_status = -1;  // -1 when ended by a signal
    int signal = 0;        // the ending signal, 0 when it exited
    std::string output;
    std::string error;
};

class RunningChild {
  public:
    explicit RunningChild(const ChildOptions& options);
    ~RunningChild();
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;

    void write_input(const std::string& text);
    void close_input();
    void send_signal(int signal);
    // Waits until standard output holds `text` (or the child has ended); false on time-out.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20));
    std::string output_so_far() const;
    pid_t pid() const { return pid_; }
    // Closes the child's input (unless `keep_input_open`, for a child that ends by itself, as
    // after a signal: an early end of input would race with the signal) and waits for its end.
    // A child still running after `limit` is killed, and the test fails with what it printed.
    ChildResult finish(bool keep_input_open = false, std::chrono::milliseconds limit = CHILD_TIME_LIMIT);

  private:
    pid_t pid_ = -1;
    int input_fd_ = -1;
    std::string output_path_;
    std::string error_path_;
    TempDir scratch_{TempDir::by_path};  // the child's captured output
};

// Starts the child, feeds it `input`, closes its input and waits for its end (at most `limit`).
ChildResult run_child(const ChildOptions& options, const std::string& input,
                      std::chrono::milliseconds limit = CHILD_TIME_LIMIT);

// The usual whole run: augprep in `directory` with `arguments`, fed `input`, as run_child runs it.
ChildResult run_in(const std::string& directory, const std::string& input,
                   std::vector<std::string> arguments = {});

bool path_exists(const std::string& path);
// The entry names of a directory, sorted.
inline std::vector<std::string> directory_entries(const std::string& path) {
    return test::TempDir::entries_of(path);
}

}  // namespace augprep::test
