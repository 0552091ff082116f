// An in-memory ByteSource for the reader's tests and fuzz target: bytes given up front, the unit
// and name that reports show, the console's one-byte-at-a-time mode, short fills as a pipe gives
// them, and a device failure after a chosen number of bytes. It records how it was asked, so a
// test can tell how much of a stream a read took. Disk files and the console proper are
// connections.h's.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "stop/termination.h"
#include "textio/freeform_reader.h"

namespace augprep {

class MemorySource : public ByteSource {
  public:
    explicit MemorySource(std::string bytes, int unit = 18, std::string name = "/data/years.txt")
        : bytes_(std::move(bytes)), unit_(unit), name_(std::move(name)) {}

    // Reads one byte per fill, as console input is read.
    MemorySource& set_one_byte_at_a_time(bool on) {
        one_byte_ = on;
        return *this;
    }
    // Gives at most `limit` bytes per fill whatever is asked, as a pipe may.
    MemorySource& set_fill_limit(std::size_t limit) {
        fill_limit_ = limit;
        return *this;
    }
    // Once `bytes` bytes have been given, the next fill fails as a device would (report 39).
    MemorySource& fail_after(std::size_t bytes, int os_error = EIO) {
        fail_after_ = bytes;
        os_error_ = os_error;
        return *this;
    }

    std::size_t fill(char* destination, std::size_t capacity, int& error) override {
        ++fill_calls_;
        largest_request_ = std::max(largest_request_, capacity);
        smallest_request_ = std::min(smallest_request_, capacity);
        if (position_ >= fail_after_) {
            error = os_error_;
            return 0;
        }
        std::size_t count = std::min({capacity, fill_limit_, bytes_.size() - position_});
        count = std::min(count, fail_after_ - position_);
        std::memcpy(destination, bytes_.data() + position_, count);
        position_ += count;
        return count;
    }
    bool one_byte_at_a_time() const override { return one_byte_; }
    int unit() const override { return unit_; }
    std::string_view name() const override { return name_; }

    std::size_t bytes_taken() const { return position_; }
    std::size_t fill_calls() const { return fill_calls_; }
    std::size_t largest_request() const { return largest_request_; }
    std::size_t smallest_request() const { return smallest_request_; }

  private:
    std::string bytes_;
    int unit_;
    std::string name_;
    bool one_byte_ = false;
    std::size_t fill_limit_ = std::numeric_limits<std::size_t>::max();
    std::size_t fail_after_ = std::numeric_limits<std::size_t>::max();
    int os_error_ = EIO;
    std::size_t position_ = 0;
    std::size_t fill_calls_ = 0;
    std::size_t largest_request_ = 0;
    std::size_t smallest_request_ = std::numeric_limits<std::size_t>::max();
};

}  // namespace augprep
