// `augprep --check` against real scenarios: the same report and status as a real run at the
// same point, the directory byte for byte as it was, and on success a summary whose augmented
// years are exactly those whose .mi a real run changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/checks.h"
#include "support/child_process.h"
#include "support/map_drawable.h"
#include "support/scenario.h"

namespace augprep::test {
namespace {

using Files = std::map<std::string, std::string>;

// Starts the real program in like directories, with `--check` in one and without it in the other,
// and compares what the two children print, how they end and what they leave on disk. A run may
// rewrite its directory, so each pair is built afresh with the same calls and seeds, and
// reports_of() levels the expected differences before texts are compared. Later tests start a
// check alone and look at its summary, its map file and its refusals. All of them use this table,
// where 2007 has factor 0, so one range can meet years with and without augmentation.
Scenario three_years() {
    return small_scenario("2006 0.5\n2007 0\n2008 0.25\n");
}

// The report lines of a run's standard error (the OS line before it, if any, included), with the
// run's directory written as %D. A check's warnings, which a run does not give, are left out, and
// a table that a check would create reads as one a run created.
std::string reports_of(const std::string& error, const std::string& directory) {
    // Everything from the first "Image " on is dropped, a line after the traceback included.
    // Without a traceback the whole text is kept.
    const std::size_t traceback = error.find("Image ");
    std::string reports = traceback == std::string::npos ? error : error.substr(0, traceback);
    // The two directories have different names, so a report that holds a path would differ without
    // this step. The search restarts from the front and ends because "%D" does not contain the
    // path.
    for (std::size_t at = reports.find(directory); at != std::string::npos; at = reports.find(directory))
        reports.replace(at, directory.size(), "%D");
    // The count covers the warning and its newline: a warning at 10 with its newline at 40 gives
    // 40 + 1 - 10 = 31 characters. This relies on a newline at the end of each warning.
    for (std::size_t at = reports.find("augprep: warning: "); at != std::string::npos;
         at = reports.find("augprep: warning: "))
        reports.erase(at, reports.find('\n', at) + 1 - at);
    const std::string would = "it would be created empty";
    if (const std::size_t at = reports.find(would); at != std::string::npos)
        reports.replace(at, would.size(), "it was created empty");
    return reports;
}

// One way to disturb a sound directory. `arrange` is called once per directory, after the tables
// and grids are there, so it must make the same change both times; `input` goes to both children.
struct CheckCase {
    const char* scenario;
    std::function<void(const std::string& dir)> arrange;
    std::string input;
};

TEST(Check, GivesTheRunsReportAndStatusAndTouchesNothing) {
    const std::string range = "years.txt\nretired.txt\nsources.txt\n2006 2008\n";
    const CheckCase cases[] = {
        {"sound", [](const std::string&) {}, range},
        {"a typo in a table",
         [](const std::string& d) { write_file(d + "/years.txt", "year factor\n2006 0,7x\n"); }, range},
        {"a typo in the 7th file of the 3rd year",
         [](const std::string& d) {
             // The damage starts at byte 26 * 500 = 13000, and two bytes replace two, so the file
             // keeps its length. The file must reach that far, as replace() throws for a position
             // past the end.
             std::string bytes = read_file(d + "/2008.06.rcg");
             bytes.replace(26 * 500, 2, "#!");
             write_file(d + "/2008.06.rcg", bytes);
         },
         range},
        {"a missing grid file", [](const std::string& d) { std::filesystem::remove(d + "/2007.agw"); },
         range},
        {"a missing table", [](const std::string&) {}, "nosuch.txt\n"},
        {"a read-only grid file", [](const std::string& d) { chmod((d + "/2007.08.pmp").c_str(), 0444); },
         range},
        {"a year out of range", [](const std::string& d) { write_year(d, 2101, 9); },
         "years.txt\nretired.txt\nsources.txt\n2008 2101\n"},
        {"a marker answered 0", [](const std::string& d) { write_file(d + "/Already.Ran", " x\r\n"); },
         "0\n" + range},
        {"a marker answered 1", [](const std::string& d) { write_file(d + "/Already.Ran", " x\r\n"); },
         "1\n" + range},
    };
    // Each case gets fresh directories: a run may rewrite grids, create a missing table or leave a
    // marker, and the next case would then start from something else.
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.scenario);
        TempDir checked{TempDir::by_path};
        TempDir ran{TempDir::by_path};
        for (const std::string& dir : {checked.path().string(), ran.path().string()}) {
            write_tables(dir, three_years());
            for (int year = 2006; year <= 2008; ++year)
                write_year(dir, year, static_cast<std::uint32_t>(year));
            c.arrange(dir);
        }
        // Taken after arrange(), so that the damage counts as part of the state the check must
        // preserve.
        const Files before = directory_contents(checked.path());
        const ChildResult check = run_in(checked.path(), c.input, {"--check"});
        const ChildResult run = run_in(ran.path(), c.input);
        EXPECT_EQ(check.exit_status, run.exit_status) << check.error;
        EXPECT_EQ(reports_of(check.error, checked.path()), reports_of(run.error, ran.path()));
        EXPECT_TRUE(directory_contents(checked.path()) == before) << "the check changed the directory";
        // A prefix is enough, since a successful check prints its summary after the dialogue.
        EXPECT_TRUE(starts_with(check.output, run.output)) << "the dialogue differs";
        if (run.exit_status != 0) {
            // Looks at the raw text, because reports_of() cuts at the traceback and would lose a
            // closing line that follows it.
            EXPECT_TRUE(check.error.ends_with("augprep: no year was changed\n")) << check.error;
        }
    }
}

