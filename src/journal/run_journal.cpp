/*
 * Writes, proves and reads back the chain of records that lets an interrupted run be taken up
 * again. Each line's check is seeded with that of the line before, so tail_, the sequence and
 * check of the last good record, is the state that reading and writing share. load() walks the
 * chain to rebuild years_ and then reconciles the state files with it. start() must follow load()
 * when the journal is kept, since it cuts and extends the file by the lengths and lines load()
 * left. A begin record is first composed against tail_, then appended, and tail_ moves only once
 * the bytes are synced.
 */
#include "journal/run_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <random>

#include "os/platform.h"
#include "stop/report_table.h"
#include "yearly/yearly_cycle.h"

namespace augprep {

namespace {

// The marks start with a space and hold '@' or '#', bytes that journal_name_text escapes, so a
// file name can never form one.
constexpr std::string_view SEQUENCE_MARK = " @";
constexpr std::string_view CHECKSUM_MARK = " #";
// A 64-bit check in hexadecimal, four bits a digit: 64 / 4 = 16. parse_line counts back from the
// line's end by this fixed width.
constexpr std::size_t CHECKSUM_DIGITS = 16;
// The line end is part of the magic, so the journal id begins right behind it.
constexpr std::string_view STATE_MAGIC = "augprep-state 2\n";
// The limit handed to read_fully for the journal: 64 << 20 is 67,108,864 bytes.
constexpr std::size_t JOURNAL_SIZE_LIMIT = std::size_t{64} << 20;
constexpr std::size_t STATE_FILE_SIZE_LIMIT = std::size_t{8} << 20;
// The ranges are spelled out so that the locale has no say in which bytes are escaped. Space, '@',
// '#' and '%' are outside them, which keeps the encoding reversible and records splittable.
bool plain_name_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// Folds only A to Z; other bytes must match exactly. Names of different lengths never match.
bool same_letters(std::string_view first, std::string_view second) {
    if (first.size() != second.size()) return false;
    for (std::size_t i = 0; i < first.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(first[i]) != lower(second[i])) return false;
    }
    return true;
}

// Splits a record at single spaces, strictly: what it accepts is what the composing code writes.
// The text is only viewed, so it must outlive the reader and the tokens it gives.
class Tokens {
  public:
    explicit Tokens(std::string_view text) : text_(text) {}
    bool next(std::string_view& token) {
        if (position_ >= text_.size()) return false;
        // Only the first token stands without a space before it. Later ones need exactly one: in
        // "done  5" the second space gives an empty token, which is refused below.
        if (position_ > 0) {
            if (text_[position_] != ' ') return false;
            ++position_;
        }
        const std::size_t end = std::min(text_.find(' ', position_), text_.size());
        token = text_.substr(position_, end - position_);
        position_ = end;
        return !token.empty();
    }
    template <class Number>
    bool number(Number& value) {
        std::string_view token;
        if (!next(token)) return false;
        const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
        // The whole token must be the number: "12x" parses as 12 but stops before the 'x', so it
        // is refused.
        return error == std::errc() && end == token.data() + token.size();
    }
    bool digest(ContentDigest& value) {
        std::string_view token;
        return next(token) && parse_digest(token, value);
    }
    bool hex64(std::uint64_t& value) {
        std::string_view token;
        return next(token) && parse_hex64(token, value);
    }
    // Reads the five numbers in the order append_stat_key writes them; the two must change
    // together. On failure the key may be partly filled.
    bool stat_key(StatKey& key) {
        return number(key.device) && number(key.inode) && number(key.size) && number(key.change_ns) &&
               number(key.status_ns);
    }
    // A trailing space counts as text left over, so a record that ends in one is refused by
    // callers that ask this.
    bool at_end() const { return position_ >= text_.size(); }

  private:
    std::string_view text_;
    std::size_t position_ = 0;
};

// Starts with a space, so it can be added straight after any token of a record.
void append_stat_key(std::string& record, const StatKey& key) {
    record += ' ' + std::to_string(key.device) + ' ' + std::to_string(key.inode) + ' ' +
              std::to_string(key.size) + ' ' + std::to_string(key.change_ns) + ' ' +
              std::to_string(key.status_ns);
}

// The bits rather than a decimal number, so the value comes back exactly. Padded to eight digits:
// the bits of 1.0f, 0x3f800000, give "3f800000", and zero gives "00000000". The ninth byte of the
// buffer is the terminating null.
std::string hold_text(std::uint32_t bits) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", bits);
    return text;
}

