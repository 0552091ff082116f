// What the run journal promises beyond a single kill: a file is known by its bytes, so stat data
// that changed without the bytes changes nothing, and bytes someone changed are refused, naming
// the file; a damaged journal is refused before any change, and only a torn last record is cut
// off; a lost side file is never guessed around; a second crash, even at the marker, still gives
// one run's bytes; the marker appears whole or not at all; years below 1000 are finished like any
// other; a directory where no marker can be made is refused before its first change; a check says
// exactly what the run does; and a journal an earlier augprep left is finished by its own rules.
// Each run is killed with SIGKILL at an exact call (rename N counts the journal's own rename
// first, then 2006's ten, 2007's ten, 2008's nine, the marker's), or the directory is arranged as
// a run, a crash and a user leave it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "journal/run_journal.h"
#include "support/checks.h"
#include "support/crash_scenario.h"
#include "support/earlier_journal.h"
#include "support/forked_run.h"
#include "support/scenario.h"
#include "support/temp_dir.h"

namespace augprep::test {
namespace {

using Files = std::map<std::string, std::string>;

const std::vector<std::string> OPTIONS = {"--years",     "years.txt", "--retired", "retired.txt", "--sources",
                                          "sources.txt", "--range",   "2006",      "2008"};

// The scenario, killed with SIGKILL just before the run's nth call of `kind`.
void crash_at(const std::string& directory, Call kind, int nth) {
    make_crash_scenario(directory);
    const ChildResult crashed = run_program_forked(directory, crash_answers(), kill_before(kind, nth));
    ASSERT_EQ(crashed.signal, SIGKILL) << "the run was never killed: " << crashed.error;
}

void set_times(const std::string& path, const timespec& modified) {
    const timespec times[2] = {{0, UTIME_OMIT}, modified};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

timespec modified_time(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mtim;
}

// What a file's stat data says changes, and its bytes do not: as chmod, touch, chown, a backup
// agent or a file system seen from another machine leave it.
TEST(Journal, StatChangesThatAreNotContentChangesKeepOneRunsBytes) {
    struct Change {
        const char* label;
        std::function<void(const std::string& path)> apply;
    };
    const Change changes[] = {
        {"chmod", [](const std::string& path) { ASSERT_EQ(::chmod(path.c_str(), 0640), 0); }},
        {"touch",
         [](const std::string& path) {
             set_times(path, {0, UTIME_NOW});
         }},
        {"chown to the same owner",
         [](const std::string& path) { ASSERT_EQ(::chown(path.c_str(), geteuid(), getegid()), 0); }},
    };
    // Killed inside 2007's renames: 2006 done, 2007's first three files renamed, the rest to do.
    const char* const targets[] = {"2006.09.rcg", "2007.agw", "2007.08.pmp", "2008.mi", LINKED_FILE};
    int tried = 0;
    for (const Change& change : changes) {
        for (const char* target : targets) {
            // The sanitizer builds try every third pair: each target meets one change there.
            if (sanitized_build() && tried++ % 3 != 0) continue;
            SCOPED_TRACE(std::string(change.label) + " on " + target);
            const TempDir dir;
            crash_at(dir.path().string(), Call::rename, 15);
            change.apply((dir / target).string());
            const ChildResult again = run_again(dir.path().string());
            EXPECT_EQ(again.exit_status, 0) << again.error;
            expect_one_runs_bytes(dir.path().string());
        }
    }
}

// The first defect found: a year half renamed whose file still to do had its change time moved was
// run again from its start, over the files already renamed, augmenting its .mi twice.
TEST(Journal, AHalfRenamedYearWithAChmoddedFileIsFinishedNotRunAgain) {
    const TempDir dir;
    crash_at(dir.path().string(), Call::rename, 3);  // 2006.mi renamed, 2006.agw not
    ASSERT_EQ(::chmod((dir / "2006.agw").c_str(), 0644), 0);
    const ChildResult check = run_in(dir.path().string(), crash_answers(), {"--check"});
    EXPECT_NE(check.output.find(
                  "check: year 2006 of an interrupted run would be finished from its journal: 9 of its "
                  "10 files were still to write (2006.agw 2006.06.pmp 2006.07.pmp 2006.08.pmp 2006.09.pmp "
                  "2006.06.rcg 2006.07.rcg 2006.08.rcg 2006.09.rcg)\n"),
              std::string::npos)
        << check.output;
    const ChildResult again = run_again(dir.path().string());
    EXPECT_EQ(again.exit_status, 0) << again.error;
    expect_one_runs_bytes(dir.path().string());
}

// Bytes someone changed since the run began a year are not the run's to replace, nor to compute
// from: the run refuses before any change and names the file, also when the change kept the
// file's modification time (touch -r).
TEST(Journal, AFileChangedSinceTheRunBeganItIsRefusedNamingIt) {
    struct Case {
        const char* target;
        bool keep_time;
    };
    const Case cases[] = {
        {"2006.09.rcg", false}, {"2007.agw", false}, {"2007.08.pmp", true}, {"2007.06.pmp", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + (c.keep_time ? ", its time kept" : ""));
        const TempDir dir;
        crash_at(dir.path().string(), Call::rename, 15);
        const std::string path = (dir / c.target).string();
        const timespec before = modified_time(path);
        std::string bytes = read_file(path);
        bytes[3] = bytes[3] == '7' ? '8' : '7';
        write_file(path, bytes);
        if (c.keep_time) set_times(path, before);
        const Files changed = directory_contents(dir.path().string());
        expect_refused(run_again(dir.path().string()),
                       std::string(c.target) +
                           " holds neither the bytes an interrupted run read from it nor the ones "
                           "it wrote: it was changed since; restore year ");
        EXPECT_TRUE(directory_contents(dir.path().string()) == changed)
            << "the refused run changed the directory";
    }
}

// A journal record rewritten with its sequence and check made anew, as a test arranges damage
// that only a state file can see.
std::vector<std::string> journal_lines(const std::filesystem::path& directory) {
    std::vector<std::string> lines;
    std::istringstream text(read_file(directory / JOURNAL_NAME));
    for (std::string line; std::getline(text, line);) lines.push_back(line + "\n");
    return lines;
}

void expect_damage_refused(const ChildResult& run, const std::string& directory, const Files& before) {
    EXPECT_EQ(run.exit_status, 30) << run.error;
    EXPECT_NE(run.error.find("augprep: severe (30): open failure, unit 19, file " + directory +
                             "/.augprep.journal\n"),
              std::string::npos)
        << run.error;
    EXPECT_TRUE(run.error.ends_with("augprep: no year was changed\n")) << run.error;
    EXPECT_TRUE(directory_contents(directory) == before)
        << "a run refused for a damaged journal changed the directory";
}

// Damage in the journal, table by table: an empty journal, one cut at every record boundary and
// inside every record, a bit flipped in every record, a record dropped, two swapped. A record cut
// short at the end is what a power cut leaves, and is cut off (the state file that goes with it
// gives it back); anything that hides records the run relied on is refused with report 30 on the
// journal, before any change. Nothing ever ends with status 0 and other bytes than one run's.
TEST(Journal, DamageIsRefusedBeforeAnyChangeAndATornTailIsCutOff) {
    const TempDir crashed;
    crash_at(crashed.path().string(), Call::rename, 25);  // inside 2008's renames
    const Files left = directory_contents(crashed.path().string());
    const std::vector<std::string> lines = journal_lines(crashed.path());
    ASSERT_EQ(lines.size(), 6u) << "header, 2006 begun and done, 2007 begun and done, 2008 begun";
    struct Case {
        std::string label;
        std::string journal;
        enum { refused, finished, either } outcome;
    };
    std::vector<Case> cases = {{"an empty journal", "", Case::refused}};
    std::string prefix;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const std::string& line = lines[k];
        const bool last = k + 1 == lines.size();
        // Cut at the start of record k, and in its middle: what follows is lost.
        if (k > 0)
            cases.push_back(
                {"cut before record " + std::to_string(k), prefix, last ? Case::finished : Case::either});
        cases.push_back({"cut inside record " + std::to_string(k), prefix + line.substr(0, line.size() / 2),
                         k == 0 ? Case::refused
                         : last ? Case::finished
                                : Case::either});
        std::string flipped = line;
        flipped[flipped.size() / 3] = static_cast<char>(flipped[flipped.size() / 3] ^ 0x01);
        std::string rest;
        for (std::size_t j = k + 1; j < lines.size(); ++j) rest += lines[j];
        cases.push_back(
            {"a bit flipped in record " + std::to_string(k), prefix + flipped + rest, Case::refused});
        if (k > 0 && !last) {
            cases.push_back({"record " + std::to_string(k) + " dropped", prefix + rest, Case::refused});
            cases.push_back({"records " + std::to_string(k) + " and " + std::to_string(k + 1) + " swapped",
                             prefix + lines[k + 1] + line + rest.substr(lines[k + 1].size()), Case::refused});
        }
        prefix += line;
    }
    cases.push_back({"a torn last record of zeros", prefix + std::string(100, '\0'), Case::finished});
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        // The sanitizer builds try every third case, the torn tails among them.
        if (sanitized_build() && k % 3 != 0 && c.outcome != Case::finished) continue;
        SCOPED_TRACE(c.label);
        const TempDir dir;
        for (const auto& [name, bytes] : left) write_file(dir / name, bytes);
        std::filesystem::remove(dir / SECOND_NAME);
        std::filesystem::create_hard_link(dir / LINKED_FILE, dir / SECOND_NAME);
        write_file(dir / JOURNAL_NAME, c.journal);
        ::chmod((dir / JOURNAL_NAME).c_str(), 0600);
        const Files before = directory_contents(dir.path().string());
        const ChildResult run = run_again(dir.path().string());
        if (c.outcome == Case::refused || (c.outcome == Case::either && run.exit_status != 0)) {
            expect_damage_refused(run, dir.path().string(), before);
        } else {
            EXPECT_EQ(run.exit_status, 0) << run.error;
            expect_one_runs_bytes(dir.path().string());
        }
    }
}

// A torn last record, then a second crash in the run that finishes it: the recovering run cut the
// tear off before it appended, so the third run reads every record it wrote.
TEST(Journal, ATornTailFollowedByASecondCrashIsFinishedByTheThirdRun) {
    const TempDir dir;
    crash_at(dir.path().string(), Call::rename, 15);
    const std::string journal = read_file(dir / JOURNAL_NAME);
    write_file(dir / JOURNAL_NAME, journal.substr(0, journal.size() - 20));
    const ChildResult second = run_program_forked(dir.path().string(), crash_answers(),
                                                  kill_before_on(Call::fdatasync, ".2008.", 1));
    ASSERT_EQ(second.signal, SIGKILL) << second.error;
    const ChildResult third = run_again(dir.path().string());
    EXPECT_EQ(third.exit_status, 0) << third.error;
    expect_one_runs_bytes(dir.path().string());
}

// A directory sync the system refuses is a failure like any other: the journal's own (its name),
// the one that makes a year's side files and new files durable before its begin record, and the
// one after its renames each end the run with their report, and the same command again then
// finishes it.
TEST(Journal, ARefusedDirectorySyncEndsTheRunAndTheSameCommandFinishesIt) {
    struct Case {
        const char* label;
        int nth;
        int status;
        std::string last_line;
        bool year_2006_changed;
    };
    const Case cases[] = {
        {"the sync that names the journal", 1, 30, "augprep: no year was changed\n", false},
        {"the sync of 2006's new names, before its begin record", 2, 38, "augprep: no year was changed\n",
         false},
        {"the sync after 2006's renames", 3, 38, "augprep: years up to 2006 are done; run again from 2007\n",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const TempDir dir;
        make_crash_scenario(dir.path().string());
        const std::string old_mi = read_file(dir / "2006.mi");
        const ChildResult failed =
            run_program_forked(dir.path().string(), crash_answers(),
                               [&c](FaultyPlatform& faulty) { faulty.fail(Call::fsync, c.nth, EIO); });
        EXPECT_EQ(failed.exit_status, c.status) << failed.error;
        EXPECT_TRUE(failed.error.starts_with("augprep: Input/output error\n")) << failed.error;
        EXPECT_TRUE(failed.error.ends_with(c.last_line)) << failed.error;
        EXPECT_EQ(read_file(dir / "2006.mi") != old_mi, c.year_2006_changed);
        const ChildResult again = run_again(dir.path().string());
        EXPECT_EQ(again.exit_status, 0) << again.error;
        expect_one_runs_bytes(dir.path().string());
    }
}

// Files restored from a copy hold the bytes the run read from them: that year is run again, and the
// done years after it, up to the last of the range, are passed over, not run a second time.
TEST(Journal, ARestoredYearIsRunAgainAndTheDoneYearsAfterItArePassedOver) {
    const TempDir dir;
    make_crash_scenario(dir.path().string());
    const Files copy = directory_contents(dir.path().string());
    const ChildResult killed =
        run_program_forked(dir.path().string(), crash_answers(), [](FaultyPlatform& faulty) {
            faulty.before_on(Call::rename, "Already.Ran", 1, [] { raise(SIGKILL); });
        });
    ASSERT_EQ(killed.signal, SIGKILL) << killed.error;
    for (std::size_t k = 0; k < YEAR_FILE_COUNT; ++k) {
        const std::string name = RunJournal::grid_file_name(2006, k);
        write_file(dir / name, copy.at(name));
    }
    const ChildResult again = run_again(dir.path().string());
    EXPECT_EQ(again.exit_status, 0) << again.error;
    EXPECT_EQ(again.error,
              "augprep: years 2007 to 2008 were done by an interrupted run and are passed over\n");
    expect_one_runs_bytes(dir.path().string());
}

// A side file lost is never taken for written: an in-place copy that is gone leaves its file to be
// computed again from its old bytes, and a state file that is gone, which nothing else can stand
// for where a year's files hold null values, is refused, naming it.
TEST(Journal, ALostSideFileIsNeverTakenForWritten) {
    {
        SCOPED_TRACE("the in-place copy of 2008.06.pmp");
        const TempDir dir;
        crash_at(dir.path().string(), Call::rename, 25);
        ASSERT_TRUE(std::filesystem::remove(dir / in_place_file_name(2008, 2)));
        const ChildResult again = run_again(dir.path().string());
        EXPECT_EQ(again.exit_status, 0) << again.error;
        expect_one_runs_bytes(dir.path().string());
    }
    struct Case {
        int rename;
        std::int32_t state_year;
    };
    for (const Case c : {Case{12, 2007}, Case{15, 2008}}) {
        SCOPED_TRACE("killed before rename " + std::to_string(c.rename) + ", then the state of " +
                     std::to_string(c.state_year) + " lost");
        const TempDir dir;
        crash_at(dir.path().string(), Call::rename, c.rename);
        ASSERT_TRUE(std::filesystem::remove(dir / state_file_name(c.state_year)));
        const Files lost = directory_contents(dir.path().string());
        expect_refused(run_again(dir.path().string()),
                       "year " + std::to_string(c.state_year) +
                           " cannot be rewritten exactly: the state it starts from (" +
                           state_file_name(c.state_year) + ") is gone");
        EXPECT_TRUE(directory_contents(dir.path().string()) == lost);
    }
}

// A crash just before the marker, then another at the same point of the run that finishes: the
// complete journal keeps its done years until the marker is durable, so the third run writes the
// marker and augments nothing again.
TEST(Journal, ASecondCrashAtTheMarkerStillAugmentsEveryYearOnce) {
    const TempDir dir;
    make_crash_scenario(dir.path().string());
    const auto marker = [](FaultyPlatform& faulty) {
        faulty.before_on(Call::rename, "Already.Ran", 1, [] { raise(SIGKILL); });
    };
    for (int crash = 1; crash <= 2; ++crash) {
        SCOPED_TRACE("crash " + std::to_string(crash));
        const ChildResult killed = run_program_forked(dir.path().string(), crash_answers(), marker);
        ASSERT_EQ(killed.signal, SIGKILL) << killed.error;
        EXPECT_FALSE(std::filesystem::exists(dir / "Already.Ran"));
    }
    const ChildResult third = run_again(dir.path().string());
    EXPECT_EQ(third.exit_status, 0) << third.error;
    EXPECT_EQ(third.error,
              "augprep: years 2006 to 2008 were done by an interrupted run; only the run marker is left to "
              "write\n");
    expect_one_runs_bytes(dir.path().string());
}

// The marker appears whole or not at all: a kill at any call that makes it leaves either no marker
// or its one whole record, and the same command again completes the run.
TEST(Journal, AKillWhileTheMarkerIsMadeLeavesNoPartOfIt) {
    const char* const MARKER_NEW_FILE = ".Already.Ran.augprep-";
    struct Point {
        const char* label;
        Call kind;
        const char* path;
    };
    const Point points[] = {{"its new file's write", Call::write, MARKER_NEW_FILE},
                            {"its new file's data sync", Call::fdatasync, MARKER_NEW_FILE},
                            {"its rename", Call::rename, "Already.Ran"}};
    for (const Point& point : points) {
        SCOPED_TRACE(point.label);
        const TempDir dir;
        make_crash_scenario(dir.path().string());
        const ChildResult killed =
            run_program_forked(dir.path().string(), crash_answers(), kill_before_on(point.kind, point.path));
        ASSERT_EQ(killed.signal, SIGKILL) << killed.error;
        EXPECT_FALSE(std::filesystem::exists(dir / "Already.Ran")) << "a marker appeared before its rename";
        const ChildResult again = run_again(dir.path().string());
        EXPECT_EQ(again.exit_status, 0) << again.error;
        expect_one_runs_bytes(dir.path().string());
    }
}

// A complete journal beside a marker (even an empty one, as an earlier version's kill inside the
// marker's write left it) means the run completed: the same command removes the journal and ends
// with status 0, writing nothing with options, and only the warning line in the dialogue.
TEST(Journal, ACompleteJournalBesideTheMarkerEndsTheRunAsCompleted) {
    for (const bool dialogue : {false, true}) {
        SCOPED_TRACE(dialogue ? "the dialogue" : "options");
        const TempDir dir;
        make_crash_scenario(dir.path().string());
        const ChildResult killed =
            run_program_forked(dir.path().string(), crash_answers(), [](FaultyPlatform& faulty) {
                faulty.before_on(Call::rename, "Already.Ran", 1, [] { raise(SIGKILL); });
            });
        ASSERT_EQ(killed.signal, SIGKILL);
        write_file(dir / "Already.Ran", "");
        const ChildResult again = dialogue ? run_in(dir.path().string(), "1\n" + crash_answers())
                                           : run_in(dir.path().string(), "", OPTIONS);
        EXPECT_EQ(again.exit_status, 0) << again.error;
        EXPECT_EQ(again.error, "");
        EXPECT_EQ(again.output, dialogue ? " WARNING,this program overwrites the original files\r\n" : "");
        EXPECT_FALSE(std::filesystem::exists(dir / JOURNAL_NAME)) << "the complete journal was left";
        Files after = directory_contents(dir.path().string());
        Files clean = clean_run_bytes();
        after.erase("Already.Ran");
        clean.erase("Already.Ran");
        EXPECT_TRUE(after == clean) << "a completed run's directory was changed";
    }
}

// A year below 1000 is named without leading blanks (999.mi): its records name it so, and the
// same command again after a failure in the year after it finishes the run.
TEST(Journal, YearsBelow1000AreFinishedLikeAnyOther) {
    const auto make = [](const std::string& directory) {
        write_tables(directory, small_scenario("998 0.5\n999 0.25\n1000 2\n"));
        for (int year = 998; year <= 1000; ++year)
            write_year(directory, year, static_cast<std::uint32_t>(year));
    };
    const TempDir clean;
    make(clean.path().string());
    ASSERT_EQ(run_in(clean.path().string(), answers(998, 1000)).exit_status, 0);
    const TempDir dir;
    make(dir.path().string());
    const std::string missing = read_file(dir / "1000.agw");
    std::filesystem::remove(dir / "1000.agw");
    const ChildResult failed = run_in(dir.path().string(), answers(998, 1000));
    ASSERT_EQ(failed.exit_status, 24) << failed.error;
    write_file(dir / "1000.agw", missing);
    const ChildResult again = run_in(dir.path().string(), answers(998, 1000));
    EXPECT_EQ(again.exit_status, 0) << again.error;
    EXPECT_EQ(again.error, "augprep: years 998 to 999 were done by an interrupted run; going on from 1000\n");
    EXPECT_TRUE(directory_contents(dir.path().string()) == directory_contents(clean.path().string()));
}

// Where no journal can be kept and no marker made (a directory of mode 555 whose grid files may be
// written, run by a user who is not root), every year would be rewritten in place and then the
// run could not say so: the same command again would augment them twice. The run is refused
// before any change instead: with options, status 3 and why; in the dialogue, the marker's report.
TEST(Journal, ADirectoryWhereNoMarkerCanBeMadeIsRefusedBeforeAnyChange) {
    constexpr int NOBODY = 65534;
    for (const bool dialogue : {false, true}) {
        SCOPED_TRACE(dialogue ? "the dialogue" : "options");
        const TempDir dir;
        make_crash_scenario(dir.path().string());
        std::filesystem::remove(dir / SECOND_NAME);
        const bool root = geteuid() == 0;
        for (const std::string& name : dir.entries()) {
            ::chmod((dir / name).c_str(), 0666);
            if (root) {
                ASSERT_EQ(::chown((dir / name).c_str(), NOBODY, NOBODY), 0);
            }
        }
        if (root) {
            ASSERT_EQ(::chown(dir.path().c_str(), NOBODY, NOBODY), 0);
        }
        ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
        const Files before = directory_contents(dir.path().string());
        ChildOptions options;
        options.directory = dir.path().string();
        if (root) options.user_id = NOBODY;
        if (!dialogue) options.arguments = OPTIONS;
        const ChildResult run = run_child(options, dialogue ? crash_answers() : "");
        ::chmod(dir.path().c_str(), 0755);
        if (dialogue) {
            EXPECT_EQ(run.exit_status, 29) << run.error;
            EXPECT_TRUE(starts_with(run.error, "augprep: severe (29): file not found, unit 19, file " +
                                                   dir.path().string() + "/Already.Ran\n"))
                << run.error;
        } else {
            EXPECT_EQ(run.exit_status, 3) << run.error;
            EXPECT_EQ(run.error,
                      "augprep: the run marker cannot be written here: severe (29): file not found, unit 19, "
                      "file " +
                          dir.path().string() + "/Already.Ran\naugprep: no year was changed\n");
        }
        EXPECT_TRUE(run.error.ends_with("augprep: no year was changed\n")) << run.error;
        EXPECT_TRUE(directory_contents(dir.path().string()) == before)
            << "the refused run changed the directory";
    }
}

// What a check says of an interrupted run, in a run's words, is what the run then says and does.
TEST(Journal, ACheckSaysExactlyWhatTheRunThenDoes) {
    const auto in_run_words = [](std::string line) {
        const std::pair<const char*, const char*> words[] = {
            {"a run would go on from", "going on from"},
            {"a run would write only the run marker", "only the run marker is left to write"},
            {"would be finished", "is finished"},
            {"would be passed over", "is passed over"}};
        for (const auto& [check, run] : words) {
            const std::size_t at = line.find(check);
            if (at != std::string::npos) line.replace(at, std::string(check).size(), run);
        }
        return line;
    };
    for (const int rename : {3, 12, 15, 25, 31}) {
        SCOPED_TRACE("killed before rename " + std::to_string(rename));
        const TempDir dir;
        crash_at(dir.path().string(), Call::rename, rename);
        const Files crashed = directory_contents(dir.path().string());
        const ChildResult check = run_in(dir.path().string(), crash_answers(), {"--check"});
        ASSERT_EQ(check.exit_status, 0) << check.error;
        EXPECT_TRUE(directory_contents(dir.path().string()) == crashed) << "the check changed the directory";
        std::string said;
        std::istringstream lines(check.output);
        // The check's lines about the journal: those that speak of an interrupted run.
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("check: year") && line.find(" an interrupted run") != std::string::npos)
                said += "augprep: " + in_run_words(line.substr(std::string("check: ").size())) + "\n";
        }
        const ChildResult run = run_again(dir.path().string());
        EXPECT_EQ(run.exit_status, 0) << run.error;
        EXPECT_EQ(run.error, said);
        expect_one_runs_bytes(dir.path().string());
    }
}

