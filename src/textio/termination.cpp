#include "textio/termination.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cfenv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "textio/platform.h"

namespace augprep {

namespace {

constexpr int TRACEBACK_LINES = 20;
constexpr int CONSOLE_SIGNALS[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

// Reports go straight to file descriptor 2, whole, with no connection of their own: a report must
// get out even when the connections are what failed.
// A report that cannot be written (standard error closed or broken) has nowhere else to go.
void write_to_standard_error(const std::string& text) {
    platform().write_fully(2, text.data(), text.size());
}

[[noreturn]] void end_process(StatusCode status) {
    // Every record was handed to the system when it was complete: there is nothing to flush, and
    // static destructors must not run while the console-event thread may still be working.
    _exit(static_cast<int>(status & 0xFF));
}

StopState the_stop_state;
// Set once by prepare_process, before the console-event thread starts.
StopHooks stop_hooks;
// Set once by the run, before the first year; read by whichever thread stops.
std::atomic<LastStopLine> last_stop_line{nullptr};

void bar_changes() {
    if (stop_hooks.bar_changes != nullptr) stop_hooks.bar_changes();
}

void write_last_line() {
    const LastStopLine line = last_stop_line.load();
    if (line != nullptr) write_to_standard_error(line());
}

[[noreturn]] void throw_for_test(StatusCode status, int unit, std::string_view name, int os_error,
                                 std::string text) {
    StopError error;
    error.status = status;
    error.unit = unit;
    error.name = std::string(name);
    error.os_error = os_error;
    error.text = std::move(text);
    throw error;
}

// Closes every connection; a close refused at a stop ends the run at once with report 28 alone.
// Only the orderly stop finishes a replacement still under way (the marker's); every other stop
// removes the unfinished new file and leaves its target as it was.
void close_everything(PendingWrites pending = PendingWrites::discard) {
    int failed_unit = 0;
    std::string failed_name;
    if (stop_hooks.close_all == nullptr || stop_hooks.close_all(&failed_unit, &failed_name, pending)) return;
    write_to_standard_error(report_line(Report::close_error, failed_unit, failed_name));
    end_process(status_of(Report::close_error));
}

// The location line of a report, or nothing when no one knows where its cause lies.
std::string location_text(Report report, int unit, const ReportLocation* where) {
    if (where != nullptr) return location_line(*where);
    const ReportLocator* locator =
        report == Report::array_bounds ? stop_state().bounds_locator : stop_state().read_locator;
    ReportLocation found;
    if (locator != nullptr && locator->locate(report, unit, found)) return location_line(found);
    return {};
}

bool claim_the_run() {
    bool expected = false;
    return stop_state().claimed.compare_exchange_strong(expected, true);
}

std::string routine_name(const char* symbol) {
    if (symbol == nullptr) return "Unknown";
    int demangle_status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(symbol, nullptr, nullptr, &demangle_status), std::free);
    std::string name = demangle_status == 0 && demangled ? demangled.get() : symbol;
    // The parameter list makes a line unreadable and adds nothing that the line number would not.
    const std::size_t parenthesis = name.find('(');
    if (parenthesis != std::string::npos && parenthesis > 0) name.resize(parenthesis);
    return name;
}

std::string image_name(const char* path) {
    if (path == nullptr || *path == '\0') return "Unknown";
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

void append_column(std::string& line, const std::string& text, std::size_t width) {
    line.append(text);
    line.append(text.size() < width ? width - text.size() : 1, ' ');
}

int signal_of(ConsoleEvent event) {
    switch (event) {
        case ConsoleEvent::control_c:
            return SIGINT;
        case ConsoleEvent::control_break:
            return SIGQUIT;
        case ConsoleEvent::window_close:
            return SIGHUP;
    }
    return SIGINT;
}

std::string_view event_name(ConsoleEvent event) {
    switch (event) {
        case ConsoleEvent::control_c:
            return "control-C";
        case ConsoleEvent::control_break:
            return "control-BREAK";
        case ConsoleEvent::window_close:
            return "window-CLOSE";
    }
    return "control-C";
}

// Ends the process by `signal`'s default action, so that the parent sees how the run ended.
[[noreturn]] void end_by_signal(int signal) {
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
    end_process(128 + static_cast<StatusCode>(signal));  // not reached: the default action ends us
}

// SIGTERM, as a batch system sends it: no report, only the line that says where to start again.
[[noreturn]] void shutdown_stop_claimed() {
    bar_changes();
    write_last_line();
    end_by_signal(SIGTERM);
}

[[noreturn]] void interrupt_stop_claimed(ConsoleEvent event) {
    bar_changes();
    write_to_standard_error(report_line(Report::program_aborting, 0, event_name(event)));
    write_last_line();
    end_by_signal(signal_of(event));
}

[[noreturn]] void stop_for_signal(int signal) {
    switch (signal) {
        case SIGINT:
            interrupt_stop_claimed(ConsoleEvent::control_c);
        case SIGQUIT:
            interrupt_stop_claimed(ConsoleEvent::control_break);
        case SIGHUP:
            interrupt_stop_claimed(ConsoleEvent::window_close);
        default:
            shutdown_stop_claimed();
    }
}

bool ignored_at_start(int signal) {
    struct sigaction current {};
    sigaction(signal, nullptr, &current);
    return current.sa_handler == SIG_IGN;
}

void take_console_events(sigset_t events) {
    for (;;) {
        int signal = 0;
        if (sigwait(&events, &signal) != 0) continue;
        // A signal while a stop is under way (stuck on a full pipe or a dead disk, say) ends the
        // process at once, though never in the middle of a year's renames.
        if (!claim_the_run()) {
            bar_changes();
            end_by_signal(signal);
        }
        // The stop runs on a thread of its own, so that this one keeps listening.
        std::thread(stop_for_signal, signal).detach();
    }
}

void open_standard_streams_on_null() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open gives the lowest free number, which is this one.
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd != fd && null_fd >= 0) ::close(null_fd);
    }
}

