// The run journal: what a crash or a power cut leaves behind so that the same command run again
// finishes what the interrupted run began and passes over what it finished, giving one
// uninterrupted run's bytes. It owns `.augprep.journal` in the run directory (written only while
// the run holds the directory's lock), its format, its durability and its reading; the state
// files `.augprep.state-YEAR` (the state a year starts from, each with a copy of the record it
// goes with) and the in-place copies `.augprep.inplace-YEAR-K` (the new bytes of a file rewritten
// in place). What a year's files are is the yearly cycle's; how a year is committed is
// year_commit.h's, which writes its records here; what a file's bytes say of it is recovery.h's;
// what the run does with it all is the run's. A journal of the earlier format is journal_v1.h's.
//
// The journal is text, one record a line. Every line ends with ` @SEQ #CHECK`: its sequence
// number (the header is 0) and the XXH3-64 of everything before ` #`, seeded with the check of
// the line before (0 for the header), so that a torn, dropped or reordered record is seen:
//   augprep-journal 2 <journal id> <scenario digest>
//   begin <year> <state in> <state out> <n> {<new|inplace> <name> <stat key> <old> <new> <hold>}...n
//   done <year> <n> {<stat key>}...n
//   complete
// A stat key is `device inode size mtime-ns ctime-ns`; old and new are the XXH3-128 digests of
// the file's bytes before and after; hold is the bits of the single-precision holding value its
// read starts from; state in and out are the digests of the carried state the year reads and
// hands on (the payload of `.augprep.state-YEAR` and `-YEAR+1`). Names are the year's grid file
// names as opened (letter case resolved), every byte outside [A-Za-z0-9._-] written %HH.
//
// Durability, call by call: the journal is created under a temporary name, its header synced,
// renamed into place and the directory synced. A year's state file and in-place copies are
// synced and the directory synced before its begin record; the begin record is synced before the
// year's first rename; the done record once the year's directory sync has ended; "complete" once
// every year of the run is done. Only the last record can be torn (missing or zero bytes): it is
// cut off before anything is appended. Any other bad record is damage.
//
// Threads: the main flow loads, starts and removes the journal; the commit thread appends a
// year's records while the main flow reads the next year. They never write at the same time.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "commit/digest.h"
#include "commit/year_record.h"

namespace augprep {

constexpr std::string_view JOURNAL_NAME = ".augprep.journal";
// Where a new journal is written and synced before it is renamed into place.
constexpr std::string_view NEW_JOURNAL_NAME = ".augprep.journal.new";
constexpr int JOURNAL_VERSION = 2;
constexpr std::int32_t JOURNAL_FIRST_YEAR = 1;
constexpr std::int32_t JOURNAL_LAST_YEAR = 2100;

enum class JournalLoad {
    none,       // no journal: no run was interrupted here (or none that kept one)
    loaded,     // read; what it holds is known
    older,      // a journal of the earlier format: journal_v1.h reads it
    untrusted,  // a link, not a regular file, or not the user's
    damaged,    // a record that is neither whole nor a torn last one; `damage_line` says where
    failed,     // it could not be read (the errno)
};

// A file name as a journal record holds it: letters, digits, '.', '_' and '-' as they are, every
// other byte as %HH, so that a name never splits a record. The earlier format left every byte but
// '%' as it was: `older_format` reads its names so.
std::string journal_name_text(std::string_view name);
bool journal_name_from_text(std::string_view text, std::string& name, bool older_format = false);

// The word that opens a journal of either format.
constexpr std::string_view JOURNAL_MAGIC = "augprep-journal";

// Reads `.augprep.journal` whole, of either format, when it is a regular file of the user's and
// not a link: gives loaded (its bytes in `bytes`), none, untrusted, or failed (the errno in
// `error`).
JournalLoad read_journal_bytes(std::string& bytes, int& error);

// A state file found beside the journal, whose check is whole and whose journal is this one.
struct StateFile {
    ContentDigest payload_digest;
    std::uint64_t record_sequence = 0;  // of the begin record it goes with
};

class RunJournal final : public YearRecords {
  public:
    RunJournal() = default;
    ~RunJournal();
    RunJournal(const RunJournal&) = delete;
    RunJournal& operator=(const RunJournal&) = delete;