bool parse_hold(std::string_view text, std::uint32_t& bits) {
    if (text.size() != 8) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bits, 16);
    return error == std::errc() && end == text.data() + text.size();
}

// One line of the journal, its sequence number and check taken apart and proven; false when it
// is not whole.
struct Line {
    // A view into the line that was parsed, without its sequence number and check.
    std::string_view record;
    std::uint64_t sequence = 0;
    std::uint64_t checksum = 0;
};

// Takes the line without its line end. Works from the back, because the check has a fixed width
// and the record does not: "complete @7 #" and 16 digits are 29 bytes, so the mark is at 29 - 16 -
// 2 = 11. The check is proven against previous_checksum before the sequence number is looked at;
// whether that number is the expected one is left to the caller.
bool parse_line(std::string_view line, std::uint64_t previous_checksum, Line& parsed) {
    // Also keeps the subtraction below from wrapping around on a short line.
    if (line.size() < CHECKSUM_MARK.size() + CHECKSUM_DIGITS) return false;
    const std::size_t mark = line.size() - CHECKSUM_DIGITS - CHECKSUM_MARK.size();
    if (line.substr(mark, CHECKSUM_MARK.size()) != CHECKSUM_MARK) return false;
    if (!parse_hex64(line.substr(mark + CHECKSUM_MARK.size()), parsed.checksum)) return false;
    const std::string_view text = line.substr(0, mark);
    if (record_checksum(text, previous_checksum) != parsed.checksum) return false;
    // Searched from the end, as the sequence number is the last thing the check covers.
    const std::size_t at = text.rfind(SEQUENCE_MARK);
    if (at == std::string_view::npos) return false;
    const std::string_view digits = text.substr(at + SEQUENCE_MARK.size());
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed.sequence);
    if (error != std::errc() || end != digits.data() + digits.size()) return false;
    parsed.record = text.substr(0, at);
    return true;
}

// The inverse of parse_line. The sequence number goes in before the check is taken, so the check
// covers it too; record "complete" with sequence 7 becomes "complete @7 #", 16 digits and a line
// end.
std::string compose_line(std::string_view record, std::uint64_t sequence, std::uint64_t previous_checksum) {
    std::string text(record);
    text += SEQUENCE_MARK;
    text += std::to_string(sequence);
    const std::uint64_t checksum = record_checksum(text, previous_checksum);
    return text + std::string(CHECKSUM_MARK) + hex64(checksum) + '\n';
}

// The check at the end of a composed line.
std::uint64_t checksum_of_line(std::string_view line) {
    // Skips the line end and steps back over the 16 digits: in a line of 30 bytes they start at 30
    // - 1 - 16 = 13. The line must come from compose_line, since neither its length nor the parse
    // result is checked.
    std::uint64_t checksum = 0;
    parse_hex64(line.substr(line.size() - 1 - CHECKSUM_DIGITS, CHECKSUM_DIGITS), checksum);
    return checksum;
}

// What is left behind the last whole record is a torn tail when it can only be a record whose
// write a power cut cut short: no line end yet, or zero bytes in it (a page of it never written).
bool is_torn_tail(std::string_view rest) {
    while (!rest.empty() && rest.back() == '\0') rest.remove_suffix(1);
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return true;
    return end + 1 == rest.size() && rest.find('\0') != std::string_view::npos;
}

