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

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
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
// The same for a path given whole (a command-line option): no field, no trimming, no cut; device
// names, letter case and reports as for a typed name.
void open_connection_to_path(int number, std::string_view path);
// Does nothing for a number that is not connected; standard streams stay open. Finishes a
// replacement begun by the writes (file_replace.h); a refusal ends the run (38 or 28).
void close_connection(int number);
// Whether the name denotes a device or an existing entry of any kind; touches nothing.
bool file_exists(std::string_view name_field);

// The first thing every stop but the orderly one does, on whichever thread it runs: bars every
// further change to the disk (creating, writing, renaming, the marker), waits for a year's
// renames under way to end, removes every new file not yet renamed and every grid file that the
// unfinished year's opens created, and removes the lock file. Touches no connection, so that it
// never races with the main flow.
void bar_changes();

// Closes every connection still open, at most once per run, on the main flow only. The orderly
// stop finishes a replacement under way (the run marker's); every other stop bars changes first
// (bar_changes), so the unfinished year's new files go and its targets stay as they were. Never
// ends the run: a refused close gives false with its unit and name (report 28 is the caller's).
bool close_all_connections(int* failed_unit = nullptr, std::string* failed_name = nullptr,
                           PendingWrites pending = PendingWrites::discard);

// The ten files of a year change together. Between begin and commit, a file rewritten after its
// open gets its new content in a new file (or, rewritten in place, held in memory) and nothing
// reaches its target. The commit renames the new files over their targets in file order, writes
// the files rewritten in place, and syncs each directory that received a rename once. A failure
// ends the run with report 38 on the failing file; before the first rename the year stays as it
// was, after it the year is partly rewritten (partly_rewritten_year says which).
void begin_year_transaction(std::int32_t year);
// Hands the year to a committing thread, so that the disk's work overlaps the reading of the
// next year, once the commit of the year before has ended (and its failure, if any, is reported).
void commit_year_transaction();
// Waits for the commit under way; a failure of it ends the run with its report. The run calls it
// before the marker, so that every year is committed before the marker is written.
void finish_year_commits();
// Waits for the commit under way and gives its failure, for a stop to report instead of its own:
// a failure of a year is reported only after the year before has ended.
std::optional<EarlierFailure> wait_for_year_commit();

constexpr std::int32_t NO_YEAR = INT32_MIN;
// The last year whose commit ended, or NO_YEAR; readable from any thread.
std::int32_t last_committed_year();
// The year whose commit failed after its first change, or NO_YEAR; readable from any thread.
std::int32_t partly_rewritten_year();

// Opens the current directory once and takes the run's exclusive lock on it, before anything is
// written. Another run holding it ends this one with the OS error line and report 30 on the
// marker's connection, naming the directory's full path. A directory that cannot be opened, or a
// file system without locks, gives no lock.
void claim_run_directory();
// A check: every disk file is opened and read as a run would, and every write is judged as a
// run's would be (report 47 on a read-only file), but nothing is created, written or renamed: a
// file that a run would create empty reads as empty instead.
void set_dry_run(bool dry);
// Whether `path` names a file that a disk-file open of this check reached (by device and inode).
bool opened_in_this_check(const std::string& path);

// With the lock held, removes the new files (`.<name>.augprep-<pid>`) a killed run left behind.
void remove_stale_new_files();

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
