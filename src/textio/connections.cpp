#include "textio/connections.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "textio/file_replace.h"
#include "textio/platform.h"
#include "textio/run_directory.h"

namespace augprep {

namespace {

constexpr int FREE_SLOT = INT_MIN;
constexpr std::string_view UNKNOWN_FILE = "unknown";
constexpr std::string_view CONSOLE_INPUT_NAME = "CONIN$";
constexpr std::string_view CONSOLE_OUTPUT_NAME = "CONOUT$";
// How the location line of a report names the process's standard input.
constexpr std::string_view STANDARD_INPUT_LOCATION = "standard input";
constexpr const char* NULL_DEVICE_PATH = "/dev/null";
constexpr mode_t NEW_FILE_MODE = 0666;
constexpr mode_t ANY_READ_BIT = 0444;
constexpr mode_t ANY_WRITE_BIT = 0222;
// The ten grid files of a year, and room for the run marker.
constexpr std::size_t STAGED_FILE_SLOTS = 11;

// A failure found by a transfer; the stop is called by the caller once the transfer's own state
// is settled.
struct Failure {
    Report report;
    int os_error = 0;
};
using Outcome = std::optional<Failure>;

class ConnectionSlot final : public ByteSource {
  public:
    std::size_t fill(char* destination, std::size_t capacity) override;
    // Only standard input has another reader, the console answers: through the standard streams
    // themselves, or through a name such as /dev/stdin for the same pipe or terminal.
    bool one_byte_at_a_time() const override { return !connection.owns_handle || shares_standard_input; }
    int unit() const override { return connection.number; }
    std::string_view name() const override { return connection.name; }
    std::string_view location_name() const override { return location; }
    LocationForm form_when_empty() const override { return empty_form; }

