// The promise after a crash: whatever point a run is killed at (SIGKILL, as the OOM killer, a power
// cut or a lost cluster node end it: no cleanup runs), the same command run again gives one
// uninterrupted run's bytes, with no new file and no journal left behind, and no year augmented
// twice. The run is a forked copy of the test process running the real program under the
// platform layer's test double, killed just before the chosen call; the run again is the real
// binary. Year 2007's files hold null values, which take what the year before left, and one of
// 2008's files has a second name, so that it is rewritten in place.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "commit/digest.h"
#include "journal/run_journal.h"
#include "run/run_program.h"
#include "stop/termination.h"
#include "support/child_process.h"
#include "support/crash_scenario.h"
#include "support/faulty_platform.h"
#include "support/forked_run.h"
#include "support/run_objects.h"
#include "support/scenario.h"
#include "support/temp_dir.h"
#include "yearly/yearly_cycle.h"

namespace augprep {
namespace {

using test::Call;
using test::FaultyPlatform;

const std::string& ANSWERS = test::crash_answers();
using test::expect_one_runs_bytes;
using test::expect_refused;
using test::make_crash_scenario;

using test::Arrange;
using test::kill_before;

test::ChildResult run_forked(const std::string& directory, const Arrange& arrange,
                             const std::string& input = ANSWERS) {
    return test::run_program_forked(directory, input, arrange);
}

// A journal record as augprep writes one, closed by the digest that proves it whole.
std::string journal_line(const std::string& record) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : record) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    char digest[17];
    std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(hash));
    return record + " #" + digest + "\n";
}

using test::run_again;

struct Crash {
    const char* kind_name;
    Call kind;
    int stride;  // every how many calls of the kind a crash is tried
};

// The sanitizer builds try year 2006's renames and syncs only, every other one: each point there
// costs seconds.

// Kills a run (on `workers` workers) just before each chosen call of each kind, runs the same
// command again, and compares with one clean run, until a run of that kind is no longer killed
// (its calls are used up).
void kill_at_every_call(std::span<const Crash> crashes, int workers) {
    int points = 0;
    for (const Crash& crash : crashes) {
        const bool tried = !test::sanitized_build() || crash.kind == Call::rename ||
                           crash.kind == Call::fdatasync || crash.kind == Call::fsync;
        if (!tried) continue;
        const int stride = test::sanitized_build() ? 2 : crash.stride;
        int last_killed = 0;
        for (int nth = 1;; nth += stride) {
            SCOPED_TRACE(std::string("killed before ") + crash.kind_name + " " + std::to_string(nth));
            const test::TempDir dir;
            make_crash_scenario(dir.path().string());
            const test::ChildResult crashed =
                test::run_program_forked(dir.path().string(), ANSWERS, kill_before(crash.kind, nth),
                                         std::chrono::seconds(60), RunOptions{}, workers);
            if (crashed.signal != SIGKILL) {
                EXPECT_EQ(crashed.exit_status, 0) << crashed.error;
                break;  // the run made fewer calls of this kind
            }
            last_killed = nth;
            ++points;
            const test::ChildResult again = run_again(dir.path().string());
            EXPECT_EQ(again.exit_status, 0) << again.error;
            expect_one_runs_bytes(dir.path().string());
            if (test::sanitized_build() && nth >= static_cast<int>(YEAR_FILE_COUNT)) break;
        }
        EXPECT_GT(last_killed, 0) << "no run was killed before a " << crash.kind_name;
    }
    ::testing::Test::RecordProperty("crash_points", points);
}

TEST(Crash, TheSameCommandAgainAfterAKillAtAnyCallGivesOneRunsBytes) {
    const Crash crashes[] = {
        {"rename", Call::rename, 1}, {"data sync", Call::fdatasync, 1}, {"directory sync", Call::fsync, 1},
        {"unlink", Call::unlink, 1}, {"write", Call::write, 3},         {"open", Call::open, 4},
        {"cut", Call::ftruncate, 1},
    };
    kill_at_every_call(crashes, 0);
}

// With the files prepared on two workers, the main flow's calls are fewer (a file's bytes are
// checked in large reads, its records written in one) and the workers' reads run beside them; a
// kill at any of them is finished the same way.
TEST(Crash, WithTwoWorkersAKillAtAnyCallIsFinishedToOneRunsBytes) {
    // The commit's own calls are tried one by one above; here every kind of call a two-worker year
    // makes is tried along the whole run, at strides that land at other points of each file.
    const Crash crashes[] = {
        {"rename", Call::rename, 3}, {"data sync", Call::fdatasync, 4}, {"directory sync", Call::fsync, 1},
        {"read", Call::read, 47},    {"write", Call::write, 31},        {"open", Call::open, 7},
        {"seek", Call::lseek, 3},
    };
    kill_at_every_call(crashes, 2);
}

