#include "stop/termination.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "commit/digest.h"
#include "os/platform.h"
#include "os/process.h"
#include "stop/progress_line.h"

namespace augprep {

namespace {

constexpr int TRACEBACK_LINES = 20;

// Reports go straight to file descriptor 2, whole, with no connection of their own: a report must
// get out even when the connections are what failed.
// A report that cannot be written (standard error closed or broken) has nowhere else to go.
void write_to_standard_error(const std::string& text) {
    write_standard_error(text);
}

// The stops of a program that installed none: they end the process and clean nothing up.
StopState process_ending_stops;
// Every stop and the signal thread reach the installed stops; set by main before the signal
// thread starts.
std::atomic<StopState*> installed_stops{&process_ending_stops};

// Without its "augprep: " prefix and its line end, as a script reads a line.
std::string bare_line(std::string line) {
    const std::string prefix = std::string(REPORT_PREFIX) + ": ";
    if (line.starts_with(prefix)) line.erase(0, prefix.size());
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

// The bare lines joined by line feeds, as one field holds them.
std::string joined_bare_lines(std::string_view text) {
    std::string joined;
    for (const std::string& line : bare_lines(text)) joined += (joined.empty() ? "" : "\n") + line;
    return joined;
}

void tell(StopOutcome outcome) {
    const OutcomeWriter writer = stop_state().outcome_writer.load();
    if (writer != nullptr) writer(outcome);
}

void bar_every_change() {
    if (StopCleanup* cleanup = stop_state().cleanup) cleanup->bar_changes();
}

// The stop that claimed the run has written its last line, or has none: a second signal need not
// wait any longer.
void settle_last_line() {
    StopState& stops = stop_state();
    {
        std::lock_guard<std::mutex> hold(stops.line_lock);
        stops.line_settled = true;
    }
    stops.line_out.notify_all();
}

// Gives the line as written, for the outcome told at the end.
std::string write_last_line() {
    const LastStopLine line = stop_state().last_line.load();
    std::string text = line != nullptr ? line() : std::string();
    if (!text.empty()) write_to_standard_error(text);
    settle_last_line();
    return text;
}

// Waits, at most `limit`, for the last line of the stop under way: a stop stuck on a full pipe
// is still ended by a second signal.
void wait_for_last_line(std::chrono::milliseconds limit) {
    StopState& stops = stop_state();
    std::unique_lock<std::mutex> hold(stops.line_lock);
    stops.line_out.wait_for(hold, limit, [&] { return stops.line_settled; });
}

// A program that takes its stops itself is handed each one before anything is written or closed.
void offer_to_taker(StatusCode status, int unit, std::string_view name, int os_error, std::string text) {
    StopTaker* taker = stop_state().taker;
    if (taker != nullptr) taker->take(StopNotice{status, unit, name, os_error, std::move(text)});
}

// Closes every connection; a close refused at a stop ends the run at once with report 28 alone.
// Only the orderly stop finishes a replacement still under way (the marker's); every other stop
// removes the unfinished new file and leaves its target as it was.
void close_everything(PendingWrites pending = PendingWrites::discard) {
    int failed_unit = 0;
    std::string failed_name;
    StopCleanup* cleanup = stop_state().cleanup;
    if (cleanup == nullptr || cleanup->close_all(&failed_unit, &failed_name, pending)) return;
    write_to_standard_error(report_line(Report::close_error, failed_unit, failed_name));
    end_process(status_of(Report::close_error));
}

// The location line of a report, or nothing when no one knows where its cause lies; then what the
// dialogue's answer that named the file looked like, where that explains the report.
std::string location_text(Report report, int unit, const ReportLocation* where) {
    std::string text;
    ReportLocation found;
    if (where != nullptr) {
        text = location_line(*where);
    } else if (const ReportLocator* locator =
                   report == Report::array_bounds ? stop_state().bounds_locator : nullptr;
               locator != nullptr && locator->locate(report, unit, found)) {
        text = location_line(found);
    }
    ReportLocation answer;
    const ReportLocator* answers = stop_state().answer_locator;
    if (answers != nullptr && answers->locate(report, unit, answer)) text += location_line(answer);
    return text;
}

// For a stop of the main flow, which may also end a run that is completing (a failing marker).
bool claim_the_run() {
    std::atomic<RunState>& state = stop_state().state;
    RunState expected = RunState::running;
    if (state.compare_exchange_strong(expected, RunState::stopping)) return true;
    expected = RunState::completing;
    return state.compare_exchange_strong(expected, RunState::stopping);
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
    // So do the tags of the library's ABI ("[abi:cxx11]").
    for (std::size_t tag = name.find("[abi:"); tag != std::string::npos; tag = name.find("[abi:")) {
        const std::size_t end = name.find(']', tag);
        if (end == std::string::npos) break;
        name.erase(tag, end + 1 - tag);
    }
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

// SIGTERM, as a batch system sends it: no report, only the line that says where to start again.
[[noreturn]] void shutdown_stop_claimed() {
    bar_every_change();
    StopOutcome outcome;
    outcome.kind = StopOutcome::Kind::signal;
    outcome.status = 128 + SIGTERM;
    outcome.last_line = bare_line(write_last_line());
    tell(outcome);
    end_by_signal(SIGTERM);
}

[[noreturn]] void interrupt_stop_claimed(ConsoleEvent event) {
    bar_every_change();
    const std::string line = report_line(Report::program_aborting, 0, event_name(event));
    write_to_standard_error(line);
    StopOutcome outcome;
    outcome.kind = StopOutcome::Kind::report;
    outcome.status = 128 + signal_of(event);
    outcome.report = Report::program_aborting;
    outcome.name = std::string(event_name(event));
    outcome.report_text = bare_line(line);
    outcome.last_line = bare_line(write_last_line());
    tell(outcome);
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

// On the signal thread, for every console signal.
void on_console_signal(int signal) {
    std::atomic<RunState>& state = stop_state().state;
    RunState expected = RunState::running;
    if (state.compare_exchange_strong(expected, RunState::stopping)) {
        // The stop runs on a thread of its own, so that this one keeps listening.
        std::thread(stop_for_signal, signal).detach();
        return;
    }
    // A completed run stays completed: the marker is being written or the run is closing.
    if (expected == RunState::completing) return;
    // A signal while a stop is under way (stuck on a full pipe or a dead disk, say) ends the
    // process, once that stop's last line is out, and never in the middle of a year's renames.
    wait_for_last_line(SECOND_SIGNAL_WAIT);
    bar_every_change();
    end_by_signal(signal);
}

}  // namespace

StopState& stop_state() {
    return *installed_stops.load();
}

void wait_for_the_stop() {
    offer_to_taker(0, 0, "", 0, "the run is stopping");
    for (;;) pause();
}

bool begin_completion() {
    RunState expected = RunState::running;
    return stop_state().state.compare_exchange_strong(expected, RunState::completing) ||
           expected == RunState::completing;
}

void orderly_stop() {
    offer_to_taker(0, 0, "", 0, "orderly stop");
    // The run ends in order whatever signal comes now: nothing is left that a stop could save.
    if (!begin_completion()) wait_for_the_stop();
    settle_last_line();
    close_everything(PendingWrites::finish);
    tell({});
    end_process(0);
}

void error_stop(Report report, int unit, std::string_view name, int os_error, const ReportLocation* where) {
    if (stop_state().taker != nullptr) {
        const std::string os_line = os_error != 0 ? os_error_line(os_error) : std::string();
        offer_to_taker(status_of(report), unit, name, os_error,
                       os_line + report_line(report, unit, name) + location_text(report, unit, where));
    }
    if (!claim_the_run()) wait_for_the_stop();
    // A failure found earlier on another thread (a year's commit) is the one to report, so that
    // what the last line says about the years stays true.
    StopCleanup* cleanup = stop_state().cleanup;
    const std::optional<EarlierFailure> earlier =
        cleanup != nullptr ? cleanup->earlier_failure() : std::nullopt;
    if (earlier) {
        report = earlier->report;
        unit = earlier->unit;
        name = earlier->name;
        os_error = earlier->os_error;
        where = nullptr;
    }
    bar_every_change();
    const std::string os_line = os_error != 0 ? os_error_line(os_error) : std::string();
    const std::string report_text = report_line(report, unit, name);
    const std::string location = location_text(report, unit, where);
    std::string text = report_text + location;
    if (report_severity(report) == Severity::severe) text += traceback_text();
    // The OS error line comes first; the report and its traceback follow in one write.
    if (!os_line.empty()) write_to_standard_error(os_line);
    write_to_standard_error(text);
    StopOutcome outcome;
    outcome.kind = StopOutcome::Kind::report;
    outcome.status = static_cast<int>(status_of(report) & 0xFF);
    outcome.report = report;
    outcome.unit = unit;
    outcome.name = std::string(name);
    outcome.os_error_text = bare_line(os_line);
    outcome.report_text = bare_line(report_text);
    outcome.location_text = joined_bare_lines(location);
    outcome.last_line = bare_line(write_last_line());
    close_everything();
    tell(outcome);
    end_process(status_of(report));
}

void plain_stop(ExitStatus exit_status, std::string_view text) {
    const int status = status_number(exit_status);
    offer_to_taker(static_cast<StatusCode>(status), 0, "", 0, std::string(text));
    if (!claim_the_run()) wait_for_the_stop();
    write_to_standard_error(std::string(text));
    settle_last_line();
    close_everything(PendingWrites::finish);
    StopOutcome outcome;
    outcome.kind = StopOutcome::Kind::plain;
    outcome.status = status;
    outcome.plain_text = std::string(text);
    tell(outcome);
    end_process(static_cast<StatusCode>(status));
}

void array_bounds_stop() {
    error_stop(Report::array_bounds, 0, "");
}

void interrupt_stop(ConsoleEvent event) {
    if (stop_state().taker != nullptr) {
        offer_to_taker(status_of(Report::program_aborting), 0, "", 0,
                       report_line(Report::program_aborting, 0, event_name(event)));
    }
    if (!claim_the_run()) wait_for_the_stop();
    interrupt_stop_claimed(event);
}

void set_last_stop_line(LastStopLine line) {
    stop_state().last_line.store(line);
}

void set_outcome_writer(OutcomeWriter writer) {
    stop_state().outcome_writer.store(writer);
}

std::vector<std::string> bare_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(bare_line(std::string(text.substr(start, end - start))));
        start = end + 1;
    }
    return lines;
}

namespace {

// The frame after this unit's own: frame 0 is traceback_text itself, unless a sanitizer's wrapper
// of backtrace() stands before it.
int first_frame_of_caller(void* const* frames, int depth) {
    for (int i = 0; i < depth; ++i) {
        Dl_info info{};
        if (dladdr(frames[i], &info) != 0 && info.dli_saddr == reinterpret_cast<void*>(&traceback_text))
            return i + 1;
    }
    return 1;
}

}  // namespace

std::string traceback_text() {
    void* frames[TRACEBACK_LINES + 1];
    const int depth = backtrace(frames, TRACEBACK_LINES + 1);
    std::string text;
    append_column(text, "Image", 20);
    append_column(text, "PC", 18);
    append_column(text, "Routine", 32);
    append_column(text, "Line", 10);
    text += "Source\n";
    for (int i = first_frame_of_caller(frames, depth); i < depth; ++i) {
        Dl_info info{};
        const bool known = dladdr(frames[i], &info) != 0;
        const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
        const auto base = known ? reinterpret_cast<std::uintptr_t>(info.dli_fbase) : 0;
        const std::string pc = hex64(address - base);
        append_column(text, known ? image_name(info.dli_fname) : "Unknown", 20);
        append_column(text, pc, 18);
        const std::string routine = known ? routine_name(info.dli_sname) : "Unknown";
        append_column(text, routine, 32);
        append_column(text, "Unknown", 10);
        text += "Unknown\n";
        // What runs before main is the C library's start, never the program's.
        if (routine == "main") break;
    }
    return text;
}

StopState* install_stops(StopState& stops) {
    return installed_stops.exchange(&stops);
}

void prepare_process(StopState& stops) {
    install_stops(stops);
    prepare_process_environment();
    start_signal_thread(on_console_signal);
}

}  // namespace augprep