// The years the summary calls augmented are exactly those whose .mi values a real run changes.
TEST(Check, TheSummarySaysWhatARunChanges) {
    TempDir checked{TempDir::by_path};
    TempDir ran{TempDir::by_path};
    for (const std::string& dir : {checked.path().string(), ran.path().string()}) {
        write_tables(dir, three_years());
        // 2009 has grid files but no row in the table, while 2007 has a row that says 0. Both get
        // factor 0, and the summary must give each its own warning.
        for (int year = 2006; year <= 2009; ++year) write_year(dir, year, static_cast<std::uint32_t>(year));
    }
    const std::string input = answers(2006, 2009);
    const ChildResult check = run_in(checked.path(), input, {"--check"});
    ASSERT_EQ(check.exit_status, 0) << check.error;
    ASSERT_EQ(run_in(ran.path(), input).exit_status, 0);
    // Cuts off the dialogue, so the texts below can match only in the summary. Without any "check:
    // " in the output, substr() gets npos and throws, which fails the test.
    const std::string summary = check.output.substr(check.output.find("check: "));
    // These are pieces to be found, not all of them whole lines: those that end in ".agw " leave
    // the count after it open, while the .mi count is fixed at 2 for a factor above 0 and at 0
    // otherwise.
    const std::string expected_lines[] = {
        "check: scenario: 2 retired cells, 2 source cells, 0 both\n",
        "check: range 2006 to 2009: 4 years\n",
        "check: year 2006: factor 0.5, .mi augmented; cells that change: .mi 2 .agw ",
        "check: year 2007: factor 0, .mi written back unchanged (factor not above 0); cells that change: .mi "
        "0 .agw ",
        "check: year 2007: warning: the factor is not above 0: no augmentation\n",
        "check: year 2008: factor 0.25, .mi augmented; cells that change: .mi 2 .agw ",
        "check: year 2009: warning: not in the years table, so its factor is 0\n",
        "check: year 2009: factor 0, .mi written back unchanged (factor not above 0); cells that change: .mi "
        "0 .agw ",
    };
    for (const std::string& line : expected_lines) EXPECT_NE(summary.find(line), std::string::npos) << line;
    EXPECT_TRUE(summary.ends_with("\ncheck: no file was changed\n")) << summary;
    // A .mi written back unchanged holds the records of its old values; an augmented one does not.
    for (int year = 2006; year <= 2009; ++year) {
        // The comma tells 0 from 0.5: "year 2006: factor 0.5," does not contain "factor 0,", so
        // 2006 counts as augmented and 2007 does not.
        const bool augmented =
            summary.find("year " + std::to_string(year) + ": factor 0,") == std::string::npos;
        const std::string mi = read_file(ran.file(std::to_string(year) + ".mi"));
        // The year was the seed in write_year(), so random_grid() makes the old values again
        // without a saved copy. Comparing the two truth values catches a wrong summary in either
        // direction.
        EXPECT_EQ(mi != value_records(random_grid(static_cast<std::uint32_t>(year))), augmented) << year;
    }
}

