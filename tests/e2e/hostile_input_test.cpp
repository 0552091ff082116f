// Hostile and unusual inputs through the real binary, one table: a FIFO as a grid file, endless
// devices as a table and as a grid file, a header of a gigabyte, quoted values where numbers
// belong, control bytes in names, and the location line that follows each report caused by
// reading. Every case has a time limit and fails on it, so that a hang is a failure with the
// child's output rather than a test program that never ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/checks.h"
#include "support/child_process.h"
#include "support/scenario.h"

namespace augprep::test {
namespace {

// Drives the real binary through a table of cases built by hostile_cases, each pairing an
// arrangement of the directory with the standard input, exit status and start of stderr it must
// give. The one test writes valid tables and a valid year 2006 into a new directory, lets the
// case's arrange function spoil or replace something there, runs the child, and then calls the
// Cleanup that arrange returned. That order matters: arrangers read, edit or remove files that
// must already exist, and a cleanup may have to release a thread that served the child.
constexpr std::chrono::seconds CASE_LIMIT{60};
constexpr off_t ONE_GIGABYTE = off_t{1} << 30;
const std::string TABLES = "years.txt\nretired.txt\nsources.txt\n";

// Something a case leaves running or lying about until its run has ended.
using Cleanup = std::function<void()>;

struct HostileCase {
    const char* what;
    // Runs after the valid files are written. The Cleanup it returns is called unconditionally, so
    // it must hold a callable: an empty std::function would throw std::bad_function_call.
    std::function<Cleanup(const std::string& dir)> arrange;
    std::string input;
    int status;
    // Compared as a prefix, and only when status is not 0; a case with status 0 must leave stderr
    // empty. Entries stop at "Image", so what follows that word is not checked.
    std::string stderr_start;  // "%D" stands for the directory
    bool large = false;        // reads a gigabyte: left out of sanitizer builds
};

std::string expand(std::string text, const std::string& directory) {
    // Each search starts again from the beginning, so the loop ends only if the directory's own
    // name has no "%D" in it.
    for (std::size_t at = text.find("%D"); at != std::string::npos; at = text.find("%D"))
        text.replace(at, 2, directory);
    return text;
}

Cleanup nothing() {
    return [] {};
}

// Serves for tables as well as grid files. Returning the empty cleanup lets an arranger be a
// single return statement.
Cleanup write_grid_file(const std::string& path, const std::string& bytes) {
    write_file(path, bytes);
    return nothing();
}

// Replaces the grid file by a FIFO that a writer feeds with its old bytes, once, as
// `cat old > fifo &` does. The cleanup releases a writer that was never read from.
Cleanup fifo_fed_once(const std::string& path) {
    // The bytes must be taken before the remove, since the FIFO then takes over the same name.
    const std::string bytes = read_file(path);
    std::filesystem::remove(path);
    if (mkfifo(path.c_str(), 0644) != 0) ADD_FAILURE() << "mkfifo failed";
    // The open for writing blocks until a reader appears, hence a thread. It is held by shared_ptr
    // because std::function needs a copyable callable and std::thread can only be moved.
    auto writer = std::make_shared<std::thread>([path, bytes] {
        const int fd = ::open(path.c_str(), O_WRONLY);
        if (fd < 0) return;
        std::size_t done = 0;
        // A write may accept fewer bytes than asked, so the loop goes on from the count already
        // written.
        while (done < bytes.size()) {
            const ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (count <= 0) break;
            done += static_cast<std::size_t>(count);
        }
        ::close(fd);
    });
    return [path, writer] {
        // A nonblocking open for reading returns at once even without a writer, and gives a writer
        // still waiting in its own open the reader it needs. The descriptor is closed only after
        // the join, so that the writer does not lose that reader midway.
        const int unblock = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        writer->join();
        if (unblock >= 0) ::close(unblock);
    };
}

// A years table whose header is a hole of a gigabyte: no line feed in it, no disk space used.
Cleanup gigabyte_header(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string records = "\n2006 0.5\n";
    // The steps depend on each other and stop at the first failure. ftruncate grows the emptied
    // file to 1073741824 zero bytes but leaves the offset at 0, so lseek must move to the end
    // before the write. The first line feed written ends the header, and "2006 0.5" is the only
    // record after it.
    if (fd < 0 || ::ftruncate(fd, ONE_GIGABYTE) != 0 || ::lseek(fd, 0, SEEK_END) != ONE_GIGABYTE ||
        ::write(fd, records.data(), records.size()) != static_cast<ssize_t>(records.size())) {
        ADD_FAILURE() << "the sparse table could not be made";
    }
    if (fd >= 0) ::close(fd);
    return nothing();
}

// The .mi file laid out 326 values to a line, with one value spoilt at row 100, column 200.
Cleanup mi_by_rows_with_a_bad_value(const std::string& dir) {
    std::vector<double> cells = random_grid(41);
    cells[cell_index(100, 200)] = 987654.25;
    std::string text = grid_text(cells, 326);
    const std::size_t at = text.find("987654.25");
    // The marker must occur exactly once, or the replacement could hit another cell and the
    // expected location would be wrong.
    if (at == std::string::npos || text.find("987654.25", at + 1) != std::string::npos) {
        ADD_FAILURE() << "the marked value is not unique";
    } else {
        text.replace(at, 9, "98765x.25");
    }
    return write_grid_file(dir + "/2006.mi", text);
}

Cleanup agw_with_a_bad_line(const std::string& dir) {
    std::string text = read_file(dir + "/2006.agw");
    std::size_t at = 0;
    for (int line = 1; line < 1234; ++line) at = text.find('\n', at) + 1;
    // Replaces the line only up to its carriage return, keeping the line ending, so "abc" becomes
    // item 1 of an otherwise normal line.
    text.replace(at, text.find('\r', at) - at, "abc");
    return write_grid_file(dir + "/2006.agw", text);
}

std::vector<HostileCase> hostile_cases() {
    const std::string read_only_mi =
        "augprep: severe (47): write to READONLY file, unit 20060, file %D/2006.mi\n";
    return {
        {"a FIFO as a grid file, fed once: read in full, then read-only",
         [](const std::string& d) { return fifo_fed_once(d + "/2006.mi"); }, TABLES + "2006 2006\n", 47,
         read_only_mi + "Image"},
        {"/dev/zero as a table: its endless header is passed over up to its ceiling",
         [](const std::string&) { return nothing(); }, "'/dev/zero'\n", 22,
         "augprep: severe (22): input record too long, unit 18, file /dev/zero\n"
         "augprep: in /dev/zero at line 1\nImage"},
        {"/dev/zero as a grid file: its first value never ends",
         [](const std::string& d) {
             // The valid file has to go first, as create_symlink fails on a name that exists.
             std::filesystem::remove(d + "/2006.mi");
             std::filesystem::create_symlink("/dev/zero", d + "/2006.mi");
             return nothing();
         },
         TABLES + "2006 2006\n", 22,
         "augprep: severe (22): input record too long, unit 20060, file %D/2006.mi\n"
         "augprep: in 2006.mi at line 1, item 1\nImage"},
        {"/dev/stdin as a table: read a byte at a time, so the answers after it stay",
         [](const std::string&) { return nothing(); },
         "'/dev/stdin'\nyear factor\n2006 0.5\n\x1A\nretired.txt\nsources.txt\n2006 2006\n", 0, ""},
        {"a header of a gigabyte in a sparse table",
         [](const std::string& d) { return gigabyte_header(d + "/years.txt"); }, TABLES + "2006 2006\n", 0,
         "", true},
        {"a quoted factor without a close ends the table: the record is dropped",
         [](const std::string& d) {
             // The complete record before the unclosed one still gives 2006 its factor, so the run
             // is expected to succeed.
             return write_grid_file(d + "/years.txt", "year factor\n2006 0.5\n2006 'abc\n");
         },
         TABLES + "2006 2006\n", 0, ""},
        {"a quoted factor",
         [](const std::string& d) { return write_grid_file(d + "/years.txt", "year factor\n2006 '0.5'\n"); },
         TABLES + "2006 2006\n", 64,
         "augprep: severe (64): input conversion error, unit 18, file %D/years.txt\n"
         "augprep: in years.txt at line 2, item 2: ''0.5''\nImage"},
        {"a quoted grid value without a close",
         [](const std::string& d) { return write_grid_file(d + "/2006.mi", "1 2 '3\n4\n"); },
         TABLES + "2006 2006\n", 24,
         "augprep: severe (24): end-of-file during read, unit 20060, file %D/2006.mi\n"
         "augprep: in 2006.mi at line 2, item 3\nImage"},
        {"a quoted grid value",
         [](const std::string& d) { return write_grid_file(d + "/2006.mi", "1 2 '3' 4\n"); },
         TABLES + "2006 2006\n", 64,
         "augprep: severe (64): input conversion error, unit 20060, file %D/2006.mi\n"
         "augprep: in 2006.mi at line 1, item 3: ''3''\nImage"},
        {"a quoted start year without a close, then the end of input",
         [](const std::string&) { return nothing(); }, TABLES + "'2006\n", 24,
         "augprep: severe (24): end-of-file during read, unit -4, file CONIN$\n"
         "augprep: in standard input at line 4, item 1\nImage"},
        {"a quoted start year", [](const std::string&) { return nothing(); }, TABLES + "'2006' 2006\n", 64,
         "augprep: severe (64): input conversion error, unit -4, file CONIN$\n"
         "augprep: in standard input at line 4, item 1: ''2006''\nImage"},
        {"a name with ESC and NUL bytes", [](const std::string&) { return nothing(); },
         std::string("'a\x1B[31mb\0c'\n", 12), 43,
         "augprep: severe (43): file name specification error, unit 18, file %D/a\\x1B[31mb\\x00c\nImage"},
        {"a syntax error in a table",
         [](const std::string& d) { return write_grid_file(d + "/retired.txt", "row col code\n1 2 7x\n"); },
         TABLES + "2006 2006\n", 59,
         "augprep: severe (59): list-directed I/O syntax error, unit 21, file %D/retired.txt\n"
         "augprep: in retired.txt at line 2, item 3: '7x'\nImage"},
        {"a syntax error in a .mi file of 326 values a line", mi_by_rows_with_a_bad_value,
         TABLES + "2006 2006\n", 59,
         "augprep: severe (59): list-directed I/O syntax error, unit 20060, file %D/2006.mi\n"
         "augprep: in 2006.mi at line 100, item 200: '98765x.25'\nImage"},
        {"a syntax error in a masked file", agw_with_a_bad_line, TABLES + "2006 2006\n", 59,
         "augprep: severe (59): list-directed I/O syntax error, unit 20060, file %D/2006.agw\n"
         "augprep: in 2006.agw at line 1234, item 1: 'abc'\nImage"},
        {"year 0 from the year range",
         [](const std::string& d) { return write_grid_file(d + "/0.mi", read_file(d + "/2006.mi")); },
         TABLES + "0 5\n", 161,
         "augprep: severe (161): Program Exception - array bounds exceeded\n"
         "augprep: in standard input at line 4, item 1: '0'\nImage"},
    };
}

TEST(HostileInput, EachCaseEndsInTimeWithItsStatusAndReport) {
    // Only the variable's presence counts; even an empty value leaves out the large cases.
    const bool sanitized = std::getenv("AUGPREP_SANITIZED") != nullptr;
    for (const HostileCase& c : hostile_cases()) {
        SCOPED_TRACE(c.what);
        if (c.large && sanitized) continue;
        TempDir dir{TempDir::by_path};
        Scenario scenario;
        // Gives a factor to the year whose grid files are written below and which most cases ask
        // for.
        scenario.years_table += "2006 0.5\n";
        write_tables(dir.path(), scenario);
        write_year(dir.path(), 2006, 5);
        const Cleanup cleanup = c.arrange(dir.path());
        ChildOptions options;
        options.directory = dir.path();
        const ChildResult result = run_child(options, c.input, CASE_LIMIT);
        // Comes before the checks and whatever the result, because destroying a thread that was
        // never joined would terminate the test program.
        cleanup();
        EXPECT_EQ(result.exit_status, c.status) << result.error;
        if (c.status == 0) {
            EXPECT_EQ(result.error, "");
        } else {
            EXPECT_TRUE(starts_with(result.error, expand(c.stderr_start, dir.path())));
        }
    }
}

}  // namespace
}  // namespace augprep::test
