// File connections: the one program-wide table of numbered connections, opening a number on a
// file name (the single open form), closing it, testing whether a name exists, and closing
// everything at a stop. It also owns what a transfer does to a file: reading files in blocks for
// the free-form reader (standard input a byte at a time, for it also carries the answers),
// writing whole records, cutting a file rewritten in place behind its first record, and handing a
// rewritten file to file_replace.h, which replaces it atomically. Reports and the end of the run
// are termination.h's (this unit hands it close_all_connections as the stops' cleanup); the name
// rule is file_names.h's; the syntax of what is read is freeform_reader.h's; every system call
// goes through platform.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "textio/connection_numbers.h"
#include "textio/file_names.h"
#include "textio/freeform_reader.h"
#include "textio/termination.h"

namespace augprep {

constexpr int LOWEST_CONNECTION = -5;
constexpr int HIGHEST_CONNECTION = 2147483642;
// The program has at most one file, the run marker and the two consoles open at once; the rest is
// room for devices named as tables. A full table refuses an open as "too many files open".
constexpr int CONNECTION_SLOTS = 16;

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
// The bytes behind a connected number as its reader takes them, so that a test can watch how a
// connection hands its bytes over (block or byte reads, read failures). Same rules as reader_for.
ByteSource& source_of(int number);
// Hands one complete record to the connection (console output connected on its first use):
// report 47 on a read-only connection before anything is written; report 38 with the OS error
// line when the system refuses, also after part of the record was taken.
void write_record(int number, const char* bytes, std::size_t count);
// The connection of a number, or nullptr when it is not connected. Valid until it is closed.
const FileConnection* connection_of(int number);

// Test hook: forgets that a stop claimed the run, closed the connections and barred replacements,
// so that one test process can go on after a case that called close_all_connections.
void resume_after_stop_for_tests();

}  // namespace augprep