// The run's handle of the current directory, or one opened for the sync.
int sync_directory(int directory_fd) {
    // errno is read right after the failed call, before another call can replace it.
    if (directory_fd >= 0) return platform().fsync(directory_fd) == 0 ? 0 : errno;
    const int fd = platform().open_retrying(".", O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return errno;
    const int error = platform().fsync(fd) == 0 ? 0 : errno;
    platform().close(fd);  // only synced: nothing to lose
    return error;
}

std::uint64_t fresh_journal_id() {
    std::random_device entropy;
    // Each draw fills 32 bits, one for the upper half and one for the lower. The id ties state
    // files to their journal, so two journals must not share one.
    return (static_cast<std::uint64_t>(entropy()) << 32) ^ entropy();
}

// The journal's own names are not matched, so create() and remove() can sweep the directory with
// this and handle the journal separately.
bool is_side_file(std::string_view name) {
    return name.starts_with(STATE_FILE_PREFIX) || name.starts_with(IN_PLACE_FILE_PREFIX);
}

int read_small_file(const std::string& name, std::string& bytes, std::size_t limit) {
    // O_NOFOLLOW refuses a link as the last part of the name, and O_NONBLOCK keeps the open from
    // waiting on a FIFO. The type is then checked on the open descriptor, so it is the file being
    // read that is judged.
    const int fd = platform().open_retrying(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0);
    if (fd < 0) return errno;
    struct stat info {};
    int error = platform().fstat(fd, &info) != 0 ? errno : 0;
    if (error == 0 && !S_ISREG(info.st_mode)) error = EINVAL;
    if (error == 0) error = platform().read_fully(fd, bytes, limit);
    platform().close(fd);
    return error;
}

// A state file taken apart: the record it goes with, the carried state, and whether the check
// over all of it holds.
struct StateFileParts {
    std::uint64_t journal_id = 0;
    std::string_view record_line;  // with its line end
    std::string_view payload;
};

// Layout: the magic line, the journal id in hexadecimal, the begin record's line, the payload,
// then eight raw bytes of check. Only the two line ends after the magic are searched for, so the
// payload may hold any bytes. The parts are views into `bytes`, which must outlive them.
bool parse_state_file(std::string_view bytes, StateFileParts& parts) {
    if (bytes.size() < STATE_MAGIC.size() + sizeof(std::uint64_t) || !bytes.starts_with(STATE_MAGIC))
        return false;
    const std::string_view body = bytes.substr(0, bytes.size() - sizeof(std::uint64_t));
    std::uint64_t checksum = 0;
    // Copied out because these bytes need not be aligned. They are in the machine's own byte
    // order, as write_state_file puts them.
    std::memcpy(&checksum, bytes.data() + body.size(), sizeof checksum);
    if (record_checksum(body, 0) != checksum) return false;
    std::string_view rest = body.substr(STATE_MAGIC.size());
    const std::size_t id_end = rest.find('\n');
    if (id_end == std::string_view::npos || !parse_hex64(rest.substr(0, id_end), parts.journal_id))
        return false;
    rest.remove_prefix(id_end + 1);
    const std::size_t line_end = rest.find('\n');
    if (line_end == std::string_view::npos) return false;
    parts.record_line = rest.substr(0, line_end + 1);
    parts.payload = rest.substr(line_end + 1);
    return true;
}

bool parse_year_of(std::string_view name, std::string_view prefix, std::int32_t& year) {
    if (!name.starts_with(prefix)) return false;
    const std::string_view digits = name.substr(prefix.size());
    if (digits.empty() || digits.size() > 4) return false;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), year);
    // Turning the number back into text refuses leading zeros: "0999" reads as 999, whose text is
    // "999". So each year has a single name.
    return error == std::errc() && end == digits.data() + digits.size() && std::to_string(year) == digits;
}

}  // namespace

std::string journal_name_text(std::string_view name) {
    std::string text;
    for (const char c : name) {
        if (plain_name_byte(c)) {
            text += c;
        } else {
            // The cast keeps bytes from 0x80 up from turning into negative values where char is
            // signed.
            append_hex_escape(text, "%", static_cast<unsigned char>(c));
        }
    }
    return text;
}

// Accepts somewhat more than journal_name_text writes: an escape may have small hex letters or
// stand for a plain byte, so "%41" gives "A". On false, `name` holds what was decoded so far.
bool journal_name_from_text(std::string_view text, std::string& name, bool older_format) {
    name.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            if (!older_format && !plain_name_byte(text[i])) return false;
            name += text[i];
            continue;
        }
        unsigned value = 0;
        // Both digits must be there: for "%4", 0 + 2 >= 2 refuses it, while "%41" has size 3 and
        // passes.
        if (i + 2 >= text.size()) return false;
        const auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        if (error != std::errc() || end != text.data() + i + 3) return false;
        name += static_cast<char>(value);
        // The loop's own step passes over the third character of the escape.
        i += 2;
    }
    return true;
}

// `index` must be below the number of suffixes; take_record keeps to that by checking the count
// first.
std::string RunJournal::grid_file_name(std::int32_t year, std::size_t index) {
    return std::to_string(year) + std::string(YEAR_FILE_SUFFIXES[index]);
}

