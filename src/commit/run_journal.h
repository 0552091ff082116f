// The run journal: what a crash (the OOM killer, a power cut, a lost cluster node) leaves behind
// so that the same command run again finishes what the crashed run began and skips what it
// finished, giving one uninterrupted run's bytes. It owns `.augprep.journal` in the run directory
// (written only while the run holds the directory's lock), its format, its durability, its
// reading and the trust placed in it; the side files it names (the staged content of files
// rewritten in place, and the state a year carries into the next); and the identity by which a
// file is recognised as a commit left it. What a year's files are is the yearly cycle's; how a
// year is committed is year_commit.h's, which writes its records here; what the run does with
// what the journal says (finish, skip, refuse) is the run's.
//
// The journal is text, one record a line, each line closed by ` #` and the FNV-1a digest of what
// comes before it, so that a record torn by a power cut is seen and ignored with all after it:
//   augprep-journal 1 <scenario digest> <inode of the run directory>
//   begin <year> <n> {new|inplace <target> <source> <device> <inode> <size> <change ns>}...n
//   done <year> <n> {<target> <device> <inode> <size> <change ns>}...n
//   complete
// Names are relative to the run directory, with every byte outside [A-Za-z0-9._-] written %HH.
// A begin record is synced before the year's first rename; its done record once the year's
// directory sync has ended; "complete" once every year of the run is done.
//
// Threads: the main flow starts, reads and removes the journal; the commit thread appends a
// year's records while the main flow reads the next year. They never write at the same time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace augprep {

constexpr std::string_view JOURNAL_NAME = ".augprep.journal";
// `.augprep.state-<year>`: the state that year R reads from the year before, kept before R is read.
constexpr std::string_view STATE_FILE_PREFIX = ".augprep.state-";
// `.augprep.inplace-<n>`: the new content of a file rewritten in place, synced before the renames.
constexpr std::string_view IN_PLACE_FILE_PREFIX = ".augprep.inplace-";
constexpr int JOURNAL_VERSION = 1;

// How a file is recognised as a commit left it; a copy restored over it cannot fake this. The
// device is kept but not compared: a network file system's device number differs from one
// machine to the next (a task requeued on another node), while its inodes and change times,
// the server's, do not.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t change_ns = 0;
    bool operator==(const FileIdentity& other) const {
        return inode == other.inode && size == other.size && change_ns == other.change_ns;
    }
};
// False, with errno set, when `path` cannot be looked at.
bool identity_of(const std::string& path, FileIdentity& identity);

struct JournalFile {
    bool in_place = false;
    std::string target;
    std::string source;   // the new file, or the side file with the content to write in place
    FileIdentity before;  // the target before the year's first change
};

struct JournalYear {
    std::int32_t year = 0;
    std::vector<JournalFile> files;  // from the begin record
    bool done = false;
    std::vector<std::pair<std::string, FileIdentity>> after;  // from the done record
};

enum class JournalLoad {
    none,       // no journal: no run was interrupted here (or none that kept one)
    loaded,     // read; years() and scenario() say what it holds
    untrusted,  // a link, not a regular file, not the user's, or naming files it may not
    failed,     // it could not be read (the errno)
};

class RunJournal {
  public:
    RunJournal() = default;
    ~RunJournal();
    RunJournal(const RunJournal&) = delete;
    RunJournal& operator=(const RunJournal&) = delete;

    // Reads the journal a run left here; `error` gets the errno of a failure.
    JournalLoad load(int& error);
    std::uint64_t scenario() const { return scenario_; }
    // Whether the journal read was written in another directory than the one of `directory_fd`:
    // this one is a copy, where no file is the one its years name, so that which years are done
    // cannot be told.
    bool written_elsewhere(int directory_fd) const;
    bool complete() const { return complete_; }
    const std::vector<JournalYear>& years() const { return years_; }
    // The year whose renames had begun and that has no done record, or nullptr.
    const JournalYear* unfinished_year() const;
    // Whether a done year's files are still exactly as its commit left them.
    static bool still_as_committed(const JournalYear& year);
    // The names a stale-file cleanup must keep: the sources of an unfinished year.
    std::vector<std::string> needed_files() const;

    // From now on every year's commit is journalled for `scenario`. A journal of the same scenario
    // is kept and appended to (its done years stay known); any other is started anew. Gives 0 or
    // the errno.
    // `directory_fd` is the run's handle of the current directory, synced once a new journal's
    // name exists.
    int start(std::uint64_t scenario, int directory_fd);
    bool active() const { return started_; }
    // Appends one record and syncs it. Gives 0 or the errno.
    int record_begin(const JournalYear& year);
    int record_done(const JournalYear& year);
    int record_complete();
    // Marks the unfinished year `year` done in what was read, once recovery has finished it.
    void note_done(const JournalYear& year);
    // Removes the journal and every side file: the run is complete and its marker durable.
    void remove();
    // For a stop, once the commit has ended: a journal this run started that describes no year
    // (none was begun, and no earlier run's years were kept) goes, so that a run that changed
    // nothing leaves nothing behind.
    void remove_if_unused();
    // The name of the side file of the `index`th file of a year rewritten in place.
    static std::string in_place_file(std::size_t index);
    static std::string state_file(std::int32_t year);

  private:
    int append(const std::string& record);

    int fd_ = -1;
    // Read by the main flow while the commit thread may give the journal up (a year it cannot describe).
    std::atomic<bool> started_{false};
    bool describes_a_year_ = false;  // a begin record was written, or kept from an earlier run
    std::uint64_t scenario_ = 0;
    std::uint64_t directory_inode_ = 0;  // 0: no header was read
    bool complete_ = false;
    std::vector<JournalYear> years_;
};

}  // namespace augprep