    // FREE_SLOT or the number connected here. Only the main flow opens, uses and closes
    // connections; a stop on another thread never touches them (the system releases them).
    int number = FREE_SLOT;
    FileConnection connection;
    bool created_by_open = false;        // nothing old to protect, so rewritten in place
    bool has_read = false;               // the handle no longer stands at the first byte
    bool waits_for_writer = false;       // a FIFO: its end comes when its writers have come and gone
    bool shares_standard_input = false;  // so read a byte at a time, leaving the answers
    std::string opened_path;             // the path handed to the system, letter case resolved
    std::string location;                // the name as typed or built, for the location line
    LocationForm empty_form = LocationForm::empty_file;  // what a report says when no record came
    FileReplacement replacement;
    // Within a year: the records of a file rewritten in place, held until the year's commit.
    bool staging_in_place = false;
    std::vector<char> staged_bytes;
    FreeFormReader reader;
};

// A file of the year whose new content is complete and waits for the year's commit: either a
// new file to rename over its target, or bytes to write into a target rewritten in place.
struct StagedFile {
    int number = 0;
    std::string name;  // for the report of a failed commit
    bool in_place = false;
    FileReplacement replacement;
    int target_fd = -1;
    std::vector<char> bytes;
};

// The files of the year under way; nothing of it reaches its targets before commit.
struct YearTransaction {
    bool open = false;
    std::int32_t year = 0;
    std::size_t staged_count = 0;
    std::array<StagedFile, STAGED_FILE_SLOTS> staged;
    // Grid files that did not exist and that an open of this year created: a stop removes them.
    // Guarded by ReplacementGuard::lock, since a stop on another thread reads it.
    std::vector<std::string> created_paths;
};

// A year's commit that failed on the committing thread, for the main flow to report.
struct CommitFailure {
    int number = 0;
    std::string name;
    int error = 0;
};

struct ConnectionTable {
    ~ConnectionTable() {
        if (committer.joinable()) committer.join();
    }
    std::atomic<bool> connections_closed{false};
    ReplacementGuard replacement_guard;
    std::array<ConnectionSlot, CONNECTION_SLOTS> slots;
    YearTransaction year;
    // The year before, whose commit runs on `committer` while the main flow reads the next one.
    YearTransaction committing;
    std::thread committer;
    std::optional<CommitFailure> commit_failure;  // written by the committer, read after its join
    RunDirectory directory;
    std::atomic<std::int32_t> last_committed_year{NO_YEAR};
    std::atomic<std::int32_t> partly_rewritten_year{NO_YEAR};
    // A check: disk files are read as a run reads them, but nothing is created or written.
    bool dry_run = false;
    // In a check, every disk file opened, so that the map is never written over one of them.
    std::vector<std::pair<dev_t, ino_t>> opened_files;
    // Scratch of the main flow, kept so that opening allocates nothing once warmed up.
    std::string current_directory;
    std::string display_name;
    // The slot found last, tried first: a grid file's 53 790 records go to one number in a row. A
    // close frees the slot's number, so a stale entry never matches.
    ConnectionSlot* last_found = nullptr;
    std::string resolved_path;
    CaseSearchScratch case_search;
};

ConnectionTable& table() {
    static ConnectionTable the_table;
    return the_table;
}

// An open handle and what the open found out about it.
struct OpenedFile {
    int handle = -1;
    bool owns_handle = false;
    bool is_disk_file = false;
    bool is_fifo = false;
    bool shares_standard_input = false;
    bool read_only = false;
    bool created = false;
    bool stands_in = false;  // a check's empty stand-in for a file a run would create
};

bool is_refusal(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

Failure open_failure_for(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return {Report::file_not_found};
        case EMFILE:
        case ENFILE:
            // The OS line tells handles running out from a lock held by another run.
            return {Report::open_failure, error};
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
            return {Report::permission_denied};
        case ENXIO:
        case ENODEV:
            return {Report::no_such_device};
        case ENAMETOOLONG:
        case EINVAL:
            return {Report::file_name_error};
        default:
            return {Report::open_failure, error};
    }
}

// Linux has no share modes: an advisory lock stands in for them, so that a second run working in
// the same directory cannot write a file this one holds.
Outcome lock_exclusively(int handle) {
    for (;;) {
        if (platform().flock(handle, LOCK_EX | LOCK_NB) == 0) return std::nullopt;
        if (errno == EINTR) continue;
        // A file system without locks cannot tell us of another run; the file itself is usable.
        if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS) return std::nullopt;
        return Failure{Report::open_failure, errno};
    }
}

// A stream opened by a name of its own (/dev/stdin, /proc/self/fd/0, the terminal's device) that
// is the very pipe, FIFO or terminal of standard input.
bool is_standard_input(const struct stat& opened) {
    struct stat standard_input {};
    return platform().fstat(STDIN_FILENO, &standard_input) == 0 && standard_input.st_dev == opened.st_dev &&
           standard_input.st_ino == opened.st_ino;
}

// The open never waits (a FIFO without a writer, a terminal line without a carrier); the reads
// that follow do, as for any stream.
Outcome make_blocking(int handle) {
    const int flags = ::fcntl(handle, F_GETFL);
    if (flags < 0 || ::fcntl(handle, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return Failure{Report::open_failure, errno};
    return std::nullopt;
}

Outcome describe_open_file(int handle, bool existed, OpenedFile& file) {
    struct stat info {};
    if (platform().fstat(handle, &info) != 0) return Failure{Report::open_failure, errno};
    if (S_ISDIR(info.st_mode)) return Failure{Report::permission_denied};
    file.handle = handle;
    file.owns_handle = true;
    file.is_disk_file = S_ISREG(info.st_mode);
    file.is_fifo = S_ISFIFO(info.st_mode);
    file.shares_standard_input = !file.is_disk_file && is_standard_input(info);
    file.created = !existed && file.is_disk_file;
    if (const Outcome failure = make_blocking(handle)) return failure;
    if (file.is_disk_file) return lock_exclusively(handle);
    return std::nullopt;
}

// A grid file the year's open created is removed again by a stop: registered before the open
// that may create it, so that a stop on another thread finds it whichever comes first.
void note_possible_creation(const std::string& path) {
    ConnectionTable& t = table();
    if (!t.year.open) return;
    std::lock_guard<std::mutex> hold(t.replacement_guard.lock);
    t.year.created_paths.push_back(path);
}

// Whether a run's open of the missing `path` would create it: a name, in a directory that takes
// a new entry. Where it would not, a check makes the run's open and meets the run's report.
bool run_would_create(const std::string& path) {
    if (path.empty() || path.back() == '/') return false;
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat info {};
    return platform().stat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           ::access(parent.c_str(), W_OK | X_OK) == 0;
}

// A check creates nothing: a file a run would create empty reads as an empty file instead.
Outcome open_stand_in(OpenedFile& file) {
    file.handle = platform().open_retrying(NULL_DEVICE_PATH, O_RDONLY | O_NOCTTY, 0);
    if (file.handle < 0) return open_failure_for(errno);
    file.owns_handle = true;
    file.is_disk_file = true;
    file.created = false;
    file.stands_in = true;
    return std::nullopt;
}

// The single open form: reading and writing, created when missing, never emptied, at the first
// byte. The permission bits stand for the file's attributes, also for root, who passes every
// check of the system: no read bit denies access, no write bit is the read-only attribute.
Outcome open_disk_file(const std::string& name, OpenedFile& file) {
    if (name.find('\0') != std::string::npos) return Failure{Report::file_name_error};
    std::string& path = table().resolved_path;
    resolve_letter_case(name, path, table().case_search);
    struct stat info {};
    const bool exists = platform().stat(path.c_str(), &info) == 0;
    if (!exists && table().dry_run && errno == ENOENT && run_would_create(path)) return open_stand_in(file);
    int flags = O_RDWR | O_CREAT;
    file.read_only = false;
    if (exists) {
        if (S_ISDIR(info.st_mode)) return Failure{Report::permission_denied};
        const bool regular = S_ISREG(info.st_mode);
        if (regular && (info.st_mode & ANY_READ_BIT) == 0) return Failure{Report::permission_denied};
        // A FIFO or device is only read, so that its end comes when its writer closes instead of
        // waiting for ever on ourselves as a writer.
        if (!regular || (info.st_mode & ANY_WRITE_BIT) == 0) {
            flags = O_RDONLY;
            file.read_only = true;
        }
    }
    if (!exists) note_possible_creation(path);
    // Without O_NONBLOCK, opening a FIFO waits for a writer: for ever when its writer has already
    // been and gone, as when a grid file that is a FIFO is opened again for its rewrite.
    int handle = platform().open_retrying(path.c_str(), flags | O_NOCTTY | O_NONBLOCK, NEW_FILE_MODE);
    if (handle < 0 && flags != O_RDONLY && is_refusal(errno)) {
        file.read_only = true;
        handle = platform().open_retrying(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK, 0);
    }
    if (handle < 0) return open_failure_for(errno);
    if (const Outcome failure = describe_open_file(handle, exists, file)) {
        platform().close(handle);  // never used: nothing to lose
        return failure;
    }
    return std::nullopt;
}

ConnectionSlot* find_connected(int number) {
    if (number == FREE_SLOT) return nullptr;
    ConnectionTable& t = table();
    if (t.last_found != nullptr && t.last_found->number == number) return t.last_found;
    for (ConnectionSlot& slot : t.slots) {
        if (slot.number != number) continue;
        t.last_found = &slot;
        return &slot;
    }
    return nullptr;
}

ConnectionSlot* find_free_slot() {
    for (ConnectionSlot& slot : table().slots) {
        if (slot.number == FREE_SLOT) return &slot;
    }
    return nullptr;
}

ConnectionSlot& free_slot_or_stop(int number, std::string_view name) {
    ConnectionSlot* slot = find_free_slot();
    if (slot == nullptr) error_stop(Report::open_failure, number, name);
    return *slot;
}

// A table that its open created stays behind, empty; a grid file that a year's open created is
// removed again by the stop that its emptiness brings.
LocationForm form_when_empty_for(const OpenedFile& file) {
    if (!file.created && !file.stands_in) return LocationForm::empty_file;
    if (table().year.open) return LocationForm::did_not_exist;
    return file.stands_in ? LocationForm::would_be_created_empty : LocationForm::created_empty;
}

void enter_connection(ConnectionSlot& slot, int number, std::string_view name, const OpenedFile& file,
                      std::string_view opened_path, std::string_view location) {
    FileConnection& connection = slot.connection;
    connection.number = number;
    connection.name.assign(name);
    connection.handle = file.handle;
    connection.owns_handle = file.owns_handle;
    connection.is_disk_file = file.is_disk_file;
    connection.read_only = file.read_only;
    connection.cut_pending = file.is_disk_file;
    slot.created_by_open = file.created;
    slot.has_read = false;
    slot.staging_in_place = false;
    slot.staged_bytes.clear();
    slot.waits_for_writer = file.is_fifo;
    slot.shares_standard_input = file.shares_standard_input;
    slot.opened_path.assign(opened_path);
    slot.empty_form = form_when_empty_for(file);
    const bool standard_input = file.handle == STDIN_FILENO && !file.owns_handle;
    slot.location.assign(standard_input ? STANDARD_INPUT_LOCATION : location);
    if (standard_input) slot.empty_form = LocationForm::empty_input;
    slot.reader.attach(slot);
    slot.number = number;
    struct stat info {};
    if (table().dry_run && file.is_disk_file && platform().fstat(file.handle, &info) == 0) {
        table().opened_files.emplace_back(info.st_dev, info.st_ino);
    }
}

ConnectionSlot& connect_standard_stream(int number, std::string_view name, int handle) {
    ConnectionSlot& slot = free_slot_or_stop(number, name);
    OpenedFile stream;
    stream.handle = handle;
    enter_connection(slot, number, name, stream, {}, name);
    return slot;
}

void connect_device(int number, const PreparedName& prepared) {
    const std::string& name = prepared.name;
    switch (prepared.device) {
        case Device::standard_input:
            connect_standard_stream(number, name, STDIN_FILENO);
            return;
        case Device::standard_output:
            connect_standard_stream(number, name, STDOUT_FILENO);
            return;
        case Device::standard_error:
            connect_standard_stream(number, name, STDERR_FILENO);
            return;
        case Device::missing:
        case Device::none:
            error_stop(Report::no_such_device, number, name);
        case Device::null_device:
            break;
    }
    ConnectionSlot& slot = free_slot_or_stop(number, name);
    OpenedFile device;
    device.handle = platform().open_retrying(NULL_DEVICE_PATH, O_RDWR | O_NOCTTY, 0);
    if (device.handle < 0) {
        const Failure failure = open_failure_for(errno);
        error_stop(failure.report, number, name, failure.os_error);
    }
    device.owns_handle = true;
    enter_connection(slot, number, name, device, {}, name);
}

void connect_disk_file(int number, const std::string& name) {
    ConnectionTable& t = table();
    if (!platform().getcwd(t.current_directory)) t.current_directory.clear();
    build_full_path_name(name, t.current_directory, t.display_name);
    ConnectionSlot& slot = free_slot_or_stop(number, t.display_name);
    OpenedFile file;
    if (const Outcome failure = open_disk_file(name, file)) {
        error_stop(failure->report, number, t.display_name, failure->os_error);
    }
    enter_connection(slot, number, t.display_name, file, t.resolved_path, name);
}

// The slot of a number for a transfer; the consoles are connected on their first use.
ConnectionSlot& connected_for_transfer(int number) {
    if (ConnectionSlot* slot = find_connected(number)) return *slot;
    if (number == CONSOLE_INPUT_CONNECTION) {
        return connect_standard_stream(number, CONSOLE_INPUT_NAME, STDIN_FILENO);
    }
    if (number == CONSOLE_OUTPUT_CONNECTION) {
        return connect_standard_stream(number, CONSOLE_OUTPUT_NAME, STDOUT_FILENO);
    }
    error_stop(Report::invalid_unit, number, UNKNOWN_FILE);
}

Outcome append_to_replacement(ConnectionSlot& slot, const char* bytes, std::size_t count) {
    const int error = slot.replacement.append(bytes, count);
    if (error == 0) return std::nullopt;
    // The target is untouched, so the connection is back where its open left it.
    slot.replacement.discard(table().replacement_guard);
    slot.connection.cut_pending = true;
    return Failure{Report::write_error, error};
}

Outcome write_in_place_and_cut(FileConnection& connection, const char* bytes, std::size_t count) {
    if (const int error = platform().write_fully(connection.handle, bytes, count)) {
        return Failure{Report::write_error, error};
    }
    const off_t position = platform().lseek(connection.handle, 0, SEEK_CUR);
    if (position < 0) return Failure{Report::write_error, errno};
    int result = 0;
    do {
        result = platform().ftruncate(connection.handle, position);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return Failure{Report::write_error, errno};
    connection.cut_pending = false;
    return std::nullopt;
}

// The first record after an open decides how the file is rewritten. A file that held bytes
// before is replaced whole, so that no stop can leave it half-written; a file this open created
// has nothing to lose, and one that was read from is written where the reading left the handle:
// both are rewritten in place, cut behind the first record. Within a year nothing reaches a
// target before the year's commit, so records bound for a file rewritten in place are held.
Outcome write_first_record(ConnectionSlot& slot, const char* bytes, std::size_t count) {
    FileConnection& connection = slot.connection;
    if (!slot.created_by_open && !slot.has_read && table().directory.replacements_allowed()) {
        int error = 0;
        switch (
            slot.replacement.begin(table().replacement_guard, connection.handle, slot.opened_path, error)) {
            case ReplaceStart::replacing:
                connection.cut_pending = false;
                return append_to_replacement(slot, bytes, count);
            case ReplaceStart::barred:
                wait_for_the_stop();
            case ReplaceStart::failed:
                return Failure{Report::open_failure, error};
            case ReplaceStart::in_place:
                break;
        }
    }
    if (table().year.open) {
        connection.cut_pending = false;
        slot.staging_in_place = true;
        slot.staged_bytes.assign(bytes, bytes + count);
        return std::nullopt;
    }
    return write_in_place_and_cut(connection, bytes, count);
}

bool changes_barred() {
    return table().replacement_guard.barred.load(std::memory_order_acquire);
}

Outcome write_to(ConnectionSlot& slot, const char* bytes, std::size_t count) {
    FileConnection& connection = slot.connection;
    if (connection.read_only) return Failure{Report::write_to_readonly};
    // Once a stop has begun, nothing more may reach a file or the console.
    if (changes_barred()) wait_for_the_stop();
    if (table().dry_run && connection.is_disk_file) return std::nullopt;
    if (slot.replacement.active()) return append_to_replacement(slot, bytes, count);
    if (slot.staging_in_place) {
        slot.staged_bytes.insert(slot.staged_bytes.end(), bytes, bytes + count);
        return std::nullopt;
    }
    if (connection.cut_pending) return write_first_record(slot, bytes, count);
    if (const int error = platform().write_fully(connection.handle, bytes, count)) {
        return Failure{Report::write_error, error};
    }
    return std::nullopt;
}

// Space for the new content of a file rewritten in place is reserved before the year's renames,
// so that a full disk or a file-size limit is met while every file of the year is still as it
// was. The size of the file is not changed by the reservation.
int reserve_in_place(int fd, std::size_t size) {
    rlim_t limit = RLIM_INFINITY;
    if (platform().file_size_limit(limit) && limit != RLIM_INFINITY && size > limit) return EFBIG;
    if (size == 0) return 0;
    if (platform().reserve_space(fd, static_cast<off_t>(size)) == 0) return 0;
    // A file system that cannot reserve space is written as it is.
    if (errno == EOPNOTSUPP || errno == ENOSYS) return 0;
    return errno;
}

Outcome stage_for_commit(ConnectionSlot& slot) {
    YearTransaction& year = table().year;
    if (year.staged_count == year.staged.size()) return Failure{Report::write_error, ENOBUFS};
    StagedFile& staged = year.staged[year.staged_count];
    staged.number = slot.connection.number;
    staged.name = slot.connection.name;
    staged.in_place = slot.staging_in_place;
    if (staged.in_place) {
        if (const int error = reserve_in_place(slot.connection.handle, slot.staged_bytes.size())) {
            return Failure{Report::write_error, error};
        }
        // The handle goes with the staged bytes; the commit writes through it and closes it.
        staged.target_fd = slot.connection.handle;
        slot.connection.owns_handle = false;
        staged.bytes.swap(slot.staged_bytes);
        slot.staging_in_place = false;
    } else {
        if (const int error = slot.replacement.write_rest(table().replacement_guard)) {
            return Failure{Report::write_error, error};
        }
        // Swapped under the guard, which a stop on another thread reads to find the new files.
        std::lock_guard<std::mutex> hold(table().replacement_guard.lock);
        std::swap(staged.replacement, slot.replacement);
        staged.replacement.swap_buffers(slot.replacement);
    }
    ++year.staged_count;
    return std::nullopt;
}

// Outside a year, a replacement is a group of one: finished, renamed and its directory synced.
int commit_alone(FileReplacement& replacement) {
    ReplacementGuard& guard = table().replacement_guard;
    if (const int error = replacement.write_rest(guard)) return error;
    if (const int error = replacement.sync_and_close(guard)) return error;
    DirectorySyncs syncs(table().directory.handle());
    if (const int error = syncs.add(replacement.target_directory())) {
        replacement.discard(guard);
        return error;
    }
    if (!guard.begin_renames()) {
        replacement.discard(guard);
        wait_for_the_stop();
    }
    int error = replacement.rename_over_target(guard);
    if (error == 0) error = syncs.sync_all();
    guard.end_renames();
    return error;
}

Outcome settle_replacement(ConnectionSlot& slot, PendingWrites pending) {
    const bool pending_bytes = slot.replacement.active() || slot.staging_in_place;
    if (!pending_bytes) return std::nullopt;
    if (pending == PendingWrites::discard) {
        if (slot.replacement.active()) slot.replacement.discard(table().replacement_guard);
        slot.staging_in_place = false;
        slot.staged_bytes.clear();
        return std::nullopt;
    }
    if (table().year.open) return stage_for_commit(slot);
    if (const int error = commit_alone(slot.replacement)) return Failure{Report::write_error, error};
    return std::nullopt;
}

// Frees the slot whatever happens: a refused close is never retried.
Outcome close_slot(ConnectionSlot& slot, PendingWrites pending) {
    Outcome failure = settle_replacement(slot, pending);
    FileConnection& connection = slot.connection;
    if (connection.owns_handle && platform().close(connection.handle) != 0 && !failure) {
        failure = Failure{Report::close_error, errno};
    }
    connection.handle = -1;
    connection.owns_handle = false;
    slot.reader.detach();
    slot.number = FREE_SLOT;
    return failure;
}

// A failed commit of the year's file `staged`, met before the renames began: the year is as it
// was, and the stop removes its new files.
CommitFailure failed_commit(const StagedFile& staged, int error) {
    return CommitFailure{staged.number, staged.name, error};
}

// A failed commit of the year's file `k` once the renames have begun, which end here. A failure
// before the first change leaves the year as it was; after it, the year is partly rewritten.
CommitFailure failed_during_renames(const YearTransaction& year, std::size_t k, int error, bool changed) {
    ConnectionTable& t = table();
    t.replacement_guard.end_renames();
    if (changed) t.partly_rewritten_year = year.year;
    return failed_commit(year.staged[k], error);
}

// The handles of a year's files rewritten in place that never reached their commit. Nothing was
// written through them, so a refused close loses nothing.
void drop_staged_in_place(YearTransaction& year) {
    for (StagedFile& staged : year.staged) {
        if (staged.target_fd >= 0) platform().close(staged.target_fd);
        staged.target_fd = -1;
    }
}

// Writes held bytes into a target rewritten in place, from its first byte, cuts it behind them
// and syncs it; the handle is closed whatever happens.
int write_staged_in_place(StagedFile& staged) {
    const int fd = staged.target_fd;
    staged.target_fd = -1;
    int error = 0;
    if (platform().lseek(fd, 0, SEEK_SET) < 0) error = errno;
    if (error == 0) error = platform().write_fully(fd, staged.bytes.data(), staged.bytes.size());
    if (error == 0 && platform().ftruncate(fd, static_cast<off_t>(staged.bytes.size())) != 0) error = errno;
    if (error == 0 && platform().fdatasync(fd) != 0) error = errno;
    if (platform().close(fd) != 0 && error == 0) error = errno;
    staged.bytes.clear();
    return error;
}

// A FIFO read with no writer gives the end of the data at once, also before its writer has
// opened it. Linux reports a hang-up to poll only once a writer has come and gone, so waiting here
// until there are bytes or a hang-up lets a writer that starts after us be read to its end.
void wait_for_fifo_data(int handle) {
    pollfd wanted{handle, POLLIN, 0};
    while (::poll(&wanted, 1, -1) < 0 && errno == EINTR) {
    }
}

// Commits a year on the committing thread: waits for every new file's data, renames them over
// their targets in file order, writes the files rewritten in place, and syncs each directory
// once. It never stops the run itself; a stop on another thread that bars changes before the
// renames start makes it give up, and the stop removes the year's new files.
std::optional<CommitFailure> commit_staged(YearTransaction& year) {
    ConnectionTable& t = table();
    ReplacementGuard& guard = t.replacement_guard;
    DirectorySyncs syncs(t.directory.handle());
    // Every failure that can be seen before a rename is met here, while the year is still whole.
    for (std::size_t k = 0; k < year.staged_count; ++k) {
        StagedFile& staged = year.staged[k];
        if (staged.in_place) continue;
        if (const int error = staged.replacement.sync_and_close(guard)) return failed_commit(staged, error);
        if (const int error = syncs.add(staged.replacement.target_directory())) {
            return failed_commit(staged, error);
        }
    }
    if (!guard.begin_renames()) return std::nullopt;
    bool changed = false;
    for (std::size_t k = 0; k < year.staged_count; ++k) {
        StagedFile& staged = year.staged[k];
        if (staged.in_place) continue;
        if (const int error = staged.replacement.rename_over_target(guard)) {
            return failed_during_renames(year, k, error, changed);
        }
        changed = true;
    }
    for (std::size_t k = 0; k < year.staged_count; ++k) {
        StagedFile& staged = year.staged[k];
        if (!staged.in_place) continue;
        if (const int error = write_staged_in_place(staged))
            return failed_during_renames(year, k, error, true);
        changed = true;
    }
    const int sync_error = syncs.sync_all();
    guard.end_renames();
    t.last_committed_year = year.year;
    const std::size_t staged_count = year.staged_count;
    year.staged_count = 0;
    // Every file of the year holds its new bytes; only their names may not yet be durable.
    if (sync_error != 0 && staged_count > 0)
        return CommitFailure{year.staged[0].number, year.staged[0].name, sync_error};
    return std::nullopt;
}

std::size_t ConnectionSlot::fill(char* destination, std::size_t capacity) {
    if (one_byte_at_a_time()) capacity = std::min<std::size_t>(capacity, 1);
    ssize_t count = 0;
    do {
        if (waits_for_writer) wait_for_fifo_data(connection.handle);
        count = platform().read(connection.handle, destination, capacity);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        const int error = errno;
        error_stop(Report::read_error, connection.number, connection.name, error);
    }
    if (count > 0) has_read = true;
    return static_cast<std::size_t>(count);
}

}  // namespace

void resume_after_stop_for_tests() {
    forget_the_stop_for_tests();
    wait_for_year_commit();
    ConnectionTable& t = table();
    t.connections_closed = false;
    t.partly_rewritten_year = NO_YEAR;
    t.year.open = false;
    t.year.staged_count = 0;
    std::lock_guard<std::mutex> hold(t.replacement_guard.lock);
    t.replacement_guard.barred.store(false, std::memory_order_release);
}

void begin_year_transaction(std::int32_t year) {
    ConnectionTable& t = table();
    // What a failed year left here goes, so that no slot takes over a half-finished replacement.
    for (StagedFile& staged : t.year.staged) {
        if (staged.replacement.active()) staged.replacement.discard(t.replacement_guard);
    }
    drop_staged_in_place(t.year);
    t.year.open = true;
    t.year.year = year;
    t.year.staged_count = 0;
    std::lock_guard<std::mutex> hold(t.replacement_guard.lock);
    t.year.created_paths.clear();
}

void commit_year_transaction() {
    // The year before must have ended first: its failure is reported before anything of this one.
    finish_year_commits();
    ConnectionTable& t = table();
    t.year.open = false;
    {
        // Swapped under the guard, which a stop on another thread reads to find the new files.
        std::lock_guard<std::mutex> hold(t.replacement_guard.lock);
        std::swap(t.year, t.committing);
    }
    t.committer = std::thread([&t] { t.commit_failure = commit_staged(t.committing); });
}

void finish_year_commits() {
    if (std::optional<EarlierFailure> failure = wait_for_year_commit()) {
        error_stop(failure->report, failure->unit, failure->name, failure->os_error);
    }
}

std::optional<EarlierFailure> wait_for_year_commit() {
    ConnectionTable& t = table();
    if (!t.committer.joinable()) return std::nullopt;
    t.committer.join();
    std::optional<CommitFailure> failure = std::move(t.commit_failure);
    t.commit_failure.reset();
    if (!failure) return std::nullopt;
    return EarlierFailure{Report::write_error, failure->number, std::move(failure->name), failure->error};
}

std::int32_t last_committed_year() {
    return table().last_committed_year.load();
}

std::int32_t partly_rewritten_year() {
    return table().partly_rewritten_year.load();
}

void claim_run_directory() {
    RunDirectory& directory = table().directory;
    int error = 0;
    switch (directory.claim(error)) {
        case DirectoryLock::taken:
            return;
        case DirectoryLock::not_possible:
            return;
        case DirectoryLock::held_elsewhere:
        case DirectoryLock::failed:
            break;
    }
    std::string path;
    if (!platform().getcwd(path)) path = ".";
    error_stop(Report::open_failure, MARKER_CONNECTION, path, error);
}

void remove_stale_new_files() {
    if (!table().dry_run) table().directory.remove_stale_new_files();
}

void set_dry_run(bool dry) {
    table().dry_run = dry;
}

bool opened_in_this_check(const std::string& path) {
    struct stat info {};
    if (platform().stat(path.c_str(), &info) != 0) return false;
    for (const auto& [device, inode] : table().opened_files) {
        if (device == info.st_dev && inode == info.st_ino) return true;
    }
    return false;
}

namespace {

void open_prepared(int number, const PreparedName& prepared) {
    if (prepared.device != Device::none) {
        connect_device(number, prepared);
    } else {
        connect_disk_file(number, prepared.name);
    }
}

void check_number_and_close(int number) {
    if (number < LOWEST_CONNECTION || number > HIGHEST_CONNECTION) {
        error_stop(Report::invalid_unit, number, UNKNOWN_FILE);
    }
    // The program never opens a connected number again; closing it first keeps one file a number.
    close_connection(number);
}

}  // namespace

void open_connection(int number, std::string_view name_field) {
    check_number_and_close(number);
    open_prepared(number, prepare_name(name_field));
}

void open_connection_to_path(int number, std::string_view path) {
    check_number_and_close(number);
    open_prepared(number, prepare_path(path));
}

void close_connection(int number) {
    ConnectionSlot* slot = find_connected(number);
    if (slot == nullptr) return;
    const Outcome failure = close_slot(*slot, PendingWrites::finish);
    if (failure) error_stop(failure->report, number, slot->connection.name, failure->os_error);
}

bool file_exists(std::string_view name_field) {
    const PreparedName prepared = prepare_name(name_field);
    if (prepared.device != Device::none) return true;
    if (prepared.name.empty() || prepared.name.find('\0') != std::string::npos) return false;
    std::string& path = table().resolved_path;
    resolve_letter_case(prepared.name, path, table().case_search);
    struct stat info {};
    return platform().lstat(path.c_str(), &info) == 0;
}

void bar_changes() {
    ConnectionTable& t = table();
    std::unique_lock<std::mutex> hold;
    t.replacement_guard.bar(hold);
    for (ConnectionSlot& slot : t.slots) slot.replacement.remove_unfinished_locked();
    for (StagedFile& staged : t.year.staged) staged.replacement.remove_unfinished_locked();
    for (StagedFile& staged : t.committing.staged) staged.replacement.remove_unfinished_locked();
    for (const std::string& path : t.year.created_paths) platform().unlink(path.c_str());
    t.year.created_paths.clear();
    t.directory.release();
}

bool close_all_connections(int* failed_unit, std::string* failed_name, PendingWrites pending) {
    ConnectionTable& t = table();
    if (t.connections_closed.exchange(true)) return true;
    if (pending == PendingWrites::discard) bar_changes();
    // Barred first, so that a commit that has not started its renames gives up at once.
    wait_for_year_commit();
    for (ConnectionSlot& slot : t.slots) {
        const int number = slot.number;
        if (number == FREE_SLOT) continue;
        if (close_slot(slot, pending)) {
            bar_changes();
            if (failed_unit != nullptr) *failed_unit = number;
            if (failed_name != nullptr) *failed_name = slot.connection.name;
            t.directory.release();
            return false;
        }
    }
    // The held bytes of an unfinished year are dropped with their handles: nothing was written.
    drop_staged_in_place(t.year);
    t.directory.release();
    return true;
}

FreeFormReader& reader_for(int number) {
    return connected_for_transfer(number).reader;
}

ByteSource& source_of(int number) {
    return connected_for_transfer(number);
}

void write_record(int number, const char* bytes, std::size_t count) {
    ConnectionSlot& slot = connected_for_transfer(number);
    const Outcome failure = write_to(slot, bytes, count);
    if (failure) error_stop(failure->report, number, slot.connection.name, failure->os_error);
}

const FileConnection* connection_of(int number) {
    ConnectionSlot* slot = find_connected(number);
    return slot != nullptr ? &slot->connection : nullptr;
}

}  // namespace augprep
