// The three ways a run ends (orderly, error, interrupt), the report they write on standard error,
// the traceback of a severe report, the run's stop state (which stop claimed the run), and what a
// console signal means for the run. What a stop does to the files before the process ends is
// handed in once at start as a StopCleanup (run/run_cleanup.h supplies it), so that this unit knows
// nothing of connections or commits; the report texts are report_table.h's; the process set-up, the
// signal thread and the ways the process ends are os/process.h's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stop/exit_status.h"
#include "stop/report_table.h"

namespace augprep {

enum class ConsoleEvent { control_c, control_break, window_close };

// What a stop's cleanup does with a file whose replacement is not finished: an error or an
// interrupt stop removes it and leaves the target as it was; the orderly stop finishes it.
enum class PendingWrites { discard, finish };

// A failure found on another thread (a year's commit) before the one a stop is about to report,
// which the stop reports instead.
struct EarlierFailure {
    Report report;
    int unit = 0;
    std::string name;
    int os_error = 0;
};

// What the stops do to the files, handed in once at start, in the one order every stop keeps.
class StopCleanup {
  public:
    virtual ~StopCleanup() = default;
    // The first thing every stop but the orderly one does, on whichever thread it runs: no change
    // reaches the disk after it, and what an unfinished year made is removed.
    virtual void bar_changes() = 0;
    // On the main flow: waits for work another thread does for it (a year's commit) and gives
    // that work's failure, which comes first.
    virtual std::optional<EarlierFailure> earlier_failure() = 0;
    // On the main flow, before the process ends: waits for the commit, closes what the run holds
    // open, drops held bytes and releases the directory. A refused close gives false with its unit
    // and name, and the stop then ends with report 28 alone.
    virtual bool close_all(int* failed_unit, std::string* failed_name, PendingWrites pending) = 0;
};

// The last line that every stop but the orderly one writes on standard error: where to start
// again. Handed in by the run once it knows; must be safe to call from any thread.
using LastStopLine = std::string (*)();
void set_last_stop_line(LastStopLine line);

// How the run ended, for a writer that tells a script what happened (the JSON summary): handed
// to it by every stop once its lines are written and its cleanup is done, just before the process
// ends, on whichever thread stops.
struct StopOutcome {
    enum class Kind {
        completed,  // the orderly stop: status 0
        report,     // a numbered report (the interrupt's report 200 included)
        plain,      // a stop outside the catalogue: a refusal, a usage error, --strict, the map
        signal,     // SIGTERM: no report
    };
    Kind kind = Kind::completed;
    int status = 0;  // the process's exit status (128 + the signal for a stop that ends by one)
    Report report = Report::open_failure;
    int unit = 0;
    std::string name;
    std::string os_error_text;  // the system's words, or empty
    std::string report_text;    // the report line, without its prefix and line end
    std::string location_text;  // the location line, without its prefix and line end, or empty
    std::string plain_text;     // a plain stop's lines
    std::string last_line;      // the line that says where to start again, as written, or empty
};
using OutcomeWriter = void (*)(const StopOutcome&);
// Handed in by the run when a script asked for it; nullptr: nothing is told.
void set_outcome_writer(OutcomeWriter writer);
// Each line of `text` without its "augprep: " prefix and its line end, as a script reads a line.
std::vector<std::string> bare_lines(std::string_view text);

// Tells where in the input the cause of a report lies, for the location line that follows the
// report line; false when it has nothing to say about this report and unit.
class ReportLocator {
  public:
    virtual ~ReportLocator() = default;
    virtual bool locate(Report report, int unit, ReportLocation& where) const = 0;
};

// Where the run stands as far as stops go: running; completing (the run marker is being written
// and the orderly stop finishes the run: console signals are ignored, so that a completed run
// stays completed); or stopping (a stop has claimed the run: a stop on another thread then waits
// for the process to end, and a second signal ends it once the first stop's last line is out).
enum class RunState { running, completing, stopping };

// A stop as it is about to happen, before it writes or closes anything: its status, the unit and
// file of a report, the OS error and the text it would write.
struct StopNotice {
    StatusCode status = 0;
    int unit = 0;
    std::string_view name;
    int os_error = 0;
    std::string text;
};

// Takes every stop before it writes or closes anything, in a program that drives the flow in its
// own process and must go on after a stop (the tests, the fuzz targets). It must not return: it
// throws what that program catches.
class StopTaker {
  public:
    [[noreturn]] virtual void take(const StopNotice& notice) = 0;