// A journal an earlier augprep left, with its stat identities and its new files, is finished by
// its own rules (the renames it had not made are made from its new files) and its done years are
// passed over.
TEST(Journal, AJournalOfTheEarlierFormatIsFinishedByItsOwnRules) {
    const TempDir dir;
    arrange_as_the_earlier_version_left_it(dir.path());
    const ChildResult again = run_again(dir.path().string());
    EXPECT_EQ(again.exit_status, 0) << again.error;
    EXPECT_EQ(again.error,
              "augprep: year 2007 of an interrupted run was finished\n"
              "augprep: years 2006 to 2007 were done by an interrupted run; going on from 2008\n");
    expect_one_runs_bytes(dir.path().string());
}

// With options, a grid file missing from a later year is refused before the interrupted year is
// finished: a refused run changes nothing, recovery included. Once the file is back, the same
// command finishes the run to one clean run's bytes.
TEST(Journal, ARefusalWithOptionsComesBeforeTheInterruptedYearIsFinished) {
    const TempDir dir;
    const std::string directory = dir.path().string();
    make_crash_scenario(directory);
    const ChildResult killed =
        run_program_forked(directory, crash_answers(), kill_before_on(Call::rename, "2007.agw"));
    ASSERT_EQ(killed.signal, SIGKILL) << killed.error;
    const std::string missing = read_file(dir / "2008.09.rcg");
    std::filesystem::remove(dir / "2008.09.rcg");
    const Files before = directory_contents(directory);
    const ChildResult refused = run_in(directory, "",
                                       {"--years", "years.txt", "--retired", "retired.txt", "--sources",
                                        "sources.txt", "--range", "2006", "2008"});
    EXPECT_EQ(refused.exit_status, 3);
    EXPECT_EQ(
        refused.error,
        "augprep: 2008.09.rcg is not here: a run would stop at year 2008 with the years before it rewritten; "
        "supply it, then run again\naugprep: no year was changed\n");
    EXPECT_TRUE(directory_contents(directory) == before) << "the refused run finished the interrupted year";
    write_file(dir / "2008.09.rcg", missing);
    const ChildResult again = run_again(directory);
    EXPECT_EQ(again.exit_status, 0) << again.error;
    expect_one_runs_bytes(directory);
}

