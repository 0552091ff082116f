// A run journal of the earlier format (version 1), as an earlier augprep left it after a crash:
// its reading, and the earlier rules that finish it. Its lines are closed by ` #` and the FNV-1a
// digest of what comes before, and it recognises a file by device, inode, size and change time:
//   augprep-journal 1 <scenario digest> <inode of the run directory>
//   begin <year> <n> {new|inplace <target> <source> <device> <inode> <size> <change ns>}...n
//   done <year> <n> {<target> <device> <inode> <size> <change ns>}...n
//   complete
// The year whose renames a crash cut short is finished from its new files and in-place copies;
// a done year counts while its files are as its commit left them; the state a year reads is the
// whole file `.augprep.state-YEAR`. Once finished, the run replaces it by a journal of today's
// format (run_journal.h), which is what the run does with what this one says.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "journal/run_journal.h"

namespace augprep {

struct OlderFileIdentity {
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t status_ns = 0;
    bool operator==(const OlderFileIdentity& other) const = default;
};

struct OlderJournalFile {
    bool in_place = false;
    std::string target;
    std::string source;  // the new file, or the side file with the content to write in place
    OlderFileIdentity before;
};

struct OlderJournalYear {
    std::int32_t year = 0;
    std::vector<OlderJournalFile> files;
    bool done = false;
    std::vector<std::pair<std::string, OlderFileIdentity>> after;
};

enum class OlderRecovery {
    nothing,    // no year was under way
    finished,   // every file of the year holds its new content; the year is recorded done
    untouched,  // none of its renames had happened: the year is as it was, its new files gone
    abandoned,  // a target was changed since: the year's remaining new files are gone, not done
};

class OlderJournal {
  public:
    // Reads `.augprep.journal`; `error` gets the errno of a failure.
    JournalLoad load(int& error);
    std::uint64_t scenario() const { return scenario_; }
    bool complete() const { return complete_; }
    const std::vector<OlderJournalYear>& years() const { return years_; }
    // Whether it was written in another directory than the one of `directory_fd` (a copy).
    bool written_elsewhere(int directory_fd) const;
    const OlderJournalYear* unfinished_year() const;
    // Finishes the unfinished year by the earlier rules, and records it done. `error` gets the
    // errno of a failure, which leaves the year for the next run to finish in the same way.
    OlderRecovery finish_unfinished_year(int directory_fd, int& error);
    // Whether the latest record of `year` is a done one whose files are as its commit left them.
    bool done_as_left(std::int32_t year) const;
    // The new files and in-place copies the unfinished year still needs.
    std::vector<std::string> needed_files() const;
    // The carried state `.augprep.state-<year>`, read whole (its own check is the store's).
    static bool read_state(std::int32_t year, std::string& payload);

  private:
    int append(const std::string& record);

    std::uint64_t scenario_ = 0;
    std::uint64_t directory_inode_ = 0;
    bool complete_ = false;
    std::vector<OlderJournalYear> years_;
};

}  // namespace augprep