RunJournal::~RunJournal() {
    if (fd_ >= 0) platform().close(fd_);
}

// Resets what was learned from the directory but leaves fd_ and started_ alone. The damage file
// goes back to the journal's name, the default that read_state_files replaces when a state file is
// at fault.
void RunJournal::forget() {
    years_.clear();
    state_files_.clear();
    taken_in_.clear();
    complete_ = false;
    scenario_ = 0;
    journal_id_ = 0;
    tail_ = {};
    whole_length_ = 0;
    read_length_ = 0;
    damage_line_ = 0;
    damage_file_.assign(JOURNAL_NAME);
}

// Null when the journal has no begin record for the year. The pointer points into years_ and is
// good only until forget() clears it.
const JournalYear* RunJournal::year(std::int32_t year) const {
    const auto found = years_.find(year);
    return found != years_.end() ? &found->second : nullptr;
}

// Takes in one whole record (its line already proven); false when it makes no sense here.
bool RunJournal::take_record(std::string_view record, std::uint64_t sequence, std::string_view line) {
    Tokens tokens(record);
    std::string_view kind;
    if (!tokens.next(kind)) return false;
    // Any record after "complete" means work went on, so only a marker in last place counts.
    complete_ = false;
    if (kind == "complete") {
        complete_ = true;
        return tokens.at_end();
    }
    std::int32_t number = 0;
    std::size_t count = 0;
    if (!tokens.number(number) || number < JOURNAL_FIRST_YEAR || number > JOURNAL_LAST_YEAR) return false;
    if (kind == "done") {
        const auto found = years_.find(number);
        // A done record needs its year's begin record before it. The count is compared before it
        // sizes anything, so a wrong one allocates nothing.
        if (found == years_.end() || !tokens.number(count) || count != YEAR_FILE_COUNT) return false;
        std::vector<StatKey> after(count);
        for (StatKey& key : after) {
            if (!tokens.stat_key(key)) return false;
        }
        found->second.done = true;
        found->second.after = std::move(after);
        return tokens.at_end();
    }
    // A year is begun at most once in a journal; a second begin record for it is damage.
    if (kind != "begin" || years_.contains(number)) return false;
    JournalYear year;
    year.year = number;
    year.begin_sequence = sequence;
    // Kept byte for byte with its line end, because read_state_files compares it with the copy in
    // the state file.
    year.begin_line.assign(line);
    if (!tokens.digest(year.state_in) || !tokens.digest(year.state_out) || !tokens.number(count) ||
        count != YEAR_FILE_COUNT)
        return false;
    for (std::size_t k = 0; k < count; ++k) {
        JournalFile file;
        std::string_view mode;
        std::string_view name;
        std::string_view hold;
        if (!tokens.next(mode) || (mode != "new" && mode != "inplace")) return false;
        file.mode = mode == "new" ? RewriteMode::replaced : RewriteMode::in_place;
        // The files must come in the order of the year's suffixes. The name is compared without
        // regard to letter case but kept as recorded, since that is how the file was opened.
        if (!tokens.next(name) || !journal_name_from_text(name, file.name) ||
            !same_letters(file.name, grid_file_name(number, k)))
            return false;
        if (!tokens.stat_key(file.before) || !tokens.digest(file.old_digest) ||
            !tokens.digest(file.new_digest) || !tokens.next(hold) || !parse_hold(hold, file.start_holding))
            return false;
        year.files.push_back(std::move(file));
    }
    if (!tokens.at_end()) return false;
    // Added only once the whole record has been read, so a bad one leaves years_ as it was.
    years_.emplace(number, std::move(year));
    return true;
}

JournalLoad read_journal_bytes(std::string& bytes, int& error) {
    const std::string name(JOURNAL_NAME);
    const int fd = platform().open_retrying(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0);
    if (fd < 0 && errno == ENOENT) return JournalLoad::none;
    // With O_NOFOLLOW, ELOOP is how open reports that the name is a link.
    if (fd < 0 && errno == ELOOP) return JournalLoad::untrusted;
    if (fd < 0) {
        error = errno;
        return JournalLoad::failed;
    }
    struct stat info {};
    if (platform().fstat(fd, &info) != 0) {
        error = errno;
    } else if (!S_ISREG(info.st_mode) || info.st_uid != platform().geteuid()) {
        platform().close(fd);
        return JournalLoad::untrusted;
    } else {
        error = platform().read_fully(fd, bytes, JOURNAL_SIZE_LIMIT);
    }
    platform().close(fd);
    return error != 0 ? JournalLoad::failed : JournalLoad::loaded;
}

