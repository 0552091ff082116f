// The single open form on Linux: a disk file opened for reading and writing, created when missing,
// never emptied, at its first byte; the read-only fallback where writing is refused or the file
// has no write bit; FIFOs and devices opened for reading without waiting; a stream that is
// standard input's own pipe or terminal recognised; the per-file lock that stands in for share
// modes; and the errno of a refusal turned into its report. A check opens nothing it would create.
// Which number a file is connected on, and what is written to it, are connections.h's; the name
// rule is file_names.h's.
#pragma once

#include <string>

#include "commit/change_bar.h"
#include "stop/report_table.h"
#include "textio/file_names.h"

namespace augprep {

// A failure found by an open or a transfer, for the caller to report once its own state is settled.
struct TransferFailure {
    Report report;
    int os_error = 0;
};

// An open handle and what the open found out about it.
struct OpenedFile {
    int handle = -1;
    bool owns_handle = false;
    bool is_disk_file = false;
    bool is_fifo = false;
    bool shares_standard_input = false;
    bool read_only = false;
    // Why a file is read only when the system said so (EROFS: a read-only file system, which no
    // change of permissions can help), for the OS line of a write's report; 0 otherwise.
    int read_only_error = 0;
    bool created = false;
    bool stands_in = false;  // an empty stand-in for a file that is not there and is not created
    // Not there, and made whole by its first write's commit rather than created by the open.
    bool creates_whole = false;
};

// What one open is asked to do, and the memory it reuses from one open to the next.
struct OpenRequest {
    // A check: a file that a run would create empty is read as an empty file instead.
    bool check = false;
    // A missing file is not created by the open: its first write makes it whole (the run marker,
    // which must appear whole or not at all).
    bool create_whole = false;
    // Where a file that this open may create is noted first, so that a stop removes it again
    // (nullptr: nothing to note, outside a year).
    ChangeBar* creations = nullptr;
    // The path handed to the system, letter case resolved (out).
    std::string resolved_path;
    CaseSearchScratch case_search;
};

// Opens the disk file `name` (trimmed, not a device) by the single open form; true with `file`
// filled, or false with the failure in `failure` and nothing left open.
bool open_disk_file(const std::string& name, OpenRequest& request, OpenedFile& file,
                    TransferFailure& failure);
// The null device, for a name that denotes it; false with the failure.
bool open_null_device(OpenedFile& file, TransferFailure& failure);
// The report an open refused with `error` gives.
TransferFailure open_failure_for(int error);

}  // namespace augprep
