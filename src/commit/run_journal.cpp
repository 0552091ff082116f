/*
 * Keeps an append-only text journal in the run directory, from which a later run learns which
 * years were begun, done or left half way. Each record is one line ended by a hash of its text;
 * the first names the scenario and the directory's inode, and a year's begin record comes before
 * its done record. Loading replays the lines into the list of years, ends at a torn line, and
 * distrusts a line whose hash fits but whose content makes no sense. Starting keeps or empties the
 * journal by what was loaded, so loading goes first.
 */
#include "commit/run_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "commit/new_file.h"
#include "os/platform.h"

namespace augprep {

namespace {

constexpr std::string_view MAGIC = "augprep-journal";
constexpr std::string_view CHECK_MARK = " #";
constexpr std::size_t JOURNAL_SIZE_LIMIT = std::size_t{64} << 20;
constexpr std::array<std::string_view, 10> GRID_SUFFIXES = {
    ".mi", ".agw", ".06.pmp", ".07.pmp", ".08.pmp", ".09.pmp", ".06.rcg", ".07.rcg", ".08.rcg", ".09.rcg"};

std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        // The cast keeps bytes from 0x80 up from being sign-extended into the upper bits where
        // char is signed.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// Gives 16 lower-case digits with leading zeros (255 gives 00000000000000ff), since load compares
// the hash as text and not as a number.
std::string hex(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

bool plain_name_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// A space separates tokens and a newline ends a record, so neither may appear raw in a name: "a b"
// becomes "a%20b", and '%' itself becomes "%25".
std::string encoded(std::string_view name) {
    std::string text;
    for (const char c : name) {
        if (plain_name_byte(c)) {
            text += c;
        } else {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(c));
            text += escape;
        }
    }
    return text;
}

bool decoded(std::string_view text, std::string& name) {
    name.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            name += text[i];
            continue;
        }
        unsigned value = 0;
        // Two digits must follow the '%': "%4" at the end of the text is refused here, and "%4g"
        // below, because only one digit is read.
        if (i + 2 >= text.size()) return false;
        const auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        if (error != std::errc() || end != text.data() + i + 3) return false;
        name += static_cast<char>(value);
        i += 2;
    }
    return true;
}

