// What the commit writes down of a year, so that a run after a crash or a power cut can tell how
// far the year came: the year's files as its begin record describes them, what stat says of a
// file, the side files the commit keeps beside the grid files (the state a year starts from and
// the new bytes of a file rewritten in place), and the records themselves. How those records are
// written down, synced and read back is the journal's (journal/run_journal.h), which implements
// YearRecords for the commit.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commit/digest.h"

namespace augprep {

// The grid files of a year: its .mi file and the nine masked ones.
constexpr std::size_t YEAR_FILE_COUNT = 10;

// `.augprep.state-<year>`: the state that year reads from the year before.
constexpr std::string_view STATE_FILE_PREFIX = ".augprep.state-";
// `.augprep.inplace-<year>-<k>`: the new bytes of the year's kth file, which is rewritten in place.
constexpr std::string_view IN_PLACE_FILE_PREFIX = ".augprep.inplace-";
std::string state_file_name(std::int32_t year);
std::string in_place_file_name(std::int32_t year, std::size_t index);
// Writes a side file whole and syncs its data (its name is not yet durable): 0 or the errno.
int write_synced_file(const std::string& name, std::string_view bytes);

// What stat says of a file: only a cache, that spares hashing a file that cannot have changed.
struct StatKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t change_ns = 0;  // mtime
    std::int64_t status_ns = 0;  // ctime
    bool operator==(const StatKey& other) const = default;
};
StatKey stat_key_from(const struct stat& info);
// False, with errno set, when `path` cannot be looked at (symbolic links are followed).
bool stat_key_of(const std::string& path, StatKey& key);

enum class RewriteMode { replaced, in_place };

// One grid file of a begun year, as its begin record describes it.
struct JournalFile {
    std::string name;
    RewriteMode mode = RewriteMode::replaced;
    StatKey before;
    ContentDigest old_digest;
    ContentDigest new_digest;
    std::uint32_t start_holding = 0;
};

struct JournalYear {
    std::int32_t year = 0;
    ContentDigest state_in;
    ContentDigest state_out;
    std::vector<JournalFile> files;
    std::string begin_line;  // the record as written, copied into the state file that goes with it
    std::uint64_t begin_sequence = 0;
    bool done = false;
    std::vector<StatKey> after;  // from the latest done record
};

// Where the commit writes a year's records. The commit thread calls it while the main flow reads
// the next year; the main flow never writes records at the same time.
class YearRecords {
  public:
    // Whether records are kept at all (a run that keeps none commits all the same).
    virtual bool active() const = 0;
    // The record of a year about to be begun, as it will be appended: fills `year.begin_line`
    // and `year.begin_sequence`.
    virtual void compose_begin(JournalYear& year) const = 0;
    // Appends the composed begin record of `year` and syncs it. Gives 0 or the errno.
    virtual int record_begin(const JournalYear& year) = 0;
    virtual int record_done(std::int32_t year, const std::vector<StatKey>& after) = 0;
    // Writes `.augprep.state-<year>` whole and syncs it (its name is not yet durable): the
    // carried state `payload`, with `record` (a begin line) it goes with. Gives 0 or the errno.
    virtual int write_state_file(std::int32_t year, const std::string& record,
                                 std::string_view payload) const = 0;

  protected:
    ~YearRecords() = default;
};

}  // namespace augprep
