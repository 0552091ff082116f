// The year's commit: the ten files of a year change together. Between begin_year and the hand-over,
// each rewritten file is staged here, either as a complete new file (file_replace.h) to rename over
// its target or, for a file rewritten in place, as held bytes with the target's handle, and
// nothing reaches a target. The commit then runs on a thread of its own while the main flow reads
// the next year: it waits for every new file's data, makes the year's side files and names
// durable, writes the year's begin record, renames the new files over their targets in file
// order, writes the files rewritten in place, syncs each directory that received a rename once,
// and records the year done. A year an interrupted run began keeps the begin record it has: only
// its files still to do are staged, each must come out with the new bytes that record names, and
// a torn file rewritten in place is finished from its in-place copy. It also commits a
// replacement made outside a year (the run marker) as a group of one. It never reports: a failure
// comes back as the file's unit and name and an errno, and the connections turn it into a
// report. The bar a stop raises is change_bar.h's; the journal's format is run_journal.h's.
//
// Threads: the main flow calls everything but the two year readers; the commit thread works on
// the handed-over year alone. `last_committed_year` and `partly_rewritten_year` change under the
// change bar's lock in the step that ends the renames, and may be read from any thread.
#pragma once

#include <array>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commit/change_bar.h"
#include "commit/file_replace.h"
#include "commit/year_record.h"
#include "os/run_directory.h"

namespace augprep {

constexpr std::int32_t NO_YEAR = INT32_MIN;
// The ten grid files of a year, and room for the run marker.
constexpr std::size_t STAGED_FILE_SLOTS = 11;
// What commit_single gives when a stop has barred changes: the caller waits for that stop.
constexpr int COMMIT_BARRED = -1;

// A commit that failed, for the main flow to report on the file's own unit.
struct CommitFailure {
    int unit = 0;
    std::string name;
    int error = 0;
};

// What the yearly cycle tells the commit of the year's kth file before its rewrite is staged:
// the name it was opened by (letter case resolved), what stat said of it and the digest of its
// whole old bytes when its read ended, and the bits of the holding value its read started from.
struct FileFacts {
    std::size_t index = 0;
    std::string name;
    StatKey stat;
    ContentDigest old_digest;
    std::uint32_t start_holding = 0;
};

class YearCommit {
  public:
    // The run directory's handle of the current directory serves every sync of ".".
    YearCommit(ChangeBar& bar, const RunDirectory& directory);
    ~YearCommit();
    YearCommit(const YearCommit&) = delete;
    YearCommit& operator=(const YearCommit&) = delete;

    // Opens a new year; whatever a failed year left staged goes, so that nothing of it is taken
    // over. `state_in` is the digest of the carried state the year starts from; without it, that
    // is the state the year before handed on (see hands_state_on).
    void begin_year(std::int32_t year, std::optional<ContentDigest> state_in = ContentDigest{});
    // Whether the year just handed over kept the state it hands on and the store still holds it,
    // so that the next year need not digest it again. The run breaks the chain when it loads a
    // state of its own.
    bool hands_state_on() const { return state_chained_; }
    void break_state_chain() { state_chained_ = false; }
    // Opens a year an interrupted run began, whose begin record `record` stands (it must outlive
    // the year's commit). Only the files still to do are staged, each with its index.
    void begin_recorded_year(const JournalYear& record);
    bool year_open() const { return year_.open; }
    // Before the rewrite of a file is staged: what its read found (see FileFacts).
    void describe_next_file(const FileFacts& facts);
    // In a recorded year: the year's kth file, rewritten in place and torn, is written from its
    // in-place copy by the commit.
    void finish_from_copy(std::size_t index, int unit, const std::string& name);
    // Stages a complete replacement (its rest is written and its writeback started); the
    // replacement is taken over and `replacement` is left empty, with the block buffer it had.
    // Gives 0 or the errno; on a failure the new file is gone.
    int stage_replacement(int unit, const std::string& name, FileReplacement& replacement);
    // Stages the new bytes of a file rewritten in place, with space for them reserved first so
    // that a full disk is met while the year is whole. On success the handle and the bytes are
    // taken over (`bytes` is left empty); gives 0 or the errno.
    int stage_in_place(int unit, const std::string& name, int handle, std::vector<char>& bytes);