void start_console_event_thread() {
    sigset_t events;
    sigemptyset(&events);
    for (int signal : CONSOLE_SIGNALS) {
        // A signal ignored when we started (as under nohup) stays ignored: a blocked signal would
        // still be queued for sigwait.
        if (!ignored_at_start(signal)) sigaddset(&events, signal);
    }
    pthread_sigmask(SIG_BLOCK, &events, nullptr);
    std::thread(take_console_events, events).detach();
}

}  // namespace

StopState& stop_state() {
    return the_stop_state;
}

void wait_for_the_stop() {
    if (stop_state().throw_for_tests) throw_for_test(0, 0, "", 0, "the run is stopping");
    for (;;) pause();
}

void orderly_stop() {
    if (stop_state().throw_for_tests) throw_for_test(0, 0, "", 0, "orderly stop");
    if (!claim_the_run()) wait_for_the_stop();
    close_everything(PendingWrites::finish);
    end_process(0);
}

void error_stop(Report report, int unit, std::string_view name, int os_error, const ReportLocation* where) {
    if (stop_state().throw_for_tests) {
        const std::string os_line = os_error != 0 ? os_error_line(os_error) : std::string();
        throw_for_test(status_of(report), unit, name, os_error,
                       os_line + report_line(report, unit, name) + location_text(report, unit, where));
    }
    if (!claim_the_run()) wait_for_the_stop();
    // A failure found earlier on another thread (a year's commit) is the one to report, so that
    // what the last line says about the years stays true.
    const std::optional<EarlierFailure> earlier =
        stop_hooks.earlier_failure != nullptr ? stop_hooks.earlier_failure() : std::nullopt;
    if (earlier) {
        report = earlier->report;
        unit = earlier->unit;
        name = earlier->name;
        os_error = earlier->os_error;
        where = nullptr;
    }
    bar_changes();
    const std::string os_line = os_error != 0 ? os_error_line(os_error) : std::string();
    std::string text = report_line(report, unit, name) + location_text(report, unit, where);
    if (report_severity(report) == Severity::severe) text += traceback_text();
    // The OS error line comes first; the report and its traceback follow in one write.
    if (!os_line.empty()) write_to_standard_error(os_line);
    write_to_standard_error(text);
    write_last_line();
    close_everything();
    end_process(status_of(report));
}

void plain_stop(int status, std::string_view text) {
    if (stop_state().throw_for_tests) {
        throw_for_test(static_cast<StatusCode>(status), 0, "", 0, std::string(text));
    }
    if (!claim_the_run()) wait_for_the_stop();
    write_to_standard_error(std::string(text));
    close_everything(PendingWrites::finish);
    end_process(static_cast<StatusCode>(status));
}

void array_bounds_stop() {
    error_stop(Report::array_bounds, 0, "");
}

void interrupt_stop(ConsoleEvent event) {
    if (stop_state().throw_for_tests) {
        throw_for_test(status_of(Report::program_aborting), 0, "", 0,
                       report_line(Report::program_aborting, 0, event_name(event)));
    }
    if (!claim_the_run()) wait_for_the_stop();
    interrupt_stop_claimed(event);
}

void set_last_stop_line(LastStopLine line) {
    last_stop_line.store(line);
}

std::string traceback_text() {
    void* frames[TRACEBACK_LINES + 1];
    const int depth = backtrace(frames, TRACEBACK_LINES + 1);
    std::string text;
    append_column(text, "Image", 20);
    append_column(text, "PC", 18);
    append_column(text, "Routine", 32);
    append_column(text, "Line", 10);
    text += "Source\n";
    // Frame 0 is this routine itself.
    for (int i = 1; i < depth; ++i) {
        Dl_info info{};
        const bool known = dladdr(frames[i], &info) != 0;
        const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
        const auto base = known ? reinterpret_cast<std::uintptr_t>(info.dli_fbase) : 0;
        char pc[24];
        std::snprintf(pc, sizeof pc, "%016jx", static_cast<std::uintmax_t>(address - base));
        append_column(text, known ? image_name(info.dli_fname) : "Unknown", 20);
        append_column(text, pc, 18);
        append_column(text, known ? routine_name(info.dli_sname) : "Unknown", 32);
        append_column(text, "Unknown", 10);
        text += "Unknown\n";
    }
    return text;
}

void prepare_process(const StopHooks& hooks) {
    stop_hooks = hooks;
    std::fesetenv(FE_DFL_ENV);
    open_standard_streams_on_null();
    // A closed output pipe and a file-size limit must reach us as EPIPE and EFBIG from write, so
    // that they end the run with report 38 rather than silently killing it.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    start_console_event_thread();
}

void forget_the_stop_for_tests() {
    stop_state().claimed = false;
}

StopsThrow::StopsThrow() : previous_(stop_state().throw_for_tests.exchange(true)) {}
StopsThrow::~StopsThrow() {
    stop_state().throw_for_tests = previous_;
}

}  // namespace augprep
