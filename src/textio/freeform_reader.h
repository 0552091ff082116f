// Free-form record reading: splits a connection's bytes into records, searches them for values
// (null values, repeat counts, the slash), and serves them to int32, real32, real64 and text items.
// It owns the record buffer and the state of one read. Where the bytes come from is the
// `ByteSource`'s business (connections.h supplies disk files and the console); the syntax and
// exact conversion of numbers live in number_scan.h and number_convert.h.
//
// Every failure (a malformed value, a record that cannot be held, the end of the data in a read
// without an end-of-file branch) ends the run inside the call through error_stop (termination.h),
// which then says where: the source, the line and the item, and the failing value.
//
// A record is held only as far as its values need it: the rest of a record after a read's last
// value, and a whole record that a read without items takes (a header), stream by uncounted in
// memory, so that a long line that is passed over costs no memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "stop/report_table.h"
#include "stop/termination.h"

namespace augprep {

constexpr std::size_t VALUE_TEXT_LIMIT = 2049;
constexpr std::size_t READ_BLOCK_SIZE = 8192;
// Linux overcommits memory and answers a huge allocation with the out-of-memory killer rather
// than a refusal, so a record beyond this size counts as memory that cannot be had (report 22).
constexpr std::size_t RECORD_MEMORY_CEILING = std::size_t{256} << 20;
// A record passed over is counted, never held; its ceiling only ends a source without line feeds
// (a device of endless bytes) in seconds rather than never (report 22 as well).
constexpr std::uint64_t PASSED_OVER_RECORD_CEILING = std::uint64_t{4} << 30;
// The items of a read whose lines are remembered for the reports that name a read's values.
constexpr int REMEMBERED_ITEM_LINES = 4;

enum class ReadOutcome { ok, end_of_file };

// Where a reader's bytes come from, and whom its reports name.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Reads at most `capacity` bytes into `destination`; gives the count, 0 at the end of the
    // data. A failure of the system gives 0 with its errno in `error`; the reader reports it (OS
    // error line, report 39, and where it was).
    virtual std::size_t fill(char* destination, std::size_t capacity, int& error) = 0;
    // A stream that another reader shares (standard input, which also carries the console
    // answers) is read one byte at a time, so that no more than the current line is taken from it.
    virtual bool one_byte_at_a_time() const = 0;
    virtual int unit() const = 0;
    virtual std::string_view name() const = 0;
    // The source as the location line of a report names it: as typed or built, not resolved.
    virtual std::string_view location_name() const { return name(); }
    // What the location line says of a source that gave no record at all: that it is empty, or
    // that it did not exist before its open.
    virtual LocationForm form_when_empty() const { return LocationForm::empty_file; }
};

class FreeFormReader final : public ReportLocator {
  public:
    FreeFormReader() = default;
    ~FreeFormReader() override;
    FreeFormReader(const FreeFormReader&) = delete;
    FreeFormReader& operator=(const FreeFormReader&) = delete;

    // Starts reading `source` from its first byte; the buffer's memory is kept for reuse.
    void attach(ByteSource& source);
    void detach();
    void set_record_memory_ceiling(std::size_t bytes) { record_memory_ceiling_ = bytes; }
    void set_passed_over_ceiling(std::uint64_t bytes) { passed_over_ceiling_ = bytes; }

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

    // The source's next record (line feed and a carriage return before it removed), or nullopt
    // at the end of the data or at a record holding only 0x1A. The view lasts until the next
    // call of any member. Outside a read it shows how the bytes split; the record is held whole.
    std::optional<std::string_view> take_record();

    // The 1-based line on which item `item` of the current or last read found its value (or met
    // its null or slash); 0 when not known (past REMEMBERED_ITEM_LINES, or never served).
    std::int64_t item_line(int item) const;
    // The source as reports locate it ("" when detached).
    std::string_view location_name() const;
    // For a read whose items have all been served: whether the last value was digits only and a
    // comma and a digit follow it directly on its line, as a decimal comma of a spreadsheet writes
    // it ("1,5"). `shown` then gets the value, the comma and the digits after it. Takes in more
    // of the line where the comma needs it; changes nothing a later read sees.
    bool decimal_comma_follows(std::string& shown);
    // For a read whose last item took an unquoted value: whether a slash ended that value directly
    // (a name with a directory typed without quotes, "tables/years.txt"). `rest` then gets the
    // record from the slash on (at most FILE_NAME_SHOWN characters). Takes in more of the line
    // where it needs it; changes nothing a later read sees.
    bool slash_ended_unquoted_value(std::string& rest);
    // The 1-based line of the record in hand.
    std::int64_t line_in_hand() const { return lines_taken_; }
    // Where a refused read of the source (report 39) happened: the line and item in hand.
    bool locate(Report report, int unit, ReportLocation& where) const override;

  private:
    enum class ItemClass { numeric, text };
    enum class ValueForm { null, character, logical, numeric };

    // A value found for an item. Numeric values and logical constants point into the record in
    // hand (which stays in hand while a repeat count hands them out); character values point
    // into value_text_.
    struct Value {
        ValueForm form = ValueForm::null;
        const char* begin = nullptr;
        const char* end = nullptr;
    };

