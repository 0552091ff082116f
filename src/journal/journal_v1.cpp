/*
 * Reads an older run's journal back into a list of years and completes the last one if it was
 * begun but not recorded done. Loading checks each line's digest, then parses it strictly, because
 * the names it accepts are later renamed, written and unlinked. Finishing works out the state of
 * each file from the disk, chooses between going on and giving up, and only then changes anything.
 * The questions about years read what load() stored, so load() must come first.
 */
#include "journal/journal_v1.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "commit/digest.h"
#include "commit/file_replace.h"
#include "commit/new_file.h"
#include "os/platform.h"

namespace augprep {

namespace {

constexpr std::string_view CHECK_MARK = " #";
constexpr std::size_t MOST_FILES = 16;

// A grid file of a year in the run directory: the year's name by today's rule, letter case aside.
bool is_grid_file_name(std::string_view name) {
    const std::size_t point = name.find('.');
    if (point == std::string_view::npos || point == 0 || point > 4) return false;
    std::int32_t year = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + point, year);
    if (error != std::errc() || end != name.data() + point || year < JOURNAL_FIRST_YEAR ||
        year > JOURNAL_LAST_YEAR)
        return false;
    for (std::size_t k = 0; k < YEAR_FILE_COUNT; ++k) {
        // The name is rebuilt from the parsed year and compared, so a spelling that merely parses
        // to a valid year is refused unless it matches one of that year's files.
        const std::string expected = RunJournal::grid_file_name(year, k);
        if (expected.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size(); ++i) {
            const auto lower = [](char c) {
                return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            };
            same = same && lower(name[i]) == lower(expected[i]);
        }
        if (same) return true;
    }
    return false;
}

bool is_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An in-place copy is the prefix followed by digits alone. A new file is a point, the target's own
// name and the replacement tag, so a record cannot pair a target with another file's replacement.
bool is_source_of(std::string_view source, std::string_view target, bool in_place) {
    if (in_place)
        return source.starts_with(IN_PLACE_FILE_PREFIX) &&
               is_digits(source.substr(IN_PLACE_FILE_PREFIX.size()));
    return source.size() > target.size() + 1 && source[0] == '.' &&
           source.substr(1, target.size()) == target &&
           source.substr(1 + target.size()).starts_with(REPLACEMENT_TAG) && is_replacement_file_name(source);
}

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
    // The whole token must be the number: "12x" stops at the x and fails, and so does a value too
    // large for the type.
    template <class Number>
    bool number(Number& value) {
        std::string_view token;
        if (!next(token)) return false;
        const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
        return error == std::errc() && end == token.data() + token.size();
    }
    // The slash test runs on the converted value, so a path with a directory in it is refused
    // however the token spelled it.
    bool name(std::string& value) {
        std::string_view token;
        return next(token) && journal_name_from_text(token, value, true) && !value.empty() &&
               value.find('/') == std::string::npos;
    }
    // The device is read and passed over: it was never compared.
    bool identity(OlderFileIdentity& value) {
        std::uint64_t device = 0;
        return number(device) && number(value.inode) && number(value.size) && number(value.status_ns);
    }
    bool at_end() {
        std::string_view token;
        return !next(token);
    }

  private:
    std::string_view text_;
    std::size_t position_ = 0;
};

bool parse_begin(Tokens& tokens, OlderJournalYear& year) {
    std::size_t count = 0;
    if (!tokens.number(year.year) || !tokens.number(count) || count > MOST_FILES) return false;
    for (std::size_t k = 0; k < count; ++k) {
        OlderJournalFile file;
        std::string_view kind;
        if (!tokens.next(kind) || (kind != "new" && kind != "inplace")) return false;
        file.in_place = kind == "inplace";
        if (!tokens.name(file.target) || !tokens.name(file.source) || !tokens.identity(file.before))
            return false;
        // These names decide what is renamed, overwritten and unlinked later, so the target must
        // be a grid file and the source must fit that target and its mode.
        if (!is_grid_file_name(file.target) || !is_source_of(file.source, file.target, file.in_place))
            return false;
        year.files.push_back(std::move(file));
    }
    return tokens.at_end();
}

bool parse_done(Tokens& tokens, OlderJournalYear& year) {
    std::size_t count = 0;
    if (!tokens.number(count) || count > MOST_FILES) return false;
    for (std::size_t k = 0; k < count; ++k) {
        std::pair<std::string, OlderFileIdentity> file;
        if (!tokens.name(file.first) || !tokens.identity(file.second) || !is_grid_file_name(file.first))
            return false;
        year.after.push_back(std::move(file));
    }
    year.done = true;
    return tokens.at_end();
}

bool identity_of(const std::string& path, OlderFileIdentity& identity) {
    StatKey key;
    if (!stat_key_of(path, key)) return false;
    identity = {key.inode, key.size, key.status_ns};
    return true;
}

