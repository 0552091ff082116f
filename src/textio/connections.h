// File connections: the one program-wide table of numbered connections, opening a number on a
// file name (the single open form), closing it, testing whether a name exists, and closing
// everything at a stop. It also owns what a transfer does to a file: reading disk files in blocks
// for the free-form reader, writing whole records, cutting a rewritten file behind its first
// record, and replacing a rewritten file atomically. Reports and the end of the run are
// termination.h's; the syntax of what is read is freeform_reader.h's.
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
// characters or more.
std::string full_path_name(std::string_view trimmed_name, std::string_view current_directory);

// Connects `number` to the file or device the field names; any failure ends the run.
void open_connection(int number, std::string_view name_field);
// Does nothing for a number that is not connected; standard streams stay open.
void close_connection(int number);
bool file_exists(std::string_view name_field);
// Closes every connection still open, at most once per run, skipping one in the middle of a
// transfer; removes unfinished replacement files. Gives false when a close failed (report 28
// is the caller's to write).
bool close_all_connections(int* failed_unit = nullptr, std::string* failed_name = nullptr);

// The reader of a connected number; console input is connected on its first use.
FreeFormReader& reader_for(int number);
// Hands one complete record to the connection (console output connected on its first use):
// report 47 on a read-only connection before anything is written, the cut behind the first
// record after an open, report 38 with the OS error line when the system refuses.
void write_record(int number, const char* bytes, std::size_t count);

// The run's stop state lives with the connection table: whether a stop has begun (the first one
// claims the run; a stop on another thread then waits for the process to end) and whether stops
// throw for a test instead of ending the process.
struct StopState {
    std::atomic<bool> claimed{false};
    std::atomic<bool> throw_for_tests{false};
};
StopState& stop_state();

// The platform layer every system call goes through; a test installs a faulty one (not owned;
// nullptr restores the real one) and gets the previous one back.
Platform& platform();
Platform* set_platform(Platform* replacement);

}  // namespace augprep
