// The JSON summary a script reads: one object on one line of standard output whatever the outcome
// (success, each kind of report, a refusal, a usage error, a stop by a signal), with the fields
// the manual lists, in the manual's order, of the types it gives; and what they say agrees with
// the exit status and with standard error.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "stop/termination.h"
#include "support/checks.h"
#include "support/child_process.h"
#include "support/faulty_platform.h"
#include "support/forked_run.h"
#include "support/scenario.h"
#include "support/temp_dir.h"
#include "yearly/yearly_cycle.h"

#ifdef AUGPREP_HAVE_JSON
#include <nlohmann/json.hpp>

namespace augprep::test {
namespace {

using nlohmann::ordered_json;

// The top-level fields the manual lists under --json, in its order: each `.TP` entry's first
// `.B` word between "Its fields" and the end of that list.
std::vector<std::string> fields_the_manual_lists() {
    std::ifstream page(std::string(AUGPREP_SOURCE_DIR) + "/man/augprep.1");
    std::vector<std::string> fields;
    bool in_list = false;
    bool after_tp = false;
    for (std::string line; std::getline(page, line);) {
        if (line.starts_with("Its fields, in this order")) in_list = true;
        if (!in_list) continue;
        if (line == ".RE") break;
        if (after_tp && line.starts_with(".B ")) fields.push_back(line.substr(3));
        after_tp = line == ".TP";
    }
    return fields;
}

std::vector<std::string> keys_of(const ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

bool is_year_list(const ordered_json& value) {
    if (!value.is_array()) return false;
    for (const ordered_json& year : value) {
        if (!year.is_number_integer()) return false;
    }
    return true;
}

bool is_null_or_string(const ordered_json& value) {
    return value.is_null() || value.is_string();
}

// Every field has the type the manual gives it, whatever the outcome.
void expect_documented_types(const ordered_json& summary) {
    EXPECT_TRUE(summary["tables"].is_object());
    for (const char* table : {"years", "retired", "sources"})
        EXPECT_TRUE(summary["tables"][table].is_string());
    EXPECT_TRUE(summary["scenario"].is_null() || summary["scenario"].is_object());
    EXPECT_TRUE(summary["range"]["first"].is_number_integer());
    EXPECT_TRUE(summary["range"]["last"].is_number_integer());
    EXPECT_TRUE(summary["range"]["years"].is_number_integer());
    EXPECT_TRUE(summary["already_run"].is_boolean());
    EXPECT_TRUE(summary["journal"].is_array());
    EXPECT_TRUE(summary["years"].is_array());
    EXPECT_TRUE(summary["warnings"].is_array());
    EXPECT_TRUE(summary["files_changed"].is_boolean());
    EXPECT_EQ(summary["version"], 2);
    EXPECT_TRUE(summary["run"] == "run" || summary["run"] == "check");
    EXPECT_TRUE(summary["status"].is_number_integer());
    EXPECT_TRUE(summary["outcome"].is_string());
    const ordered_json& report = summary["report"];
    EXPECT_TRUE(report.is_null() || report.is_object());
    if (report.is_object()) {
        EXPECT_EQ(keys_of(report), (std::vector<std::string>{"number", "severity", "line", "unit", "file",
                                                             "os_error", "location"}));
        EXPECT_TRUE(report["number"].is_number_integer());
        EXPECT_TRUE(report["severity"] == "severe" || report["severity"] == "error");
        EXPECT_TRUE(report["line"].is_string());
        EXPECT_TRUE(report["unit"].is_null() || report["unit"].is_number_integer());
        EXPECT_TRUE(is_null_or_string(report["file"]));
        EXPECT_TRUE(is_null_or_string(report["os_error"]));
        EXPECT_TRUE(is_null_or_string(report["location"]));
    }
    EXPECT_TRUE(summary["lines"].is_array());
    EXPECT_TRUE(is_year_list(summary["years_done"]));
    EXPECT_TRUE(is_year_list(summary["years_passed_over"]));
    EXPECT_TRUE(is_year_list(summary["years_finished"]));
    EXPECT_EQ(keys_of(summary["interrupted_run"]), (std::vector<std::string>{"journal", "journal_left"}));
    EXPECT_TRUE(is_null_or_string(summary["last_line"]));
}

// The one line on standard output, parsed; fails the test when it is not exactly one JSON object.
ordered_json summary_of(const ChildResult& result) {
    EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << result.output;
    const ordered_json summary = ordered_json::parse(result.output, nullptr, false);
    EXPECT_TRUE(summary.is_object()) << "not one JSON object: " << result.output;
    return summary.is_object() ? summary : ordered_json::object();
}

void two_years(const std::string& dir) {
    write_tables(dir, small_scenario("2006 0.5\n2007 0.7\n"));
    write_year(dir, 2006, 6);
    write_year(dir, 2007, 7);
}

std::vector<std::string> with_options(std::vector<std::string> more) {
    std::vector<std::string> arguments = {"--json",      "--years",   "years.txt",  "--retired",
                                          "retired.txt", "--sources", "sources.txt"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

struct OutcomeCase {
    const char* what;
    std::function<void(const std::string& dir)> arrange;
    std::vector<std::string> arguments;
    int status;
    const char* outcome;
    std::vector<int> years_done;
    const char* last_line;  // nullptr: null
};

TEST(JsonSummary, EveryOutcomeIsOneObjectWithTheManualsFieldsInItsOrder) {
    const std::vector<std::string> documented = fields_the_manual_lists();
    ASSERT_GE(documented.size(), 15u) << "the manual's list of fields was not found";
    const auto nothing = [](const std::string&) {};
    const OutcomeCase cases[] = {
        {"a run", nothing, with_options({"--range", "2006", "2007"}), 0, "completed", {2006, 2007}, nullptr},
        {"a check",
         nothing,
         with_options({"--check", "--range", "2006", "2007"}),
         0,
         "completed",
         {},
         nullptr},
        {"a report on a table",
         [](const std::string& d) { write_file(d + "/retired.txt", "row col code\n1 2 7x\n"); },
         with_options({"--range", "2006", "2007"}),
         59,
         "report",
         {},
         "no year was changed"},
        {"a report after the first year",
         [](const std::string& d) { write_file(d + "/2007.08.rcg", "1.5\n"); },
         with_options({"--range", "2006", "2007"}),
         24,
         "report",
         {2006},
         "years up to 2006 are done; run again from 2007"},
        {"a failed check",
         [](const std::string& d) { write_file(d + "/2007.08.rcg", "1.5\n"); },
         with_options({"--check", "--range", "2006", "2007"}),
         24,
         "report",
         {},
         "no year was changed"},
        {"a range typo", nothing, with_options({"--range", "2006", "20007"}), 2, "usage_error", {}, nullptr},
        {"a table that is not there",
         nothing,
         {"--json", "--years", "yeras.txt", "--retired", "retired.txt", "--sources", "sources.txt", "--range",
          "2006", "2007"},
         2,
         "usage_error",
         {},
         nullptr},
        {"a grid file that is not there",
         [](const std::string& d) { std::filesystem::remove(d + "/2007.mi"); },
         with_options({"--range", "2006", "2007"}),
         3,
         "refused",
         {},
         nullptr},
        {"the marker without --again",
         [](const std::string& d) {
             write_file(d + "/Already.Ran", " You already ran this program once\r\n");
         },
         with_options({"--range", "2006", "2007"}),
         3,
         "refused",
         {},
         nullptr},
        {"a warning under --strict",
         nothing,
         with_options({"--check", "--strict", "--range", "2006", "2008"}),
         1,
         "strict_warnings",
         {},
         nullptr},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        two_years(dir.path().string());
        if (c.what == std::string("a warning under --strict")) write_year(dir.path().string(), 2008, 8);
        c.arrange(dir.path().string());
        const ChildResult result = run_in(dir.path().string(), "", c.arguments);
        EXPECT_EQ(result.exit_status, c.status) << result.error;
        ordered_json summary = summary_of(result);
        EXPECT_EQ(keys_of(summary), documented);
        expect_documented_types(summary);
        EXPECT_EQ(summary["status"], c.status);
        EXPECT_EQ(summary["outcome"], c.outcome);
        EXPECT_EQ(summary["years_done"], ordered_json(c.years_done));
        EXPECT_EQ(summary["last_line"],
                  c.last_line == nullptr ? ordered_json(nullptr) : ordered_json(c.last_line));
        if (c.status == 0) {
            EXPECT_EQ(summary["files_changed"], summary["run"] == "run");
        }
        // A report's line is the one on standard error; a plain stop's lines are its lines.
        if (summary["report"].is_object()) {
            EXPECT_TRUE(
                result.error.starts_with("augprep: " + summary["report"]["line"].get<std::string>() + "\n"))
                << result.error;
            EXPECT_EQ(summary["report"]["number"], c.status);
        }
        for (const ordered_json& line : summary["lines"]) {
            EXPECT_NE(result.error.find("augprep: " + line.get<std::string>() + "\n"), std::string::npos)
                << line;
        }
    }
}

// A report's location and OS error come as fields, the interrupted run's journal as fields too.
TEST(JsonSummary, AReportsPartsAndTheJournalAreFields) {
    TempDir dir;
    two_years(dir.path().string());
    write_file(dir / "retired.txt", "row col code\n1 2 7x\n");
    ordered_json located =
        summary_of(run_in(dir.path().string(), "", with_options({"--range", "2006", "2007"})));
    EXPECT_EQ(located["report"]["unit"], 21);
    EXPECT_EQ(located["report"]["file"], (dir / "retired.txt").string());
    EXPECT_TRUE(located["report"]["location"].is_string()) << located.dump();
    EXPECT_NE(located["report"]["location"].get<std::string>().find("retired.txt"), std::string::npos);
    EXPECT_EQ(located["interrupted_run"]["journal"], "none");
    EXPECT_EQ(located["interrupted_run"]["journal_left"], false);

    // A run stopped by SIGTERM while its last year commits: the stop lets that year finish, and the
    // journal is left for the same command, which has only the marker left to write.
    TempDir stopped_dir;
    two_years(stopped_dir.path().string());
    RunOptions options;
    options.json = true;
    options.answers = ScriptedAnswers{"years.txt", "retired.txt", "sources.txt", 2006, 2007, false};
    const ChildResult stopped = run_program_forked(
        stopped_dir.path().string(), "",
        [](FaultyPlatform& faulty) {
            faulty.pass_standard_output();
            // In the middle of 2007's renames (after the journal's and 2006's ten), past the point
            // where the stop lets the year finish: the stop has begun before the renames go on.
            faulty.before(Call::rename, YEAR_FILE_COUNT + 5, [] {
                kill(getpid(), SIGTERM);
                EXPECT_TRUE(eventually([] { return stop_state().state == RunState::stopping; }));
            });
        },
        std::chrono::seconds(60), options);
    EXPECT_EQ(stopped.signal, SIGTERM) << stopped.error;
    ordered_json summary = summary_of(stopped);
    EXPECT_EQ(summary["outcome"], "terminated");
    EXPECT_EQ(summary["status"], 128 + SIGTERM);
    EXPECT_EQ(summary["interrupted_run"]["journal_left"], true);
    EXPECT_EQ(summary["years_done"], ordered_json({2006, 2007}));
    EXPECT_EQ(summary["files_changed"], true);
    EXPECT_EQ(summary["last_line"], "every year is done; only the run marker is missing");
    EXPECT_EQ(stopped.error, "augprep: every year is done; only the run marker is missing\n");

    // A kill in the middle of 2007's renames: the same command again passes over 2006 and finishes
    // 2007 from the journal, and says so in fields.
    TempDir killed_dir;
    two_years(killed_dir.path().string());
    const ChildResult killed = run_program_forked(killed_dir.path().string(), answers(2006, 2007),
                                                  kill_before_on(Call::rename, "2007.agw"));
    ASSERT_EQ(killed.signal, SIGKILL) << killed.error;
    const ChildResult again =
        run_in(killed_dir.path().string(), "", with_options({"--range", "2006", "2007"}));
    EXPECT_EQ(again.exit_status, 0) << again.error;
    ordered_json finished = summary_of(again);
    EXPECT_EQ(finished["interrupted_run"]["journal"], "current");
    EXPECT_EQ(finished["interrupted_run"]["journal_left"], false);
    EXPECT_EQ(finished["years_passed_over"], ordered_json({2006}));
    EXPECT_EQ(finished["years_finished"], ordered_json({2007}));
    EXPECT_EQ(finished["years_done"], ordered_json({2007}));
    EXPECT_EQ(finished["journal"].size(), 2u) << finished["journal"].dump();
}

}  // namespace
}  // namespace augprep::test

#endif