// A grid file of a year in the run directory: the four-character year text and one of the ten
// suffixes.
bool is_grid_file_name(std::string_view name) {
    for (const std::string_view suffix : GRID_SUFFIXES) {
        if (name.size() != 4 + suffix.size() || !name.ends_with(suffix)) continue;
        for (std::size_t i = 0; i < 4; ++i) {
            const char c = name[i];
            if (!((c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '*')) return false;
        }
        return true;
    }
    return false;
}

bool is_digits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The new file of `target` that a replacement makes, or the side file of a file rewritten in place.
bool is_source_of(std::string_view source, std::string_view target, bool in_place) {
    if (in_place)
        return source.starts_with(IN_PLACE_FILE_PREFIX) &&
               is_digits(source.substr(IN_PLACE_FILE_PREFIX.size()));
    // The target's whole name must follow the dot, so for "2001.mi" the name
    // ".2001.mi.augprep-1234" passes. A grid file name has at most 11 characters, too few for
    // make_new_file_name to shorten it.
    return source.size() > target.size() + 1 && source[0] == '.' &&
           source.substr(1, target.size()) == target &&
           source.substr(1 + target.size()).starts_with(REPLACEMENT_TAG) && is_replacement_file_name(source);
}

// Reads a record's text from left to right. A token is a view into that text, which must outlive
// it, and a token that fails to parse is consumed all the same.
class Tokens {
  public:
    explicit Tokens(std::string_view text) : text_(text) {}
    bool next(std::string_view& token) {
        while (position_ < text_.size() && text_[position_] == ' ') ++position_;
        if (position_ >= text_.size()) return false;
        const std::size_t end = std::min(text_.find(' ', position_), text_.size());
        token = text_.substr(position_, end - position_);
        position_ = end;
        return true;
    }
    template <class Number>
    bool number(Number& value) {
        std::string_view token;
        if (!next(token)) return false;
        // The whole token must be the number: "12x" is refused, and so is a value too large for
        // the type.
        const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
        return error == std::errc() && end == token.data() + token.size();
    }
    bool name(std::string& value) {
        std::string_view token;
        // The slash is looked for after decoding, so "%2F" cannot bring one in and the name has a
        // single component.
        return next(token) && decoded(token, value) && !value.empty() && value.find('/') == std::string::npos;
    }
    bool identity(FileIdentity& value) {
        // Read at fixed widths, in the order append_identity writes them, because the system's own
        // types differ in size between platforms.
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        if (!number(device) || !number(inode) || !number(size) || !number(value.change_ns)) return false;
        value.device = static_cast<dev_t>(device);
        value.inode = static_cast<ino_t>(inode);
        value.size = static_cast<off_t>(size);
        return true;
    }
    bool at_end() {
        std::string_view token;
        return !next(token);
    }

  private:
    std::string_view text_;
    std::size_t position_ = 0;
};

void append_identity(std::string& record, const FileIdentity& identity) {
    record += ' ' + std::to_string(static_cast<std::uint64_t>(identity.device)) + ' ' +
              std::to_string(static_cast<std::uint64_t>(identity.inode)) + ' ' +
              std::to_string(static_cast<std::int64_t>(identity.size)) + ' ' +
              std::to_string(identity.change_ns);
}

// One record as it is parsed; false when it does not make sense (which makes the journal untrusted).
enum class Parsed { ok, torn, untrusted };

// Reads what follows the word "begin": the year, the count, then for each file its kind, target,
// source and identity, as in "2001 1 new 2001.mi .2001.mi.augprep-1234 8 77 512 5000000020". The
// names are held to the forms a commit uses, since recovery renames and unlinks by them.
Parsed parse_begin(Tokens& tokens, JournalYear& year) {
    std::size_t count = 0;
    if (!tokens.number(year.year) || !tokens.number(count) || count > 16) return Parsed::untrusted;
    for (std::size_t k = 0; k < count; ++k) {
        JournalFile file;
        std::string_view kind;
        if (!tokens.next(kind) || (kind != "new" && kind != "inplace")) return Parsed::untrusted;
        file.in_place = kind == "inplace";
        if (!tokens.name(file.target) || !tokens.name(file.source) || !tokens.identity(file.before))
            return Parsed::untrusted;
        if (!is_grid_file_name(file.target) || !is_source_of(file.source, file.target, file.in_place))
            return Parsed::untrusted;
        year.files.push_back(std::move(file));
    }
    return tokens.at_end() ? Parsed::ok : Parsed::untrusted;
}

// The year's number was already read by load, which matched it with the last year begun. The names
// and identities go to `after`: what the files looked like once committed.
Parsed parse_done(Tokens& tokens, JournalYear& year) {
    std::size_t count = 0;
    if (!tokens.number(count) || count > 16) return Parsed::untrusted;
    for (std::size_t k = 0; k < count; ++k) {
        std::pair<std::string, FileIdentity> file;
        if (!tokens.name(file.first) || !tokens.identity(file.second) || !is_grid_file_name(file.first))
            return Parsed::untrusted;
        year.after.push_back(std::move(file));
    }
    year.done = true;
    return tokens.at_end() ? Parsed::ok : Parsed::untrusted;
}

// The inode of the run directory (`directory_fd`, or the current directory when there is no
// handle): what tells the directory a journal was written in from a copy of it. Gives 0 or the
// errno.
int directory_inode(int directory_fd, std::uint64_t& inode) {
    struct stat info {};
    const int result =
        directory_fd >= 0 ? platform().fstat(directory_fd, &info) : platform().stat(".", &info);
    if (result != 0) return errno;
    inode = static_cast<std::uint64_t>(info.st_ino);
    return 0;
}

}  // namespace

bool identity_of(const std::string& path, FileIdentity& identity) {
    struct stat info {};
    if (platform().stat(path.c_str(), &info) != 0) return false;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.size = info.st_size;
    // The seconds are widened before the multiplication; 5 s and 20 ns give 5000000020. Writing to
    // a file or changing its mode moves this time even where inode and size stay the same.
    identity.change_ns = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    return true;
}

RunJournal::~RunJournal() {
    if (fd_ >= 0) platform().close(fd_);
}

