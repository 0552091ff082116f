// Free-form record reading: splits a connection's bytes into records, searches them for values
// (null values, repeat counts, the slash), and serves them to int32, real32, real64 and text items.
// It owns the record buffer and the state of one read. Where the bytes come from is the
// `ByteSource`'s business (connections.h supplies disk files and the console); the syntax and
// exact conversion of numbers live in number_scan.h and number_convert.h.
//
// Every failure (a malformed value, a record that cannot be held, the end of the data in a read
// without an end-of-file branch) ends the run inside the call through error_stop (termination.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace augprep {

constexpr std::size_t VALUE_TEXT_LIMIT = 2049;
constexpr std::size_t READ_BLOCK_SIZE = 8192;
// Linux overcommits memory and answers a huge allocation with the out-of-memory killer rather
// than a refusal, so a record beyond this size counts as memory that cannot be had (report 22).
constexpr std::size_t RECORD_MEMORY_CEILING = std::size_t{256} << 20;

enum class ReadOutcome { ok, end_of_file };

// Where a reader's bytes come from, and whom its reports name.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Reads at most `capacity` bytes into `destination`; gives the count, 0 at the end of the
    // data. A failure of the system ends the run inside (OS error line, report 39).
    virtual std::size_t fill(char* destination, std::size_t capacity) = 0;
    // Streams that others share (console input, pipes) are read one byte at a time, so that no
    // more than the current line is taken from them.
    virtual bool one_byte_at_a_time() const = 0;
    virtual int unit() const = 0;
    virtual std::string_view name() const = 0;
};

class FreeFormReader {
  public:
    // Starts reading `source` from its first byte; the buffer's memory is kept for reuse.
    void attach(ByteSource& source);
    void detach();
    void set_record_memory_ceiling(std::size_t bytes) { record_memory_ceiling_ = bytes; }

    // Takes a new record. Without an end-of-file branch the end of the data ends the run with
    // report 24; with one, it gives `end_of_file` and the read is over (no end_read follows).
    ReadOutcome begin_read(bool has_end_of_file_branch);
    // Each serves one item; an item that meets a null value, a repeated null or a slash is left
    // unchanged. `end_of_file` only in a read with an end-of-file branch.
    ReadOutcome read_int32(std::int32_t& item);
    ReadOutcome read_real32(float& item);
    ReadOutcome read_real64(double& item);
    // A character item of `length` characters: the value's first `length` characters, or the
    // value followed by blanks.
    ReadOutcome read_text(char* item, std::size_t length);
    // Passes over the rest of the record in hand; repeat counts and a slash are forgotten.
    void end_read();

  private:
    // Record buffer, positions and the ReadState: owned by the reader's implementation.
    ByteSource* source_ = nullptr;
    std::size_t record_memory_ceiling_ = RECORD_MEMORY_CEILING;
};

}  // namespace augprep
