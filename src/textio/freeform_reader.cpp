#include "textio/freeform_reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "numbers/number_convert.h"
#include "numbers/number_scan.h"
#include "stop/termination.h"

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

FreeFormReader::~FreeFormReader() = default;

void FreeFormReader::attach(ByteSource& source) {
    source_ = &source;
    next_ = held_ = scanned_ = 0;
    record_begin_ = cursor_ = record_end_ = nullptr;
    record_complete_ = true;
    lines_taken_ = 0;
    item_ = 0;
    item_lines_.fill(0);
    repeat_left_ = 0;
    slash_seen_ = false;
}

void FreeFormReader::detach() {
    source_ = nullptr;
    next_ = held_ = scanned_ = 0;
    record_begin_ = cursor_ = record_end_ = nullptr;
    record_complete_ = true;
}

// ---- Where a failure lies ------------------------------------------------------------------

std::int64_t FreeFormReader::item_line(int item) const {
    return item >= 1 && item <= REMEMBERED_ITEM_LINES ? item_lines_[static_cast<std::size_t>(item - 1)] : 0;
}

bool FreeFormReader::slash_ended_unquoted_value(std::string& rest) {
    constexpr std::ptrdiff_t REST_SHOWN = 256;
    if (!last_value_unquoted_ || cursor_ == nullptr || cursor_ >= record_end_ || *cursor_ != '/')
        return false;
    if (cursor_ == record_begin_ || is_blank(cursor_[-1]) || cursor_[-1] == ',') return false;
    while (record_end_ - cursor_ < REST_SHOWN && extend_record()) {
    }
    rest.assign(cursor_, std::min(record_end_, cursor_ + REST_SHOWN));
    return true;
}

bool FreeFormReader::decimal_comma_follows(std::string& shown) {
    if (cursor_ == nullptr || slash_seen_) return false;
    // Two characters behind the value must be in hand: the comma and a digit.
    while (record_end_ - cursor_ < 2 && extend_record()) {
    }
    if (record_end_ - cursor_ < 2 || cursor_[0] != ',' || !is_digit(cursor_[1])) return false;
    const char* first = cursor_;
    while (first > record_begin_ && is_digit(first[-1])) --first;
    // Digits only, standing alone: "-1,5" or "2.5,3" is some other mistake, or none.
    if (first == cursor_ || (first > record_begin_ && !is_blank(first[-1]) && first[-1] != ',')) return false;
    const char* last = cursor_ + 1;
    while (last < record_end_ && is_digit(*last) &&
           last - first < static_cast<std::ptrdiff_t>(LOCATION_TEXT_LIMIT))
        ++last;
    shown.assign(first, last);
    return true;
}

std::string_view FreeFormReader::location_name() const {
    if (source_ == nullptr) return {};
    // A report never points at a nameless file: the connection's own name stands in.
    const std::string_view typed = source_->location_name();
    return typed.empty() ? source_->name() : typed;
}

bool FreeFormReader::locate(Report report, int unit, ReportLocation& where) const {
    if (source_ == nullptr || report != Report::read_error || unit != source_->unit()) return false;
    where = location_in_hand();
    return true;
}

ReportLocation FreeFormReader::location_in_hand() const {
    ReportLocation where;
    where.file = location_name();
    where.line = lines_taken_;
    where.item = item_;
    if (lines_taken_ == 0 && source_ != nullptr) {
        where.form = source_->form_when_empty();
        where.item = 0;
    }
    return where;
}

void FreeFormReader::note_item_line() {
    if (item_ <= REMEMBERED_ITEM_LINES) item_lines_[static_cast<std::size_t>(item_ - 1)] = lines_taken_;
}

void FreeFormReader::stop(Report report) const {
    stop_located(report, location_in_hand());
}

void FreeFormReader::stop_at_value(Report report, const char* begin, const char* end,
                                   std::int64_t line) const {
    ReportLocation where = location_in_hand();
    if (line != 0) where.line = line;
    where.text = std::string_view(begin, static_cast<std::size_t>(end - begin));
    where.has_text = true;
    stop_located(report, where);
}