// Reads line by line, each proven against tail_ as the line before left it; forget() has set that
// to zero, the seed of the header. The loop ends at the end of the bytes or at a torn tail, and
// state files are read only then, since they are judged against the journal's last record.
JournalLoad RunJournal::load(int& error) {
    forget();
    std::string bytes;
    if (const JournalLoad read = read_journal_bytes(bytes, error); read != JournalLoad::loaded) return read;
    // Told apart before any line is parsed, because the strict checks below are for the present
    // version.
    if (bytes.starts_with(std::string(JOURNAL_MAGIC) + " 1 ")) return JournalLoad::older;
    read_length_ = bytes.size();
    std::size_t start = 0;
    std::int64_t line_number = 0;
    bool header = false;
    for (;;) {
        ++line_number;
        const std::string_view rest(bytes.data() + start, bytes.size() - start);
        if (rest.empty()) break;
        const std::size_t end = rest.find('\n');
        Line line;
        // The parts are tested in this order because line.sequence means something only after
        // parse_line has succeeded. The header must have 0 and each later line one more than the
        // last, so a dropped line shows as a gap.
        const bool whole = end != std::string_view::npos &&
                           parse_line(rest.substr(0, end), tail_.checksum, line) &&
                           line.sequence == (header ? tail_.sequence + 1 : 0);
        if (!whole) {
            // The header was synced before the journal had its name: it is never torn.
            if (header && is_torn_tail(rest)) break;
            damage_line_ = line_number;
            return JournalLoad::damaged;
        }
        bool sound = false;
        if (!header) {
            Tokens tokens(line.record);
            std::string_view magic;
            int version = 0;
            sound = tokens.next(magic) && magic == JOURNAL_MAGIC && tokens.number(version) &&
                    version == JOURNAL_VERSION && tokens.hex64(journal_id_) && tokens.hex64(scenario_) &&
                    tokens.at_end();
            header = true;
        } else {
            sound = take_record(line.record, line.sequence, rest.substr(0, end + 1));
        }
        if (!sound) {
            damage_line_ = line_number;
            return JournalLoad::damaged;
        }
        // Moved only after the record made sense, so the next line is seeded with a good check.
        // With a torn tail, whole_length_ stays below read_length_: 280 bytes of whole lines and
        // 30 torn ones give 280 and 310, and cut_torn_tail cuts the file back to 280.
        tail_ = {line.sequence, line.checksum};
        start += end + 1;
        whole_length_ = start;
    }
    // Reached when the journal is empty: even a run that began no year leaves a header.
    if (!header) {
        damage_line_ = 1;
        return JournalLoad::damaged;
    }
    if (!read_state_files()) return JournalLoad::damaged;
    return JournalLoad::loaded;
}

// The state files of this journal: each is whole (its check holds) or was never relied on (torn
// by a power cut before its sync, or another journal's), and a whole one carries a copy of the
// begin record it goes with. A copy of a record the journal lacks is the journal's next record
// whose own sync a power cut beat: it is taken in. A copy that differs from the journal's record,
// or one beyond the journal's next record, means the journal lost records: damage.
bool RunJournal::read_state_files() {
    std::vector<std::string> names;
    if (!platform().read_directory(".", names)) return true;
    for (const std::string& name : names) {
        // The year a state file names is the one that starts from it, so its begin record is that
        // of the year before: the state of 2007 goes with the begin record of 2006.
        std::int32_t state_year = 0;
        if (!parse_year_of(name, STATE_FILE_PREFIX, state_year)) continue;
        std::string bytes;
        StateFileParts parts;
        if (read_small_file(name, bytes, STATE_FILE_SIZE_LIMIT) != 0 || !parse_state_file(bytes, parts) ||
            parts.journal_id != journal_id_)
            continue;
        const std::string_view line_text = parts.record_line.substr(0, parts.record_line.size() - 1);
        const std::size_t at = line_text.rfind(SEQUENCE_MARK);
        // Only a first reading, to choose the case below; the line is proven there. Without a mark
        // it stays 0, which fits neither case and ends as damage.
        std::uint64_t sequence = 0;
        if (at != std::string_view::npos) {
            const std::string_view digits = line_text.substr(at + SEQUENCE_MARK.size());
            const std::size_t mark = digits.find(' ');
            std::from_chars(digits.data(),
                            digits.data() + (mark == std::string_view::npos ? digits.size() : mark),
                            sequence);
        }
        bool sound = false;
        // The journal already has this record, so the copy must equal it to the byte.
        if (sequence >= 1 && sequence <= tail_.sequence) {
            const auto found = years_.find(state_year - 1);
            sound = found != years_.end() && found->second.begin_sequence == sequence &&
                    found->second.begin_line == parts.record_line;
        } else if (sequence == tail_.sequence + 1 && taken_in_.empty()) {
            Line line;
            sound = parse_line(line_text, tail_.checksum, line) && line.sequence == sequence &&
                    take_record(line.record, line.sequence, parts.record_line) &&
                    years_.contains(state_year - 1) && years_.at(state_year - 1).begin_sequence == sequence;
            if (sound) {
                taken_in_.emplace_back(parts.record_line);
                tail_ = {line.sequence, line.checksum};
            }
        }
        if (!sound) {
            damage_file_ = name;
            damage_line_ = 0;
            return false;
        }
        state_files_[state_year] = {digest_of(parts.payload), sequence};
    }
    return true;
}