TEST(Check, AMarkerAnsweredOneWarnsThatARunWouldAugmentTwice) {
    TempDir dir{TempDir::by_path};
    write_tables(dir.path(), three_years());
    write_year(dir.path(), 2006, 1);
    write_file(dir.file("Already.Ran"), " You already ran this program once\r\n");
    // The 1 comes first because the confirmation is asked before the table names. The marker costs
    // a warning, not the status.
    const ChildResult check = run_in(dir.path(), "1\n" + answers(2006, 2006), {"--check"});
    ASSERT_EQ(check.exit_status, 0) << check.error;
    EXPECT_NE(check.output.find("\ncheck: warning: this directory was already run"), std::string::npos)
        << check.output;
    EXPECT_NE(check.output.find("Are you sure you want to continue"), std::string::npos);
}

TEST(Check, AnEmptyRangeIsFlagged) {
    TempDir dir{TempDir::by_path};
    write_tables(dir.path(), three_years());
    // No grid files were written, so status 0 also shows that none is needed when the start, 2010,
    // lies after the end, 2006.
    const ChildResult check = run_in(dir.path(), answers(2010, 2006), {"--check"});
    ASSERT_EQ(check.exit_status, 0) << check.error;
    EXPECT_NE(check.output.find("check: warning: the range starts after its end: no year is processed\n"),
              std::string::npos);
}