void FreeFormReader::stop_located(Report report, const ReportLocation& where) const {
    error_stop(report, source_->unit(), std::string(source_->name()), 0, &where);
}

// ---- Records -------------------------------------------------------------------------------

std::optional<std::string_view> FreeFormReader::take_record() {
    if (!next_record()) return std::nullopt;
    hold_whole_record();
    return std::string_view(record_begin_, static_cast<std::size_t>(record_end_ - record_begin_));
}

// Takes the next record into hand, held as far as the bytes read so far reach. Whatever the
// record in hand has not yet shown is passed over first.
bool FreeFormReader::next_record() {
    if (!record_complete_) pass_over_rest_of_record();
    if (next_ == held_ && read_more() == 0) return false;
    ++lines_taken_;
    record_begin_ = cursor_ = buffer_.get() + next_;
    record_complete_ = false;
    take_in_held_bytes();
    // The end-of-file mark with its line end is three bytes at most: hold enough to tell it.
    while (!record_complete_ && held_ - next_ < 3) extend_record();
    if (record_complete_ && record_end_ - record_begin_ == 1 && *record_begin_ == END_OF_FILE_MARK) {
        cursor_ = record_end_;
        return false;
    }
    return true;
}

// The bytes read since the record in hand was last looked at: they either end it or lengthen it.
void FreeFormReader::take_in_held_bytes() {
    const char* base = buffer_.get();
    const void* line_feed = held_ > scanned_ ? std::memchr(base + scanned_, '\n', held_ - scanned_) : nullptr;
    if (line_feed != nullptr) {
        end_record_at(static_cast<std::size_t>(static_cast<const char*>(line_feed) - base));
        return;
    }
    scanned_ = held_;
    const char* end = base + held_;
    if (end > record_begin_ && end[-1] == '\r') --end;
    record_end_ = end;
}

void FreeFormReader::end_record_at(std::size_t line_feed) {
    const char* end = buffer_.get() + line_feed;
    if (end > record_begin_ && end[-1] == '\r') --end;
    record_end_ = end;
    record_complete_ = true;
    next_ = scanned_ = line_feed + 1;
    if (static_cast<std::size_t>(record_end_ - record_begin_) > record_memory_ceiling_)
        stop(Report::record_too_long);
}

// Reads more of the record in hand; false when it is complete already.
bool FreeFormReader::extend_record() {
    if (record_complete_) return false;
    // Content and a carriage return still fit the ceiling; one byte more without a line feed does not.
    if (held_ - next_ > saturating_add(record_memory_ceiling_, 1)) stop(Report::record_too_long);
    if (read_more() != 0) {
        take_in_held_bytes();
        return true;
    }
    // The data end without a line feed: what is held is the last record, carriage return and all.
    record_end_ = buffer_.get() + held_;
    record_complete_ = true;
    next_ = scanned_ = held_;
    if (static_cast<std::size_t>(record_end_ - record_begin_) > record_memory_ceiling_)
        stop(Report::record_too_long);
    return true;
}

void FreeFormReader::hold_whole_record() {
    while (extend_record()) {
    }
}

bool FreeFormReader::at_record_end() {
    while (cursor_ == record_end_) {
        if (!extend_record()) return true;
    }
    return false;
}

// Every value ends at a blank, tab, comma, slash or the record end (asterisks, parentheses and
// NULs that end some of them lie before that), so a value is seen whole once one of these four is
// held behind its start.
void FreeFormReader::hold_token() {
    std::size_t looked_at = 0;
    while (!record_complete_) {
        if (token_end(cursor_ + looked_at) != record_end_) return;
        looked_at = static_cast<std::size_t>(record_end_ - cursor_);
        extend_record();
    }
}