  protected:
    ~StopTaker() = default;
};

// The run's stops: where the run stands, whether the last line of the stop under way is out, and
// what every stop hands its files to (the cleanup). Built by main and installed by
// prepare_process; a stop comes from any depth of the flow and from the signal thread, so the
// installed one is the one thing every stop reaches without being handed it. The bounds locator
// is asked by an error stop of report 161, which is not told where its cause lies, while values
// from outside input are used as subscripts; it belongs to the main flow.
struct StopState {
    explicit StopState(StopCleanup* run_cleanup = nullptr, StopTaker* stop_taker = nullptr)
        : cleanup(run_cleanup), taker(stop_taker) {}
    StopState(const StopState&) = delete;
    StopState& operator=(const StopState&) = delete;

    std::atomic<RunState> state{RunState::running};
    StopCleanup* const cleanup;  // nullptr: nothing to clean up
    StopTaker* const taker;      // nullptr: a stop ends the process
    const ReportLocator* bounds_locator = nullptr;
    // Asked by every report for a second location line: what an answer of the dialogue looked
    // like when it names the file the report is about.
    const ReportLocator* answer_locator = nullptr;
    // Handed in by the run once it knows; read by whichever thread stops.
    std::atomic<LastStopLine> last_line{nullptr};
    std::atomic<OutcomeWriter> outcome_writer{nullptr};
    // Set once the stop that claimed the run has written its last line, or has none to write.
    std::mutex line_lock;
    std::condition_variable line_out;
    bool line_settled = false;
};
// The stops installed, or, in a program that installed none, stops that end the process and
// clean nothing up.
StopState& stop_state();
// Installs `stops` (which must outlive their use) and gives the ones installed before.
StopState* install_stops(StopState& stops);

// A flow that meets a stop under way on another thread: that stop ends the process, and until
// then nothing more may happen to the files. A stop taker takes it instead.
[[noreturn]] void wait_for_the_stop();

// For the main flow, once every year is committed and just before the run marker is written:
// from here on console signals are ignored and the run ends through orderly_stop (or an error
// stop of the main flow). False when a stop has already claimed the run.
bool begin_completion();

// A second signal waits this long for the first stop's last line before it ends the process.
constexpr std::chrono::seconds SECOND_SIGNAL_WAIT{2};

// Writes nothing, closes every connection, exit status 0.
[[noreturn]] void orderly_stop();
// Writes the OS error line (when `os_error` is not 0), the report line, the location line (from
// `where`, else from the bounds locator for report 161, when there is one) and,
// for a severe report, the traceback; closes every connection; ends with the report's status.
[[noreturn]] void error_stop(Report report, int unit, std::string_view name, int os_error = 0,
                             const ReportLocation* where = nullptr);
// Writes `text` (whole lines) on standard error, closes every connection as the orderly stop does,
// and ends with `status`: for an end outside the catalogue, such as a usage error found only after
// the dialogue or a map that cannot be written, when the flow has changed nothing on the disk.
[[noreturn]] void plain_stop(ExitStatus status, std::string_view text);
// Report 161, without connection or file.
[[noreturn]] void array_bounds_stop();
// Bars changes, writes report 200 naming the event (no traceback) and the last line, then ends
// the process by the event's own signal, as a shell expects of an interrupted tool. The
// connections are left to the system: the main flow may still be using them.
[[noreturn]] void interrupt_stop(ConsoleEvent event);

// The traceback of the calling thread: a header line, then one line per routine, innermost first.
std::string traceback_text();

// Called first thing in main: the process prepared (os/process.h), `stops` installed, and the
// console signals taken on a thread of their own and turned into stops (they must live until the
// process ends).
void prepare_process(StopState& stops);

}  // namespace augprep
