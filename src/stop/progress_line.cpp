#include "stop/progress_line.h"

#include <unistd.h>

#include <atomic>

#include "os/platform.h"

namespace augprep {

namespace {

// A carriage return and "erase to the end of the line": the next text starts where the line was.
constexpr std::string_view ERASE_LINE = "\r\033[K";

// Main builds the line; every write to standard error, from any thread (the signal thread's
// report 200 too), must erase it first, so the door reaches it here.
std::atomic<ProgressLine*> the_progress_line{nullptr};

void write_whole(std::string_view text) {
    platform().write_fully(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

void ProgressLine::turn_on() {
    std::lock_guard<std::mutex> hold(lock_);
    on_ = true;
}

void ProgressLine::show(std::string_view text) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!on_) return;
    std::string line(ERASE_LINE);
    line += text;
    write_whole(line);
    shown_ = true;
}

void ProgressLine::erase() {
    std::lock_guard<std::mutex> hold(lock_);
    erase_holding_lock();
}

void ProgressLine::erase_holding_lock() {
    if (!shown_) return;
    write_whole(ERASE_LINE);
    shown_ = false;
}

void set_progress_line(ProgressLine* line) {
    the_progress_line.store(line);
}

ProgressLine* progress_line() {
    return the_progress_line.load();
}

void write_standard_error(std::string_view text) {
    if (ProgressLine* line = progress_line()) line->erase();
    write_whole(text);
}

}  // namespace augprep