const char* FreeFormReader::token_end(const char* from) const {
    const char* p = from;
    while (p < record_end_ && !is_blank(*p) && *p != ',' && *p != '/') ++p;
    return p;
}

// Streams the rest of the record in hand by, counting it instead of holding it.
void FreeFormReader::pass_over_rest_of_record() {
    std::uint64_t passed = held_ - next_;
    next_ = scanned_ = held_;
    record_complete_ = true;
    item_ = 0;
    for (;;) {
        if (passed > passed_over_ceiling_) stop(Report::record_too_long);
        const std::size_t count = read_more();
        if (count == 0) break;
        const char* base = buffer_.get();
        const void* line_feed = std::memchr(base + held_ - count, '\n', count);
        if (line_feed != nullptr) {
            next_ = scanned_ = static_cast<std::size_t>(static_cast<const char*>(line_feed) - base) + 1;
            break;
        }
        passed += count;
        next_ = scanned_ = held_;
    }
    record_begin_ = cursor_ = record_end_ = buffer_.get() + next_;
}

std::size_t FreeFormReader::read_more() {
    const bool one_byte = source_->one_byte_at_a_time();
    make_room(one_byte ? 1 : READ_BLOCK_SIZE);
    const std::size_t request = one_byte ? 1 : capacity_ - held_;
    int error = 0;
    const std::size_t count = source_->fill(buffer_.get() + held_, request, error);
    if (error != 0) stop_for_refused_read(error);
    held_ += count;
    return count;
}

void FreeFormReader::stop_for_refused_read(int error) const {
    ReportLocation where;
    const bool located = locate(Report::read_error, source_->unit(), where);
    error_stop(Report::read_error, source_->unit(), source_->name(), error, located ? &where : nullptr);
}

std::size_t FreeFormReader::buffer_limit() const {
    // A record of the ceiling, its carriage return and line feed, and a block to read into.
    return saturating_add(record_memory_ceiling_, 2 + READ_BLOCK_SIZE);
}

void FreeFormReader::make_room(std::size_t wanted) {
    if (capacity_ - held_ >= wanted) return;
    const std::size_t old_start = next_;
    // Everything before next_ has been handed out: move the unfinished record to the front.
    if (next_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + next_, held_ - next_);
        held_ -= next_;
        scanned_ -= next_;
        next_ = 0;
    }
    const std::size_t limit = buffer_limit();
    // At the limit the unfinished record is within the ceiling, so some room is always left.
    if (capacity_ - held_ < wanted && capacity_ < limit) {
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
        std::swap(buffer_, bigger);
        capacity_ = new_capacity;
        relocate_record(old_start, bigger.get());
        return;
    }
    relocate_record(old_start, buffer_.get());
}

// An incomplete record in hand began at `old_start` of `old_base`; it now begins at next_. Its
// pointers, and those of a repeated value taken from it, follow it there.
void FreeFormReader::relocate_record(std::size_t old_start, const char* old_base) {
    if (record_complete_ || record_begin_ == nullptr) return;
    const auto old_record = reinterpret_cast<std::uintptr_t>(old_base) + old_start;
    const char* const new_record = buffer_.get() + next_;
    const auto moved = [&](const char*& p) {
        p = new_record + (reinterpret_cast<std::uintptr_t>(p) - old_record);
    };
    moved(record_begin_);
    moved(cursor_);
    moved(record_end_);
    // A repeated value still being handed out lies in this record; a used-up one may point into
    // a record long gone, and is never looked at again.
    const bool repeat_in_record =
        repeat_value_.form == ValueForm::numeric || repeat_value_.form == ValueForm::logical;
    if (repeat_left_ > 0 && repeat_in_record) {
        moved(repeat_value_.begin);
        moved(repeat_value_.end);
    }
}

// ---- Reads ---------------------------------------------------------------------------------