// A second crash inside what the run again does first: finishing the interrupted year, skipping the
// done years, writing the marker. The run after it must still give one run's bytes.
TEST(Crash, ACrashWhileRecoveringIsRecoveredTheSameWay) {
    struct Case {
        const char* label;
        Call first;
        int first_nth;
        Call second;
        int second_nth;
    };
    const Case cases[] = {
        {"inside 2007's renames, then at the first rename that finishes them", Call::rename, 14, Call::rename,
         1},
        {"inside 2007's renames, then at the directory sync that ends them", Call::rename, 14, Call::fsync,
         1},
        {"inside 2007's renames, then at the sync of its done record", Call::rename, 15, Call::fdatasync, 1},
        {"inside 2008's renames, then while the skipped years are looked at", Call::rename, 25, Call::open,
         3},
        {"after the last year, then at the marker's open", Call::fdatasync, 40, Call::open, 8},
        {"after 2006, then at the first data sync of 2007's new files", Call::rename, 11, Call::fdatasync, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const test::TempDir dir;
        make_crash_scenario(dir.path().string());
        const test::ChildResult first = run_forked(dir.path().string(), kill_before(c.first, c.first_nth));
        ASSERT_EQ(first.signal, SIGKILL) << "the first run was never killed: " << first.error;
        const bool completed = std::filesystem::exists(dir / "Already.Ran");
        const test::ChildResult second = run_forked(dir.path().string(), kill_before(c.second, c.second_nth),
                                                    (completed ? "0\n" : "") + ANSWERS);
        EXPECT_TRUE(second.signal == SIGKILL || second.exit_status == 0) << second.error;
        const test::ChildResult again = run_again(dir.path().string());
        EXPECT_EQ(again.exit_status, 0) << again.error;
        expect_one_runs_bytes(dir.path().string());
    }
}

// Restored from a copy after a crash, every year runs again: nothing is skipped.
TEST(Crash, FilesRestoredFromACopyRunAgain) {
    const test::TempDir dir;
    make_crash_scenario(dir.path().string());
    const std::map<std::string, std::string> copy = test::directory_contents(dir.path().string());
    const test::ChildResult crashed = run_forked(dir.path().string(), kill_before(Call::rename, 25));
    ASSERT_EQ(crashed.signal, SIGKILL);
    for (const auto& [name, bytes] : copy) test::write_file(dir / name, bytes);
    const test::ChildResult again = test::run_in(dir.path().string(), ANSWERS);
    EXPECT_EQ(again.exit_status, 0) << again.error;
    EXPECT_EQ(again.error.find("were done by an interrupted run"), std::string::npos) << again.error;
    expect_one_runs_bytes(dir.path().string());
}

// A copy of a crashed run's directory, journal and all, made with `cp -a` (new inodes, other
// change times): its files are known by their bytes, so the same command in the copy finishes the
// copy exactly, and in the directory itself it finishes the run.
TEST(Crash, ACopyOfACrashedRunsDirectoryIsFinishedExactlyLikeTheDirectory) {
    const test::TempDir dir;
    make_crash_scenario(dir.path().string());
    const test::ChildResult crashed = run_forked(dir.path().string(), kill_before(Call::rename, 25));
    ASSERT_EQ(crashed.signal, SIGKILL);
    const test::TempDir copy;
    const std::string copied = copy.path().string() + "/copy";
    ASSERT_EQ(std::system(("cp -a '" + dir.path().string() + "' '" + copied + "'").c_str()), 0);
    for (const std::string& where : {copied, dir.path().string()}) {
        SCOPED_TRACE(where == copied ? "the copy" : "the directory");
        const test::ChildResult again = test::run_in(where, ANSWERS);
        EXPECT_EQ(again.exit_status, 0) << again.error;
        expect_one_runs_bytes(where);
    }
}

// The journal and its state files with every device number changed, each record's check made
// anew in its chain, as the same run seen from another machine would have written them.
void change_device_numbers(const std::filesystem::path& directory) {
    std::map<std::string, std::string> remade_lines;
    std::string journal;
    std::uint64_t previous = 0;
    std::istringstream lines(test::read_file(directory / JOURNAL_NAME));
    for (std::string line; std::getline(lines, line);) {
        const std::string text = line.substr(0, line.rfind(" #"));
        const std::string record = text.substr(0, text.rfind(" @"));
        std::vector<std::string> tokens;
        std::istringstream words(record);
        for (std::string word; words >> word;) tokens.push_back(word);
        // begin: year, two state digests, count, then per file: mode, name, the stat key (device
        // first), two digests and the holding value; done: year, count, then the stat keys.
        const std::size_t first = tokens[0] == "begin" ? 7 : 3;
        const std::size_t stride = tokens[0] == "begin" ? 10 : 5;
        if (tokens[0] == "begin" || tokens[0] == "done") {
            for (std::size_t at = first; at < tokens.size(); at += stride)
                tokens[at] = std::to_string(std::stoull(tokens[at]) + 1);
        }
        std::string remade;
        for (const std::string& token : tokens) remade += (remade.empty() ? "" : " ") + token;
        remade += text.substr(text.rfind(" @"));
        previous = record_checksum(remade, previous);
        remade += " #" + hex64(previous) + "\n";
        remade_lines[line + "\n"] = remade;
        journal += remade;
    }
    test::write_file(directory / JOURNAL_NAME, journal);
    for (const std::string& name : test::TempDir::entries_of(directory)) {
        if (!name.starts_with(STATE_FILE_PREFIX)) continue;
        std::string bytes = test::read_file(directory / name);
        bytes.resize(bytes.size() - sizeof(std::uint64_t));
        for (const auto& [old_line, new_line] : remade_lines) {
            const std::size_t at = bytes.find(old_line);
            if (at != std::string::npos) bytes.replace(at, old_line.size(), new_line);
        }
        const std::uint64_t check = record_checksum(bytes, 0);
        bytes.append(reinterpret_cast<const char*>(&check), sizeof check);
        test::write_file(directory / name, bytes);
    }
}

// A task requeued on another cluster node sees the same network file system under another device
// number: stat data differs, the bytes do not, and the same command again there still passes over
// the done years and gives one run's bytes.
TEST(Crash, TheSameFilesUnderAnotherDeviceNumberAreStillTheOnesTheJournalNames) {
    const test::TempDir dir;
    make_crash_scenario(dir.path().string());
    const test::ChildResult crashed = run_forked(dir.path().string(), kill_before(Call::rename, 25));
    ASSERT_EQ(crashed.signal, SIGKILL);
    change_device_numbers(dir.path());
    const test::ChildResult again = test::run_in(dir.path().string(), ANSWERS);
    EXPECT_EQ(again.exit_status, 0) << again.error;
    EXPECT_EQ(again.error,
              "augprep: years 2006 to 2007 were done by an interrupted run; going on from 2008\n"
              "augprep: year 2008 of an interrupted run is finished from its journal: 7 of its 10 files were "
              "still to write (2008.06.pmp 2008.08.pmp 2008.09.pmp 2008.06.rcg 2008.07.rcg 2008.08.rcg "
              "2008.09.rcg)\n");
    expect_one_runs_bytes(dir.path().string());
}

// After a crash, a run with other tables augments nothing and finishes nothing: status 3, the ways
// out named, and the directory exactly as the crash left it. Run again with the first tables, the
// directory then holds one run's bytes.
TEST(Crash, OtherTablesAfterACrashAreRefusedAndAugmentNothing) {
    const test::TempDir dir;
    make_crash_scenario(dir.path().string());
    const test::ChildResult crashed = run_forked(dir.path().string(), kill_before(Call::rename, 25));
    ASSERT_EQ(crashed.signal, SIGKILL);
    const std::string first_tables = test::read_file(dir / "years.txt");
    test::write_file(dir / "years.txt", "year factor\n2006 0.75\n2007 0.25\n2008 2\n");
    const std::map<std::string, std::string> crashed_bytes = test::directory_contents(dir.path().string());
    expect_refused(test::run_in(dir.path().string(), ANSWERS),
                   "years 2006 to 2008 were done here by an interrupted run of other tables; run it "
                   "again with the same tables to finish it, or restore the grid files from a copy\n");
    EXPECT_TRUE(test::directory_contents(dir.path().string()) == crashed_bytes)
        << "the refused run changed the directory (it finished the interrupted year?)";
    test::write_file(dir / "years.txt", first_tables);
    const test::ChildResult again = test::run_in(dir.path().string(), ANSWERS);
    EXPECT_EQ(again.exit_status, 0) << again.error;
    expect_one_runs_bytes(dir.path().string());
}

// A check after a crash says what a run would do, and changes nothing; the run then does it.
TEST(Crash, ACheckAfterACrashSaysWhatARunWouldDoAndChangesNothing) {
    const test::TempDir dir;
    make_crash_scenario(dir.path().string());
    const test::ChildResult crashed = run_forked(dir.path().string(), kill_before(Call::rename, 15));
    ASSERT_EQ(crashed.signal, SIGKILL);
    const std::map<std::string, std::string> before = test::directory_contents(dir.path().string());
    const test::ChildResult check = test::run_in(dir.path().string(), ANSWERS, {"--check"});
    EXPECT_EQ(check.exit_status, 0) << check.error;
    EXPECT_NE(
        check.output.find("check: year 2006 was done by an interrupted run; a run would go on from 2007\n"
                          "check: year 2007 of an interrupted run would be finished from its journal: 7 of "
                          "its 10 files were still to write (2007.07.pmp 2007.08.pmp 2007.09.pmp 2007.06.rcg "
                          "2007.07.rcg 2007.08.rcg 2007.09.rcg)\n"),
        std::string::npos)
        << check.output;
    EXPECT_TRUE(test::directory_contents(dir.path().string()) == before) << "the check changed the directory";
    const test::ChildResult again = test::run_in(dir.path().string(), ANSWERS);
    EXPECT_EQ(again.exit_status, 0) << again.error;
    EXPECT_EQ(again.error,
              "augprep: year 2006 was done by an interrupted run; going on from 2007\n"
              "augprep: year 2007 of an interrupted run is finished from its journal: 7 of its 10 files were "
              "still to write (2007.07.pmp 2007.08.pmp 2007.09.pmp 2007.06.rcg 2007.07.rcg 2007.08.rcg "
              "2007.09.rcg)\n");
    expect_one_runs_bytes(dir.path().string());
}

// A journal of today's format whose every line is whole, sequence and check chained, and whose
// 2006 begin record names `first_name` as the year's first file.
std::string chained_journal(const std::string& first_name) {
    const std::string digest(32, '0');
    std::string begin = "begin 2006 " + digest + " " + digest + " 10";
    for (std::size_t k = 0; k < YEAR_FILE_COUNT; ++k) {
        begin += " new " + (k == 0 ? first_name : RunJournal::grid_file_name(2006, k)) + " 1 2 3 4 5 " +
                 digest + " " + digest + " 00000000";
    }
    std::string journal;
    std::uint64_t previous = 0;
    const std::string records[] = {"augprep-journal 2 0000000000000001 0000000000000002", begin};
    for (std::size_t k = 0; k < 2; ++k) {
        const std::string text = records[k] + " @" + std::to_string(k);
        previous = record_checksum(text, previous);
        journal += text + " #" + hex64(previous) + "\n";
    }
    return journal;
}

// The journal is outside input: one that is a link, or that names a file outside the year's grid
// files and their new files, ends the run with report 30 naming it, before anything changes.
TEST(Crash, AJournalThatCannotBeTrustedEndsTheRunBeforeAnyChange) {
    struct Case {
        const char* label;
        std::function<void(const test::TempDir&)> plant;
    };
    const Case cases[] = {
        {"a symbolic link",
         [](const test::TempDir& dir) {
             std::filesystem::create_symlink("/etc/hostname", dir / JOURNAL_NAME);
         }},
        {"a directory",
         [](const test::TempDir& dir) { std::filesystem::create_directory(dir / JOURNAL_NAME); }},
        {"a record naming a file elsewhere",
         [](const test::TempDir& dir) {
             test::write_file(dir / JOURNAL_NAME, journal_line("augprep-journal 1 0000000000000001") +
                                                      journal_line("begin 2006 1 new %2Fetc%2Fpasswd "
                                                                   ".2006.mi.augprep-1 1 2 3 4"));
         }},
        {"a record of today's format naming a table as a year's file",
         [](const test::TempDir& dir) {
             test::write_file(dir / JOURNAL_NAME, chained_journal("years.txt"));
         }},
        {"a record of today's format naming a file outside the directory",
         [](const test::TempDir& dir) {
             test::write_file(dir / JOURNAL_NAME, chained_journal("..%2F2006.mi"));
         }},
        {"a record renaming a file that is not a new file",
         [](const test::TempDir& dir) {
             test::write_file(dir / JOURNAL_NAME,
                              journal_line("augprep-journal 1 0000000000000001") +
                                  journal_line("begin 2006 1 new 2006.mi years.txt 1 2 3 4"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const test::TempDir dir;
        make_crash_scenario(dir.path().string());
        c.plant(dir);
        const std::map<std::string, std::string> before = test::directory_contents(dir.path().string());
        const test::ChildResult run = test::run_in(dir.path().string(), ANSWERS);
        EXPECT_EQ(run.exit_status, 30) << run.error;
        EXPECT_TRUE(run.error.starts_with("augprep: severe (30): ") &&
                    run.error.find("unit 19, file " + dir.path().string() + "/.augprep.journal\n") !=
                        std::string::npos)
            << run.error;
        EXPECT_TRUE(test::directory_contents(dir.path().string()) == before)
            << "the run changed the directory";
    }
}

}  // namespace
}  // namespace augprep