TEST(Check, TheMapIsWrittenOnlyAfterASoundCheckAndNeverOverTheScenario) {
    if (const std::string why = why_no_map_can_be_drawn(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir{TempDir::by_path};
    write_tables(dir.path(), three_years());
    write_year(dir.path(), 2006, 1);
    const ChildResult made = run_in(dir.path(), answers(2006, 2006), {"--map", "map.png", "--check"});
    ASSERT_EQ(made.exit_status, 0) << made.error;
    // A PNG file starts with one byte that is not a letter, then these three, hence index 1.
    EXPECT_EQ(read_file(dir.file("map.png")).substr(1, 3), "PNG");

    // A table whose name has a map's extension, named as the map through a hard link.
    const std::string sources = read_file(dir.file("sources.txt"));
    write_file(dir.file("sources.svg"), sources);
    // A hard link is a second name for the same file. Comparing names would not reveal that
    // Same.PNG is the sources table, yet a map written there would destroy it.
    std::filesystem::create_hard_link(dir.file("sources.svg"), dir.file("Same.PNG"));
    const std::string input = "years.txt\nretired.txt\nsources.svg\n2006 2006\n";
    for (const char* map : {"sources.svg", "Same.PNG"}) {
        const ChildResult over_table = run_in(dir.path(), input, {"--check", "--map", map});
        EXPECT_EQ(over_table.exit_status, 2);
        EXPECT_EQ(over_table.error, "augprep: --map " + std::string(map) +
                                        " names a file of the scenario; choose another name\n");
        EXPECT_EQ(read_file(dir.file(map)), sources);
    }

    // Known bytes take the place of an earlier map, so a failed check that truncated or replaced
    // it would show. The grid file removed next makes the check fail with 24.
    write_file(dir.file("map.png"), "old map");
    std::filesystem::remove(dir.file("2006.09.rcg"));
    const ChildResult failed = run_in(dir.path(), answers(2006, 2006), {"--check", "--map", "map.png"});
    EXPECT_EQ(failed.exit_status, 24);
    EXPECT_EQ(read_file(dir.file("map.png")), "old map");

    struct Usage {
        std::vector<std::string> arguments;
        const char* error;
    };
    // The directory still lacks 2006.09.rcg, so a check that got as far as the grids would end
    // with 24; status 2 shows that the arguments are judged first. The third case has no name
    // after `--map`, neither as the next argument nor after "=".
    const Usage usages[] = {
        {{"--map", "m.png"}, "augprep: --map goes with --check; see 'augprep --help'\n"},
        {{"--check", "--check"}, "augprep: --check is given twice; see 'augprep --help'\n"},
        {{"--check", "--map"}, "augprep: --map needs a file name; see 'augprep --help'\n"},
        {{"--check", "--map=a", "--map=b"}, "augprep: --map is given twice; see 'augprep --help'\n"},
    };
    for (const Usage& usage : usages) {
        const ChildResult result = run_in(dir.path(), answers(2006, 2006), usage.arguments);
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.error, usage.error);
    }
}

// A map name that cannot be used is refused before the dialogue, so nothing is read or written:
// a link (dangling or not) and a named pipe are never opened, which for a pipe with no reader
// would hang the check; the child's time limit would catch that.
TEST(Check, AnUnusableMapNameIsRefusedBeforeAnythingIsRead) {
    TempDir dir{TempDir::by_path};
    write_tables(dir.path(), three_years());
    write_year(dir.path(), 2006, 1);
    write_file(dir.file("target.png"), "kept");
    // Read before the pipe exists: reading it would wait for a writer.
    const Files regular = directory_contents(dir.path());
    std::filesystem::create_symlink("target.png", dir.file("link.png"));
    std::filesystem::create_symlink("nowhere.png", dir.file("dangling.png"));
    ASSERT_EQ(::mkfifo(dir.file("pipe.svg").c_str(), 0600), 0);
    // Holds the names of the links and the pipe too. Writing through dangling.png would create
    // nowhere.png, which comparing the names would catch.
    const std::vector<std::string> entries = directory_entries(dir.path());
    struct Refusal {
        const char* map;
        const char* error;
    };
    // The first two names fail on their ending and need not exist; the other three end well and
    // fail on the kind of file found there.
    const Refusal refusals[] = {
        {"map.jpg", "augprep: --map map.jpg: the name must end in .png or .svg; see 'augprep --help'\n"},
        {"map", "augprep: --map map: the name must end in .png or .svg; see 'augprep --help'\n"},
        {"link.png",
         "augprep: --map link.png is a symbolic link; the map is written only as a regular file; see "
         "'augprep "
         "--help'\n"},
        {"dangling.png",
         "augprep: --map dangling.png is a symbolic link; the map is written only as a regular file; see "
         "'augprep --help'\n"},
        {"pipe.svg",
         "augprep: --map pipe.svg is a named pipe; the map is written only as a regular file; see 'augprep "
         "--help'\n"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.map);
        ChildOptions options;
        options.directory = dir.path();
        options.arguments = {"--check", "--map", refusal.map};
        const ChildResult result = run_child(options, answers(2006, 2006), std::chrono::seconds(20));
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.error, refusal.error);
        EXPECT_EQ(result.output, "") << "the dialogue ran";
        EXPECT_EQ(directory_entries(dir.path()), entries);
        for (const auto& [name, bytes] : regular) EXPECT_EQ(read_file(dir.file(name)), bytes) << name;
    }
    // is_symlink() looks at the link itself, so a link replaced by a regular file of the same name
    // would fail here.
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.png")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("dangling.png")));
    EXPECT_TRUE(std::filesystem::is_fifo(dir.file("pipe.svg")));
    EXPECT_EQ(read_file(dir.file("target.png")), "kept");
}

// The map's title names the tables from the run directory, and an SVG is written as well, with
// its words as text.
TEST(Check, AnSvgMapIsWrittenInAnyLetterCase) {
    if (const std::string why = why_no_map_can_be_drawn(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir{TempDir::by_path};
    write_tables(dir.path(), three_years());
    write_year(dir.path(), 2006, 1);
    const ChildResult made = run_in(dir.path(), answers(2006, 2006), {"--check", "--map=Scenario.SVG"});
    ASSERT_EQ(made.exit_status, 0) << made.error;
    const std::string svg = read_file(dir.file("Scenario.SVG"));
    EXPECT_TRUE(svg.starts_with("<?xml")) << "not an SVG";
    // The match takes in the end of the opening tag and the closing tag, so these words must be
    // the whole content of one element; letters drawn as outlines would not match.
    EXPECT_NE(svg.find(">tables: years.txt (years), retired.txt (retired cells), sources.txt (source "
                       "cells)</text>"),
              std::string::npos)
        << "the subtitle is not a text element";
}

}  // namespace
}  // namespace augprep::test
