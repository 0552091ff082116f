// File connections: the one program-wide table of numbered connections, opening a number on a
// file name (the single open form), closing it, testing whether a name exists, and closing
// everything at a stop. It also owns what a transfer does to a file: reading disk files in blocks
// for the free-form reader, writing whole records, cutting a file rewritten in place behind its
// first record, and handing a rewritten file to file_replace.h, which replaces it atomically.
// Reports and the end of the run are termination.h's; the syntax of what is read is
// freeform_reader.h's; every system call goes through platform.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "textio/freeform_reader.h"
#include "textio/platform.h"

namespace augprep {

constexpr int CONSOLE_OUTPUT_CONNECTION = -1;
constexpr int CONSOLE_INPUT_CONNECTION = -4;
constexpr int CONNECTION_NAME_LIMIT = 256;
constexpr int LOWEST_CONNECTION = -5;
constexpr int HIGHEST_CONNECTION = 2147483642;
// The program has at most one file, the run marker and the two consoles open at once; the rest is
// room for devices named as tables. A full table refuses an open as "too many files open".
constexpr int CONNECTION_SLOTS = 16;

enum class Device { none, standard_input, standard_output, standard_error, null_device, missing };

// The outcome of the name rule shared by open_connection and file_exists.
struct PreparedName {
    std::string name;  // trimmed name, or the device name as typed
    Device device = Device::none;
};

// Trims the field and recognises device names; resolves nothing on disk.
PreparedName prepare_name(std::string_view name_field);

// The name a connection shows in reports: absolute, `.`/`..` and repeated slashes removed
// lexically, letters as typed; the trimmed name itself when the full path would be 256
// characters or more, and when it is empty.
std::string full_path_name(std::string_view trimmed_name, std::string_view current_directory);

// The state of one connected number that the rest of the program may look at.
struct FileConnection {
    int number = 0;
    std::string name;  // full path, or the device name; shown in every report on this number
    int handle = -1;
    bool owns_handle = false;  // false for the standard streams, which are never closed
    bool is_disk_file = false;
    bool read_only = false;    // any write gives report 47
    bool cut_pending = false;  // the next record written decides how the file is rewritten
};

// Connects `number` to the file or device the field names; any failure ends the run with the
// number left unconnected. A number still connected is closed first.
void open_connection(int number, std::string_view name_field);
// Does nothing for a number that is not connected; standard streams stay open. Finishes a
// replacement begun by the writes (file_replace.h); a refusal ends the run (38 or 28).
void close_connection(int number);
// Whether the name denotes a device or an existing entry of any kind; touches nothing.
bool file_exists(std::string_view name_field);

// What close_all_connections does with a file whose replacement is not finished: an error or an
// interrupt stop removes it and leaves the target as it was; the orderly stop finishes it.
enum class PendingWrites { discard, finish };

// Closes every connection still open, at most once per run however many stops race for it,
// skipping one in the middle of a transfer (the system releases it). Before anything else it
// bars and removes every unfinished replacement file, so that no thread can create or rename one
// afterwards. Never ends the run: a refused close gives false with its unit and name (report 28
// is the caller's to write).
bool close_all_connections(int* failed_unit = nullptr, std::string* failed_name = nullptr,
                           PendingWrites pending = PendingWrites::discard);

// The reader of a connected number; console input and output are connected on their first use.
// Any other number that is not connected ends the run with report 32.
FreeFormReader& reader_for(int number);
// The bytes behind a connected number as its reader takes them, for a caller that scans a whole
// file itself. Same rules as reader_for.
ByteSource& source_of(int number);
// Hands one complete record to the connection (console output connected on its first use):
// report 47 on a read-only connection before anything is written; report 38 with the OS error
// line when the system refuses, also after part of the record was taken.
void write_record(int number, const char* bytes, std::size_t count);
// The connection of a number, or nullptr when it is not connected. Valid until it is closed.
const FileConnection* connection_of(int number);

// The run's stop state lives with the connection table: whether a stop has begun (the first one
// claims the run; a stop on another thread then waits for the process to end), whether the
// connections were closed, and whether stops throw for a test instead of ending the process.
struct StopState {
    std::atomic<bool> claimed{false};
    std::atomic<bool> throw_for_tests{false};
    std::atomic<bool> connections_closed{false};
};
StopState& stop_state();
// Test hook: forgets that a stop closed the connections and barred replacements, so that one test
// process can go on after a case that called close_all_connections.
void resume_after_stop_for_tests();

// The platform layer every system call goes through; a test installs a faulty one (not owned;
// nullptr restores the real one) and gets the previous one back.
Platform& platform();
Platform* set_platform(Platform* replacement);

}  // namespace augprep
