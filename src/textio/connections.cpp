#include "textio/connections.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <optional>
#include <utility>
#include <vector>

#include "commit/file_replace.h"
#include "os/platform.h"
#include "textio/open_form.h"

namespace augprep {

namespace {

constexpr int FREE_SLOT = INT_MIN;
constexpr std::string_view UNKNOWN_FILE = "unknown";
constexpr std::string_view CONSOLE_INPUT_NAME = "CONIN$";
constexpr std::string_view CONSOLE_OUTPUT_NAME = "CONOUT$";
// How the location line of a report names the process's standard input.
constexpr std::string_view STANDARD_INPUT_LOCATION = "standard input";

using Outcome = std::optional<TransferFailure>;

class ConnectionSlot final : public ByteSource {
  public:
    std::size_t fill(char* destination, std::size_t capacity, int& error) override;
    // Only standard input has another reader, the console answers: through the standard streams
    // themselves, or through a name such as /dev/stdin for the same pipe or terminal.
    bool one_byte_at_a_time() const override { return !connection.owns_handle || shares_standard_input; }
    int unit() const override { return connection.unit; }
    std::string_view name() const override { return connection.name; }
    std::string_view location_name() const override { return location; }
    LocationForm form_when_empty() const override { return empty_form; }

    // FREE_SLOT or the unit connected here. Only the main flow opens, uses and closes
    // connections; a stop on another thread never touches them (the system releases them).
    int connected_unit = FREE_SLOT;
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
    // Outside a year: written in place, so made durable at its close.
    bool written_in_place = false;
    // Not there: its first record begins a new file that the commit renames into place whole.
    bool creates_whole = false;
    // Within a journalled year, every byte read is hashed: the file is known by its bytes.
    bool hashing = false;
    DigestStream read_digest;
    FreeFormReader reader;
};

}  // namespace

// The table's connections, and what they hand their rewrites to.
struct ConnectionTableState {
    ConnectionTableState(YearCommit& year_commit, ChangeBar& change_bar, const RunDirectory& run_directory,
                         ConnectionMode mode)
        : commit(year_commit),
          bar(change_bar),
          directory(run_directory),
          check(mode == ConnectionMode::check) {}