bool exists(const std::string& path) {
    struct stat info {};
    return platform().lstat(path.c_str(), &info) == 0;
}

int read_whole(const std::string& path, std::string& bytes) {
    const int fd = platform().open_retrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY, 0);
    if (fd < 0) return errno;
    const int error = platform().read_fully(fd, bytes);
    platform().close(fd);
    return error;
}

// The source is read whole before the target is opened, so an unreadable copy leaves the target
// alone. The copy stays, and a later run can write from it again.
int write_from_source(const OlderJournalFile& file) {
    std::string bytes;
    if (const int error = read_whole(file.source, bytes)) return error;
    const int fd = platform().open_retrying(file.target.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY, 0);
    if (fd < 0) return errno;
    return write_in_place(fd, bytes);
}

enum class FileState { to_rename, to_write, renamed, never_made, changed };

// A rename gives the target the new file's inode, so a target still matching `before` has not been
// replaced. With the new file present that means to_rename, or changed if the target differs; with
// it gone, never_made or renamed. Writing in place keeps the inode, so there the copy decides:
// while it exists, the target is written again from it.
FileState state_of(const OlderJournalFile& file) {
    OlderFileIdentity now;
    const bool target_as_before = identity_of(file.target, now) && now == file.before;
    if (file.in_place) return exists(file.source) ? FileState::to_write : FileState::renamed;
    if (exists(file.source)) return target_as_before ? FileState::to_rename : FileState::changed;
    return target_as_before ? FileState::never_made : FileState::renamed;
}

}  // namespace

JournalLoad OlderJournal::load(int& error) {
    years_.clear();
    complete_ = false;
    std::string bytes;
    if (const JournalLoad read = read_journal_bytes(bytes, error); read != JournalLoad::loaded) return read;
    std::size_t start = 0;
    bool header = false;
    while (start < bytes.size()) {
        const std::size_t end = bytes.find('\n', start);
        if (end == std::string::npos) break;  // a torn last record
        const std::string_view line(bytes.data() + start, end - start);
        start = end + 1;
        const std::size_t mark = line.rfind(CHECK_MARK);
        const std::string digest = hex64(fnv1a(line.substr(0, mark == std::string_view::npos ? 0 : mark)));
        // A line whose digest fails ends the reading, and the records before it still count. A
        // line whose digest holds but whose content makes no sense refuses the whole journal
        // instead.
        if (mark == std::string_view::npos || line.substr(mark + CHECK_MARK.size()) != digest) break;
        Tokens tokens(line.substr(0, mark));
        std::string_view kind;
        if (!tokens.next(kind)) return JournalLoad::untrusted;
        if (!header) {
            int version = 0;
            std::string_view scenario;
            if (kind != JOURNAL_MAGIC || !tokens.number(version) || version != 1 || !tokens.next(scenario))
                return JournalLoad::untrusted;
            const auto [last, failure] =
                std::from_chars(scenario.data(), scenario.data() + scenario.size(), scenario_, 16);
            // Zero is refused because written_elsewhere() takes it to mean that no header was
            // read.
            if (failure != std::errc() || last != scenario.data() + scenario.size() ||
                !tokens.number(directory_inode_) || directory_inode_ == 0 || !tokens.at_end())
                return JournalLoad::untrusted;
            header = true;
            continue;
        }
        bool sound = false;
        if (kind == "begin") {
            OlderJournalYear year;
            sound = parse_begin(tokens, year);
            years_.push_back(std::move(year));
        } else if (kind == "done") {
            std::int32_t year = 0;
            // Only the year begun last can be closed, and only once: begin 2001, begin 2002, done
            // 2001 is refused.
            if (tokens.number(year) && !years_.empty() && years_.back().year == year && !years_.back().done)
                sound = parse_done(tokens, years_.back());
        } else if (kind == "complete") {
            complete_ = true;
            sound = tokens.at_end();
        }
        if (!sound) return JournalLoad::untrusted;
    }
    // When even the first line is torn the journal still loads, with no years. The two values are
    // cleared so that none from an earlier load() remain.
    if (!header) {
        years_.clear();
        scenario_ = 0;
        directory_inode_ = 0;
    }
    return JournalLoad::loaded;
}

bool OlderJournal::written_elsewhere(int directory_fd) const {
    if (directory_inode_ == 0) return false;
    struct stat info {};
    const int result =
        directory_fd >= 0 ? platform().fstat(directory_fd, &info) : platform().stat(".", &info);
    return result == 0 && static_cast<std::uint64_t>(info.st_ino) != directory_inode_;
}

const OlderJournalYear* OlderJournal::unfinished_year() const {
    if (years_.empty() || years_.back().done) return nullptr;
    return &years_.back();
}