    bool next_record();
    bool extend_record();
    void hold_whole_record();
    void hold_token();
    void end_record_at(std::size_t line_feed);
    void pass_over_rest_of_record();
    std::size_t read_more();
    // A read the system refused ends the run with report 39 on this reader's source, located here.
    [[noreturn]] void stop_for_refused_read(int error) const;
    void make_room(std::size_t wanted);
    void relocate_record(std::size_t old_start, const char* old_base);
    std::size_t buffer_limit() const;
    void take_in_held_bytes();
    bool at_record_end();
    const char* token_end(const char* from) const;
    void note_item_line();

    // The search and the take_* steps give false only where the data end in a read with an
    // end-of-file branch; every failure ends the run inside them.
    enum class PlainReal { taken, not_plain, end_of_data };
    PlainReal take_plain_real(double& value, const char*& begin);
    bool skip_to_value_text();
    float narrowed(double nearest_double, const char* begin, const char* end) const;
    bool serve(ItemClass item, Value& value);
    bool next_value(ItemClass item, Value& value);
    bool comma_before_cursor() const;
    bool take_value(ItemClass item, Value& value);
    bool take_text_value(Value& value);
    bool take_numeric_form(ItemClass item, Value& value, bool may_be_repeat_count);
    bool take_numeric_value(ItemClass item, Value& value, bool may_be_repeat_count);
    bool take_repeat(ItemClass item, std::int32_t count, Value& value);
    bool take_repeated_thing(ItemClass item, Value& value);
    bool digits_then_asterisk() const;
    bool at_logical_constant() const;
    void take_logical(Value& value);
    bool take_quoted(Value& value, bool keep_text);
    void take_unquoted(Value& value);
    void append_to_value_text(std::size_t& length, char c);
    ReadOutcome end_of_data();

    // A logical constant's value for a numeric item: only its letter counts, T true (-1), F false.
    template <typename Number>
    static Number logical_value(const Value& value) {
        return (*value.begin == 'T' || *value.begin == 't') ? Number(-1) : Number(0);
    }
    std::int32_t int32_of(const Value& value) const;
    double real64_of(const Value& value) const;
    float real32_of(const Value& value) const;
    // Ends the run naming the line in hand (or `line`) and the item being served, and the
    // failing value when there is one.
    [[noreturn]] void stop(Report report) const;
    [[noreturn]] void stop_at_value(Report report, const char* begin, const char* end,
                                    std::int64_t line = 0) const;
    [[noreturn]] void stop_located(Report report, const ReportLocation& where) const;
    ReportLocation location_in_hand() const;

    ByteSource* source_ = nullptr;
    std::size_t record_memory_ceiling_ = RECORD_MEMORY_CEILING;
    std::uint64_t passed_over_ceiling_ = PASSED_OVER_RECORD_CEILING;

    // Bytes read ahead: [next_, held_) is not yet handed out as records, and [next_, scanned_)
    // is known to hold no line feed. While the record in hand is not complete, next_ is its
    // first byte, so that moving the buffer's bytes keeps it.
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t next_ = 0;
    std::size_t held_ = 0;
    std::size_t scanned_ = 0;

    // The record in hand and where the search resumes. An incomplete record is held as far as
    // read (a carriage return at its held end kept back, since a line feed may follow it), and
    // extended whenever the search needs more of it.
    const char* record_begin_ = nullptr;
    const char* cursor_ = nullptr;
    const char* record_end_ = nullptr;
    bool record_complete_ = true;
    std::int64_t lines_taken_ = 0;

    // The state of one read, from begin_read to end_read.
    bool has_end_of_file_branch_ = false;
    std::int32_t repeat_left_ = 0;
    Value repeat_value_;
    bool slash_seen_ = false;
    bool last_value_unquoted_ = false;
    bool record_fresh_ = false;
    int item_ = 0;  // the 1-based place of the item being served, 0 before the first
    std::array<std::int64_t, REMEMBERED_ITEM_LINES> item_lines_{};
    std::array<char, VALUE_TEXT_LIMIT + 1> value_text_{};
};

// Points an array-bounds stop (report 161) at the value of a read that the grid store refused as a
// subscript: the first watched item whose value lies outside its bounds, named by the reader's
// source, the item's line and its value. Registered as the bounds locator for its lifetime, so
// that the values are looked at only when a stop comes, never per record.
class SubscriptLocator final : public ReportLocator {
  public:
    explicit SubscriptLocator(const FreeFormReader& reader);
    ~SubscriptLocator() override;
    SubscriptLocator(const SubscriptLocator&) = delete;
    SubscriptLocator& operator=(const SubscriptLocator&) = delete;

    // `value` is item `item` of the reader's read and must stay within lowest..highest.
    void watch(int item, const std::int32_t& value, std::int32_t lowest, std::int32_t highest);
    bool locate(Report report, int unit, ReportLocation& where) const override;

  private:
    struct Watched {
        int item = 0;
        const std::int32_t* value = nullptr;
        std::int32_t lowest = 0;
        std::int32_t highest = 0;
    };
    static constexpr std::size_t MOST_WATCHED = 3;

    const FreeFormReader& reader_;
    const ReportLocator* previous_;
    std::array<Watched, MOST_WATCHED> watched_{};
    std::size_t count_ = 0;
    mutable std::array<char, 16> text_{};
};

}  // namespace augprep