    std::array<ConnectionSlot, CONNECTION_SLOTS> slots;
    bool closed = false;
    YearCommit& commit;
    ChangeBar& bar;
    const RunDirectory& directory;
    const bool check;
    // In a check, every disk file opened, so that the map is never written over one of them.
    std::vector<std::pair<dev_t, ino_t>> opened_files;
    // Scratch of the main flow, kept so that opening allocates nothing once warmed up.
    std::string current_directory;
    std::string display_name;
    OpenRequest open_request;
    // The slot found last, tried first: a grid file's 53 790 records go to one unit in a row. A
    // close frees the slot's unit, so a stale entry never matches.
    ConnectionSlot* last_found = nullptr;
};

namespace {

using State = ConnectionTableState;

ConnectionSlot* find_connected(State& t, int unit) {
    if (unit == FREE_SLOT) return nullptr;
    if (t.last_found != nullptr && t.last_found->connected_unit == unit) return t.last_found;
    for (ConnectionSlot& slot : t.slots) {
        if (slot.connected_unit != unit) continue;
        t.last_found = &slot;
        return &slot;
    }
    return nullptr;
}

ConnectionSlot* find_free_slot(State& t) {
    for (ConnectionSlot& slot : t.slots) {
        if (slot.connected_unit == FREE_SLOT) return &slot;
    }
    return nullptr;
}

ConnectionSlot& free_slot_or_stop(State& t, int unit, std::string_view name) {
    ConnectionSlot* slot = find_free_slot(t);
    if (slot == nullptr) error_stop(Report::open_failure, unit, name);
    return *slot;
}

void note_opened_in_check(State& t, const OpenedFile& file) {
    struct stat info {};
    if (t.check && file.is_disk_file && platform().fstat(file.handle, &info) == 0) {
        t.opened_files.emplace_back(info.st_dev, info.st_ino);
    }
}

// A table that its open created stays behind, empty; a grid file that a year's open created is
// removed again by the stop that its emptiness brings.
LocationForm form_when_empty_for(const State& t, const OpenedFile& file) {
    if (!file.created && !file.stands_in) return LocationForm::empty_file;
    if (t.commit.year_open()) return LocationForm::did_not_exist;
    return file.stands_in ? LocationForm::would_be_created_empty : LocationForm::created_empty;
}

void enter_connection(State& t, ConnectionSlot& slot, int unit, std::string_view name, const OpenedFile& file,
                      std::string_view opened_path, std::string_view location) {
    FileConnection& connection = slot.connection;
    connection.unit = unit;
    connection.name.assign(name);
    connection.handle = file.handle;
    connection.owns_handle = file.owns_handle;
    connection.is_disk_file = file.is_disk_file;
    connection.read_only = file.read_only;
    connection.read_only_error = file.read_only_error;
    connection.rewrite_undecided = file.is_disk_file;
    slot.created_by_open = file.created;
    slot.has_read = false;
    slot.staging_in_place = false;
    slot.staged_bytes.clear();
    slot.written_in_place = false;
    slot.creates_whole = file.creates_whole;
    slot.hashing =
        file.is_disk_file && !file.stands_in && !t.check && t.commit.year_open() && t.commit.journalled();
    if (slot.hashing) slot.read_digest.reset();
    slot.waits_for_writer = file.is_fifo;
    slot.shares_standard_input = file.shares_standard_input;
    slot.opened_path.assign(opened_path);
    slot.empty_form = form_when_empty_for(t, file);
    const bool standard_input = file.handle == STDIN_FILENO && !file.owns_handle;
    slot.location.assign(standard_input ? STANDARD_INPUT_LOCATION : location);
    if (standard_input) slot.empty_form = LocationForm::empty_input;
    slot.reader.attach(slot);
    slot.connected_unit = unit;
    note_opened_in_check(t, file);
}

ConnectionSlot& connect_standard_stream(State& t, int unit, std::string_view name, int handle) {
    ConnectionSlot& slot = free_slot_or_stop(t, unit, name);
    OpenedFile stream;
    stream.handle = handle;
    enter_connection(t, slot, unit, name, stream, {}, name);
    return slot;
}

void connect_device(State& t, int unit, const PreparedName& prepared) {
    const std::string& name = prepared.name;
    switch (prepared.device) {
        case Device::standard_input:
            connect_standard_stream(t, unit, name, STDIN_FILENO);
            return;
        case Device::standard_output:
            connect_standard_stream(t, unit, name, STDOUT_FILENO);
            return;
        case Device::standard_error:
            connect_standard_stream(t, unit, name, STDERR_FILENO);
            return;
        case Device::missing:
        case Device::none:
            error_stop(Report::no_such_device, unit, name);
        case Device::null_device:
            break;
    }
    ConnectionSlot& slot = free_slot_or_stop(t, unit, name);
    OpenedFile device;
    TransferFailure failure{};
    if (!open_null_device(device, failure)) error_stop(failure.report, unit, name, failure.os_error);
    enter_connection(t, slot, unit, name, device, {}, name);
}

void connect_disk_file(State& t, int unit, const std::string& name, Creation creation) {
    if (!platform().getcwd(t.current_directory)) t.current_directory.clear();
    build_full_path_name(name, t.current_directory, t.display_name);
    ConnectionSlot& slot = free_slot_or_stop(t, unit, t.display_name);
    OpenRequest& request = t.open_request;
    request.check = t.check;
    request.create_whole = creation == Creation::whole_at_commit;
    request.creations = t.commit.year_open() ? &t.bar : nullptr;
    OpenedFile file;
    TransferFailure failure{};
    if (!open_disk_file(name, request, file, failure)) {
        error_stop(failure.report, unit, t.display_name, failure.os_error);
    }
    enter_connection(t, slot, unit, t.display_name, file, request.resolved_path, name);
}

// The slot of a unit for a transfer; the consoles are connected on their first use.
ConnectionSlot& connected_for_transfer(State& t, int unit) {
    if (ConnectionSlot* slot = find_connected(t, unit)) return *slot;
    if (unit == CONSOLE_INPUT_UNIT) {
        return connect_standard_stream(t, unit, CONSOLE_INPUT_NAME, STDIN_FILENO);
    }
    if (unit == CONSOLE_OUTPUT_UNIT) {
        return connect_standard_stream(t, unit, CONSOLE_OUTPUT_NAME, STDOUT_FILENO);
    }
    error_stop(Report::invalid_unit, unit, UNKNOWN_FILE);
}

Outcome append_to_replacement(State& t, ConnectionSlot& slot, const char* bytes, std::size_t count) {
    const int error = slot.replacement.append(bytes, count);
    if (error == 0) return std::nullopt;
    // The target is untouched, so the connection is back where its open left it.
    slot.replacement.discard(t.bar);
    slot.connection.rewrite_undecided = true;
    return TransferFailure{Report::write_error, error};
}

Outcome write_in_place_and_cut(FileConnection& connection, const char* bytes, std::size_t count) {
    if (const int error = platform().write_fully(connection.handle, bytes, count)) {
        return TransferFailure{Report::write_error, error};
    }
    const off_t position = platform().lseek(connection.handle, 0, SEEK_CUR);
    if (position < 0) return TransferFailure{Report::write_error, errno};
    int result = 0;
    do {
        result = platform().ftruncate(connection.handle, position);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return TransferFailure{Report::write_error, errno};
    connection.rewrite_undecided = false;
    return std::nullopt;
}

Outcome write_in_place_outside_a_year(ConnectionSlot& slot, const char* bytes, std::size_t count) {
    slot.written_in_place = true;
    return write_in_place_and_cut(slot.connection, bytes, count);
}

// A file that held bytes before is replaced whole, so that no stop can leave it half-written; a
// file this open created has nothing to lose, and one that was read from is written where the
// reading left the handle: both are rewritten in place, cut behind the first record. Within a year
// nothing reaches a target before the year's commit, so records bound for a file rewritten in
// place are held.
Outcome begin_whole_file(State& t, ConnectionSlot& slot, const char* bytes, std::size_t count) {
    int error = 0;
    switch (slot.replacement.begin_new(t.bar, slot.opened_path, error)) {
        case ReplaceStart::replacing:
            slot.connection.rewrite_undecided = false;
            return append_to_replacement(t, slot, bytes, count);
        case ReplaceStart::barred:
            wait_for_the_stop();
        case ReplaceStart::in_place:
        case ReplaceStart::failed:
            break;
    }
    return TransferFailure{Report::open_failure, error};
}

Outcome choose_rewrite_and_write(State& t, ConnectionSlot& slot, const char* bytes, std::size_t count) {
    FileConnection& connection = slot.connection;
    if (slot.creates_whole) return begin_whole_file(t, slot, bytes, count);
    if (!slot.created_by_open && !slot.has_read && t.directory.replacements_allowed()) {
        int error = 0;
        switch (slot.replacement.begin(t.bar, connection.handle, slot.opened_path, error)) {
            case ReplaceStart::replacing:
                connection.rewrite_undecided = false;
                return append_to_replacement(t, slot, bytes, count);
            case ReplaceStart::barred:
                wait_for_the_stop();
            case ReplaceStart::failed:
                return TransferFailure{Report::open_failure, error};
            case ReplaceStart::in_place:
                break;
        }
    }
    if (t.commit.year_open()) {
        connection.rewrite_undecided = false;
        slot.staging_in_place = true;
        slot.staged_bytes.assign(bytes, bytes + count);
        return std::nullopt;
    }
    return write_in_place_outside_a_year(slot, bytes, count);
}

Outcome write_to(State& t, ConnectionSlot& slot, const char* bytes, std::size_t count) {
    FileConnection& connection = slot.connection;
    if (connection.read_only) return TransferFailure{Report::write_to_readonly, connection.read_only_error};
    // Once a stop has begun, nothing more may reach a file or the console.
    if (t.bar.is_barred()) wait_for_the_stop();
    if (t.check && connection.is_disk_file) return std::nullopt;
    if (slot.replacement.active()) return append_to_replacement(t, slot, bytes, count);
    if (slot.staging_in_place) {
        slot.staged_bytes.insert(slot.staged_bytes.end(), bytes, bytes + count);
        return std::nullopt;
    }
    if (connection.rewrite_undecided) return choose_rewrite_and_write(t, slot, bytes, count);
    if (const int error = platform().write_fully(connection.handle, bytes, count)) {
        return TransferFailure{Report::write_error, error};
    }
    return std::nullopt;
}

Outcome stage_for_commit(State& t, ConnectionSlot& slot) {
    FileConnection& connection = slot.connection;
    if (!slot.staging_in_place) {
        if (const int error = t.commit.stage_replacement(connection.unit, connection.name, slot.replacement))
            return TransferFailure{Report::write_error, error};
        return std::nullopt;
    }
    const int error =
        t.commit.stage_in_place(connection.unit, connection.name, connection.handle, slot.staged_bytes);
    if (error != 0) return TransferFailure{Report::write_error, error};
    // The handle goes with the staged bytes; the commit writes through it and closes it.
    connection.owns_handle = false;
    slot.staging_in_place = false;
    return std::nullopt;
}

Outcome settle_rewrite(State& t, ConnectionSlot& slot, PendingWrites pending) {
    if (std::exchange(slot.written_in_place, false) && pending == PendingWrites::finish) {
        if (const int error = t.commit.sync_written_file(slot.connection.handle, slot.opened_path))
            return TransferFailure{Report::write_error, error};
    }
    const bool pending_bytes = slot.replacement.active() || slot.staging_in_place;
    if (!pending_bytes) return std::nullopt;
    if (pending == PendingWrites::discard) {
        if (slot.replacement.active()) slot.replacement.discard(t.bar);
        slot.staging_in_place = false;
        slot.staged_bytes.clear();
        return std::nullopt;
    }
    if (t.commit.year_open()) return stage_for_commit(t, slot);
    const int error = t.commit.commit_single(slot.replacement);
    if (error == COMMIT_BARRED) wait_for_the_stop();
    if (error != 0) return TransferFailure{Report::write_error, error};
    return std::nullopt;
}

// Frees the slot whatever happens: a refused close is never retried.
Outcome close_slot(State& t, ConnectionSlot& slot, PendingWrites pending) {
    Outcome failure = settle_rewrite(t, slot, pending);
    FileConnection& connection = slot.connection;
    if (connection.owns_handle && platform().close(connection.handle) != 0 && !failure) {
        failure = TransferFailure{Report::close_error, errno};
    }
    connection.handle = -1;
    connection.owns_handle = false;
    slot.reader.detach();
    slot.connected_unit = FREE_SLOT;
    return failure;
}

// A FIFO read with no writer gives the end of the data at once, also before its writer has
// opened it. Linux reports a hang-up to poll only once a writer has come and gone, so waiting here
// until there are bytes or a hang-up lets a writer that starts after us be read to its end.
void wait_for_fifo_data(int handle) {
    pollfd wanted{handle, POLLIN, 0};
    while (::poll(&wanted, 1, -1) < 0 && errno == EINTR) {
    }
}

std::size_t ConnectionSlot::fill(char* destination, std::size_t capacity, int& error) {
    if (one_byte_at_a_time()) capacity = std::min<std::size_t>(capacity, 1);
    ssize_t count = 0;
    do {
        if (waits_for_writer) wait_for_fifo_data(connection.handle);
        count = platform().read(connection.handle, destination, capacity);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        error = errno;
        return 0;
    }
    if (count > 0) has_read = true;
    if (hashing) read_digest.add(destination, static_cast<std::size_t>(count));
    return static_cast<std::size_t>(count);
}

bool prepared_exists(State& t, const PreparedName& prepared) {
    if (prepared.device != Device::none) return true;
    if (prepared.name.empty() || prepared.name.find('\0') != std::string::npos) return false;
    OpenRequest& request = t.open_request;
    resolve_letter_case(prepared.name, request.resolved_path, request.case_search);
    struct stat info {};
    return platform().lstat(request.resolved_path.c_str(), &info) == 0;
}

void open_prepared(State& t, int unit, const PreparedName& prepared, Creation creation = Creation::on_open) {
    if (prepared.device != Device::none) {
        connect_device(t, unit, prepared);
    } else {
        connect_disk_file(t, unit, prepared.name, creation);
    }
}

void check_unit_in_range(int unit) {
    if (unit < LOWEST_UNIT || unit > HIGHEST_UNIT) {
        error_stop(Report::invalid_unit, unit, UNKNOWN_FILE);
    }
}

}  // namespace

ConnectionTable::ConnectionTable(YearCommit& commit, ChangeBar& bar, const RunDirectory& directory,
                                 ConnectionMode mode)
    : state_(std::make_unique<ConnectionTableState>(commit, bar, directory, mode)) {
    for (ConnectionSlot& slot : state_->slots) bar.track(slot.replacement);
}

ConnectionTable::~ConnectionTable() {
    for (ConnectionSlot& slot : state_->slots) {
        state_->bar.untrack(slot.replacement);
        if (slot.connected_unit != FREE_SLOT && slot.connection.owns_handle)
            platform().close(slot.connection.handle);
    }
}

void ConnectionTable::open(int unit, std::string_view name_field, Creation creation) {
    check_unit_in_range(unit);
    // The program never opens a connected unit again; closing it first keeps one file a unit.
    close(unit);
    open_prepared(*state_, unit, prepare_name(name_field), creation);
}

void ConnectionTable::open_path(int unit, std::string_view path) {
    check_unit_in_range(unit);
    close(unit);
    open_prepared(*state_, unit, prepare_path(path));
}

void ConnectionTable::close(int unit) {
    ConnectionSlot* slot = find_connected(*state_, unit);
    if (slot == nullptr) return;
    const Outcome failure = close_slot(*state_, *slot, PendingWrites::finish);
    if (failure) error_stop(failure->report, unit, slot->connection.name, failure->os_error);
}

bool ConnectionTable::close_all(int* failed_unit, std::string* failed_name, PendingWrites pending) {
    State& t = *state_;
    if (std::exchange(t.closed, true)) return true;
    for (ConnectionSlot& slot : t.slots) {
        const int unit = slot.connected_unit;
        if (unit == FREE_SLOT) continue;
        if (close_slot(t, slot, pending)) {
            if (failed_unit != nullptr) *failed_unit = unit;
            if (failed_name != nullptr) *failed_name = slot.connection.name;
            return false;
        }
    }
    return true;
}

bool ConnectionTable::exists(std::string_view name_field) {
    return prepared_exists(*state_, prepare_name(name_field));
}

bool ConnectionTable::path_exists(std::string_view path) {
    return prepared_exists(*state_, prepare_path(path));
}

std::optional<WriteProbeFailure> ConnectionTable::probe_first_write(std::string_view name_field) const {
    const PreparedName prepared = prepare_name(name_field);
    if (prepared.device != Device::none) return std::nullopt;
    std::string directory;
    if (!platform().getcwd(directory)) directory.clear();
    WriteProbeFailure found;
    build_full_path_name(prepared.name, directory, found.name);
    OpenRequest request;
    request.check = true;
    request.create_whole = true;
    OpenedFile file;
    if (!open_disk_file(prepared.name, request, file, found.failure)) return found;
    if (file.owns_handle) platform().close(file.handle);  // only looked at
    if (!file.read_only) return std::nullopt;
    found.failure = {Report::write_to_readonly, file.read_only_error};
    return found;
}

bool ConnectionTable::opened_in_this_check(const std::string& path) const {
    struct stat info {};
    if (platform().stat(path.c_str(), &info) != 0) return false;
    for (const auto& [device, inode] : state_->opened_files) {
        if (device == info.st_dev && inode == info.st_ino) return true;
    }
    return false;
}

bool ConnectionTable::finish_reading(int unit, FileFacts& facts) {
    ConnectionSlot* slot = find_connected(*state_, unit);
    if (slot == nullptr || !slot->hashing) return false;
    FileConnection& connection = slot->connection;
    // What the reader passed over belongs to the file's bytes as much as what it took.
    if (const int error = add_rest_of_file(connection.handle, slot->read_digest))
        error_stop(Report::read_error, unit, connection.name, error);
    struct stat info {};
    if (platform().fstat(connection.handle, &info) != 0)
        error_stop(Report::read_error, unit, connection.name, errno);
    facts.name = slot->opened_path;
    facts.stat = stat_key_from(info);
    facts.old_digest = slot->read_digest.digest();
    return true;
}

bool ConnectionTable::adopt_read(int unit, const ContentDigest& digest, std::uint64_t size) {
    ConnectionSlot* slot = find_connected(*state_, unit);
    if (slot == nullptr || !slot->hashing || slot->has_read || slot->waits_for_writer) return false;
    FileConnection& connection = slot->connection;
    if (const int error = add_rest_of_file(connection.handle, slot->read_digest))
        error_stop(Report::read_error, unit, connection.name, error);
    slot->has_read = true;
    const off_t end = platform().lseek(connection.handle, 0, SEEK_CUR);
    if (end >= 0 && static_cast<std::uint64_t>(end) == size && slot->read_digest.digest() == digest)
        return true;
    // The file changed since the worker read it: the reader takes it from its first byte.
    if (platform().lseek(connection.handle, 0, SEEK_SET) != 0)
        error_stop(Report::read_error, unit, connection.name, errno);
    slot->has_read = false;
    slot->read_digest.reset();
    slot->reader.attach(*slot);
    return false;
}

FreeFormReader& ConnectionTable::reader_for(int unit) {
    return connected_for_transfer(*state_, unit).reader;
}

ByteSource& ConnectionTable::source_of(int unit) {
    return connected_for_transfer(*state_, unit);
}

void ConnectionTable::write_record(int unit, const char* bytes, std::size_t count) {
    ConnectionSlot& slot = connected_for_transfer(*state_, unit);
    const Outcome failure = write_to(*state_, slot, bytes, count);
    if (failure) error_stop(failure->report, unit, slot.connection.name, failure->os_error);
}

const FileConnection* ConnectionTable::connection_of(int unit) {
    ConnectionSlot* slot = find_connected(*state_, unit);
    return slot != nullptr ? &slot->connection : nullptr;
}

}  // namespace augprep