// Once finished, it is replaced by a journal of today's format that takes over its done years, so
// that a crash after that is finished by today's rules.
TEST(Journal, AJournalOfTheEarlierFormatIsReplacedByTodaysOnceFinished) {
    const TempDir dir;
    arrange_as_the_earlier_version_left_it(dir.path());
    const ChildResult killed =
        run_program_forked(dir.path().string(), crash_answers(), kill_before_on(Call::rename, "2008.agw"));
    ASSERT_EQ(killed.signal, SIGKILL) << killed.error;
    EXPECT_TRUE(read_file(dir / JOURNAL_NAME).starts_with("augprep-journal 2 "));
    const ChildResult again = run_again(dir.path().string());
    EXPECT_EQ(again.exit_status, 0) << again.error;
    EXPECT_EQ(again.error,
              "augprep: years 2006 to 2007 were done by an interrupted run; going on from 2008\n"
              "augprep: year 2008 of an interrupted run is finished from its journal: 9 of its 10 files were "
              "still to write (2008.agw 2008.06.pmp 2008.07.pmp 2008.08.pmp 2008.09.pmp 2008.06.rcg "
              "2008.07.rcg 2008.08.rcg 2008.09.rcg)\n");
    expect_one_runs_bytes(dir.path().string());
}

}  // namespace
}  // namespace augprep::test
