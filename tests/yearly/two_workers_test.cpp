// A run whose years' files are prepared on two workers against the same run on one thread: the
// same bytes in every file, the same standard output and error, the same status, whatever the
// files hold where the workers meet (null values that carry a value from one file to the next,
// reports in either worker's file, files the fast read declines, a missing file).

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/checks.h"
#include "support/forked_run.h"
#include "support/scenario.h"
#include "support/temp_dir.h"

namespace augprep::test {
namespace {

constexpr int FIRST_YEAR = 2006;
constexpr int LAST_YEAR = 2007;
constexpr std::size_t MIDDLE_CELL = CELLS / 2;

std::string year_file(int year, std::size_t index) {
    return std::to_string(year) + GRID_SUFFIXES[index];
}

// Puts `text` in place of line `line` (from 0) of a grid file written one value a line.
void replace_line(const std::string& path, std::size_t line, const std::string& text) {
    std::string bytes = read_file(path);
    std::size_t begin = 0;
    for (std::size_t i = 0; i < line; ++i) begin = bytes.find('\n', begin) + 1;
    const std::size_t end = bytes.find('\n', begin);
    const std::size_t cut = end != std::string::npos && end > begin && bytes[end - 1] == '\r' ? end - 1 : end;
    bytes.replace(begin, cut - begin, text);
    write_file(path, bytes);
}

using Edit = std::function<void(const std::string& directory)>;

struct WorkerCase {
    const char* name;
    Edit edit;
};

Edit null_in_every_file_at(std::size_t line) {
    return [line](const std::string& directory) {
        for (int year = FIRST_YEAR; year <= LAST_YEAR; ++year) {
            for (std::size_t index = 0; index < 10; ++index)
                replace_line(directory + "/" + year_file(year, index), line, " ,");
        }
    };
}

Edit line_in(int year, std::size_t index, std::size_t line, const std::string& text) {
    return [=](const std::string& directory) {
        replace_line(directory + "/" + year_file(year, index), line, text);
    };
}

Edit nulls_at_start(int year, std::size_t index) {
    return [=](const std::string& directory) {
        replace_line(directory + "/" + year_file(year, index), 0, ",");
        replace_line(directory + "/" + year_file(year, index), 1, ",");
    };
}

Edit both(Edit first, Edit second) {
    return [=](const std::string& directory) {
        first(directory);
        second(directory);
    };
}

Edit rows_layout(int year, std::size_t index) {
    return [=](const std::string& directory) {
        write_file(directory + "/" + year_file(year, index), grid_text(random_grid(77), 326));
    };
}

Edit removed(int year, std::size_t index) {
    return [=](const std::string& directory) {
        std::filesystem::remove(directory + "/" + year_file(year, index));
    };
}

Edit line_feeds_only(int year, std::size_t index) {
    return [=](const std::string& directory) {
        const std::string path = directory + "/" + year_file(year, index);
        std::string bytes = read_file(path);
        std::erase(bytes, '\r');
        write_file(path, bytes);
    };
}

const WorkerCase CASES[] = {
    {"files as the program writes them", [](const std::string&) {}},
    {"a null value at the start of every file", null_in_every_file_at(0)},
    {"a null value in the middle of every file", null_in_every_file_at(MIDDLE_CELL)},
    {"a null value at the end of every file", null_in_every_file_at(CELLS - 1)},
    // Each file takes its first values from a file the workers prepared: the .mi cell from the
    // year before, the others from the file before them in their chain (two nulls, since the
    // first cell is retired).
    {"null values at the start of a file after a prepared one",
     both(both(nulls_at_start(2006, 3), nulls_at_start(2006, 7)),
          both(nulls_at_start(2007, 0), nulls_at_start(2007, 1)))},
    {"a report in the second worker's file, the first worker's fine", line_in(2007, 3, 100, "1.0x")},
    {"a report in the first worker's file, the second worker's fine", line_in(2007, 4, 100, "1.0x")},
    {"reports in both workers' files, the earlier wins",
     both(line_in(2006, 6, 9, "'q'"), line_in(2006, 5, 7, "x"))},
    {"a value beyond single precision in a masked file", line_in(2006, 2, CELLS - 1, "1e39")},
    {".mi and a masked file laid out as rows", both(rows_layout(2006, 0), rows_layout(2007, 7))},
    {"a missing file in the second year", removed(2007, 5)},
    {"line feeds without carriage returns", both(line_feeds_only(2006, 0), line_feeds_only(2007, 9))},
    {"a repeat count and a slash", both(line_in(2006, 1, 50, "2*3.5"), line_in(2007, 8, 60, "4.0 /"))},
};

class TwoWorkers : public ::testing::TestWithParam<WorkerCase> {};

ChildResult run_in(const std::string& directory, int workers) {
    return run_program_forked(
        directory, answers(FIRST_YEAR, LAST_YEAR), [](FaultyPlatform&) {}, std::chrono::seconds(60),
        RunOptions{}, workers);
}

// A traceback row: the image, then the program counter in sixteen hex digits.
bool is_traceback_row(const std::string& line) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos) return false;
    const std::size_t pc = line.find_first_not_of(' ', blank);
    return pc != std::string::npos && pc + 16 < line.size() &&
           line.substr(pc, 16).find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The run's words with its directory's path in place of the path, so that two directories
// compare, and without the traceback's rows, whose addresses name the code that ran.
std::string comparable(const std::string& text, const std::string& directory) {
    std::string kept;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(begin, end - begin);
        begin = end;
        if (is_traceback_row(line)) continue;
        for (std::size_t at = line.find(directory); at != std::string::npos; at = line.find(directory, at))
            line.replace(at, directory.size(), "DIR");
        kept += line;
    }
    return kept;
}

TEST_P(TwoWorkers, ARunWritesAndReportsWhatOneThreadDoes) {
    TempDir one_thread_dir{TempDir::by_path};
    TempDir two_workers_dir{TempDir::by_path};
    const std::string one_thread = one_thread_dir.path().string();
    const std::string two_workers = two_workers_dir.path().string();
    write_tables(one_thread, small_scenario("2006 0.7\n2007 1.5\n"));
    for (int year = FIRST_YEAR; year <= LAST_YEAR; ++year)
        write_year(one_thread, year, static_cast<std::uint32_t>(year));
    GetParam().edit(one_thread);
    std::filesystem::copy(
        one_thread, two_workers,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);

    const ChildResult alone = run_in(one_thread, 0);
    const ChildResult shared = run_in(two_workers, 2);
    EXPECT_EQ(shared.exit_status, alone.exit_status);
    EXPECT_EQ(shared.signal, alone.signal);
    EXPECT_EQ(comparable(shared.output, two_workers), comparable(alone.output, one_thread));
    EXPECT_EQ(comparable(shared.error, two_workers), comparable(alone.error, one_thread));
    EXPECT_TRUE(without_journal(directory_contents(two_workers)) ==
                without_journal(directory_contents(one_thread)))
        << "the files differ after: " << alone.error;
}

INSTANTIATE_TEST_SUITE_P(Cases, TwoWorkers, ::testing::ValuesIn(CASES), [](const auto& param_info) {
    std::string name = param_info.param.name;
    for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});

}  // namespace
}  // namespace augprep::test
