// File connections: the run's table of numbered connections, opening a number on a
// file name, closing it, testing whether a name exists, reading a connection's bytes for the
// free-form reader (standard input a byte at a time, for it also carries the answers), and
// writing whole records, the first of which decides how the file is rewritten (replaced whole,
// or in place and cut behind it). How a file is opened on Linux is open_form.h's; how a rewrite
// reaches the disk whole is the commit's (year_commit.h, file_replace.h), handed to the table when
// it is built; the name rule is file_names.h's; the syntax of what is read is freeform_reader.h's.
// Only the main flow touches the table.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commit/change_bar.h"
#include "commit/year_commit.h"
#include "os/run_directory.h"
#include "stop/termination.h"
#include "textio/connection_numbers.h"
#include "textio/file_names.h"
#include "textio/freeform_reader.h"
#include "textio/open_form.h"

namespace augprep {

constexpr int LOWEST_UNIT = -5;
constexpr int HIGHEST_UNIT = 2147483642;
// The program has at most one file, the run marker and the two consoles open at once; the rest is
// room for devices named as tables. A full table refuses an open as "too many files open".
constexpr int CONNECTION_SLOTS = 16;

// The state of one connected unit that the rest of the program may look at.
struct FileConnection {
    int unit = 0;
    std::string name;  // full path, or the device name; shown in every report on this unit
    int handle = -1;
    bool owns_handle = false;  // false for the standard streams, which are never closed
    bool is_disk_file = false;
    bool read_only = false;   // any write gives report 47
    int read_only_error = 0;  // the system's reason (EROFS) for the OS line of that report, or 0
    // No record written since the open: the next one chooses how the file is rewritten.
    bool rewrite_undecided = false;
};

// How an open treats a disk file that is not there: created empty by the open (the single open
// form), or made whole by the commit of its first write, so that its name never holds a part of
// what is written (the run marker).
enum class Creation { on_open, whole_at_commit };

// What the open of `name_field` (made whole at its first write) and that first write would meet,
// judged as a check judges them: creates and changes nothing.
struct WriteProbeFailure {
    TransferFailure failure;
    std::string name;  // the full path, as a report on the connection names it
};

// A run changes files; a check opens and reads every disk file as a run would and judges every
// write as a run's would be (report 47 on a read-only file), but creates, writes and renames
// nothing: a file that a run would create empty reads as empty instead.
enum class ConnectionMode { run, check };

// The slots and scratch behind a ConnectionTable: connections.cpp's alone.
struct ConnectionTableState;

// The table of numbered connections of one run, built by main and handed down to whatever opens,
// reads, writes or closes a unit. Only the main flow touches it; a stop reaches it through the
// run's cleanup.
class ConnectionTable {
  public:
    // What a rewrite goes through: the year's commit, the bar a stop raises, and the run directory
    // (a directory claimed but not opened refuses new files). They must outlive the table.
    ConnectionTable(YearCommit& commit, ChangeBar& bar, const RunDirectory& directory,
                    ConnectionMode mode = ConnectionMode::run);
    // Releases the handles still open and hands the bar back its replacements; settles nothing.
    ~ConnectionTable();
    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    // Connects `unit` to the file or device the field names; any failure ends the run with the
    // unit left unconnected. A unit still connected is closed first.
    void open(int unit, std::string_view name_field, Creation creation = Creation::on_open);
    // The same for a path given whole (a command-line option): no field, no trimming, no cut;
    // device names, letter case and reports as for a typed name.
    void open_path(int unit, std::string_view path);
    // Does nothing for a unit that is not connected; standard streams stay open. Hands a finished
    // rewrite to the commit (within a year) or commits it alone; a refusal ends the run (38 or 28).
    void close(int unit);
    // Closes every connection still open, at most once per table, on the main flow only. With
    // `finish`, a rewrite under way (the run marker's) is committed; with `discard` it is dropped
    // and its target stays as it was. Never ends the run: a refused close gives false with its
    // unit and name (report 28 is the caller's).
    bool close_all(int* failed_unit = nullptr, std::string* failed_name = nullptr,
                   PendingWrites pending = PendingWrites::discard);

    // Whether the name denotes a device or an existing entry of any kind; touches nothing.
    bool exists(std::string_view name_field);
    // The same for a path given whole (a command-line option).
    bool path_exists(std::string_view path);
    std::optional<WriteProbeFailure> probe_first_write(std::string_view name_field) const;
    // Whether `path` names a file that a disk-file open of this check reached (by device and inode).
    bool opened_in_this_check(const std::string& path) const;

    // Within a journalled year, once the file on `unit` has been read as far as its read goes:
    // the rest of its bytes is hashed, and `facts` gets its name as opened, its stat key and the
    // digest of all its bytes. False (nothing filled) where no digest is kept: a check, a device,
    // a run without a journal. A read that fails ends the run with report 39.
    bool finish_reading(int unit, FileFacts& facts);
    // Within a journalled year, before the reader has taken anything from `unit`: hashes all the
    // file's bytes. When they are the bytes that `digest` and `size` describe (read already, and
    // their values taken, by a worker), the unit is left read to its end and this gives true;
    // otherwise the unit stands at its first byte again, as its open left it, and gives false.
    // False at once where no digest is kept. A read that fails ends the run with report 39.
    bool adopt_read(int unit, const ContentDigest& digest, std::uint64_t size);

    // The reader of a connected unit; console input and output are connected on their first use.
    // Any other unit that is not connected ends the run with report 32.
    FreeFormReader& reader_for(int unit);
    // The bytes behind a connected unit as its reader takes them, so that a test can watch how a
    // connection hands its bytes over (block or byte reads, read failures). Same rules as
    // reader_for.
    ByteSource& source_of(int unit);
    // Hands one complete record to the connection (console output connected on its first use):
    // report 47 on a read-only connection before anything is written; report 38 with the OS error
    // line when the system refuses, also after part of the record was taken.
    void write_record(int unit, const char* bytes, std::size_t count);
    // The connection of a unit, or nullptr when it is not connected. Valid until it is closed.
    const FileConnection* connection_of(int unit);

  private:
    std::unique_ptr<ConnectionTableState> state_;
};

}  // namespace augprep
