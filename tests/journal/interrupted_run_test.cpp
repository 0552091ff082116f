/*
 * Checks how a new run plans a year that an interrupted run had begun, judging by the files left
 * on disk, the journal and the current tables. Each case goes through plan_for, which writes the
 * ten files, writes a journal with the digests of their old and new bytes, loads that journal and
 * calls plan_run. The plan may pass the year over, finish its remaining files, run it from the
 * start or stop with an error. The order in plan_for matters: the journal is written from the
 * tables before a case changes them, so changed tables no longer match it.
 */
#include "journal/interrupted_run.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "stop/termination.h"
#include "support/checks.h"
#include "support/run_objects.h"
#include "support/temp_dir.h"

namespace augprep {
namespace {

using test::stop_of;
using test::TempDir;
using test::write_file;

// The text differs by file number and from new_bytes, so a digest tells both which file the bytes
// belong to and which side of the rewrite they are from.
std::string old_bytes(std::size_t k) {
    return "old bytes of file " + std::to_string(k) + "\n";
}
std::string new_bytes(std::size_t k) {
    return "new bytes of file " + std::to_string(k) + "\n";
}

// What the interrupted run left of year 2006, file by file: 'n' new bytes, 'o' old bytes, 'x' bytes
// someone else wrote.
void leave_files(const std::string& files) {
    // Position k of `files` stands for file k in the order of grid_file_name, so the string needs
    // YEAR_FILE_COUNT characters. In "nnnxoooooo" the x at k = 3 falls on 2006.07.pmp.
    for (std::size_t k = 0; k < YEAR_FILE_COUNT; ++k) {
        const std::string name = RunJournal::grid_file_name(2006, k);
        write_file(name, files[k] == 'n' ? new_bytes(k) : files[k] == 'o' ? old_bytes(k) : "changed\n");
    }
}

// The journal of a run of `store`'s tables that began 2006 (and, with `done`, finished it). The
// stat keys match nothing, so each file is judged by its bytes.
void journal_2006(const GridStore& store, bool done) {
    RunJournal journal;
    ASSERT_EQ(journal.start(false, scenario_digest(store), -1), 0);
    JournalYear year;
    year.year = 2006;
    // The state carried into 2006 comes from the same tables as the scenario digest. What 2006
    // hands on is just a text with a digest: no state file for 2007 is written here, and the
    // refused case that ends in 2007 relies on that.
    const std::vector<char> state = carried_state(store);
    year.state_in = digest_of({state.data(), state.size()});
    year.state_out = digest_of("the state 2006 hands on");
    for (std::size_t k = 0; k < YEAR_FILE_COUNT; ++k) {
        JournalFile file;
        file.name = RunJournal::grid_file_name(2006, k);
        file.old_digest = digest_of(old_bytes(k));
        file.new_digest = digest_of(new_bytes(k));
        year.files.push_back(file);
    }
    // compose_begin fills in the year's record line, so it runs before record_begin. The done
    // record may only follow the begin record of its year.
    journal.compose_begin(year);
    ASSERT_EQ(journal.record_begin(year), 0);
    if (done) {
        ASSERT_EQ(journal.record_done(2006, std::vector<StatKey>(YEAR_FILE_COUNT)), 0);
    }
}

// One starting position: the ten files as letters, whether 2006 has its done record, the last year
// asked for, and whether the new run is a check that only reports what it would do.
struct LeftBehind {
    const char* files;
    bool done;
    std::int32_t end;
    bool check = false;
};

// Keeps tables, journal and plan together for the length of a test. A step of the plan points at
// the year record inside `journal`, so the journal must live as long as the plan is read.
struct Planned {
    std::unique_ptr<GridStore> store = std::make_unique<GridStore>();
    RunJournal journal;
    RunPlan plan;
};

// Leaves the files and journal of `setup` in the current directory, reads the journal as a run
// does and plans 2006 to `setup.end`, with the interrupted run's tables or, given `other_tables`,
// with tables it changes.
void plan_for(const LeftBehind& setup, Planned& planned, void (*other_tables)(GridStore&) = nullptr) {
    // Set before the journal is written, so that 1.5 is part of the tables the journal describes.
    // A later change to 2.5 through other_tables then makes the current tables differ from them.
    planned.store->year_factor.set_listed(2006, 1.5);
    leave_files(setup.files);
    journal_2006(*planned.store, setup.done);
    if (other_tables != nullptr) other_tables(*planned.store);
    int error = 0;
    ASSERT_EQ(planned.journal.load(error), JournalLoad::loaded);
    test::RunObjects& objects = test::run_objects();
    planned.plan = plan_run(FoundJournal::current, planned.journal, objects.older, *planned.store,
                            objects.directory, 2006, setup.end, setup.check);
}

// One letter per file, in file order, so that a whole plan compares as one string.
std::string works_of(const YearStep& step) {
    std::string works;
    for (const FileWork work : step.work.files)
        works += work == FileWork::compute ? 'c' : work == FileWork::done ? 'd' : 'k';
    return works;
}

TEST(InterruptedRunTest, EachYearOfTheJournalIsPassedOverFinishedOrRunFresh) {
    struct Case {
        const char* label;
        LeftBehind setup;
        bool passed_over;
        const char* works;  // per file, when not passed over: c compute, d done, k from the copy
        bool keeps_state;
        std::vector<std::string> lines;
    };
    // With "nnnnnooooo" the first five files match their new digests and count as done. The five
    // with old bytes, k = 5 to 9, are to be computed, and they are the ones the expected line
    // names.
    const Case cases[] = {
        {"every file new, year done",
         {"nnnnnnnnnn", true, 2006},
         true,
         "",
         true,
         {"year 2006 was done by an interrupted run; only the run marker is left to write"}},
        {"every file new, a check",
         {"nnnnnnnnnn", true, 2006, true},
         true,
         "",
         true,
         {"year 2006 was done by an interrupted run; a run would write only the run marker"}},
        {"cut after five renames",
         {"nnnnnooooo", false, 2006},
         false,
         "dddddccccc",
         false,
         {"year 2006 of an interrupted run is finished from its journal: 5 of its 10 files were still to "
          "write (2006.09.pmp 2006.06.rcg 2006.07.rcg 2006.08.rcg 2006.09.rcg)"}},
        {"cut after five renames, a check",
         {"nnnnnooooo", false, 2006, true},
         false,
         "dddddccccc",
         false,
         {"year 2006 of an interrupted run would be finished from its journal: 5 of its 10 files were still "
          "to write (2006.09.pmp 2006.06.rcg 2006.07.rcg 2006.08.rcg 2006.09.rcg)"}},
        {"cut before the first rename", {"oooooooooo", false, 2006}, false, "cccccccccc", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        Planned planned;
        plan_for(c.setup, planned);
        EXPECT_TRUE(planned.plan.keeps_journal);
        EXPECT_EQ(planned.plan.lines, c.lines);
        ASSERT_EQ(planned.plan.steps.size(), 1u);
        const YearStep& step = planned.plan.steps[0];
        EXPECT_EQ(step.year, 2006);
        EXPECT_EQ(step.passed_over, c.passed_over);
        EXPECT_FALSE(step.loads_state);
        EXPECT_EQ(planned.plan.done_before, c.passed_over ? 2006 : NO_YEAR);
        // A year passed over has no work to compare, so the checks below do not apply to it.
        if (c.passed_over) continue;
        EXPECT_EQ(works_of(step), c.works);
        EXPECT_EQ(step.work.keeps_state, c.keeps_state);
        // Compared as a pointer: the step must refer to the loaded journal's own record of 2006.
        EXPECT_EQ(step.work.record, planned.journal.year(2006));
    }
}

// What cannot be finished exactly is refused before anything changes: status 3, why, and that no
// year was changed.
TEST(InterruptedRunTest, WhatCannotBeFinishedExactlyIsRefused) {
    struct Case {
        const char* label;
        LeftBehind setup;
        void (*other_tables)(GridStore&);
        std::string why;
    };
    // Each case has one obstacle: a file that matches neither digest, a state for 2007 that was
    // not written, or a factor of 2.5 where the journal's tables had 1.5 and two files are already
    // new.
    const Case cases[] = {
        {"a file someone changed",
         {"nnnxoooooo", false, 2006},
         nullptr,
         "augprep: 2006.07.pmp holds neither the bytes an interrupted run read from it nor the ones it "
         "wrote"},
        {"the next year's state gone",
         {"nnnnnnnnnn", true, 2007},
         nullptr,
         "augprep: year 2007 cannot be rewritten exactly: the state it starts from (.augprep.state-2007) is "
         "gone"},
        {"other tables over a touched year",
         {"nnoooooooo", false, 2006},
         [](GridStore& store) { store.year_factor.set_listed(2006, 2.5); },
         "augprep: year 2006 was done here by an interrupted run of other tables"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        Planned planned;
        const test::StopError stop = stop_of([&] { plan_for(c.setup, planned, c.other_tables); });
        test::resume_after_stop();
        EXPECT_EQ(stop.status, static_cast<StatusCode>(ExitStatus::directory_state)) << stop.text;
        EXPECT_TRUE(test::starts_with(stop.text, c.why));
        EXPECT_NE(stop.text.find("augprep: no year was changed\n"), std::string::npos) << stop.text;
    }
}

// A journal of other tables that never changed a file describes nothing done: it is not kept.
TEST(InterruptedRunTest, AnUntouchedJournalOfOtherTablesIsReplaced) {
    TempDir dir;
    Planned planned;
    // The same change of tables as in the refused case, but here the ten files still hold their
    // old bytes, so dropping the journal loses nothing.
    plan_for({"oooooooooo", false, 2006}, planned,
             [](GridStore& store) { store.year_factor.set_listed(2006, 2.5); });
    EXPECT_EQ(planned.plan.found, FoundJournal::none);
    EXPECT_FALSE(planned.plan.keeps_journal);
    EXPECT_TRUE(planned.plan.steps.empty());
    EXPECT_TRUE(planned.plan.lines.empty());
}

}  // namespace
}  // namespace augprep
