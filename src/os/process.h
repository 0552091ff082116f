// The process around the run: its set-up (floating-point environment to its defaults, standard
// streams open, SIGPIPE and SIGXFSZ turned into errors), the thread that takes the console signals
// and hands each one to the handler it was given, and the two ways the process ends (an exit
// status, or a signal's own default action). What a signal means for the run is termination.h's.
#pragma once

#include <cstdint>

namespace augprep {

// The floating-point environment to its defaults; standard input, output and error open (on
// /dev/null when closed); a closed output pipe and a file-size limit reach writes as EPIPE and
// EFBIG rather than killing the process.
void prepare_process_environment();

// Called on the signal thread for every console signal (SIGINT, SIGQUIT, SIGHUP, SIGTERM) that
// was not ignored when the process started; the thread goes on listening once it returns.
using SignalHandler = void (*)(int signal);
// Blocks the console signals in every thread and starts the one thread that takes them.
void start_signal_thread(SignalHandler handler);

// Ends the process at once with the low eight bits of `status`: no flush, no static destructors,
// so that nothing runs while another thread may still be working.
[[noreturn]] void end_process(std::uint32_t status);
// Ends the process by `signal`'s default action (without a core file for SIGQUIT), so that the
// parent sees how the run ended.
[[noreturn]] void end_by_signal(int signal);

}  // namespace augprep
