// The failures a run can meet on Linux, end to end through the real binary: the report with its
// unit and file, the exit status, and the disk afterwards compared byte for byte. Rows that other
// whole-run tests already hold are not repeated here: end of console input at each prompt,
// malformed answers and a closed output pipe (console_test), missing, empty and malformed tables
// and subscripts out of range (tables_test), missing and short grid files and year 2101
// (yearly_run_test). Failing reads and closes, and records too long to hold, are produced through
// the platform layer and the reader's memory ceiling in-process (connections and reader tests).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "support/checks.h"
#include "support/child_process.h"
#include "support/failure_cases.h"
#include "support/scenario.h"

namespace augprep::test {
namespace {

using Snapshot = std::map<std::string, std::string>;

TEST(FailureTable, EachFailureGivesItsReportStatusAndDisk) {
    for (const FailureCase& c : failure_cases()) {
        SCOPED_TRACE(c.condition);
        TempDir dir{TempDir::by_path};
        Scenario scenario;
        write_tables(dir.path(), scenario);
        write_year(dir.path(), 2006, 5);
        c.arrange(dir.path());
        const Snapshot before = directory_contents(dir.path());
        ChildOptions options;
        options.directory = dir.path();
        options.file_size_limit = c.file_size_limit;
        // A stop after a year was changed leaves the run journal for the same command again.
        const ChildResult result = run_child(options, c.input);
        EXPECT_EQ(result.exit_status, c.status) << result.error;
        EXPECT_TRUE(starts_with(result.error, expand(c.stderr_start, dir.path())));
        EXPECT_TRUE(result.error.ends_with(c.last_line)) << result.error;
        const Snapshot after = without_journal(directory_contents(dir.path()));
        ASSERT_EQ(after.size(), before.size()) << "a file appeared or vanished";
        for (const auto& [name, bytes] : before) {
            const bool must_change = std::find(c.changed.begin(), c.changed.end(), name) != c.changed.end();
            EXPECT_EQ(after.at(name) != bytes, must_change) << name;
        }
    }
}

// A console event or SIGTERM at a random point of a 20-year run: every year holds either all its
// old files or all its new ones, the new years come first, no new file is left, and the last line
// of standard error says where to start again.
TEST(FailureTable, SignalsDuringALongRunLeaveWholeYears) {
    const std::vector<double> mi = random_grid(1);
    const std::vector<double> masked = random_grid(2);
    const std::string mi_old = grid_text(mi);
    const std::string masked_old = grid_text(masked);
    const std::string mi_new = value_records(mi);
    std::vector<double> single(masked);
    for (double& value : single) value = static_cast<double>(static_cast<float>(value));
    const std::string masked_new = value_records(single);
    std::mt19937 random(20061);
    for (const int signal : {SIGINT, SIGTERM, SIGINT, SIGTERM}) {
        const int delay_ms = static_cast<int>(random() % 900);
        SCOPED_TRACE("signal " + std::to_string(signal) + " after " + std::to_string(delay_ms) + " ms");
        TempDir dir{TempDir::by_path};
        write_tables(dir.path(), Scenario{});
        for (int year = 2001; year <= 2020; ++year) {
            for (const char* suffix : GRID_SUFFIXES) {
                write_file(dir.file(std::to_string(year) + suffix),
                           std::string(suffix) == ".mi" ? mi_old : masked_old);
            }
        }
        const auto entries_before = directory_entries(dir.path());
        ChildOptions options;
        options.directory = dir.path();
        RunningChild child(options);
        child.write_input("years.txt\nretired.txt\nsources.txt\n2001 2020\n");
        ASSERT_TRUE(child.wait_for_output(" Enter the starting and ending years\r\n"));
        usleep(static_cast<useconds_t>(delay_ms) * 1000);
        child.send_signal(signal);
        const ChildResult result = child.finish(/*keep_input_open=*/true);
        if (result.exit_status == 0) continue;  // the run ended before the signal came
        ASSERT_EQ(result.signal, signal) << result.error;
        EXPECT_EQ(without_journal(directory_entries(dir.path())), entries_before)
            << "an unfinished file was left";
        int last_new_year = 2000;  // none yet
        for (int year = 2001; year <= 2020; ++year) {
            std::size_t new_files = 0;
            for (const char* suffix : GRID_SUFFIXES) {
                const bool is_mi = std::string(suffix) == ".mi";
                const std::string bytes = read_file(dir.file(std::to_string(year) + suffix));
                const bool is_new = bytes == (is_mi ? mi_new : masked_new);
                ASSERT_TRUE(is_new || bytes == (is_mi ? mi_old : masked_old)) << year << suffix;
                new_files += is_new ? 1 : 0;
            }
            ASSERT_TRUE(new_files == 0 || new_files == 10) << "year " << year << " is partly new";
            if (new_files == 10) {
                EXPECT_EQ(last_new_year, year - 1) << "year " << year << " is new after an old one";
                last_new_year = year;
            }
        }
        const std::string report =
            signal == SIGINT ? "augprep: error (200): program aborting due to control-C event\n" : "";
        const std::string where = last_new_year == 2000
                                      ? "augprep: no year was changed\n"
                                      : "augprep: years up to " + std::to_string(last_new_year) +
                                            " are done; run again from " + std::to_string(last_new_year + 1) +
                                            "\n";
        EXPECT_EQ(result.error, report + where);
    }
}

TEST(FailureTable, ReplacementKeepsModeLinksAndTheCaseOfTheName) {
    TempDir dir{TempDir::by_path};
    Scenario scenario;
    scenario.years_table += "2006 0.5\n";
    write_tables(dir.path(), scenario);
    const YearFiles files = write_year(dir.path(), 2006, 9);
    const std::vector<std::string> expected = expected_year(files, scenario, 0.5f);
    // 2006.MI found for 2006.mi; 2006.agw a symbolic link into a data folder; a hard-linked .06.pmp.
    std::filesystem::rename(dir.file("2006.mi"), dir.file("2006.MI"));
    mkdir(dir.file("data").c_str(), 0777);
    std::filesystem::rename(dir.file("2006.agw"), dir.file("data/agw"));
    std::filesystem::create_symlink("data/agw", dir.file("2006.agw"));
    std::filesystem::create_hard_link(dir.file("2006.06.pmp"), dir.file("pmp-link"));
    chmod(dir.file("2006.07.pmp").c_str(), 0640);
    ChildOptions options;
    options.directory = dir.path();
    const ChildResult result = run_child(options, answers(2006, 2006));
    ASSERT_EQ(result.exit_status, 0) << result.error;
    EXPECT_FALSE(path_exists(dir.file("2006.mi")));
    EXPECT_TRUE(read_file(dir.file("2006.MI")) == expected[0]);
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("2006.agw")));
    EXPECT_TRUE(read_file(dir.file("data/agw")) == expected[1]);
    EXPECT_TRUE(read_file(dir.file("pmp-link")) == expected[2]);
    EXPECT_EQ(std::filesystem::hard_link_count(dir.file("2006.06.pmp")), 2u);
    struct stat info {};
    stat(dir.file("2006.07.pmp").c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_TRUE(read_file(dir.file("2006.07.pmp")) == expected[3]);
}

}  // namespace
}  // namespace augprep::test