// Reads and proves the file again, since load() keeps only the payload's digest. `payload` is
// untouched on false, and on success it is a copy, as the views end with the local bytes.
bool RunJournal::read_state(std::int32_t year, std::string& payload) const {
    std::string bytes;
    StateFileParts parts;
    if (read_small_file(state_file_name(year), bytes, STATE_FILE_SIZE_LIMIT) != 0 ||
        !parse_state_file(bytes, parts) || parts.journal_id != journal_id_)
        return false;
    payload.assign(parts.payload);
    return true;
}

int RunJournal::start(bool keep, std::uint64_t scenario, int directory_fd) {
    // A second start() does not leak the descriptor of the first.
    if (fd_ >= 0) platform().close(fd_);
    fd_ = -1;
    if (!keep) return create(scenario, directory_fd);
    // No O_CREAT: a kept journal must exist. O_APPEND puts each write at the file's end, also
    // after the tail has been cut.
    const int fd = platform().open_retrying(std::string(JOURNAL_NAME).c_str(),
                                            O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY, 0);
    if (fd < 0) return errno;
    fd_ = fd;
    started_ = true;
    describes_a_year_ = !years_.empty();
    if (const int error = cut_torn_tail()) return error;
    // Written directly and not through append(), because read_state_files already moved tail_ past
    // these lines; append() would count them twice.
    for (const std::string& line : taken_in_) {
        // Its sequence and check were proven against the record before it when it was read.
        if (platform().write_fully(fd_, line.data(), line.size()) != 0 || platform().fdatasync(fd_) != 0)
            return errno;
    }
    taken_in_.clear();
    return 0;
}

// Before anything is appended: a record torn by a power cut goes, so that the next one follows
// the last whole record.
int RunJournal::cut_torn_tail() {
    if (read_length_ == whole_length_) return 0;
    // The cut is synced before anything is appended. Otherwise new bytes would follow the torn
    // ones on the same line and the record would fail its check.
    if (platform().ftruncate(fd_, static_cast<off_t>(whole_length_)) != 0) return errno;
    if (platform().fdatasync(fd_) != 0) return errno;
    read_length_ = whole_length_;
    return 0;
}

// The journal appears at its name whole, header synced; then the side files of any journal
// before it go, since none of them describes this run.
int RunJournal::create(std::uint64_t scenario, int directory_fd) {
    forget();
    journal_id_ = fresh_journal_id();
    scenario_ = scenario;
    const std::string temporary(NEW_JOURNAL_NAME);
    // O_TRUNC clears what an earlier, unfinished creation may have left at the temporary name.
    const int fd = platform().open_retrying(
        temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) return errno;
    fd_ = fd;
    started_ = true;
    describes_a_year_ = false;
    const std::string header =
        compose_line(std::string(JOURNAL_MAGIC) + ' ' + std::to_string(JOURNAL_VERSION) + ' ' +
                         hex64(journal_id_) + ' ' + hex64(scenario),
                     0, 0);
    if (const int error = platform().write_fully(fd_, header.data(), header.size())) return error;
    if (platform().fdatasync(fd_) != 0) return errno;
    // The first begin record is composed from this: sequence 0 + 1 = 1, seeded with the header's
    // check.
    tail_ = {0, checksum_of_line(header)};
    // The descriptor stays on the same file through the rename, so later records go into the
    // journal under its lasting name.
    if (platform().rename(temporary.c_str(), std::string(JOURNAL_NAME).c_str()) != 0) return errno;
    if (const int error = sync_directory(directory_fd)) return error;
    std::vector<std::string> names;
    if (platform().read_directory(".", names)) {
        for (const std::string& name : names) {
            // Last, and failures are ignored: a state file left over carries another journal id,
            // so read_state_files passes over it.
            if (is_side_file(name)) platform().unlink(name.c_str());
        }
    }
    return 0;
}

