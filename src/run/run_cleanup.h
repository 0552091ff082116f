// The cleanup that every stop runs, in one order and in one place: bar the changes, wait for the
// commit, close the connections, drop held bytes, remove the journal of a completed run once its
// marker is durable, release the directory. The objects themselves are built by main; the stop
// reaches them through this implementation of its StopCleanup.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "commit/change_bar.h"
#include "commit/year_commit.h"
#include "journal/run_journal.h"
#include "os/run_directory.h"
#include "stop/termination.h"
#include "textio/connections.h"

namespace augprep {

class RunCleanup final : public StopCleanup {
  public:
    RunCleanup(ChangeBar& bar, YearCommit& commit, RunDirectory& directory, RunJournal& journal,
               ConnectionTable& units)
        : bar_(bar), commit_(commit), directory_(directory), journal_(journal), units_(units) {}

    void bar_changes() override;
    std::optional<EarlierFailure> earlier_failure() override;
    bool close_all(int* failed_unit = nullptr, std::string* failed_name = nullptr,
                   PendingWrites pending = PendingWrites::discard) override;

  private:
    // The directory is released once, under its own lock, by whichever thread comes first.
    void release_directory();

    ChangeBar& bar_;
    YearCommit& commit_;
    RunDirectory& directory_;
    RunJournal& journal_;
    ConnectionTable& units_;
    std::mutex release_lock_;
};

}  // namespace augprep
