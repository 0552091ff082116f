// The three ways a run ends (orderly, error, interrupt), the report they write on standard error,
// the traceback of a severe report, and the process set-up that makes those ends reliable
// (default floating-point environment, standard streams open, console events on their own
// thread). Closing the connections at a stop is connections.h's `close_all_connections`; the
// report texts are status.h's.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "textio/status.h"

namespace augprep {

enum class ConsoleEvent { control_c, control_break, window_close };

// Writes nothing, closes every connection, exit status 0.
[[noreturn]] void orderly_stop();
// Writes the OS error line (when `os_error` is not 0), the report line and, for a severe report,
// the traceback; closes every connection; ends with the report's status.
[[noreturn]] void error_stop(Report report, int unit, std::string_view name, int os_error = 0);
// Report 161, without connection or file.
[[noreturn]] void array_bounds_stop();
// Report 200 naming the event, no traceback; closes what is not in the middle of a transfer,
// then ends the process by the event's own signal, as a shell expects of an interrupted tool.
[[noreturn]] void interrupt_stop(ConsoleEvent event);

// The traceback of the calling thread: a header line, then one line per routine, innermost first.
std::string traceback_text();

// Called first thing in main: floating-point environment to its defaults, the standard streams
// open (on /dev/null when closed), the console signals blocked and taken on a thread of their own.
void prepare_process();

// Test hook: while a `StopsThrow` is alive, every stop throws a `StopError` instead of writing,
// closing and ending the process, so that reports can be observed in-process.
struct StopError : std::exception {
    StatusCode status = 0;
    int unit = 0;
    std::string name;
    int os_error = 0;
    std::string text;
    const char* what() const noexcept override { return text.c_str(); }
};

class StopsThrow {
  public:
    StopsThrow();
    ~StopsThrow();
    StopsThrow(const StopsThrow&) = delete;
    StopsThrow& operator=(const StopsThrow&) = delete;
};

}  // namespace augprep