ReadOutcome FreeFormReader::begin_read(bool has_end_of_file_branch) {
    has_end_of_file_branch_ = has_end_of_file_branch;
    repeat_left_ = 0;
    slash_seen_ = false;
    record_fresh_ = true;
    item_ = 0;
    if (!next_record()) return end_of_data();
    return ReadOutcome::ok;
}

void FreeFormReader::end_read() {
    repeat_left_ = 0;
    slash_seen_ = false;
    if (!record_complete_) pass_over_rest_of_record();
}

ReadOutcome FreeFormReader::end_of_data() {
    if (!has_end_of_file_branch_) stop(Report::end_of_file);
    return ReadOutcome::end_of_file;
}

ReadOutcome FreeFormReader::read_int32(std::int32_t& item) {
    ++item_;
    Value value;
    if (!serve(ItemClass::numeric, value)) return ReadOutcome::end_of_file;
    note_item_line();
    if (value.form == ValueForm::logical) item = logical_value<std::int32_t>(value);
    if (value.form == ValueForm::numeric) item = int32_of(value);
    return ReadOutcome::ok;
}

ReadOutcome FreeFormReader::read_real32(float& item) {
    ++item_;
    double plain = 0.0;
    const char* begin = nullptr;
    const PlainReal plain_real = take_plain_real(plain, begin);
    if (plain_real == PlainReal::end_of_data) return end_of_data();
    if (plain_real == PlainReal::taken) {
        note_item_line();
        item = narrowed(plain, begin, cursor_);
        return ReadOutcome::ok;
    }
    Value value;
    if (!serve(ItemClass::numeric, value)) return ReadOutcome::end_of_file;
    note_item_line();
    if (value.form == ValueForm::logical) item = logical_value<float>(value);
    if (value.form == ValueForm::numeric) item = real32_of(value);
    return ReadOutcome::ok;
}

ReadOutcome FreeFormReader::read_real64(double& item) {
    ++item_;
    const char* begin = nullptr;
    const PlainReal plain_real = take_plain_real(item, begin);
    if (plain_real == PlainReal::end_of_data) return end_of_data();
    if (plain_real == PlainReal::taken) {
        note_item_line();
        return ReadOutcome::ok;
    }
    Value value;
    if (!serve(ItemClass::numeric, value)) return ReadOutcome::end_of_file;
    note_item_line();
    if (value.form == ValueForm::logical) item = logical_value<double>(value);
    if (value.form == ValueForm::numeric) item = real64_of(value);
    return ReadOutcome::ok;
}

ReadOutcome FreeFormReader::read_text(char* item, std::size_t length) {
    ++item_;
    last_value_unquoted_ = false;
    Value value;
    if (!serve(ItemClass::text, value)) return ReadOutcome::end_of_file;
    note_item_line();
    if (value.form == ValueForm::null) return ReadOutcome::ok;
    // Only a repeat count that a numeric item met can hand a text item anything else.
    if (value.form != ValueForm::character) stop_at_value(Report::syntax_error, value.begin, value.end);
    const std::size_t taken = std::min(length, static_cast<std::size_t>(value.end - value.begin));
    std::copy(value.begin, value.begin + taken, item);
    std::fill(item + taken, item + length, ' ');
    return ReadOutcome::ok;
}

// The grid files' case, taken before the general search: no repeat count or slash pending, and
// a number that from_chars reads whole next in the data. Leaves `value` alone otherwise. Blanks
// and used-up records before a value never belong to it, so passing them here changes nothing
// for the general search that takes over on `not_plain`.
FreeFormReader::PlainReal FreeFormReader::take_plain_real(double& value, const char*& begin) {
    if (slash_seen_ || repeat_left_ > 0) return PlainReal::not_plain;
    if (!skip_to_value_text()) return PlainReal::end_of_data;
    if (!record_complete_) hold_token();
    const char* const end = read_plain_decimal(cursor_, record_end_, value);
    if (end == nullptr) return PlainReal::not_plain;
    begin = cursor_;
    cursor_ = end;
    record_fresh_ = false;
    return PlainReal::taken;
}

