// Stops that a program running the flow in its own process can go on after: each stop is thrown
// as a StopError before it writes or closes anything, so that a report can be looked at
// in-process. Header-only, so that the fuzz targets use it without the test support library.
#pragma once

#include <exception>
#include <string>

#include "stop/termination.h"

namespace augprep::test {

struct StopError : std::exception {
    StatusCode status = 0;
    int unit = 0;
    std::string name;
    int os_error = 0;
    std::string text;
    const char* what() const noexcept override { return text.c_str(); }
};

class StopThrower final : public StopTaker {
  public:
    [[noreturn]] void take(const StopNotice& notice) override {
        StopError error;
        error.status = notice.status;
        error.unit = notice.unit;
        error.name = std::string(notice.name);
        error.os_error = notice.os_error;
        error.text = notice.text;
        throw error;
    }
};

// Stops of their own for a scope, built fresh; the end of the scope gives back those installed
// before.
class ScopedStops {
  public:
    explicit ScopedStops(StopTaker* taker, StopCleanup* cleanup = nullptr)
        : stops_(cleanup, taker), before_(install_stops(stops_)) {}
    ~ScopedStops() { install_stops(*before_); }
    ScopedStops(const ScopedStops&) = delete;
    ScopedStops& operator=(const ScopedStops&) = delete;

  private:
    StopState stops_;
    StopState* before_;
};

// Fresh stops that throw every stop, for a scope.
class ThrowingStops {
  public:
    ThrowingStops() = default;
    ThrowingStops(const ThrowingStops&) = delete;
    ThrowingStops& operator=(const ThrowingStops&) = delete;

  private:
    StopThrower thrower_;
    ScopedStops stops_{&thrower_};
};

}  // namespace augprep::test