// Does not move tail_. With the tail at 4 the line gets sequence 5, so no other record may be
// appended between this and record_begin(), or the line would no longer follow the last one.
void RunJournal::compose_begin(JournalYear& year) const {
    std::string record = "begin " + std::to_string(year.year) + ' ' + digest_text(year.state_in) + ' ' +
                         digest_text(year.state_out) + ' ' + std::to_string(year.files.size());
    for (const JournalFile& file : year.files) {
        record += file.mode == RewriteMode::in_place ? " inplace " : " new ";
        record += journal_name_text(file.name);
        append_stat_key(record, file.before);
        record += ' ' + digest_text(file.old_digest) + ' ' + digest_text(file.new_digest) + ' ' +
                  hold_text(file.start_holding);
    }
    year.begin_sequence = tail_.sequence + 1;
    year.begin_line = compose_line(record, year.begin_sequence, tail_.checksum);
}

// The line must have been composed against the present tail_. On failure tail_ stays where it was,
// so it never names a record that was not synced.
int RunJournal::append(const std::string& line) {
    if (const int error = platform().write_fully(fd_, line.data(), line.size())) return error;
    if (platform().fdatasync(fd_) != 0) return errno;
    tail_ = {tail_.sequence + 1, checksum_of_line(line)};
    return 0;
}

int RunJournal::record_begin(const JournalYear& year) {
    // Set before the write, so that after a failed one, which may have left part of the record,
    // remove_if_unused() keeps the journal.
    describes_a_year_ = true;
    complete_ = false;
    return append(year.begin_line);
}

int RunJournal::record_done(std::int32_t year, const std::vector<StatKey>& after) {
    std::string record = "done " + std::to_string(year) + ' ' + std::to_string(after.size());
    for (const StatKey& key : after) append_stat_key(record, key);
    complete_ = false;
    return append(compose_line(record, tail_.sequence + 1, tail_.checksum));
}

int RunJournal::record_complete() {
    // A loaded journal that already ends with the marker gets no second one.
    if (complete_) return 0;
    const int error = append(compose_line("complete", tail_.sequence + 1, tail_.checksum));
    if (error == 0) complete_ = true;
    return error;
}

int RunJournal::write_state_file(std::int32_t year, const std::string& record,
                                 std::string_view payload) const {
    std::string bytes(STATE_MAGIC);
    // `record` must bring its own line end, since parse_state_file finds the payload by it.
    bytes += hex64(journal_id_) + '\n' + record;
    bytes.append(payload);
    // Covers the magic, id, record and payload, with seed 0: unlike journal lines, a state file is
    // proven by itself.
    const std::uint64_t checksum = record_checksum(bytes, 0);
    bytes.append(reinterpret_cast<const char*>(&checksum), sizeof checksum);
    return write_synced_file(state_file_name(year), bytes);
}

void RunJournal::remove() {
    if (fd_ >= 0) platform().close(fd_);
    fd_ = -1;
    started_ = false;
    std::vector<std::string> names;
    if (platform().read_directory(".", names)) {
        for (const std::string& name : names) {
            // The side files go before the journal, so if this stops halfway the journal is still
            // there for load() to find.
            if (is_side_file(name)) platform().unlink(name.c_str());
        }
    }
    platform().unlink(std::string(JOURNAL_NAME).c_str());
    platform().unlink(std::string(NEW_JOURNAL_NAME).c_str());
    forget();
}

void RunJournal::remove_if_unused() {
    if (started_ && !describes_a_year_) remove();
}

}  // namespace augprep