// Gives false only at the end of the data in a read with an end-of-file branch.
bool FreeFormReader::serve(ItemClass item, Value& value) {
    if (slash_seen_) return true;
    if (repeat_left_ > 0) {
        --repeat_left_;
        value = repeat_value_;
        if (item == ItemClass::numeric && value.form == ValueForm::character) {
            stop_at_value(Report::conversion_error, value.begin, value.end);
        }
    } else if (!next_value(item, value)) {
        return false;
    }
    record_fresh_ = false;
    return true;
}

// ---- The search for values -----------------------------------------------------------------

// Moves the cursor over blanks and used-up records onto the next character that is no blank;
// false at the end of the data.
bool FreeFormReader::skip_to_value_text() {
    for (;;) {
        while (cursor_ < record_end_ && is_blank(*cursor_)) ++cursor_;
        if (cursor_ < record_end_) return true;
        if (extend_record()) continue;
        if (!next_record()) return false;
        record_fresh_ = true;
    }
}

bool FreeFormReader::next_value(ItemClass item, Value& value) {
    bool separator_taken = false;
    for (;;) {
        if (!skip_to_value_text()) {
            end_of_data();
            return false;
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
    if (is_quote(*cursor_)) return take_quoted(value, true);
    hold_token();
    if (!digits_then_asterisk()) {
        take_unquoted(value);
        return true;
    }
    const char* asterisk = cursor_;
    while (*asterisk != '*') ++asterisk;
    const std::optional<std::int32_t> count = to_int32(scan_plain_integer(cursor_, asterisk));
    if (!count) stop_at_value(Report::conversion_error, cursor_, asterisk + 1);
    cursor_ = asterisk;
    return take_repeat(ItemClass::text, *count, value);
}

// The forms a numeric item can meet, which are also the forms of a repeated value: the slash, a
// quoted value, a logical constant or a numeric value.
bool FreeFormReader::take_numeric_form(ItemClass item, Value& value, bool may_be_repeat_count) {
    if (*cursor_ == '/') {
        slash_seen_ = true;
        value.form = ValueForm::null;
        return true;
    }
    if (is_quote(*cursor_)) {
        if (item == ItemClass::text) return take_quoted(value, true);
        // Scanned to its closing quote first: a value that the data end inside is an end of file.
        const std::int64_t first_line = lines_taken_;
        if (!take_quoted(value, false)) return false;
        stop_at_value(Report::conversion_error, value.begin, value.end, first_line);
    }
    hold_token();
    // Only a quoted value may follow the repeat count of a text item.
    if (item == ItemClass::text) stop_at_value(Report::syntax_error, cursor_, token_end(cursor_));
    if (at_logical_constant()) {
        take_logical(value);
        return true;
    }
    if (*cursor_ == ')' || *cursor_ == '*') stop_at_value(Report::syntax_error, cursor_, token_end(cursor_));
    return take_numeric_value(item, value, may_be_repeat_count);
}

bool FreeFormReader::take_numeric_value(ItemClass item, Value& value, bool may_be_repeat_count) {
    value.form = ValueForm::numeric;
    value.begin = cursor_;
    const NumericExtent extent = find_numeric_extent(cursor_, record_end_);
    if (!extent.well_formed) stop_at_value(Report::syntax_error, cursor_, extent.end);
    const char terminator = extent.end < record_end_ ? *extent.end : ' ';
    if (terminator == '*' && may_be_repeat_count) {
        const std::optional<std::int32_t> count = to_int32(scan_plain_integer(cursor_, extent.end));
        if (!count) stop_at_value(Report::conversion_error, cursor_, extent.end + 1);
        cursor_ = extent.end;
        return take_repeat(item, *count, value);
    }
    // A closing parenthesis behind a number belongs to a complex constant, which has no place here.
    if (terminator == ')') stop_at_value(Report::syntax_error, cursor_, extent.end + 1);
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
    if (at_record_end()) {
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
// closes the value, since the record end keeps it from being doubled. Without `keep_text` (a
// quoted value where a number belongs) only the beginning of the value is kept, as written with
// its quotes, for the report.
bool FreeFormReader::take_quoted(Value& value, bool keep_text) {
    const char quote = *cursor_++;
    std::size_t length = 0;
    if (!keep_text) value_text_[length++] = quote;
    for (;;) {
        if (cursor_ == record_end_) {
            if (extend_record()) continue;
            if (!next_record()) {
                end_of_data();
                return false;
            }
            continue;
        }
        const char c = *cursor_++;
        if (c == quote) {
            if (at_record_end() || *cursor_ != quote) break;
            ++cursor_;
            if (!keep_text && length <= LOCATION_TEXT_LIMIT) value_text_[length++] = c;
        }
        if (keep_text) {
            append_to_value_text(length, c);
        } else if (length <= LOCATION_TEXT_LIMIT) {
            value_text_[length++] = c;
        }
    }
    if (!keep_text) value_text_[length++] = quote;
    value.form = ValueForm::character;
    value.begin = value_text_.data();
    value.end = value_text_.data() + length;
    return true;
}

// The first character belongs to the value whatever it is (only a NUL can be it and end it).
void FreeFormReader::take_unquoted(Value& value) {
    last_value_unquoted_ = true;
    std::size_t length = 0;
    append_to_value_text(length, *cursor_++);
    while (cursor_ < record_end_ && !ends_unquoted_value(*cursor_)) append_to_value_text(length, *cursor_++);
    value.form = ValueForm::character;
    value.begin = value_text_.data();
    value.end = value_text_.data() + length;
}

void FreeFormReader::append_to_value_text(std::size_t& length, char c) {
    if (length == VALUE_TEXT_LIMIT)
        stop_at_value(Report::syntax_error, value_text_.data(), value_text_.data() + length);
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
    if (!result) stop_at_value(Report::conversion_error, value.begin, value.end);
    return *result;
}

double FreeFormReader::real64_of(const Value& value) const {
    DecimalNumber number;
    std::optional<double> result;
    if (scan_decimal(value.begin, value.end, number) == DecimalSyntax::ok) result = to_real64(number);
    if (!result) stop_at_value(Report::conversion_error, value.begin, value.end);
    return *result;
}

float FreeFormReader::real32_of(const Value& value) const {
    return narrowed(real64_of(value), value.begin, value.end);
}

float FreeFormReader::narrowed(double nearest_double, const char* begin, const char* end) const {
    const std::optional<float> result = to_real32(nearest_double);
    if (!result) stop_at_value(Report::conversion_error, begin, end);
    return *result;
}

// ---- Subscripts from a read ---------------------------------------------------------------

SubscriptLocator::SubscriptLocator(const FreeFormReader& reader)
    : reader_(reader), previous_(stop_state().bounds_locator) {
    stop_state().bounds_locator = this;
}

SubscriptLocator::~SubscriptLocator() {
    stop_state().bounds_locator = previous_;
}

void SubscriptLocator::watch(int item, const std::int32_t& value, std::int32_t lowest, std::int32_t highest) {
    if (count_ < MOST_WATCHED) watched_[count_++] = {item, &value, lowest, highest};
}

bool SubscriptLocator::locate(Report, int, ReportLocation& where) const {
    for (std::size_t i = 0; i < count_; ++i) {
        const Watched& watched = watched_[i];
        if (*watched.value >= watched.lowest && *watched.value <= watched.highest) continue;
        const auto written = std::to_chars(text_.data(), text_.data() + text_.size(), *watched.value);
        where.file = reader_.location_name();
        where.line = reader_.item_line(watched.item);
        where.item = watched.item;
        where.text = std::string_view(text_.data(), static_cast<std::size_t>(written.ptr - text_.data()));
        where.has_text = true;
        return true;
    }
    return false;
}

}  // namespace augprep
