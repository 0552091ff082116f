#include "os/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cfenv>
#include <csignal>
#include <thread>

namespace augprep {

namespace {

constexpr int CONSOLE_SIGNALS[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

void open_standard_streams_on_null() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open gives the lowest free number, which is this one.
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd != fd && null_fd >= 0) ::close(null_fd);
    }
}

bool ignored_at_start(int signal) {
    struct sigaction current {};
    sigaction(signal, nullptr, &current);
    return current.sa_handler == SIG_IGN;
}

void take_signals(sigset_t signals, SignalHandler handler) {
    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) continue;
        handler(signal);
    }
}

}  // namespace

void prepare_process_environment() {
    std::fesetenv(FE_DFL_ENV);
    open_standard_streams_on_null();
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void start_signal_thread(SignalHandler handler) {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : CONSOLE_SIGNALS) {
        // A signal ignored when we started (as under nohup) stays ignored: a blocked signal would
        // still be queued for sigwait.
        if (!ignored_at_start(signal)) sigaddset(&signals, signal);
    }
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread(take_signals, signals, handler).detach();
}

void end_process(std::uint32_t status) {
    _exit(static_cast<int>(status & 0xFF));
}

void end_by_signal(int signal) {
    if (signal == SIGQUIT) {
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
    }
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    end_process(128 + static_cast<std::uint32_t>(signal));  // not reached: the default action ends us
}

}  // namespace augprep