    // From now on every year's commit is written to `journal` (started by the caller), which must
    // outlive the commit; nullptr: no journal.
    void use_journal(YearRecords* journal) { journal_ = journal; }
    bool journalled() const { return journal_ != nullptr && journal_->active(); }
    // For the main flow, before a year is handed over: the carried state the next year reads,
    // which the commit keeps in `.augprep.state-<next year>` with the year's begin record, synced
    // before that record is written.
    void keep_state(std::vector<char> state);

    // Waits for the commit of the year before and gives its failure, if any; without one, hands
    // this year to the commit thread.
    std::optional<CommitFailure> hand_over_year();
    // Waits for the commit under way and gives its failure.
    std::optional<CommitFailure> wait();
    // Outside a year, a replacement is a group of one: finished, renamed and its directory synced.
    // Gives 0, the errno, or COMMIT_BARRED (the new file is then gone).
    int commit_single(FileReplacement& replacement);
    // Outside a year, a file written in place is made durable before its handle closes: its data,
    // and the directory that holds its name. Gives 0 or the errno.
    int sync_written_file(int fd, const std::string& path);
    // Closes the handles of an unfinished year's files rewritten in place: nothing was written
    // through them, so nothing is lost.
    void drop_unfinished_year();

    // The last year whose renames ended, or NO_YEAR.
    std::int32_t last_committed_year() const { return last_committed_year_.load(); }
    // The year whose commit failed after its first change (or that an interrupted run left partly
    // rewritten), or NO_YEAR.
    std::int32_t partly_rewritten_year() const { return partly_rewritten_year_.load(); }

  private:
    struct StagedFile {
        int unit = 0;
        std::string name;  // for the report of a failed commit
        bool in_place = false;
        bool from_copy = false;
        FileReplacement replacement;
        int target_fd = -1;
        std::vector<char> bytes;
        bool described = false;
        FileFacts facts;
        ContentDigest new_digest;  // taken by the commit thread
    };
    struct Year {
        bool open = false;
        std::int32_t year = 0;
        const JournalYear* record = nullptr;    // a year an interrupted run began
        std::optional<ContentDigest> state_in;  // none: the state the year before handed on
        std::vector<char> next_state;           // empty: none to keep
        std::size_t staged_count = 0;
        std::array<StagedFile, STAGED_FILE_SLOTS> staged;
    };

    StagedFile* next_staged(int unit, const std::string& name);
    int describe_year(Year& year, JournalYear& record);
    int prepare_journal(Year& year, JournalYear& fresh);
    int record_year_done(const Year& year, const JournalYear& record);
    std::optional<CommitFailure> commit(Year& year);
    std::optional<CommitFailure> failed_during_renames(const Year& year, std::size_t k, int error,
                                                       bool changed);
    static void drop_in_place(Year& year);

    ChangeBar& bar_;
    YearRecords* journal_ = nullptr;
    const RunDirectory& directory_;
    Year year_;
    std::optional<FileFacts> pending_facts_;
    bool state_chained_ = false;  // the main flow's
    // The digest of the state the last year committed handed on; the commit thread's.
    ContentDigest last_state_out_;
    // The year before, whose commit runs on `committer_` while the main flow reads the next one.
    Year committing_;
    std::thread committer_;
    std::optional<CommitFailure> failure_;  // written by the committer, read after its join
    std::atomic<std::int32_t> last_committed_year_{NO_YEAR};
    std::atomic<std::int32_t> partly_rewritten_year_{NO_YEAR};
};

}  // namespace augprep