    // Reads the journal a run left here and the state files beside it; `error` gets the errno of
    // a failure. A torn last record is noted (cut off by resume()); a begin record found only in
    // the state file that goes with it (the power cut came between the two syncs) is taken in.
    JournalLoad load(int& error);
    // Where the damage lies: the journal and the line (from 1) of its first damaged record, or a
    // state file that disagrees with it (line 0).
    const std::string& damage_file() const { return damage_file_; }
    std::int64_t damage_line() const { return damage_line_; }
    std::uint64_t scenario() const { return scenario_; }
    // The last record says the run is complete: only its marker may be missing.
    bool complete() const { return complete_; }
    const std::map<std::int32_t, JournalYear>& years() const { return years_; }
    const JournalYear* year(std::int32_t year) const;
    const std::map<std::int32_t, StateFile>& state_files() const { return state_files_; }
    // The carried state in `.augprep.state-<year>`, checked whole. False when it is not there.
    bool read_state(std::int32_t year, std::string& payload) const;

    // From now on every year's commit is journalled. `keep`: the journal read goes on (its torn
    // tail cut off and a begin record found only in a state file appended); otherwise a new one
    // for `scenario` replaces it and every side file. `directory_fd` is the run's handle of the
    // current directory. Gives 0 or the errno.
    int start(bool keep, std::uint64_t scenario, int directory_fd);
    bool active() const override { return started_; }
    // The record of a year about to be begun, as it will be appended: its sequence number and
    // check follow the last record written. Fills `year.begin_line` and `year.begin_sequence`.
    void compose_begin(JournalYear& year) const override;
    // Appends the composed begin record of `year` and syncs it. Gives 0 or the errno.
    int record_begin(const JournalYear& year) override;
    int record_done(std::int32_t year, const std::vector<StatKey>& after) override;
    int record_complete();
    // Writes `.augprep.state-<year>` whole and syncs it (its name is not yet durable): the
    // carried state `payload`, with `record` (a begin line) it goes with. Gives 0 or the errno.
    int write_state_file(std::int32_t year, const std::string& record,
                         std::string_view payload) const override;
    // Removes the journal and every side file: the run is complete and its marker durable.
    void remove();
    // For a stop, once the commit has ended: a journal this run started that describes no year
    // goes, so that a run that changed nothing leaves nothing behind.
    void remove_if_unused();

    // The name the year's kth grid file is opened by, letter case aside ("2006.mi", "999.06.pmp").
    static std::string grid_file_name(std::int32_t year, std::size_t index);

  private:
    struct Tail {
        std::uint64_t sequence = 0;
        std::uint64_t checksum = 0;
    };
    int append(const std::string& line);
    int create(std::uint64_t scenario, int directory_fd);
    int cut_torn_tail();
    void forget();
    bool read_state_files();
    bool take_record(std::string_view record, std::uint64_t sequence, std::string_view line);

    int fd_ = -1;
    // Read by the main flow while the commit thread may be writing.
    std::atomic<bool> started_{false};
    bool describes_a_year_ = false;
    std::uint64_t journal_id_ = 0;
    std::uint64_t scenario_ = 0;
    bool complete_ = false;
    Tail tail_;                          // of the last whole record read or written
    std::size_t whole_length_ = 0;       // bytes of the whole records read
    std::size_t read_length_ = 0;        // bytes read, a torn tail included
    std::vector<std::string> taken_in_;  // begin lines found only in state files, to append
    std::int64_t damage_line_ = 0;
    std::string damage_file_;
    std::map<std::int32_t, JournalYear> years_;
    std::map<std::int32_t, StateFile> state_files_;
};

}  // namespace augprep
