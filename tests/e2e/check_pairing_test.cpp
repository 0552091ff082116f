// `--check` never disagrees with a run on a report: every row of the failure table and every
// report case of the other whole-run tests, once as a check and once as a run on a copy of the
// same directory. The check must end with the same report lines and status, leave its directory
// byte for byte as it was, and end with "no year was changed". Rows that only a real write can
// meet (a file-size limit, a full disk, a failed rename or sync) are left out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/checks.h"
#include "support/child_process.h"
#include "support/failure_cases.h"
#include "support/scenario.h"

namespace augprep::test {
namespace {

const std::string TABLES = "years.txt\nretired.txt\nsources.txt\n";

struct PairedCase {
    std::string what;
    std::function<void(const std::string& dir)> arrange;
    std::string input;
};

void write_into(const std::string& path, const std::string& bytes) {
    write_file(path, bytes);
}

// The report cases of the console, tables, yearly-run and hostile-input tests, in the directory
// of a failure-table row (the tables of an empty scenario and year 2006).
std::vector<PairedCase> other_report_cases() {
    const auto nothing = [](const std::string&) {};
    const auto years_table = [](std::string bytes) {
        return [bytes](const std::string& d) { write_into(d + "/years.txt", bytes); };
    };
    const auto retired_table = [](std::string bytes) {
        return [bytes](const std::string& d) { write_into(d + "/retired.txt", bytes); };
    };
    const auto sources_table = [](std::string bytes) {
        return [bytes](const std::string& d) { write_into(d + "/sources.txt", bytes); };
    };
    const auto grid_file = [](std::string name, std::string bytes) {
        return [name, bytes](const std::string& d) { write_into(d + "/" + name, bytes); };
    };
    const std::string range = TABLES + "2006 2006\n";
    std::vector<PairedCase> cases = {
        {"an empty name", nothing, "''\n"},
        {"a blank line then an empty quoted name", nothing, "\n''\n"},
        {"a missing table", nothing, "years.txt\nnosuch.txt\n"},
        {"an empty years table", years_table(""), range},
        {"an unquoted name with a directory",
         [](const std::string& d) { mkdir((d + "/runs").c_str(), 0777); }, "runs/years.txt\n"},
        {"an unquoted absolute name", nothing, "/years.txt\n"},
        {"year 0 in the years table", years_table("year factor\n0 0.5\n"), range},
        {"year 2101 in the years table", years_table("year factor\n2006 0.5\n\n2101\n0.5\n"), range},
        {"row 166", sources_table("row col code rate\n1 1 1 1\n166 1 1 2.0\n"), range},
        {"column 327 on a record's second line", retired_table("row col code\n1\n327 1\n"), range},
        {"a letter inside a code", retired_table("row col code\n1 2 7x\n"), range},
        {"a rate that is not a number", sources_table("row col code rate\n1 2 3 abc\n"), range},
        {"a quoted factor", years_table("year factor\n2006 '0.5'\n"), range},
        {"a name with ESC and NUL bytes", nothing, std::string("'a\x1B[31mb\0c'\n", 12)},
        {"a quoted start year", nothing, TABLES + "'2006' 2006\n"},
        {"a quoted start year without a close", nothing, TABLES + "'2006\n"},
        {"a start year with a letter", nothing, TABLES + "2006x 2006\n"},
        {"an end year beyond 32 bits", nothing, TABLES + "2006 3000000000\n"},
        {"a missing grid file", [](const std::string& d) { std::filesystem::remove(d + "/2006.agw"); },
         range},
        {"a masked file laid out as rows", grid_file("2006.07.rcg", "1 2 3 4 5\n6 7 8\n"), range},
        {"a quoted grid value", grid_file("2006.mi", "1 2 '3' 4\n"), range},
        {"a quoted grid value without a close", grid_file("2006.mi", "1 2 '3\n4\n"), range},
        {"year 2101 from the range",
         [](const std::string& d) {
             for (const char* suffix : GRID_SUFFIXES)
                 write_into(d + "/2101" + suffix, read_file(d + std::string("/2006") + suffix));
         },
         TABLES + "2101 2101\n"},
        {"a marker answered 1, then a missing grid file",
         [](const std::string& d) {
             write_into(d + "/Already.Ran", " x\r\n");
             std::filesystem::remove(d + "/2006.mi");
         },
         "1\n" + range},
    };
    // The end of console input at every answer.
    for (const std::string& input : {std::string(), std::string("years.txt\n"),
                                     std::string("years.txt\nretired.txt\n"), TABLES, TABLES + "2006\n"}) {
        cases.push_back(
            {"the end of input after " + std::to_string(input.size()) + " bytes", nothing, input});
    }
    return cases;
}

std::vector<PairedCase> paired_cases() {
    std::vector<PairedCase> cases;
    for (const FailureCase& row : failure_cases()) {
        if (row.file_size_limit != RLIM_INFINITY) continue;  // only a real write meets it
        cases.push_back({row.condition, row.arrange, row.input});
    }
    for (PairedCase& c : other_report_cases()) cases.push_back(std::move(c));
    return cases;
}

// The lines of standard error that the program writes itself (the traceback's lines left out),
// with the directory written as %D and a check's "would be created" read as a run's "was created".
std::vector<std::string> report_lines(const std::string& error, const std::string& directory) {
    std::vector<std::string> lines;
    std::istringstream stream(error);
    for (std::string line; std::getline(stream, line);) {
        if (!line.starts_with("augprep: ")) continue;
        for (std::size_t at = line.find(directory); at != std::string::npos; at = line.find(directory))
            line.replace(at, directory.size(), "%D");
        const std::string would = "it would be created empty";
        if (const std::size_t at = line.find(would); at != std::string::npos)
            line.replace(at, would.size(), "it was created empty");
        lines.push_back(line);
    }
    return lines;
}

TEST(CheckPairing, EveryReportOfARunIsTheCheckReport) {
    for (const PairedCase& c : paired_cases()) {
        SCOPED_TRACE(c.what);
        TempDir checked{TempDir::by_path};
        TempDir ran{TempDir::by_path};
        for (const std::string& dir : {checked.path().string(), ran.path().string()}) {
            write_tables(dir, Scenario{});
            write_year(dir, 2006, 5);
            c.arrange(dir);
        }
        const auto before = directory_contents(checked.path());
        const ChildResult check = run_in(checked.path(), c.input, {"--check"});
        const ChildResult run = run_in(ran.path(), c.input);
        ASSERT_NE(run.exit_status, 0) << "not a report case";
        EXPECT_EQ(check.exit_status, run.exit_status) << check.error << "\n---\n" << run.error;
        std::vector<std::string> check_lines = report_lines(check.error, checked.path());
        std::vector<std::string> run_lines = report_lines(run.error, ran.path());
        ASSERT_FALSE(check_lines.empty());
        ASSERT_FALSE(run_lines.empty());
        EXPECT_EQ(check_lines.back(), "augprep: no year was changed");
        check_lines.pop_back();
        run_lines.pop_back();
        EXPECT_EQ(check_lines, run_lines);
        for (const std::string& line : check_lines) {
            EXPECT_EQ(line.find(" at line 0"), std::string::npos) << line;
            EXPECT_EQ(line.find("augprep: in  "), std::string::npos) << line;
        }
        EXPECT_TRUE(directory_contents(checked.path()) == before) << "the check changed its directory";
    }
}

}  // namespace
}  // namespace augprep::test