// Gives `none` without a journal, `failed` with `error` set when it cannot be read, and
// `untrusted` when it is not a regular file of this user or a whole record makes no sense. After
// `untrusted`, years parsed before the bad record are still in the list.
JournalLoad RunJournal::load(int& error) {
    years_.clear();
    complete_ = false;
    const std::string name(JOURNAL_NAME);
    // O_NOFOLLOW turns a symbolic link into ELOOP, and O_NONBLOCK keeps the open from waiting if
    // the name is a pipe.
    const int fd = platform().open_retrying(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0);
    if (fd < 0 && errno == ENOENT) return JournalLoad::none;
    if (fd < 0 && errno == ELOOP) return JournalLoad::untrusted;
    if (fd < 0) {
        error = errno;
        return JournalLoad::failed;
    }
    struct stat info {};
    std::string bytes;
    if (platform().fstat(fd, &info) != 0) {
        error = errno;
    } else if (!S_ISREG(info.st_mode) || info.st_uid != platform().geteuid()) {
        platform().close(fd);
        return JournalLoad::untrusted;
    } else {
        error = platform().read_fully(fd, bytes, JOURNAL_SIZE_LIMIT);
    }
    platform().close(fd);
    if (error != 0) return JournalLoad::failed;
    std::size_t start = 0;
    bool header = false;
    while (start < bytes.size()) {
        const std::size_t end = bytes.find('\n', start);
        if (end == std::string::npos) break;  // a torn last record
        const std::string_view line(bytes.data() + start, end - start);
        start = end + 1;
        const std::size_t mark = line.rfind(CHECK_MARK);
        if (mark == std::string_view::npos ||
            line.substr(mark + CHECK_MARK.size()) != hex(fnv1a(line.substr(0, mark))))
            break;  // torn: nothing after it was ever synced after it
        Tokens tokens(line.substr(0, mark));
        std::string_view kind;
        if (!tokens.next(kind)) return JournalLoad::untrusted;
        if (!header) {
            int version = 0;
            std::string_view digest;
            if (kind != MAGIC || !tokens.number(version) || version != JOURNAL_VERSION ||
                !tokens.next(digest))
                return JournalLoad::untrusted;
            const auto [last, failure] =
                std::from_chars(digest.data(), digest.data() + digest.size(), scenario_, 16);
            // Inode 0 is refused because written_elsewhere takes it to mean that no directory is
            // known.
            if (failure != std::errc() || last != digest.data() + digest.size() ||
                !tokens.number(directory_inode_) || directory_inode_ == 0 || !tokens.at_end())
                return JournalLoad::untrusted;
            header = true;
            continue;
        }
        Parsed parsed = Parsed::untrusted;
        if (kind == "begin") {
            JournalYear year;
            parsed = parse_begin(tokens, year);
            years_.push_back(std::move(year));
        } else if (kind == "done") {
            std::int32_t year = 0;
            // Only the last year begun can be finished: "done 2002" behind "begin 2001" is
            // untrusted, and so is a second "done 2001".
            if (tokens.number(year) && !years_.empty() && years_.back().year == year && !years_.back().done)
                parsed = parse_done(tokens, years_.back());
        } else if (kind == "complete") {
            complete_ = true;
            parsed = Parsed::ok;
        }
        if (parsed != Parsed::ok) return JournalLoad::untrusted;
    }
    if (!header) {
        // Created but its first record never made it: nothing was changed under it.
        years_.clear();
        scenario_ = 0;
        directory_inode_ = 0;
    }
    return JournalLoad::loaded;
}

bool RunJournal::written_elsewhere(int directory_fd) const {
    if (directory_inode_ == 0) return false;
    std::uint64_t here = 0;
    return directory_inode(directory_fd, here) == 0 && here != directory_inode_;
}

// Only the last entry is looked at, so a begun year with another begun after it is not reported.
// The pointer leads into the list and is good only until the list changes.
const JournalYear* RunJournal::unfinished_year() const {
    if (years_.empty() || years_.back().done) return nullptr;
    return &years_.back();
}

bool RunJournal::still_as_committed(const JournalYear& year) {
    // A year without recorded identities leaves nothing to compare, so it does not count as
    // committed.
    if (!year.done || year.after.empty()) return false;
    for (const auto& [name, recorded] : year.after) {
        FileIdentity now;
        if (!identity_of(name, now) || !(now == recorded)) return false;
    }
    return true;
}

// The new files and side files that recovery would need to finish the last year begun; empty when
// that year is done.
std::vector<std::string> RunJournal::needed_files() const {
    std::vector<std::string> names;
    if (const JournalYear* year = unfinished_year()) {
        for (const JournalFile& file : year->files) names.push_back(file.source);
    }
    return names;
}

