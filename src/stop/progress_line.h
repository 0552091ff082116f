// The one updating line a long run shows on a terminal's standard error ("year 2031 of
// 2006–2045"), and the one door to standard error that every other writer goes through, so that
// the line is erased before anything else is written there: a report, a warning or the last line
// then stands on a line of its own, and nothing of the progress is left at the end. Nothing is
// shown unless the run turned it on, which it does only when standard error is a terminal.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace augprep {

class ProgressLine {
  public:
    // Shown from here on; before this, `show` writes nothing.
    void turn_on();
    // Replaces the line shown with `text`.
    void show(std::string_view text);
    // Takes the line off the terminal, if one is shown.
    void erase();

  private:
    void erase_holding_lock();

    std::mutex lock_;
    bool on_ = false;
    bool shown_ = false;
};

// The progress line of the run, built in main; nullptr: there is none (a test's run).
void set_progress_line(ProgressLine* line);
ProgressLine* progress_line();

// Writes `text` on standard error, whole, after erasing the progress line.
void write_standard_error(std::string_view text);

}  // namespace augprep
