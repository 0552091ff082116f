/*
 * Forks a child whose standard input is a pipe held by the test and whose output and error
 * normally go to scratch files. The child's side sets up descriptors, signals, limits, user and
 * directory, then executes the program or calls a function in the copied process. The test may
 * write, signal and poll meanwhile; finish reaps the child, then gathers its status and texts. The
 * destructor kills a child that was never finished.
 */
#include "support/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace augprep::test {

namespace {

// Never returns: 125 means the user could not be changed, 126 the directory not entered, 127 the
// program not executed. The capture files are opened before the change of user, so they need no
// rights for the new one.
[[noreturn]] void exec_child(const ChildOptions& options, int input_read, const std::string& output_path,
                             const std::string& error_path) {
    dup2(input_read, 0);
    const int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(options.error_fd >= 0 ? options.error_fd : err, 2);
    // A forked copy keeps the descriptors its copied state refers to.
    if (!options.in_process) {
        for (int fd = 3; fd < 256; ++fd) close(fd);
    }
    if (options.close_standard_output) close(1);
    if (options.close_standard_error) close(2);
    if (options.output_to_closed_pipe) {
        // With the read end closed, a write to standard output raises SIGPIPE, or fails with EPIPE
        // where that signal is ignored.
        int ends[2];
        if (pipe(ends) == 0) {
            dup2(ends[1], 1);
            close(ends[0]);
            close(ends[1]);
        }
    }
    // Blocked and ignored signals survive exec, and the parent ignores SIGPIPE, so both are reset
    // here; `ignored_signals` must come after the reset or it would be undone.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) ::signal(signal, SIG_DFL);
    }
    for (int signal : options.ignored_signals) ::signal(signal, SIG_IGN);
    if (options.own_session) setsid();
    if (options.file_size_limit != RLIM_INFINITY) {
        const rlimit limit{options.file_size_limit, options.file_size_limit};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // putenv keeps the pointer itself, which stays valid because `options` outlives this function
    // that never returns.
    for (const std::string& entry : options.environment) putenv(const_cast<char*>(entry.c_str()));
    if (options.user_id >= 0 && geteuid() != static_cast<uid_t>(options.user_id)) {
        const gid_t group = static_cast<gid_t>(options.user_id);
        // Groups change first: after setuid the process would no longer have the right to change
        // them.
        if (setgroups(0, nullptr) != 0 || setgid(group) != 0 ||
            setuid(static_cast<uid_t>(options.user_id)) != 0)
            _exit(125);
    }
    if (chdir(options.directory.c_str()) != 0) _exit(126);
    if (options.in_process) {
        options.in_process();
        // _exit flushes no stdio buffers, so output the test process had pending at the fork is
        // not written twice; `in_process` must flush its own.
        _exit(0);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(options.program.c_str()));
    for (const std::string& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(options.program.c_str(), argv.data());
    _exit(127);
}

}  // namespace

RunningChild::RunningChild(const ChildOptions& options) {
    output_path_ = scratch_.file("stdout");
    error_path_ = scratch_.file("stderr");
    int pipe_fds[2];
    // Close-on-exec keeps a program started later from inheriting this write end, which would hold
    // back the end of input.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // A test that closes the input early must not die of SIGPIPE itself.
    ::signal(SIGPIPE, SIG_IGN);
    pid_ = fork();
    if (pid_ == 0) {
        // The child's input ends when the test closes it, also for a forked copy.
        close(pipe_fds[1]);
        exec_child(options, pipe_fds[0], output_path_, error_path_);
    }
    close(pipe_fds[0]);
    input_fd_ = pipe_fds[1];
}

RunningChild::~RunningChild() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close_input();
}

void RunningChild::write_input(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // Blocks while the pipe is full; a short write goes on from `done`.
        const ssize_t count = write(input_fd_, text.data() + done, text.size() - done);
        if (count <= 0) return;  // the child has gone: what it took is what counts
        done += static_cast<std::size_t>(count);
    }
}

void RunningChild::close_input() {
    if (input_fd_ >= 0) close(input_fd_);
    input_fd_ = -1;
}

void RunningChild::send_signal(int signal) {
    kill(pid_, signal);
}

std::string RunningChild::output_so_far() const {
    return read_file(output_path_);
}

bool RunningChild::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Rereads the whole file every 5 ms; a limit of zero returns false without looking.
    while (std::chrono::steady_clock::now() < deadline) {
        if (output_so_far().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

ChildResult RunningChild::finish(bool keep_input_open, std::chrono::milliseconds limit) {
    if (!keep_input_open) close_input();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    bool timed_out = false;
    // WNOHANG gives 0 while the child runs, so a child that has already ended is reaped even with
    // a limit of zero.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            timed_out = true;
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The number of a reaped process can be reused, so the destructor must not signal it.
    pid_ = -1;
    ChildResult result;
    // Exit status 3 gives 3 and signal 0; death by SIGKILL leaves -1 and gives signal 9.
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.output = read_file(output_path_);
    result.error = read_file(error_path_);
    if (timed_out) {
        ADD_FAILURE() << "the child was still running after " << limit.count() << " ms and was killed"
                      << "\n--- its standard output:\n"
                      << result.output << "\n--- its standard error:\n"
                      << result.error;
    }
    return result;
}

ChildResult run_child(const ChildOptions& options, const std::string& input,
                      std::chrono::milliseconds limit) {
    RunningChild child(options);
    // All input is written before any waiting; output captured in files cannot fill a pipe and
    // block the child meanwhile.
    child.write_input(input);
    return child.finish(false, limit);
}

ChildResult run_in(const std::string& directory, const std::string& input,
                   std::vector<std::string> arguments) {
    ChildOptions options;
    options.directory = directory;
    options.arguments = std::move(arguments);
    return run_child(options, input);
}

bool path_exists(const std::string& path) {
    struct stat info {};
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &info) == 0;
}

}  // namespace augprep::test