// The newest record of the year decides: if the year was begun again and not finished, an older
// done record does not count. One differing or missing file loses the whole year.
bool OlderJournal::done_as_left(std::int32_t year) const {
    for (auto known = years_.rbegin(); known != years_.rend(); ++known) {
        if (known->year != year) continue;
        if (!known->done || known->after.empty()) return false;
        for (const auto& [name, recorded] : known->after) {
            OlderFileIdentity now;
            if (!identity_of(name, now) || !(now == recorded)) return false;
        }
        return true;
    }
    return false;
}

std::vector<std::string> OlderJournal::needed_files() const {
    std::vector<std::string> names;
    if (const OlderJournalYear* year = unfinished_year()) {
        for (const OlderJournalFile& file : year->files) names.push_back(file.source);
    }
    return names;
}

bool OlderJournal::read_state(std::int32_t year, std::string& payload) {
    payload.clear();
    return read_whole(state_file_name(year), payload) == 0;
}

// Without O_CREAT a missing journal is an error, not a new file lacking its header. Success is
// reported only after fdatasync, since the caller then unlinks the copies a rerun would need.
int OlderJournal::append(const std::string& record) {
    const int fd = platform().open_retrying(std::string(JOURNAL_NAME).c_str(),
                                            O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY, 0);
    if (fd < 0) return errno;
    const std::string line = record + std::string(CHECK_MARK) + hex64(fnv1a(record)) + '\n';
    int error = platform().write_fully(fd, line.data(), line.size());
    if (error == 0 && platform().fdatasync(fd) != 0) error = errno;
    if (platform().close(fd) != 0 && error == 0) error = errno;
    return error;
}

// A failure returns `nothing` with `error` set, the same value as when no year is unfinished. The
// caller has to zero `error` first and test it afterwards, as some paths never write it.
OlderRecovery OlderJournal::finish_unfinished_year(int directory_fd, int& error) {
    const OlderJournalYear* unfinished = unfinished_year();
    if (unfinished == nullptr) return OlderRecovery::nothing;
    // The work is done on a copy, so after a failure years_ still holds the year as begun and
    // unfinished_year() keeps returning it.
    OlderJournalYear year = *unfinished;
    std::vector<FileState> states;
    bool any_changed = false;
    bool any_made = false;
    bool any_lost = false;
    for (const OlderJournalFile& file : year.files) {
        states.push_back(state_of(file));
        any_changed = any_changed || states.back() == FileState::changed;
        any_made = any_made || states.back() == FileState::renamed;
        any_lost = any_lost || states.back() == FileState::never_made;
    }
    const auto remove_sources = [&year] {
        for (const OlderJournalFile& file : year.files) platform().unlink(file.source.c_str());
    };
    // With two files, renamed beside never_made means that one is new and the other's new bytes
    // are gone, so the year is given up. Targets are left as they are, and unlinking a source
    // already renamed away simply fails.
    if (any_changed || (any_made && any_lost)) {
        remove_sources();
        return OlderRecovery::abandoned;
    }
    // With never_made beside to_rename, no new file has taken its target's name, and the year
    // cannot be completed without the missing one.
    if (!any_made && any_lost) {
        remove_sources();
        return OlderRecovery::untouched;
    }
    // Only to_rename, to_write and renamed are left here. If this stops after the first of two
    // renames, the next attempt finds that file renamed, skips it and goes on with the second.
    for (std::size_t k = 0; k < year.files.size(); ++k) {
        const OlderJournalFile& file = year.files[k];
        if (states[k] == FileState::to_rename &&
            platform().rename(file.source.c_str(), file.target.c_str()) != 0) {
            error = errno;
            return OlderRecovery::nothing;
        }
        if (states[k] == FileState::to_write && (error = write_from_source(file)) != 0)
            return OlderRecovery::nothing;
    }
    // The renames must be on disk before the record that says they happened, or a power loss could
    // keep the record and lose them.
    if (directory_fd >= 0 && platform().fsync(directory_fd) != 0) {
        error = errno;
        return OlderRecovery::nothing;
    }
    std::string record = "done " + std::to_string(year.year) + ' ' + std::to_string(year.files.size());
    for (const OlderJournalFile& file : year.files) {
        StatKey key;
        if (!stat_key_of(file.target, key)) {
            error = errno;
            return OlderRecovery::nothing;
        }
        record += ' ' + file.target + ' ' + std::to_string(key.device) + ' ' + std::to_string(key.inode) +
                  ' ' + std::to_string(key.size) + ' ' + std::to_string(key.status_ns);
        year.after.emplace_back(file.target, OlderFileIdentity{key.inode, key.size, key.status_ns});
    }
    if ((error = append(record)) != 0) return OlderRecovery::nothing;
    // Copies go only once the record is durable. After a crash before that, the next run finds
    // them as to_write and writes the targets again.
    for (const OlderJournalFile& file : year.files) {
        if (file.in_place) platform().unlink(file.source.c_str());
    }
    year.done = true;
    for (OlderJournalYear& known : years_) {
        if (known.year == year.year && !known.done) known = year;
    }
    return OlderRecovery::finished;
}

}  // namespace augprep
