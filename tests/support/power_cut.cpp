/*
 * Records what a run does to its directory and works out what a power cut could have left of it.
 * CallRecorder sits on the platform layer, forwards each call and logs the successful changes and
 * syncs in the order they happened. PowerCutModel takes a DirectorySnapshot from before the first
 * event, replays the log up to a chosen event, and keeps names and file bytes twice, as the
 * running system sees them and as the last syncs made them durable. From the gap between the two
 * it draws possible states, which materialize writes out as real files.
 */
#include "support/power_cut.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "support/temp_dir.h"

namespace augprep::test {

namespace fs = std::filesystem;

namespace {

// The nine permission bits with set-user-ID, set-group-ID and sticky; the file type in st_mode is
// masked off.
constexpr std::uint32_t PERMISSION_BITS = 07777;
constexpr std::size_t PAGE = PowerCutModel::PAGE_BYTES;
// A state found again is dropped, so there are fewer distinct states than tries; this bounds the
// search where only a few exist.
constexpr std::size_t TRIES_PER_STATE = 4;

// A recording that missed an event would make every later state wrong: better no run at all.
[[noreturn]] void give_up(const char* what) {
    // Reads errno, so a caller must come here straight from the failed call.
    std::fprintf(stderr, "power-cut recording: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

// Brings "./a.txt" and "././a.txt" to "a.txt", so that one file has one name in the log. Other
// spellings stay as they are; one that still holds a '/' then counts as outside the run directory,
// even if it leads back into it.
std::string relative_name(const char* path) {
    std::string_view name(path);
    while (name.size() > 2 && name.substr(0, 2) == "./") name.remove_prefix(2);
    return std::string(name);
}

bool outside_run_directory(const std::string& name) {
    return name.empty() || name.find('/') != std::string::npos;
}

// For a directory other than the run directory; any such path holds a '/', as the model expects.
std::string path_of_directory(int fd) {
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t size = ::readlink(link.c_str(), target, sizeof target);
    // The fallback holds a '/' too, so a sync of an unknown directory is never taken for one of
    // the run directory. readlink adds no terminating zero, hence the string is built from the
    // size.
    if (size <= 0) return "/unknown-directory";
    return std::string(target, static_cast<std::size_t>(size));
}

// Must be asked before the write, which moves the position. With O_APPEND the system writes at the
// end of the file whatever the position is, so the size is the offset. A failed lseek gives -1,
// which the caller turns into give_up.
off_t next_write_offset(int fd) {
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0) give_up("cannot read the flags of a handle");
    if ((status & O_APPEND) == 0) return ::lseek(fd, 0, SEEK_CUR);
    struct stat info {};
    if (::fstat(fd, &info) != 0) give_up("cannot read the size of a file");
    return info.st_size;
}

// The log: per event its kind, inode, offset, length and mode, then name, target and bytes, each
// with its size before it, in the host's order (the log is read back on the machine it was made).
void put_number(std::string& out, std::uint64_t value) {
    char raw[sizeof value];
    std::memcpy(raw, &value, sizeof value);
    out.append(raw, sizeof raw);
}

void put_text(std::string& out, const std::string& text) {
    put_number(out, text.size());
    out += text;
}

std::string encoded(const RecordedEvent& event) {
    std::string out;
    // The fixed part takes 57 bytes: 1 for the kind, 4 numbers of 8, and 3 sizes of 8. So 64 plus
    // the texts holds the record without growing.
    out.reserve(64 + event.name.size() + event.target.size() + event.bytes.size());
    out.push_back(static_cast<char>(event.kind));
    put_number(out, event.inode);
    put_number(out, event.offset);
    put_number(out, event.length);
    // Widened to eight bytes like the other numbers; LogReader::next reads it as such and narrows
    // it again. The order of fields here and there must stay the same.
    put_number(out, event.mode);
    put_text(out, event.name);
    put_text(out, event.target);
    put_text(out, event.bytes);
    return out;
}

// Reads records back in the order in which encoded writes them. remaining_ counts the bytes left,
// so that a size read from the log is checked before memory is taken for it.
class LogReader {
  public:
    explicit LogReader(const fs::path& file) : in_(file, std::ios::binary) {
        if (!in_) throw std::runtime_error("cannot read the call log " + file.string());
        // The size is fixed at opening; what is appended later is not read.
        remaining_ = static_cast<std::uint64_t>(fs::file_size(file));
    }

    // False at the end, or at a record cut short.
    bool next(RecordedEvent& event) {
        char kind = 0;
        std::uint64_t mode = 0;
        if (!take(&kind, 1)) return false;
        // An unknown kind means the log is damaged and throws, whereas a short last record just
        // ends the reading. The bound is chmod's value, so a kind added above it needs a new bound
        // here.
        if (static_cast<unsigned char>(kind) > static_cast<unsigned char>(EventKind::chmod)) {
            throw std::runtime_error("the call log holds an unknown event kind");
        }
        event.kind = static_cast<EventKind>(kind);
        if (!take_number(event.inode) || !take_number(event.offset) || !take_number(event.length) ||
            !take_number(mode)) {
            return false;
        }
        event.mode = static_cast<std::uint32_t>(mode);
        return take_text(event.name) && take_text(event.target) && take_text(event.bytes);
    }

  private:
    bool take(char* raw, std::uint64_t count) {
        if (count > remaining_) return false;
        in_.read(raw, static_cast<std::streamsize>(count));
        remaining_ -= count;
        return static_cast<bool>(in_);
    }
    bool take_number(std::uint64_t& value) {
        char raw[sizeof value];
        if (!take(raw, sizeof raw)) return false;
        std::memcpy(&value, raw, sizeof value);
        return true;
    }
    bool take_text(std::string& text) {
        std::uint64_t size = 0;
        // Without this test a damaged size could make resize ask for an enormous block.
        if (!take_number(size) || size > remaining_) return false;
        text.resize(static_cast<std::size_t>(size));
        return take(text.data(), size);
    }

    std::ifstream in_;
    std::uint64_t remaining_ = 0;
};

const char* kind_name(EventKind kind) {
    switch (kind) {
        case EventKind::create:
            return "create";
        case EventKind::truncate:
            return "truncate";
        case EventKind::write:
            return "write";
        case EventKind::rename:
            return "rename";
        case EventKind::unlink:
            return "unlink";
        case EventKind::sync_file:
            return "sync_file";
        case EventKind::sync_directory:
            return "sync_directory";
        case EventKind::chmod:
            return "chmod";
    }
    return "?";
}

// Shows the first 24 bytes, with anything outside printable ASCII in hex, so a newline comes out
// as \x0a. The size in front is that of the whole string.
void print_bytes(std::ostream& out, const std::string& bytes) {
    constexpr std::size_t SHOWN = 24;
    out << bytes.size() << " bytes \"";
    for (const char byte : bytes.substr(0, SHOWN)) {
        // A plain char may be signed, and a byte such as 0xff would then print as a long negative
        // pattern.
        const auto code = static_cast<unsigned char>(byte);
        if (code >= 0x20 && code < 0x7f) {
            out << byte;
        } else {
            // The base and the fill character stick to a stream, so both are put back; the width
            // resets itself.
            out << "\\x" << std::hex << std::setw(2) << std::setfill('0') << static_cast<unsigned>(code)
                << std::dec << std::setfill(' ');
        }
    }
    out << (bytes.size() > SHOWN ? "\"..." : "\"");
}

// A rename, unlink or create as the system does it on one directory's names; `Id` is whatever
// stands for a file (the system's inode number, or the model's).
template <typename Id>
void change_names(std::map<std::string, Id>& names, EventKind kind, const std::string& name,
                  const std::string& target, Id file) {
    if (kind == EventKind::create) {
        names.emplace(name, file);
    } else if (kind == EventKind::unlink) {
        names.erase(name);
    } else if (kind == EventKind::rename) {
        const auto source = names.find(name);
        // Happens when a replay leaves out an earlier change: if the creation of the source was
        // lost, its rename has nothing to move.
        if (source == names.end()) return;
        const auto replaced = names.find(target);
        // Two names of one file (or one name twice): the system leaves both.
        if (replaced != names.end() && replaced->second == source->second) return;
        // Copied first, because erase invalidates source.
        const Id moved = source->second;
        names.erase(source);
        names[target] = moved;
    }
}

std::size_t uniform(std::mt19937_64& random, std::size_t choices) {
    // The distribution includes both ends, hence the minus one; choices must be at least 1.
    return std::uniform_int_distribution<std::size_t>(0, choices - 1)(random);
}

// Pages where the durable and the current bytes differ, and every page reaching past the shorter.
std::vector<std::size_t> differing_pages(const std::string& durable, const std::string& current) {
    const std::size_t common = std::min(durable.size(), current.size());
    const std::size_t longest = std::max(durable.size(), current.size());
    std::vector<std::size_t> pages;
    for (std::size_t start = 0; start < longest; start += PAGE) {
        const std::size_t end = std::min(start + PAGE, longest);
        // Take durable bytes of one and a half pages that grow to three. Page 1 ends past the
        // common length, so it is pending even if its shared half is equal, and so is page 2: the
        // result is 1 and 2. The page numbers come out in ascending order, which length_after
        // relies on.
        if (end > common || durable.compare(start, end - start, current, start, end - start) != 0) {
            pages.push_back(start / PAGE);
        }
    }
    return pages;
}

// What became of a pending page: its current bytes arrived, its space arrived without its new data
// so that those bytes read as zero, or nothing of it arrived. random_writeback casts a number from
// 0 to 2 to this type, so that draw must follow the number of values.
enum class PageFate { kept, zeroed, dropped };

// How the writeback of one file's pending pages may have ended.
struct Writeback {
    std::vector<PageFate> fates;  // one per pending page
    // Matters just where the current bytes are shorter than the durable ones; length_after does
    // not look at it otherwise.
    bool truncation_kept = false;
};

// Draws one of four patterns with equal chance: all pages kept, all dropped, a leading run kept,
// or each page on its own. In the last two the truncation keeps the coin toss made at the start.
Writeback random_writeback(std::size_t pending, std::mt19937_64& random) {
    Writeback writeback;
    writeback.truncation_kept = uniform(random, 2) == 0;
    // Every mix is possible page by page; the whole-file and in-order outcomes are the usual
    // ones, and would almost never come out of independent draws over a large file.
    switch (uniform(random, 4)) {
        case 0:
            writeback.fates.assign(pending, PageFate::kept);
            writeback.truncation_kept = true;
            break;
        case 1:
            writeback.fates.assign(pending, PageFate::dropped);
            writeback.truncation_kept = false;
            break;
        case 2: {
            // The plus one lets both extremes occur: with 3 pending pages, 0, 1, 2 or 3 of them
            // are written.
            const std::size_t written = uniform(random, pending + 1);
            writeback.fates.assign(pending, PageFate::dropped);
            std::fill_n(writeback.fates.begin(), written, PageFate::kept);
            break;
        }
        default:
            for (std::size_t page = 0; page < pending; ++page) {
                writeback.fates.push_back(static_cast<PageFate>(uniform(random, 3)));
            }
    }
    return writeback;
}

// A dropped page past the durable length ends the file there (never before the durable length); a
// pending truncation ends it at either length.
std::size_t length_after(const std::string& durable, const std::string& current,
                         const std::vector<std::size_t>& pending, const Writeback& writeback) {
    // With a pending truncation the length depends on that alone, not on the fate of the pages.
    if (current.size() < durable.size()) return writeback.truncation_kept ? current.size() : durable.size();
    for (std::size_t i = 0; i < pending.size(); ++i) {
        const std::size_t start = pending[i] * PAGE;
        // The first dropped page past the durable length decides. With durable bytes of one and a
        // half pages, current bytes of three and pages 1 and 2 pending, dropping page 1 ends the
        // file at one and a half pages, while dropping page 2 alone ends it at two.
        if (writeback.fates[i] == PageFate::dropped && start + PAGE > durable.size()) {
            return std::max(start, durable.size());
        }
    }
    return current.size();
}

// Starts from the current bytes cut to the chosen length and then takes back the pages that were
// not kept. Expects the length that length_after gave for the same writeback.
std::string mixed_bytes(const std::string& durable, const std::string& current,
                        const std::vector<std::size_t>& pending, const Writeback& writeback,
                        std::size_t length) {
    std::string bytes = current.substr(0, length);
    // Past a pending truncation the durable bytes stay.
    if (length > current.size()) bytes.append(durable, current.size(), length - current.size());
    // Bytes from here on were appended from the durable ones and need no more work; current has
    // none to compare there.
    const std::size_t written_end = std::min(length, current.size());
    for (std::size_t i = 0; i < pending.size(); ++i) {
        if (writeback.fates[i] == PageFate::kept) continue;
        const std::size_t start = pending[i] * PAGE;
        const std::size_t end = std::min(start + PAGE, written_end);
        for (std::size_t at = start; at < end; ++at) {
            // A byte that is the same in both versions counts as already on the medium, so a
            // zeroed page keeps it. Durable "abc" and current "abXY" give "ab" and two zero bytes
            // when the page is zeroed.
            const bool synced = at < durable.size() && durable[at] == current[at];
            if (writeback.fates[i] == PageFate::dropped) {
                bytes[at] = at < durable.size() ? durable[at] : '\0';
            } else if (!synced) {
                bytes[at] = '\0';
            }
        }
    }
    return bytes;
}

std::string read_whole_file(const fs::path& path) {
    // O_NOFOLLOW makes a symbolic link in the last part of the path an error instead of reading
    // its target.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw std::runtime_error("cannot read " + path.string());
    std::string bytes;
    char block[65536];
    for (;;) {
        const ssize_t count = ::read(fd, block, sizeof block);
        // A signal may interrupt the read before any byte came; that is neither the end of the
        // file nor a failure.
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            ::close(fd);
            if (count < 0) throw std::runtime_error("cannot read " + path.string());
            return bytes;
        }
        bytes.append(block, static_cast<std::size_t>(count));
    }
}

void write_new_file(const fs::path& path, const std::string& bytes, std::uint32_t mode) {
    // Uses the system calls directly, so an installed platform layer neither records nor alters
    // them. O_EXCL turns a file that is already there into an error instead of overwriting it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());
    std::size_t done = 0;
    bool failed = false;
    while (!failed && done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        // A write that takes nothing counts as failed, or the loop could run forever.
        failed = written <= 0;
        if (!failed) done += static_cast<std::size_t>(written);
    }
    // The mode comes last, so that a file without write permission still gets its bytes.
    failed = failed || ::fchmod(fd, static_cast<mode_t>(mode)) != 0;
    // close stands first in the condition, so the handle is given back after a failure as well.
    if (::close(fd) != 0 || failed) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// This and the functions below build one event per kind and fill the fields that kind uses; the
// others keep their defaults. The initialisers must follow the order in which the fields are
// declared.
RecordedEvent RecordedEvent::create(std::string name, std::uint64_t inode, std::uint32_t mode) {
    return {.kind = EventKind::create, .name = std::move(name), .inode = inode, .mode = mode};
}

// Stands for any change of length, so it can make a file longer as well as shorter.
RecordedEvent RecordedEvent::truncate(std::uint64_t inode, std::uint64_t length) {
    return {.kind = EventKind::truncate, .inode = inode, .length = length};
}

RecordedEvent RecordedEvent::write(std::uint64_t inode, std::uint64_t offset, std::string bytes) {
    return {.kind = EventKind::write, .inode = inode, .offset = offset, .bytes = std::move(bytes)};
}

// Carries no inode: the model finds the file by its old name when it replays the event.
RecordedEvent RecordedEvent::rename(std::string from, std::string to) {
    return {.kind = EventKind::rename, .name = std::move(from), .target = std::move(to)};
}

RecordedEvent RecordedEvent::unlink(std::string name) {
    return {.kind = EventKind::unlink, .name = std::move(name)};
}

RecordedEvent RecordedEvent::sync_file(std::uint64_t inode) {
    return {.kind = EventKind::sync_file, .inode = inode};
}

// The name "." stands for the run directory, the one directory whose syncs the model applies.
RecordedEvent RecordedEvent::sync_directory(std::string directory) {
    return {.kind = EventKind::sync_directory, .name = std::move(directory)};
}

RecordedEvent RecordedEvent::chmod(std::uint64_t inode, std::uint32_t mode) {
    return {.kind = EventKind::chmod, .inode = inode, .mode = mode};
}

std::ostream& operator<<(std::ostream& out, const RecordedEvent& event) {
    out << kind_name(event.kind);
    switch (event.kind) {
        case EventKind::create:
            // The base is set back after the mode, or later numbers on the same stream would come
            // out in octal.
            return out << " \"" << event.name << "\" inode " << event.inode << " mode 0" << std::oct
                       << event.mode << std::dec;
        case EventKind::truncate:
            return out << " inode " << event.inode << " to " << event.length;
        case EventKind::write:
            out << " inode " << event.inode << " at " << event.offset << ": ";
            print_bytes(out, event.bytes);
            return out;
        case EventKind::rename:
            return out << " \"" << event.name << "\" to \"" << event.target << "\"";
        case EventKind::unlink:
        case EventKind::sync_directory:
            return out << " \"" << event.name << "\"";
        case EventKind::sync_file:
            return out << " inode " << event.inode;
        case EventKind::chmod:
            return out << " inode " << event.inode << " mode 0" << std::oct << event.mode << std::dec;
    }
    return out;
}

CallRecorder::CallRecorder(const fs::path& log_file)
    : log_fd_(::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600)) {
    if (log_fd_ < 0) throw std::runtime_error("cannot open the call log " + log_file.string());
    // Fixes the run directory for the recorder's lifetime. Names are logged relative to it, so the
    // process must not change its directory while recording.
    if (::stat(".", &run_directory_) != 0) {
        ::close(log_fd_);
        throw std::runtime_error("cannot read the current directory");
    }
    // Installed last: a constructor that throws runs no destructor, and the program would be left
    // with a pointer to a dead object.
    previous_ = set_platform(this);
}

CallRecorder::~CallRecorder() {
    // The layer is taken out before the log is closed, so that no call is recorded to a closed
    // handle.
    set_platform(previous_);
    ::close(log_fd_);
}

// Returns the complete records in order. A record cut short at the end, as a kill in the middle of
// an append leaves it, is dropped without an error.
std::vector<RecordedEvent> CallRecorder::read_log(const fs::path& log_file) {
    LogReader reader(log_file);
    std::vector<RecordedEvent> events;
    RecordedEvent event;
    while (reader.next(event)) events.push_back(std::move(event));
    return events;
}

// The layer that was installed before, or the direct one if there was none. A FaultyPlatform
// installed first thus works underneath: a call it fails leaves no event, and a write it shortens
// is logged with the bytes really taken.
Platform& CallRecorder::below() {
    return previous_ != nullptr ? *previous_ : direct_;
}

// Leaves out the standard streams and anything but regular files. Files on another device are left
// out as well, because inode numbers are unique within one file system only, and events identify
// files by them. Fills info for the caller.
bool CallRecorder::tracked_file(int fd, struct stat& info) const {
    return fd > STDERR_FILENO && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
           info.st_dev == run_directory_.st_dev;
}

void CallRecorder::append(const RecordedEvent& event) {
    // The program may look at errno after the recorded call, so the log's own writes must not show
    // in it.
    const int kept_errno = errno;
    const std::string record = encoded(event);
    std::size_t done = 0;
    while (done < record.size()) {
        // The direct system call keeps the log's writes out of the log. Callers hold order_, so a
        // record written in several parts is not mixed with another.
        const ssize_t written = ::write(log_fd_, record.data() + done, record.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) give_up("cannot append to the call log");
        done += static_cast<std::size_t>(written);
    }
    errno = kept_errno;
}

int CallRecorder::open(const char* path, int flags, mode_t mode) {
    // Without these flags the open changes neither names nor bytes, so there is nothing to log.
    if ((flags & (O_CREAT | O_TRUNC)) == 0) return below().open(path, flags, mode);
    // Held over the call and its record, here and in the other recording methods, so that the
    // log's order is the order in which the changes happened.
    const std::lock_guard<std::mutex> hold(order_);
    struct stat before {};
    // Has to be asked before the open, whose result does not tell a new file from an old one.
    const bool existed = ::lstat(path, &before) == 0;
    const int fd = below().open(path, flags, mode);
    struct stat info {};
    if (fd < 0 || !tracked_file(fd, info)) return fd;
    if (!existed) {
        // The mode is read back from the file, since the system takes the umask off the one asked
        // for.
        append(RecordedEvent::create(relative_name(path), info.st_ino, info.st_mode & PERMISSION_BITS));
    } else if ((flags & O_TRUNC) != 0) {
        append(RecordedEvent::truncate(info.st_ino, 0));
    }
    return fd;
}

ssize_t CallRecorder::write(int fd, const void* buffer, size_t count) {
    struct stat info {};
    if (!tracked_file(fd, info)) return below().write(fd, buffer, count);
    const std::lock_guard<std::mutex> hold(order_);
    const off_t offset = next_write_offset(fd);
    if (offset < 0) give_up("cannot tell where a write goes");
    const ssize_t written = below().write(fd, buffer, count);
    // Logs the count the system accepted, not the count asked for; a failed or empty write changes
    // no bytes and leaves no event.
    if (written > 0) {
        append(RecordedEvent::write(
            info.st_ino, static_cast<std::uint64_t>(offset),
            std::string(static_cast<const char*>(buffer), static_cast<size_t>(written))));
    }
    return written;
}

int CallRecorder::ftruncate(int fd, off_t length) {
    struct stat info {};
    if (!tracked_file(fd, info)) return below().ftruncate(fd, length);
    const std::lock_guard<std::mutex> hold(order_);
    const int result = below().ftruncate(fd, length);
    if (result == 0) append(RecordedEvent::truncate(info.st_ino, static_cast<std::uint64_t>(length)));
    return result;
}

int CallRecorder::rename(const char* from, const char* to) {
    const std::lock_guard<std::mutex> hold(order_);
    const int result = below().rename(from, to);
    if (result == 0) append(RecordedEvent::rename(relative_name(from), relative_name(to)));
    return result;
}

int CallRecorder::unlink(const char* path) {
    const std::lock_guard<std::mutex> hold(order_);
    const int result = below().unlink(path);
    if (result == 0) append(RecordedEvent::unlink(relative_name(path)));
    return result;
}

int CallRecorder::fchmod(int fd, mode_t mode) {
    struct stat info {};
    if (!tracked_file(fd, info)) return below().fchmod(fd, mode);
    const std::lock_guard<std::mutex> hold(order_);
    const int result = below().fchmod(fd, mode);
    if (result == 0) append(RecordedEvent::chmod(info.st_ino, mode & PERMISSION_BITS));
    return result;
}

int CallRecorder::fsync(int fd) {
    return sync_and_record(fd, &Platform::fsync);
}

// Logged as the same event as fsync: a file's length is among what fdatasync must write when the
// data could not be read without it.
int CallRecorder::fdatasync(int fd) {
    return sync_and_record(fd, &Platform::fdatasync);
}

// The lock covers the sync itself. Otherwise a write on another thread could land after the sync
// but be logged before it, and the model would take bytes for durable that are not.
int CallRecorder::sync_and_record(int fd, int (Platform::*sync)(int)) {
    const std::lock_guard<std::mutex> hold(order_);
    // A call through a pointer to a virtual method still reaches the override of the layer below.
    const int result = (below().*sync)(fd);
    if (result == 0) record_sync(fd);
    return result;
}

void CallRecorder::record_sync(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) give_up("cannot read what a synced handle is");
    if (S_ISDIR(info.st_mode)) {
        // A handle carries no name, so the run directory is recognised by its identity, whatever
        // path it was opened by.
        append(
            RecordedEvent::sync_directory(same_identity(info, run_directory_) ? "." : path_of_directory(fd)));
    } else if (tracked_file(fd, info)) {
        append(RecordedEvent::sync_file(info.st_ino));
    }
}

// Forwarded only: these leave nothing a power cut could take back.
ssize_t CallRecorder::read(int fd, void* buffer, size_t count) {
    return below().read(fd, buffer, count);
}
off_t CallRecorder::lseek(int fd, off_t offset, int whence) {
    return below().lseek(fd, offset, whence);
}
int CallRecorder::fstat(int fd, struct stat* info) {
    return below().fstat(fd, info);
}
int CallRecorder::stat(const char* path, struct stat* info) {
    return below().stat(path, info);
}
int CallRecorder::lstat(const char* path, struct stat* info) {
    return below().lstat(path, info);
}
int CallRecorder::flock(int fd, int operation) {
    return below().flock(fd, operation);
}
int CallRecorder::close(int fd) {
    return below().close(fd);
}
int CallRecorder::fchown(int fd, uid_t owner, gid_t group) {
    return below().fchown(fd, owner, group);
}
int CallRecorder::fcntl_lock(int fd, int command, struct flock* lock) {
    return below().fcntl_lock(fd, command, lock);
}
// Starting the writeback promises nothing about its end, so no event is logged and the model
// counts the bytes as durable only from a later sync.
int CallRecorder::start_writeback(int fd) {
    return below().start_writeback(fd);
}
int CallRecorder::reserve_space(int fd, off_t length) {
    return below().reserve_space(fd, length);
}
bool CallRecorder::file_size_limit(rlim_t& limit) {
    return below().file_size_limit(limit);
}
pid_t CallRecorder::getpid() {
    return below().getpid();
}
uid_t CallRecorder::geteuid() {
    return below().geteuid();
}
bool CallRecorder::getcwd(std::string& directory) {
    return below().getcwd(directory);
}
bool CallRecorder::read_directory(const char* path, std::vector<std::string>& names) {
    return below().read_directory(path, names);
}
bool CallRecorder::readlink(const char* path, std::string& target) {
    return below().readlink(path, target);
}

// Takes the regular files of the directory; subdirectories, links and other entries are skipped.
// Nothing may write there meanwhile, as the names and bytes are read one after the other.
DirectorySnapshot DirectorySnapshot::read(const fs::path& directory) {
    DirectorySnapshot snapshot;
    std::map<std::uint64_t, std::size_t> first_of_inode;  // index into files
    for (const std::string& name : TempDir::entries_of(directory)) {
        struct stat info {};
        const fs::path path = directory / name;
        if (::lstat(path.c_str(), &info) != 0) throw std::runtime_error("cannot read " + path.string());
        if (!S_ISREG(info.st_mode)) continue;
        // size() is the index the entry pushed below will get. A second name of the same inode
        // finds the first one's index and copies its content instead of reading the file again.
        const auto [first, fresh] = first_of_inode.try_emplace(info.st_ino, snapshot.files.size());
        std::string content = fresh ? read_whole_file(path) : snapshot.files[first->second].content;
        snapshot.files.push_back({name, info.st_ino, info.st_mode & PERMISSION_BITS, std::move(content)});
    }
    return snapshot;
}

// Throws std::out_of_range when the state has no file of that name.
const std::string& PowerCutState::content(const std::string& name) const {
    return *files.at(names.at(name)).content;
}

// Compares file numbers along with the names, so the same bytes under two separate files differ
// from one file with two names. This works because state_of numbers files in the order of their
// names.
bool operator==(const PowerCutState& first, const PowerCutState& second) {
    if (first.names != second.names || first.files.size() != second.files.size()) return false;
    for (std::size_t i = 0; i < first.files.size(); ++i) {
        const PowerCutState::File& one = first.files[i];
        const PowerCutState::File& other = second.files[i];
        if (one.mode != other.mode) return false;
        // States often share one buffer; comparing the pointers first spares comparing its bytes.
        if (one.content != other.content && *one.content != *other.content) return false;
    }
    return true;
}

std::ostream& operator<<(std::ostream& out, const PowerCutState& state) {
    out << "{";
    const char* separator = "";
    for (const auto& [name, file] : state.names) {
        // The file number shows which names belong to one file: they carry the same one.
        out << separator << name << " (file " << file << ", mode 0" << std::oct << state.files[file].mode
            << std::dec << "): ";
        print_bytes(out, *state.files[file].content);
        separator = "; ";
    }
    return out << "}";
}

PowerCutModel::PowerCutModel(DirectorySnapshot snapshot, std::vector<RecordedEvent> events)
    : events_(std::move(events)) {
    // Has to come before load_snapshot, which moves the contents out of the snapshot.
    scan_events(snapshot);
    load_snapshot(std::move(snapshot));
}

// Follows the names through the whole list once, without the bytes, for name_touched and
// touches_outside.
void PowerCutModel::scan_events(const DirectorySnapshot& snapshot) {
    std::map<std::string, std::uint64_t> names;
    std::set<std::uint64_t> seen_files;
    for (const DirectorySnapshot::File& file : snapshot.files) {
        names[file.name] = file.inode;
        seen_files.insert(file.inode);
    }
    // One entry is added per event, whichever case it takes, so an index into events_ is also an
    // index here.
    touched_names_.reserve(events_.size());
    for (const RecordedEvent& event : events_) {
        const bool renamed_out = event.kind == EventKind::rename && outside_run_directory(event.target);
        switch (event.kind) {
            case EventKind::create:
            case EventKind::unlink:
            case EventKind::rename:
                // A rename is listed under its new name.
                touched_names_.push_back(event.kind == EventKind::rename ? event.target : event.name);
                if (outside_run_directory(event.name) || renamed_out) {
                    touches_outside_ = true;
                    // The system may have reused a number from the run directory; from here on it
                    // means the outside file, and later events on it must count as outside.
                    if (event.kind == EventKind::create) seen_files.erase(event.inode);
                    break;
                }
                if (event.kind == EventKind::create) seen_files.insert(event.inode);
                change_names(names, event.kind, event.name, event.target, event.inode);
                break;
            case EventKind::sync_directory:
                touched_names_.push_back(event.name);
                if (event.name != ".") touches_outside_ = true;
                break;
            case EventKind::truncate:
            case EventKind::write:
            case EventKind::sync_file:
            case EventKind::chmod: {
                // Numbers stay in seen_files after an unlink, so writes to a file that lost its
                // name still count as inside.
                if (seen_files.count(event.inode) == 0) touches_outside_ = true;
                const auto named = std::find_if(names.begin(), names.end(), [&](const auto& entry) {
                    return entry.second == event.inode;
                });
                // A file with several names is listed under the first in sorted order, one without
                // a name under an empty string.
                touched_names_.push_back(named != names.end() ? named->first : std::string());
                break;
            }
        }
    }
}

void PowerCutModel::load_snapshot(DirectorySnapshot snapshot) {
    for (DirectorySnapshot::File& file : snapshot.files) {
        // Names that share an inode get the same id, so a write through one shows under the other.
        const auto known = inode_ids_.find(file.inode);
        const std::size_t id =
            known != inode_ids_.end() ? known->second : add_inode(std::move(file.content), file.mode);
        inode_ids_[file.inode] = id;
        durable_names_[file.name] = id;
    }
    // What the snapshot holds is taken as durable: replay starts with no difference between the
    // two sets of names.
    current_names_ = durable_names_;
}

// Ids are positions in inodes_ and are not used twice, unlike the system's inode numbers. Both
// versions of the bytes start as one shared string, and writable separates them at the first
// change.
std::size_t PowerCutModel::add_inode(std::string content, std::uint32_t mode) {
    Inode inode;
    inode.current = std::make_shared<std::string>(std::move(content));
    inode.durable = inode.current;
    inode.mode = mode;
    inodes_.push_back(std::move(inode));
    return inodes_.size() - 1;
}

// k is the number of events applied: from 3, advance_to(5) applies events 3 and 4. Going back is
// refused, because applied events have given up their bytes.
void PowerCutModel::advance_to(std::size_t k) {
    if (k < position_ || k > events_.size()) {
        throw std::out_of_range("the model is at event " + std::to_string(position_) + " of " +
                                std::to_string(events_.size()) + " and cannot go to " + std::to_string(k));
    }
    for (; position_ < k; ++position_) {
        apply(events_[position_]);
        // The inode's current bytes hold them now; a second copy per event would not fit a long run.
        std::string().swap(events_[position_].bytes);
    }
}

void PowerCutModel::apply(const RecordedEvent& event) {
    switch (event.kind) {
        case EventKind::create:
            return apply_create(event);
        case EventKind::rename:
        case EventKind::unlink:
            return apply_name_change(event);
        case EventKind::sync_directory:
            return apply_directory_sync(event);
        case EventKind::truncate:
        case EventKind::write:
        case EventKind::sync_file:
        case EventKind::chmod:
            return apply_to_file(event);
    }
}

// The system may give a new file the number of one removed before: the number names the new one.
void PowerCutModel::apply_create(const RecordedEvent& event) {
    // The content starts empty in both versions, so bytes written later are pending until the file
    // is synced.
    const std::size_t id = add_inode({}, event.mode);
    // Overwrites an earlier entry of the same number on purpose. This is done for outside files
    // too: marked as released, they make later events on that number be ignored instead of
    // reaching the older file.
    inode_ids_[event.inode] = id;
    if (outside_run_directory(event.name)) {
        inodes_[id].released = true;
        return;
    }
    NameChange change{EventKind::create, event.name, {}, id};
    change_names(current_names_, change.kind, change.name, change.target, change.inode);
    // The change shows in the current names at once but waits here for a directory sync before it
    // is durable.
    unsynced_names_.push_back(std::move(change));
}

void PowerCutModel::apply_name_change(const RecordedEvent& event) {
    // Changes that involve another directory are not followed; scan_events has set
    // touches_outside_ for them.
    if (outside_run_directory(event.name)) return;
    if (event.kind == EventKind::rename && outside_run_directory(event.target)) return;
    // The id 0 is a filler: change_names uses the file argument for a create only and finds the
    // others by name.
    NameChange change{event.kind, event.name, event.target, 0};
    change_names(current_names_, change.kind, change.name, change.target, change.inode);
    unsynced_names_.push_back(std::move(change));
}

void PowerCutModel::apply_directory_sync(const RecordedEvent& event) {
    if (event.name != ".") return;
    // Makes names durable but no bytes: a file synced through its directory alone can still come
    // back with old or empty content.
    durable_names_ = current_names_;
    // The list is replayed on top of durable_names_, which now contains these changes.
    unsynced_names_.clear();
    // A file without a name now can get none back: names come only from new files and renames.
    std::vector<bool> named(inodes_.size(), false);
    for (const auto& [name, id] : current_names_) named[id] = true;
    for (std::size_t id = 0; id < inodes_.size(); ++id) {
        if (named[id] || inodes_[id].released) continue;
        inodes_[id].released = true;
        // Both pointers are replaced, since either would keep the old bytes in memory.
        inodes_[id].current = std::make_shared<std::string>();
        inodes_[id].durable = inodes_[id].current;
        inodes_[id].pending_pages.reset();
    }
}

void PowerCutModel::apply_to_file(const RecordedEvent& event) {
    const auto found = inode_ids_.find(event.inode);
    if (found == inode_ids_.end() || inodes_[found->second].released) return;
    Inode& inode = inodes_[found->second];
    // The cached page list is worked out from both versions of the bytes and is stale once either
    // changes.
    inode.pending_pages.reset();
    if (event.kind == EventKind::write) {
        std::string& bytes = writable(inode);
        const auto offset = static_cast<std::size_t>(event.offset);
        // A write past the end fills the gap with zeros, as the system reads a hole: 2 bytes at
        // offset 5 of a 3-byte file make it 7 long, with bytes 3 and 4 zero.
        if (bytes.size() < offset + event.bytes.size()) bytes.resize(offset + event.bytes.size());
        bytes.replace(offset, event.bytes.size(), event.bytes);
    } else if (event.kind == EventKind::truncate) {
        writable(inode).resize(static_cast<std::size_t>(event.length));
    } else if (event.kind == EventKind::sync_file) {
        // The versions share one string again; the next write copies it first, through writable.
        inode.durable = inode.current;
    } else if (event.kind == EventKind::chmod) {
        // There is no durable version of the mode, so each state built afterwards shows the latest
        // one.
        inode.mode = event.mode;
    }
}

std::string& PowerCutModel::writable(Inode& inode) {
    // Copies when somebody else holds the string: the durable version or a PowerCutState already
    // given out. Changing it in place would alter both the synced bytes and states that a test
    // keeps.
    if (inode.current.use_count() > 1) inode.current = std::make_shared<std::string>(*inode.current);
    return *inode.current;
}

PowerCutState PowerCutModel::state_of(const Names& names, const ContentOf& content_of) const {
    PowerCutState state;
    std::map<std::size_t, std::size_t> file_of_inode;
    for (const auto& [name, id] : names) {
        // content_of is called once per file, at its first name. With random content this matters:
        // two names of one file must show the same draw.
        const auto [entry, first_name] = file_of_inode.try_emplace(id, state.files.size());
        if (first_name) state.files.push_back({content_of(id), inodes_[id].mode});
        state.names.emplace(name, entry->second);
    }
    return state;
}

// What a reader sees if nothing is lost: the current names with the current bytes.
PowerCutState PowerCutModel::volatile_state() const {
    return state_of(current_names_, [this](std::size_t id) { return inodes_[id].current; });
}

// The other extreme, where nothing survives but what a sync had made durable.
PowerCutState PowerCutModel::durable_state() const {
    return state_of(durable_names_, [this](std::size_t id) { return inodes_[id].durable; });
}

// Gives up to count distinct states, the two extremes first, so a count of 1 gives the volatile
// state alone. When nothing is pending the extremes are equal and count once. The same generator
// state gives the same list.
std::vector<PowerCutState> PowerCutModel::states(std::size_t count, std::mt19937_64& random) const {
    std::vector<PowerCutState> found;
    const auto add_if_new = [&](PowerCutState state) {
        if (found.size() < count && std::find(found.begin(), found.end(), state) == found.end()) {
            found.push_back(std::move(state));
        }
    };
    add_if_new(volatile_state());
    add_if_new(durable_state());
    // For a count of 10 this stops after 40 random draws, even if fewer states were found.
    for (std::size_t tries = 0; found.size() < count && tries < count * TRIES_PER_STATE; ++tries) {
        add_if_new(random_state(random));
    }
    return found;
}

// The names that reached the medium: all changes since the last directory sync, none, those up to
// a point, or any of them, in their order.
std::vector<PowerCutState> PowerCutModel::states_missing_one_name_change() const {
    std::vector<PowerCutState> found;
    // One state per unsynced change, with that change lost, the others applied in order and the
    // files' current bytes. After creating "a.tmp" and renaming it to "a", losing the create makes
    // the rename a step without effect, while losing the rename leaves "a.tmp" beside any old "a".
    for (std::size_t lost = 0; lost < unsynced_names_.size(); ++lost) {
        Names names = durable_names_;
        for (std::size_t i = 0; i < unsynced_names_.size(); ++i) {
            const NameChange& change = unsynced_names_[i];
            if (i != lost) change_names(names, change.kind, change.name, change.target, change.inode);
        }
        PowerCutState state = state_of(names, [&](std::size_t id) { return inodes_[id].current; });
        if (std::find(found.begin(), found.end(), state) == found.end()) found.push_back(std::move(state));
    }
    return found;
}

// Draws the surviving name changes and the surviving bytes separately, so a file can appear under
// its new name before its content has arrived.
PowerCutState PowerCutModel::random_state(std::mt19937_64& random) const {
    const std::size_t changes = unsynced_names_.size();
    std::vector<bool> reached(changes, false);
    switch (uniform(random, 4)) {
        case 0:
            reached.assign(changes, true);
            break;
        case 1:
            break;
        case 2:
            // Keeps a leading run of the changes, from none up to the full list.
            std::fill_n(reached.begin(), uniform(random, changes + 1), true);
            break;
        default:
            for (std::size_t i = 0; i < changes; ++i) reached[i] = uniform(random, 2) == 0;
    }
    Names names = durable_names_;
    for (std::size_t i = 0; i < changes; ++i) {
        // The order is kept even with gaps, since a rename may depend on a create before it.
        const NameChange& change = unsynced_names_[i];
        if (reached[i]) change_names(names, change.kind, change.name, change.target, change.inode);
    }
    return state_of(names, [&](std::size_t id) { return mixed_content(inodes_[id], random); });
}

std::shared_ptr<const std::string> PowerCutModel::mixed_content(const Inode& inode,
                                                                std::mt19937_64& random) const {
    const std::vector<std::size_t>& pending = pending_pages(inode);
    // The versions have the same bytes, so there is nothing to draw.
    if (pending.empty()) return inode.current;
    const std::string& durable = *inode.durable;
    const std::string& current = *inode.current;
    const Writeback writeback = random_writeback(pending.size(), random);
    const std::size_t length = length_after(durable, current, pending, writeback);
    const auto all = [&](PageFate fate) {
        return std::all_of(writeback.fates.begin(), writeback.fates.end(),
                           [&](PageFate f) { return f == fate; });
    };
    // For the two whole outcomes the existing string is handed out, which saves a copy and lets
    // states compare by pointer. The length is tested as well, because a pending truncation may go
    // the other way than the pages.
    if (length == current.size() && all(PageFate::kept)) return inode.current;
    if (length == durable.size() && all(PageFate::dropped)) return inode.durable;
    return std::make_shared<const std::string>(mixed_bytes(durable, current, pending, writeback, length));
}

const std::vector<std::size_t>& PowerCutModel::pending_pages(const Inode& inode) const {
    // Worked out on the first request and kept, as many states are drawn at one position. Code
    // that changes either version of the bytes must reset it.
    if (!inode.pending_pages) inode.pending_pages = differing_pages(*inode.durable, *inode.current);
    return *inode.pending_pages;
}

// Writes the state as real files, with one file under several names made as hard links. None of
// the names may exist in the directory yet: both the exclusive create and link refuse one that
// does. A failure throws and leaves the files written so far.
void materialize(const PowerCutState& state, const fs::path& directory) {
    std::vector<fs::path> written(state.files.size());
    for (const auto& [name, file] : state.names) {
        const fs::path path = directory / name;
        // An empty path means that this file has not been written under an earlier name.
        if (!written[file].empty()) {
            if (::link(written[file].c_str(), path.c_str()) != 0) {
                throw std::runtime_error("cannot link " + path.string());
            }
            continue;
        }
        write_new_file(path, *state.files[file].content, state.files[file].mode);
        written[file] = path;
    }
}

}  // namespace augprep::test
