#include "textio/freeform_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "numbers/number_convert.h"
#include "numbers/number_scan.h"
#include "textio/termination.h"

namespace augprep {

namespace {

// Twice a block, so that a block can always be read behind a partly read record.
constexpr std::size_t INITIAL_BUFFER_SIZE = 2 * READ_BLOCK_SIZE;
constexpr char END_OF_FILE_MARK = 0x1A;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
bool is_quote(char c) {
    return c == '\'' || c == '"';
}
bool is_logical_letter(char c) {
    return c == 'T' || c == 't' || c == 'F' || c == 'f';
}
bool ends_unquoted_value(char c) {
    return c == ' ' || c == '\t' || c == ',' || c == '/' || c == '\0';
}
bool ends_logical_constant(char c) {
    return c == ' ' || c == '\t' || c == ',' || c == '/' || c == ')';
}

std::size_t saturating_add(std::size_t a, std::size_t b) {
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

}  // namespace

void FreeFormReader::attach(ByteSource& source) {
    source_ = &source;
    next_ = held_ = scanned_ = 0;
    record_begin_ = cursor_ = record_end_ = nullptr;
    repeat_left_ = 0;
    slash_seen_ = false;
}

void FreeFormReader::detach() {
    source_ = nullptr;
    next_ = held_ = scanned_ = 0;
    record_begin_ = cursor_ = record_end_ = nullptr;
}

void FreeFormReader::stop(Report report) const {
    error_stop(report, source_->unit(), std::string(source_->name()));
}

// ---- Records -------------------------------------------------------------------------------

std::optional<std::string_view> FreeFormReader::take_record() {
    if (!next_record()) return std::nullopt;
    return std::string_view(record_begin_, static_cast<std::size_t>(record_end_ - record_begin_));
}

bool FreeFormReader::next_record() {
    for (;;) {
        const char* base = buffer_.get();
        const void* line_feed =
            held_ > scanned_ ? std::memchr(base + scanned_, '\n', held_ - scanned_) : nullptr;
        if (line_feed != nullptr) {
            const char* end = static_cast<const char*>(line_feed);
            const std::size_t after_line_feed = static_cast<std::size_t>(end - base) + 1;
            if (end > base + next_ && end[-1] == '\r') --end;
            return hand_out_record(base + next_, end, after_line_feed);
        }
        scanned_ = held_;
        // Content and a carriage return still fit the ceiling; one byte more without a line
        // feed does not.
        if (held_ - next_ > saturating_add(record_memory_ceiling_, 1)) stop(Report::record_too_long);
        if (read_more() == 0) {
            if (next_ == held_) return false;
            return hand_out_record(buffer_.get() + next_, buffer_.get() + held_, held_);
        }
    }
}

bool FreeFormReader::hand_out_record(const char* begin, const char* end, std::size_t next_record_start) {
    next_ = scanned_ = next_record_start;
    if (static_cast<std::size_t>(end - begin) > record_memory_ceiling_) stop(Report::record_too_long);
    record_begin_ = cursor_ = begin;
    record_end_ = end;
    if (end - begin == 1 && *begin == END_OF_FILE_MARK) {
        cursor_ = record_end_;
        return false;
    }
    return true;
}

std::size_t FreeFormReader::read_more() {
    const bool one_byte = source_->one_byte_at_a_time();
    make_room(one_byte ? 1 : READ_BLOCK_SIZE);
    const std::size_t request = one_byte ? 1 : capacity_ - held_;
    const std::size_t count = source_->fill(buffer_.get() + held_, request);
    held_ += count;
    return count;
}

std::size_t FreeFormReader::buffer_limit() const {
    // A record of the ceiling, its carriage return and line feed, and a block to read into.
    return saturating_add(record_memory_ceiling_, 2 + READ_BLOCK_SIZE);
}

void FreeFormReader::make_room(std::size_t wanted) {
    if (capacity_ - held_ >= wanted) return;
    // Everything before next_ has been handed out: move the unfinished record to the front.
    if (next_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + next_, held_ - next_);
        held_ -= next_;
        scanned_ -= next_;
        next_ = 0;
    }
    if (capacity_ - held_ >= wanted) return;
    const std::size_t limit = buffer_limit();
    // At the limit the unfinished record is within the ceiling, so some room is always left.
    if (capacity_ >= limit) return;
    const std::size_t doubled = capacity_ == 0          ? INITIAL_BUFFER_SIZE
                                : capacity_ > limit / 2 ? limit
                                                        : 2 * capacity_;
    const std::size_t new_capacity = std::min(doubled, limit);
    std::unique_ptr<char[]> bigger;
    try {
        bigger = std::make_unique_for_overwrite<char[]>(new_capacity);
    } catch (const std::bad_alloc&) {
        stop(Report::record_too_long);
    }
    if (held_ > 0) std::memcpy(bigger.get(), buffer_.get(), held_);
    buffer_ = std::move(bigger);
    capacity_ = new_capacity;
}

// ---- Reads ---------------------------------------------------------------------------------

ReadOutcome FreeFormReader::begin_read(bool has_end_of_file_branch) {
    has_end_of_file_branch_ = has_end_of_file_branch;
    repeat_left_ = 0;
    slash_seen_ = false;
    record_fresh_ = true;
    if (!next_record()) return end_of_data();
    return ReadOutcome::ok;
}

void FreeFormReader::end_read() {
    repeat_left_ = 0;
    slash_seen_ = false;
}

ReadOutcome FreeFormReader::end_of_data() {
    if (!has_end_of_file_branch_) stop(Report::end_of_file);
    return ReadOutcome::end_of_file;
}

ReadOutcome FreeFormReader::read_int32(std::int32_t& item) {
    Value value;
    if (!serve(ItemClass::numeric, value)) return ReadOutcome::end_of_file;
    if (value.form == ValueForm::logical) item = logical_value<std::int32_t>(value);
    if (value.form == ValueForm::numeric) item = int32_of(value);
    return ReadOutcome::ok;
}

ReadOutcome FreeFormReader::read_real32(float& item) {
    double plain = 0.0;
    if (take_plain_real(plain)) {
        item = narrowed(plain);
        return ReadOutcome::ok;
    }
    Value value;
    if (!serve(ItemClass::numeric, value)) return ReadOutcome::end_of_file;
    if (value.form == ValueForm::logical) item = logical_value<float>(value);
    if (value.form == ValueForm::numeric) item = real32_of(value);
    return ReadOutcome::ok;
}

ReadOutcome FreeFormReader::read_real64(double& item) {
    if (take_plain_real(item)) return ReadOutcome::ok;
    Value value;
    if (!serve(ItemClass::numeric, value)) return ReadOutcome::end_of_file;
    if (value.form == ValueForm::logical) item = logical_value<double>(value);
    if (value.form == ValueForm::numeric) item = real64_of(value);
    return ReadOutcome::ok;
}

ReadOutcome FreeFormReader::read_text(char* item, std::size_t length) {
    Value value;
    if (!serve(ItemClass::text, value)) return ReadOutcome::end_of_file;
    if (value.form == ValueForm::null) return ReadOutcome::ok;
    // Only a repeat count that a numeric item met can hand a text item anything else.
    if (value.form != ValueForm::character) stop(Report::syntax_error);
    const std::size_t taken = std::min(length, static_cast<std::size_t>(value.end - value.begin));
    std::copy(value.begin, value.begin + taken, item);
    std::fill(item + taken, item + length, ' ');
    return ReadOutcome::ok;
}

// The grid files' case, taken before the general search: no repeat count or slash pending, and
// a number that from_chars reads whole next on this record. Leaves `value` alone otherwise.
bool FreeFormReader::take_plain_real(double& value) {
    if (slash_seen_ || repeat_left_ > 0) return false;
    const char* start = cursor_;
    while (start < record_end_ && is_blank(*start)) ++start;
    const char* const end = read_plain_decimal(start, record_end_, value);
    if (end == nullptr) return false;
    cursor_ = end;
    record_fresh_ = false;
    return true;
}

// Gives false only at the end of the data in a read with an end-of-file branch.
bool FreeFormReader::serve(ItemClass item, Value& value) {
    if (slash_seen_) return true;
    if (repeat_left_ > 0) {
        --repeat_left_;
        value = repeat_value_;
        if (item == ItemClass::numeric && value.form == ValueForm::character) stop(Report::conversion_error);
    } else if (!next_value(item, value)) {
        return false;
    }
    record_fresh_ = false;
    return true;
}

// ---- The search for values -----------------------------------------------------------------

bool FreeFormReader::next_value(ItemClass item, Value& value) {
    bool separator_taken = false;
    for (;;) {
        while (cursor_ < record_end_ && is_blank(*cursor_)) ++cursor_;
        if (cursor_ == record_end_) {
            if (!next_record()) {
                end_of_data();
                return false;
            }
            record_fresh_ = true;
            continue;
        }
        if (*cursor_ != ',') break;
        ++cursor_;
        // A comma that opens a record, follows a separator or follows a comma is a null value.
        if (record_fresh_ || separator_taken || comma_before_cursor()) {
            record_fresh_ = false;
            value.form = ValueForm::null;
            return true;
        }
        separator_taken = true;
    }
    return take_value(item, value);
}

// Whether the nearest character before the comma just consumed, blanks and tabs skipped, is a
// comma of this record.
bool FreeFormReader::comma_before_cursor() const {
    const char* p = cursor_ - 1;
    while (p > record_begin_ && is_blank(p[-1])) --p;
    return p > record_begin_ && p[-1] == ',';
}

bool FreeFormReader::take_value(ItemClass item, Value& value) {
    if (item == ItemClass::text) return take_text_value(value);
    return take_numeric_form(item, value, true);
}

bool FreeFormReader::take_text_value(Value& value) {
    if (*cursor_ == '/') {
        slash_seen_ = true;
        value.form = ValueForm::null;
        return true;
    }
    if (is_quote(*cursor_)) return take_quoted(value);
    if (!digits_then_asterisk()) {
        take_unquoted(value);
        return true;
    }
    const char* asterisk = cursor_;
    while (*asterisk != '*') ++asterisk;
    const std::optional<std::int32_t> count = to_int32(scan_plain_integer(cursor_, asterisk));
    if (!count) stop(Report::conversion_error);
    cursor_ = asterisk;
    return take_repeat(ItemClass::text, *count, value);
}

// The forms a numeric item can meet, which are also the forms of a repeated value: the slash, a
// quoted value, a logical constant or a numeric value.
bool FreeFormReader::take_numeric_form(ItemClass item, Value& value, bool may_be_repeat_count) {
    const char c = *cursor_;
    if (c == '/') {
        slash_seen_ = true;
        value.form = ValueForm::null;
        return true;
    }
    if (is_quote(c)) {
        if (item == ItemClass::numeric) stop(Report::conversion_error);
        return take_quoted(value);
    }
    // Only a quoted value may follow the repeat count of a text item.
    if (item == ItemClass::text) stop(Report::syntax_error);
    if (at_logical_constant()) {
        take_logical(value);
        return true;
    }
    if (c == ')' || c == '*') stop(Report::syntax_error);
    return take_numeric_value(item, value, may_be_repeat_count);
}

bool FreeFormReader::take_numeric_value(ItemClass item, Value& value, bool may_be_repeat_count) {
    value.form = ValueForm::numeric;
    value.begin = cursor_;
    const NumericExtent extent = find_numeric_extent(cursor_, record_end_);
    if (!extent.well_formed) stop(Report::syntax_error);
    const char terminator = extent.end < record_end_ ? *extent.end : ' ';
    if (terminator == '*' && may_be_repeat_count) {
        const std::optional<std::int32_t> count = to_int32(scan_plain_integer(cursor_, extent.end));
        if (!count) stop(Report::conversion_error);
        cursor_ = extent.end;
        return take_repeat(item, *count, value);
    }
    // A closing parenthesis behind a number belongs to a complex constant, which has no place here.
    if (terminator == ')') stop(Report::syntax_error);
    value.end = cursor_ = extent.end;
    return true;
}

// `cursor_` is on the asterisk. The current item takes the repeated thing; count − 1 more items
// take it after (none for a count of 1 or less).
bool FreeFormReader::take_repeat(ItemClass item, std::int32_t count, Value& value) {
    ++cursor_;
    if (!take_repeated_thing(item, value)) return false;
    repeat_value_ = value;
    repeat_left_ = count > 1 ? count - 1 : 0;
    return true;
}

bool FreeFormReader::take_repeated_thing(ItemClass item, Value& value) {
    if (cursor_ == record_end_) {
        value.form = ValueForm::null;
        return true;
    }
    if (is_blank(*cursor_) || *cursor_ == ',') {
        ++cursor_;
        value.form = ValueForm::null;
        return true;
    }
    return take_numeric_form(item, value, false);
}

bool FreeFormReader::digits_then_asterisk() const {
    const char* p = cursor_;
    while (p < record_end_ && is_digit(*p)) ++p;
    return p > cursor_ && p < record_end_ && *p == '*';
}

bool FreeFormReader::at_logical_constant() const {
    if (is_logical_letter(*cursor_)) return true;
    return *cursor_ == '.' && cursor_ + 1 < record_end_ && is_logical_letter(cursor_[1]);
}

void FreeFormReader::take_logical(Value& value) {
    value.form = ValueForm::logical;
    value.begin = *cursor_ == '.' ? cursor_ + 1 : cursor_;
    ++cursor_;
    while (cursor_ < record_end_ && !ends_logical_constant(*cursor_)) ++cursor_;
    value.end = cursor_;
}

// A record end inside the quotes joins the next record on directly; a quote that ends a record
// closes the value, since the record end keeps it from being doubled.
bool FreeFormReader::take_quoted(Value& value) {
    const char quote = *cursor_++;
    std::size_t length = 0;
    for (;;) {
        if (cursor_ == record_end_) {
            if (!next_record()) {
                end_of_data();
                return false;
            }
            continue;
        }
        const char c = *cursor_++;
        if (c == quote) {
            if (cursor_ == record_end_ || *cursor_ != quote) break;
            ++cursor_;
        }
        append_to_value_text(length, c);
    }
    value.form = ValueForm::character;
    value.begin = value_text_.data();
    value.end = value_text_.data() + length;
    return true;
}

// The first character belongs to the value whatever it is (only a NUL can be it and end it).
void FreeFormReader::take_unquoted(Value& value) {
    std::size_t length = 0;
    append_to_value_text(length, *cursor_++);
    while (cursor_ < record_end_ && !ends_unquoted_value(*cursor_)) append_to_value_text(length, *cursor_++);
    value.form = ValueForm::character;
    value.begin = value_text_.data();
    value.end = value_text_.data() + length;
}

void FreeFormReader::append_to_value_text(std::size_t& length, char c) {
    if (length == VALUE_TEXT_LIMIT) stop(Report::syntax_error);
    value_text_[length++] = c;
}

// ---- Conversion ----------------------------------------------------------------------------

std::int32_t FreeFormReader::int32_of(const Value& value) const {
    const NumericExtent extent = find_numeric_extent(value.begin, value.end);
    std::optional<std::int32_t> result;
    if (!extent.has_point && !extent.has_exponent_letter) {
        result = to_int32(scan_plain_integer(value.begin, value.end));
    } else {
        DecimalNumber number;
        if (scan_decimal(value.begin, value.end, number) == DecimalSyntax::ok)
            result = to_int32_truncated(number);
    }
    if (!result) stop(Report::conversion_error);
    return *result;
}

double FreeFormReader::real64_of(const Value& value) const {
    DecimalNumber number;
    std::optional<double> result;
    if (scan_decimal(value.begin, value.end, number) == DecimalSyntax::ok) result = to_real64(number);
    if (!result) stop(Report::conversion_error);
    return *result;
}

float FreeFormReader::real32_of(const Value& value) const {
    return narrowed(real64_of(value));
}

float FreeFormReader::narrowed(double nearest_double) const {
    const std::optional<float> result = to_real32(nearest_double);
    if (!result) stop(Report::conversion_error);
    return *result;
}

}  // namespace augprep