int RunJournal::start(std::uint64_t scenario, int directory_fd) {
    const std::string name(JOURNAL_NAME);
    // Records are kept when they are of the same scenario, hold a year and are not marked
    // complete; new ones then go behind them. Otherwise O_TRUNC empties the journal and a new
    // header is written.
    const bool keep = scenario == scenario_ && !years_.empty() && !complete_;
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NOCTTY;
    if (!keep) flags |= O_TRUNC;
    if (fd_ >= 0) platform().close(fd_);
    fd_ = -1;
    const int fd = platform().open_retrying(name.c_str(), flags, 0600);
    if (fd < 0) return errno;
    fd_ = fd;
    started_ = true;
    describes_a_year_ = keep;
    if (keep) return 0;
    years_.clear();
    complete_ = false;
    scenario_ = scenario;
    if (const int error = directory_inode(directory_fd, directory_inode_)) return error;
    if (const int error = append(std::string(MAGIC) + ' ' + std::to_string(JOURNAL_VERSION) + ' ' +
                                 hex(scenario) + ' ' + std::to_string(directory_inode_)))
        return error;
    // The journal's name must be on the medium before any rename it describes can be.
    if (directory_fd >= 0 && platform().fsync(directory_fd) != 0) return errno;
    return 0;
}

// When this gives 0 the record is synced; a failure may leave part of a line behind. `record` must
// hold no newline, which is why names go through encoded first.
int RunJournal::append(const std::string& record) {
    if (fd_ < 0) {
        // A recovery appends to the journal it read, before the run starts its own.
        fd_ = platform().open_retrying(std::string(JOURNAL_NAME).c_str(),
                                       O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY, 0);
        if (fd_ < 0) return errno;
    }
    const std::string line = record + std::string(CHECK_MARK) + hex(fnv1a(record)) + '\n';
    if (const int error = platform().write_fully(fd_, line.data(), line.size())) return error;
    if (platform().fdatasync(fd_) != 0) return errno;
    return 0;
}

int RunJournal::record_begin(const JournalYear& year) {
    // Set before the append, because a failed write may still have left part of the record;
    // remove_if_unused then leaves the journal alone.
    describes_a_year_ = true;
    std::string record = "begin " + std::to_string(year.year) + ' ' + std::to_string(year.files.size());
    for (const JournalFile& file : year.files) {
        record += file.in_place ? " inplace " : " new ";
        record += encoded(file.target) + ' ' + encoded(file.source);
        append_identity(record, file.before);
    }
    return append(record);
}

// `year.after` must hold the identities taken after the renames, for still_as_committed compares
// the files with them. The list in memory changes only in note_done.
int RunJournal::record_done(const JournalYear& year) {
    std::string record = "done " + std::to_string(year.year) + ' ' + std::to_string(year.after.size());
    for (const auto& [name, identity] : year.after) {
        record += ' ' + encoded(name);
        append_identity(record, identity);
    }
    return append(record);
}

int RunJournal::record_complete() {
    const int error = append("complete");
    if (error == 0) complete_ = true;
    return error;
}

void RunJournal::note_done(const JournalYear& year) {
    for (JournalYear& known : years_) {
        // A year already done is left as it is, and one that is not in the list is not added.
        if (known.year == year.year && !known.done) known = year;
    }
}

void RunJournal::remove() {
    if (fd_ >= 0) platform().close(fd_);
    fd_ = -1;
    started_ = false;
    std::vector<std::string> names;
    if (platform().read_directory(".", names)) {
        for (const std::string& name : names) {
            // These prefixes are the ones in_place_file and state_file build on, so files of
            // earlier runs go too. When the directory cannot be read, only the journal itself is
            // removed.
            if (name.starts_with(STATE_FILE_PREFIX) || name.starts_with(IN_PLACE_FILE_PREFIX))
                platform().unlink(name.c_str());
        }
    }
    platform().unlink(std::string(JOURNAL_NAME).c_str());
    years_.clear();
    complete_ = false;
    scenario_ = 0;
    directory_inode_ = 0;
}

// A journal that was kept by start, or for which a begin record was tried, stays; one with no more
// than its header goes.
void RunJournal::remove_if_unused() {
    if (started_ && !describes_a_year_) remove();
}

// The index is plain decimal, because is_source_of accepts nothing but digits behind the prefix.
std::string RunJournal::in_place_file(std::size_t index) {
    return std::string(IN_PLACE_FILE_PREFIX) + std::to_string(index);
}

std::string RunJournal::state_file(std::int32_t year) {
    return std::string(STATE_FILE_PREFIX) + std::to_string(year);
}

}  // namespace augprep
