// Every text augprep writes to standard error, pinned whole: one row a text, each row a small
// scenario run to its end and its whole standard error compared with the exact bytes, so that
// moving where a message is written changes nothing a user or a script reads. The texts that other
// whole-run tests already compare whole (usage errors, report 200, the refusals of options, the
// table warnings, most of the interrupted run's lines) are not repeated here.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "journal/run_journal.h"
#include "map/scenario_map.h"
#include "support/child_process.h"
#include "support/crash_scenario.h"
#include "support/earlier_journal.h"
#include "support/failure_cases.h"
#include "support/faulty_platform.h"
#include "support/forked_run.h"
#include "support/map_drawable.h"
#include "support/scenario.h"
#include "support/temp_dir.h"

namespace augprep::test {
namespace {

// Where a severe report's traceback stands in an expected text. Its frames name addresses and
// routines of this build, so they are pinned by their exact form, the rest byte for byte.
constexpr std::string_view TRACEBACK = "%T";
// Ends with its own newline, so once it has matched, the next position in the text is the first
// character of the first frame line.
constexpr std::string_view TRACEBACK_HEADER =
    "Image               PC                Routine                         Line      Source\n";
// The upper bound is inclusive: a traceback of 1 to 20 frames passes, and 21 fail the row.
constexpr std::size_t TRACEBACK_MOST_FRAMES = 20;

// The range matches the years that two_years arranges. Passed as arguments beside an empty
// standard input, so a row using it depends on no dialogue answers.
const std::vector<std::string> OPTIONS_2006_2007 = {"--years",     "years.txt", "--retired",
                                                    "retired.txt", "--sources", "sources.txt",
                                                    "--range",     "2006",      "2007"};

// Takes the first list by value and extends that copy, so a shared constant such as
// OPTIONS_2006_2007 is the same for the next row that starts from it.
std::vector<std::string> with(std::vector<std::string> arguments, const std::vector<std::string>& more) {
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

// Both years are in the years table with a factor above 0 and both have their grid files. A row
// built on this therefore gets no warning about an unaugmented year mixed into the text it pins.
void two_years(const std::string& dir) {
    write_tables(dir, small_scenario("2006 0.5\n2007 0.7\n"));
    write_year(dir, 2006, 6);
    write_year(dir, 2007, 7);
}

// Accepts lower-case digits alone, and an empty text as well: is_frame_line must have checked the
// length before it asks, or a cut-off column would pass as hexadecimal.
bool all_hex(std::string_view text) {
    return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// "<image padded to 20><16 hex digits>  <routine padded to 32>Unknown   Unknown": a column that
// is too long for its width is followed by one blank.
bool is_frame_line(std::string_view line) {
    constexpr std::string_view TAIL = "Unknown   Unknown";
    if (!line.ends_with(TAIL)) return false;
    // The image name ends at the first blank, so a line starting with a blank (position 0) has no
    // image, and a name with a blank inside fails the padding test below.
    const std::size_t image_end = line.find(' ');
    if (image_end == 0 || image_end == std::string_view::npos) return false;
    // An image "augprep" ends at 7, so its address starts at column 20 after 13 blanks. A name of
    // 19 characters still gets one blank of padding; one of 20 fills the column, gets the single
    // separating blank, and its address starts at 21.
    const std::size_t pc_at = image_end < 20 ? 20 : image_end + 1;
    // The first non-blank after the image must stand exactly at the computed column, so one blank
    // too many or too few is refused. The length test has to come before the lines below: they
    // subtract unsigned sizes, and a short line would make the routine's length wrap round. With
    // the address at 20, the least length let through is 20 + 18 + 17 = 55.
    if (line.find_first_not_of(' ', image_end) != pc_at || line.size() < pc_at + 18 + TAIL.size())
        return false;
    if (!all_hex(line.substr(pc_at, 16)) || line.substr(pc_at + 16, 2) != "  ") return false;
    // What lies between the address with its two blanks (18 characters) and the fixed tail,
    // padding included. It can be empty here, which is why its size is tested before front() and
    // back() are called.
    const std::string_view routine = line.substr(pc_at + 18, line.size() - TAIL.size() - pc_at - 18);
    // A name of 31 characters padded to 32 still ends in a blank. One of 32 characters leaves no
    // padding and needs the separating blank, which makes the field 33 wide; without that blank
    // the name would run into "Unknown" and the line is refused.
    if (routine.size() < 32 || routine.front() == ' ' || routine.back() != ' ') return false;
    // In a field of exactly 32 the number of trailing blanks is free. A wider one means that the
    // name overflowed its column, so exactly one blank may follow it: a name of 40 characters
    // gives 41, and a second blank at the end is an error.
    return routine.size() == 32 || routine[routine.size() - 2] != ' ';
}

// The whole of `actual` against `expected`, whose TRACEBACK (at most one) stands for a traceback.
void expect_whole_standard_error(const std::string& actual, const std::string& expected) {
    // The first placeholder is the one that counts. A text without one, such as a refusal or a
    // warning, is compared as a whole, so a traceback that appears there fails the row.
    const std::size_t at = expected.find(TRACEBACK);
    if (at == std::string::npos) {
        EXPECT_EQ(actual, expected);
        return;
    }
    const std::string before = expected.substr(0, at);
    const std::string after = expected.substr(at + TRACEBACK.size());
    // Fatal on purpose: once it holds, `actual` is at least as long as `before`, so the substr
    // calls that start at line_at cannot throw for a position past the end. A fatal assertion
    // leaves this function alone, and run_cases goes on to the next case.
    ASSERT_EQ(actual.substr(0, before.size()), before) << actual;
    std::size_t line_at = before.size();
    ASSERT_EQ(actual.substr(line_at, TRACEBACK_HEADER.size()), TRACEBACK_HEADER) << actual;
    line_at += TRACEBACK_HEADER.size();
    // Frame lines are consumed for as long as they have the exact form. The first line that does
    // not, or a last piece without a newline, is left where it is for the comparison with `after`,
    // so a malformed frame shows up there and is not skipped.
    std::size_t frames = 0;
    for (;;) {
        const std::size_t end = actual.find('\n', line_at);
        if (end == std::string::npos ||
            !is_frame_line(std::string_view(actual).substr(line_at, end - line_at)))
            break;
        ++frames;
        line_at = end + 1;
    }
    // Without this lower bound a header with no frames under it would pass, since the loop simply
    // ends at once and the rest could still match.
    EXPECT_GE(frames, 1u) << actual;
    EXPECT_LE(frames, TRACEBACK_MOST_FRAMES) << actual;
    // Compares to the end of the text, so additional output after the last expected line fails
    // too. With nothing expected after the placeholder, the last frame must end the text.
    EXPECT_EQ(actual.substr(line_at), after) << actual;
}

using Produce = std::function<ChildResult(const std::string& dir)>;

// The rows are filled by position, so the order of these members is part of how the tables below
// are written.
struct StandardErrorCase {
    const char* text;      // the message pinned, as the code names it
    // Gets a new, empty directory and returns the result of the run whose standard error is
    // pinned. An earlier run that it needs, such as one killed half-way, is made and checked
    // inside it.
    Produce produce;       // arranges the directory and runs the tool in it
    int status;            // the exit status: none of these ends by a signal
    std::string expected;  // "%D" the directory, "%T" a traceback
};

// The crash scenario killed before its nth rename, then `change` done to it.
void crashed(const std::string& dir, int nth_rename, const std::function<void(const std::string&)>& change) {
    // The kill comes before the nth rename, so n - 1 renames have taken effect: with 3, two files
    // are in place under their final names and the third is not. The numbers used by the rows
    // depend on the order in which a run renames its files, and have to be chosen again if that
    // order changes.
    make_crash_scenario(dir);
    const ChildResult killed =
        run_program_forked(dir, crash_answers(), kill_before(Call::rename, nth_rename));
    // A run with fewer than n renames would end normally, and the row would then test a finished
    // directory; the signal tells the two apart.
    EXPECT_EQ(killed.signal, SIGKILL) << killed.error;
    // Done after the killed run and before the caller starts the next one, so the next run is the
    // first to meet the altered directory.
    change(dir);
}

// A socket bound at `path`: a file that is neither regular nor a link, a pipe or a directory.
void bind_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, because the terminating NUL must fit as well: strcpy below checks no length.
    // The whole path counts, the temporary directory included, so a long temporary directory can
    // make this fail.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    // Binding is what creates the file. Closing the descriptor afterwards does not remove it, so
    // the socket is still there when the tool looks at the name.
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    ::close(fd);
}

// The checks here are not fatal, so one failing row still shows its signal, status and text
// together, and the rows after it run. The trace names the row.
void run_cases(const std::vector<StandardErrorCase>& cases) {
    for (const StandardErrorCase& c : cases) {
        SCOPED_TRACE(c.text);
        // A new directory for each row, removed at the end of the iteration: the rows leave files,
        // journals and run markers behind that would change what the next one sees.
        TempDir dir{TempDir::by_path};
        const ChildResult result = c.produce(dir.path().string());
        EXPECT_EQ(result.signal, 0) << result.error;
        EXPECT_EQ(result.exit_status, c.status) << result.error;
        // %D is filled in now, as the directory is known only here; %T is left in the text for the
        // comparison to find.
        expect_whole_standard_error(result.error, expand(c.expected, dir.path().string()));
    }
}

// In these rows the exit status is the number in parentheses in the report, so the two have to be
// changed together.
TEST(StandardError, SevereReportsWithTheirLocationTracebackAndLastLine) {
    const std::string tables = "years.txt\nretired.txt\nsources.txt\n";
    // Only 2006 gets grid files. The row that runs to 2007 relies on this to reach a missing file
    // after one finished year.
    const auto scenario = [](const std::string& d) {
        write_tables(d, Scenario{});
        write_year(d, 2006, 5);
    };
    run_cases({
        {"a report alone",
         [&](const std::string& d) {
             scenario(d);
             // Inside quotes the slash belongs to the name, so the whole path is looked up and the
             // report is 29. The same name without quotes takes another path, pinned in a later
             // row.
             return run_in(d, "'nodir/years.txt'\n");
         },
         29,
         "augprep: severe (29): file not found, unit 18, file %D/nodir/years.txt\n%Taugprep: no year was "
         "changed\n"},
        {"the system's words before the report",
         [&](const std::string& d) {
             scenario(d);
             ChildOptions options;
             options.directory = d;
             // A write past the limit fails with EFBIG. The expected words come from strerror, so
             // they follow the C library the test runs with.
             options.file_size_limit = 1000000;
             return run_child(options, tables + "2006 2006\n");
         },
         38,
         "augprep: " + std::string(std::strerror(EFBIG)) +
             "\naugprep: severe (38): error during write, unit 20060, file %D/2006.mi\n%Taugprep: no year "
             "was "
             "changed\n"},
        {"a location in a table",
         [&](const std::string& d) {
             scenario(d);
             write_file(d + "/years.txt", "year factor\n2006 '0.5'\n");
             return run_in(d, tables + "2006 2006\n");
         },
         64,
         "augprep: severe (64): input conversion error, unit 18, file %D/years.txt\n"
         "augprep: in years.txt at line 2, item 2: ''0.5''\n%Taugprep: no year was changed\n"},
        {"a name a slash ended, and the table it named created empty",
         [&](const std::string& d) {
             scenario(d);
             // Unquoted, the name ends at the slash and becomes "nodir". That file is created
             // empty, so the first read from it meets the end of the file: report 24 and not 29.
             return run_in(d, "nodir/years.txt\n");
         },
         24,
         "augprep: severe (24): end-of-file during read, unit 18, file %D/nodir\n"
         "augprep: nodir did not exist; it was created empty\n"
         "augprep: in standard input at line 1: 'nodir/years.txt': a slash ends a name that is not in "
         "quotes; "
         "type it in quotes ('nodir/years.txt')\n%Taugprep: no year was changed\n"},
        {"an answer beyond the store's last year",
         [&](const std::string& d) {
             scenario(d);
             // With 2101.mi in place, a missing file cannot be what stops the run; the year itself
             // is.
             std::filesystem::copy_file(d + "/2006.mi", d + "/2101.mi");
             return run_in(d, tables + "2101 2101\n");
         },
         161,
         "augprep: severe (161): Program Exception - array bounds exceeded\n"
         "augprep: in standard input at line 4, item 1: '2101'\n%Taugprep: no year was changed\n"},
        {"a grid file that is not there, after a year was done",
         [&](const std::string& d) {
             scenario(d);
             // 2006 is complete before 2007.mi is found missing, so the last line names a year to
             // resume from. The unit is ten times the year: 20070 for 2007.
             return run_in(d, tables + "2006 2007\n");
         },
         24,
         "augprep: severe (24): end-of-file during read, unit 20070, file %D/2007.mi\n"
         "augprep: 2007.mi did not exist\n%Taugprep: years up to 2006 are done; run again from 2007\n"},
        {"a close refused at the end",
         [&](const std::string& d) {
             scenario(d);
             return run_program_forked(d, tables + "2006 2006\n", [](FaultyPlatform& faulty) {
                 // The fault is set on the name with a leading dot, while the report names
                 // Already.Ran. This text has no traceback and no last line about the years, so it
                 // is compared without the placeholder.
                 faulty.fail_on(Call::close, ".Already.Ran", 1, EIO);
             });
         },
         28, "augprep: severe (28): CLOSE error, unit 19, file %D/Already.Ran\n"},
        {"a table that is a directory",
         [&](const std::string& d) {
             scenario(d);
             std::filesystem::create_directory(d + "/tables");
             return run_in(d, "tables\n");
         },
         9,
         "augprep: severe (9): permission to access file denied, unit 18, file %D/tables\n%Taugprep: no year "
         "was "
         "changed\n"},
        {"a record longer than any a table holds",
         [&](const std::string& d) {
             scenario(d);
             // /dev/zero gives neither a newline nor an end of file, so the first record grows
             // until the reader's limit refuses it. The path is absolute and is reported without
             // the directory in front.
             return run_in(d, "'/dev/zero'\n");
         },
         22,
         "augprep: severe (22): input record too long, unit 18, file /dev/zero\n"
         "augprep: in /dev/zero at line 1\n%Taugprep: no year was changed\n"},
        {"a start year below the first",
         [&](const std::string& d) {
             scenario(d);
             // The unit in the report follows from the year as in the grid file rows: -1 times ten
             // is -10.
             return run_in(d, tables + "-1 2006\n");
         },
         32,
         "augprep: severe (32): invalid logical unit number, unit -10, file unknown\n%Taugprep: no year was "
         "changed\n"},
        {"a device Linux does not have",
         [&](const std::string& d) {
             scenario(d);
             return run_in(d, "LPT1\n");
         },
         42, "augprep: severe (42): no such device, unit 18, file LPT1\n%Taugprep: no year was changed\n"},
        {"a name holding a NUL byte",
         [&](const std::string& d) {
             scenario(d);
             // The length must be given: built from the literal alone, the string would stop at
             // the NUL after two characters. The six are the quote, a, NUL, b, the quote and the
             // newline. In the report the NUL is shown as \x00.
             return run_in(d, std::string("'a\0b'\n", 6));
         },
         43,
         "augprep: severe (43): file name specification error, unit 18, file %D/a\\x00b\n%Taugprep: no year "
         "was "
         "changed\n"},
        {"a read-only grid file",
         [&](const std::string& d) {
             scenario(d);
             ::chmod((d + "/2006.08.pmp").c_str(), 0444);
             return run_in(d, tables + "2006 2006\n");
         },
         47,
         "augprep: severe (47): write to READONLY file, unit 20060, file %D/2006.08.pmp\n%Taugprep: no year "
         "was "
         "changed\n"},
        {"a grid value that is not a number",
         [&](const std::string& d) {
             scenario(d);
             write_file(d + "/2006.agw", "1.5\nabc\n");
             return run_in(d, tables + "2006 2006\n");
         },
         59,
         "augprep: severe (59): list-directed I/O syntax error, unit 20060, file %D/2006.agw\n"
         "augprep: in 2006.agw at line 2, item 1: 'abc'\n%Taugprep: no year was changed\n"},
        {"console output to a pipe nobody reads",
         [&](const std::string& d) {
             scenario(d);
             ChildOptions options;
             options.directory = d;
             // Standard output is what breaks here. Standard error is a separate stream, so the
             // report about CONOUT$ can still be read and compared.
             options.output_to_closed_pipe = true;
             return run_child(options, tables + "2006 2006\n");
         },
         38,
         "augprep: " + std::string(std::strerror(EPIPE)) +
             "\naugprep: severe (38): error during write, unit -1, file CONOUT$\n%Taugprep: no year was "
             "changed\n"},
        {"console input that cannot be read",
         [&](const std::string& d) {
             scenario(d);
             // The fault names no file: it hits the first read of the run, which is the one from
             // standard input. No byte has arrived by then, so the location says that the input is
             // empty, although answers were supplied.
             return run_program_forked(d, tables + "2006 2006\n",
                                       [](FaultyPlatform& faulty) { faulty.fail(Call::read, 1, EIO); });
         },
         39,
         "augprep: " + std::string(std::strerror(EIO)) +
             "\naugprep: severe (39): error during read, unit -4, file CONIN$\naugprep: in standard input: "
             "the input "
             "is empty\n%Taugprep: no year was changed\n"},
        {"console input ended",
         [&](const std::string& d) {
             // The same location as after a failed read, but an ordinary end of input: report 24
             // in place of 39, and no words from the system.
             scenario(d);
             return run_in(d, "");
         },
         24,
         "augprep: severe (24): end-of-file during read, unit -4, file CONIN$\n"
         "augprep: in standard input: the input is empty\n%Taugprep: no year was changed\n"},
        {"a damaged run journal",
         [](const std::string& d) {
             crashed(d, 15, [](const std::string& dir) {
                 std::string journal = read_file(dir + "/" + std::string(JOURNAL_NAME));
                 // Flips one bit of the middle byte and keeps the length, so the damage has to be
                 // noticed from the content. The line number in the expected text is where that
                 // byte falls: a journal with more or longer lines may move it.
                 journal[journal.size() / 2] ^= 1;
                 write_file(dir + "/" + std::string(JOURNAL_NAME), journal);
             });
             return run_in(d, crash_answers());
         },
         30,
         "augprep: severe (30): open failure, unit 19, file %D/.augprep.journal\n"
         "augprep: in .augprep.journal at line 3\n%Taugprep: no year was changed\n"},
    });
}

// These stops are refusals, not severe reports: status 3 and no traceback. The closing "no year
// was changed" speaks of the second run, even where the killed one had already rewritten files.
TEST(StandardError, RefusalsOfTheDirectorysState) {
    run_cases({
        {"an interrupted run of other tables",
         [](const std::string& d) {
             // The tables are replaced after the kill, so the factors the second run reads differ
             // from those the files of 2006 were made with.
             crashed(d, 3, [](const std::string& dir) {
                 write_file(dir + "/years.txt", "year factor\n2006 0.75\n2007 0.25\n2008 2\n");
             });
             return run_in(d, crash_answers());
         },
         3,
         "augprep: year 2006 was done here by an interrupted run of other tables; run it again with the same "
         "tables to finish it, or restore the grid files from a copy\naugprep: no year was changed\n"},
        {"the state a year starts from is gone",
         [](const std::string& d) {
             crashed(d, 12, [](const std::string& dir) {
                 std::filesystem::remove(dir + "/" + state_file_name(2007));
             });
             return run_in(d, crash_answers());
         },
         3,
         "augprep: year 2007 cannot be rewritten exactly: the state it starts from (.augprep.state-2007) is "
         "gone; restore the grid files from a copy\naugprep: no year was changed\n"},
        {"a file of an interrupted year changed since",
         [](const std::string& d) {
             // The new content matches neither side of the interrupted rewrite, so the file can be
             // taken neither as still to do nor as done.
             crashed(d, 15, [](const std::string& dir) { write_file(dir + "/2007.agw", "1.5\n"); });
             return run_in(d, crash_answers());
         },
         3,
         "augprep: 2007.agw holds neither the bytes an interrupted run read from it nor the ones it wrote: "
         "it "
         "was changed since; restore year 2007's grid files from a copy\naugprep: no year was changed\n"},
    });
}

TEST(StandardError, TheRunMarkerThatCannotBeWrittenWithOptions) {
    run_cases({
        {"the system's words, then why, then that nothing changed",
         [](const std::string& d) {
             two_years(d);
             write_file(d + "/Already.Ran", " You already ran this program once\r\n");
             RunOptions options;
             // The range and the table names come from here, so standard input is empty. With
             // answers given this way the marker's failure ends with status 3, and the severe
             // report stands inside the sentence that explains it.
             options.answers = ScriptedAnswers{"years.txt", "retired.txt", "sources.txt", 2006, 2007, true};
             return run_program_forked(
                 d, "", [](FaultyPlatform& faulty) { faulty.fail_on(Call::open, "Already.Ran", 1, EROFS); },
                 std::chrono::seconds(60), options);
         },
         3,
         "augprep: " + std::string(std::strerror(EROFS)) +
             "\naugprep: the run marker cannot be written here: severe (47): write to READONLY file, unit "
             "19, "
             "file %D/Already.Ran\naugprep: no year was changed\n"},
    });
}

TEST(StandardError, WarningsAndTheStopsOfACheck) {
    const auto three_years = [](const std::string& d) {
        // Two different reasons for not augmenting: 2007 is listed with factor 0, and 2008 is not
        // listed at all although its grid files exist. Each has its own warning.
        write_tables(d, small_scenario("2006 0.5\n2007 0\n"));
        for (int year = 2006; year <= 2008; ++year) write_year(d, year, static_cast<std::uint32_t>(year));
    };
    // Written with the equals sign and a comma in the range, while OPTIONS_2006_2007 uses separate
    // words, so both spellings are run here.
    const std::vector<std::string> check_2006_2008 = {"--check", "--years=years.txt", "--retired=retired.txt",
                                                      "--sources=sources.txt", "--range=2006,2008"};
    std::vector<StandardErrorCase> cases = {
        {"two warnings under --strict",
         [&](const std::string& d) {
             three_years(d);
             return run_in(d, "", with(check_2006_2008, {"--strict"}));
         },
         1,
         "augprep: warning: year 2007: the factor is not above 0: no augmentation\n"
         "augprep: warning: year 2008: not in the years table, so its factor is 0\n"
         "augprep: the check gave 2 warnings; status 1 for --strict\n"},
        {"source cells of rate 0, and more unaugmented years than are named",
         [&](const std::string& d) {
             // Only 2006 is listed, so the range 2006 to 2018 has 12 years without augmentation.
             // Ten are named, 2007 to 2016, and 2017 and 2018 become "and 2 more".
             write_tables(d, small_scenario("2006 0.5\n"));
             write_file(d + "/sources.txt", "row col code rate\n1 4 3 0\n2 2 3 0\n");
             // Refused for its missing grid files after the warnings, before anything is read.
             return run_in(d, "",
                           {"--years", "years.txt", "--retired", "retired.txt", "--sources", "sources.txt",
                            "--range", "2006", "2018"});
         },
         3,
         "augprep: warning: 2 source cells have rate 0 and get no augmentation: (1,4) (2,2)\n"
         "augprep: warning: years of the range that are not augmented: 2007 (not in the years table) 2008 "
         "(not in the years table) 2009 (not in the years table) 2010 (not in the years table) 2011 (not in "
         "the years table) 2012 (not in the years table) 2013 (not in the years table) 2014 (not in the "
         "years "
         "table) 2015 (not in the years table) 2016 (not in the years table) and 2 more\n"
         "augprep: 2006.mi is not here: a run would stop at year 2006 with the years before it rewritten; "
         "supply it, then run again\naugprep: no year was changed\n"},
        {"a check where the marker is",
         [&](const std::string& d) {
             two_years(d);
             write_file(d + "/Already.Ran", " You already ran this program once\r\n");
             // The leading "1" answers the question asked because the marker is there; without it
             // the first table name would be taken as that answer.
             return run_in(d, "1\n" + answers(2006, 2007), {"--check"});
         },
         0,
         "augprep: warning: this directory was already run (Already.Ran is here); a real run would augment "
         "every .mi a second time\n"},
    };
    // Cairo is loaded before the file is written: where it is missing, its words come instead.
    if (why_no_map_can_be_drawn().empty()) {
        cases.push_back(
            {"a map that cannot be written",
             [&](const std::string& d) {
                 two_years(d);
                 // The directory nodir does not exist, so opening the map fails with ENOENT.
                 return run_in(d, "", with(OPTIONS_2006_2007, {"--check", "--map", "nodir/map.png"}));
             },
             1, "augprep: cannot write map nodir/map.png: " + std::string(std::strerror(ENOENT)) + "\n"});
    }
    // A weaker condition than the one above: these two names are refused with status 2 before
    // drawing starts, so map support must be built in, but Cairo need not be usable on this
    // machine.
    if (map_support_built()) {
        cases.push_back(
            {"a map name that is a directory",
             [&](const std::string& d) {
                 // Refused before the tables are read: no scenario is needed.
                 std::filesystem::create_directory(d + "/folder.png");
                 return run_in(d, "", with(OPTIONS_2006_2007, {"--check", "--map", "folder.png"}));
             },
             2,
             "augprep: --map folder.png is a directory; the map is written only as a regular file; see "
             "'augprep --help'\n"});
        cases.push_back(
            {"a map name that is a socket",
             [&](const std::string& d) {
                 bind_socket(d + "/socket.svg");
                 return run_in(d, "", with(OPTIONS_2006_2007, {"--check", "--map", "socket.svg"}));
             },
             2,
             "augprep: --map socket.svg is not a regular file; the map is written only as a regular file; "
             "see "
             "'augprep --help'\n"});
    }
    run_cases(cases);
}

TEST(StandardError, WhatARunSaysOfAnInterruptedRunAndWhereToStartAgain) {
    run_cases({
        {"the one done year after a restored one",
         [](const std::string& d) {
             make_crash_scenario(d);
             // Taken before the run, as it is the source for putting two years back to their first
             // bytes.
             const std::map<std::string, std::string> copy = directory_contents(d);
             const ChildResult killed = run_program_forked(d, crash_answers(), [](FaultyPlatform& faulty) {
                 // The signal is raised in the forked process that runs the program, so the test
                 // itself lives on. At this rename the three years are already rewritten and the
                 // marker is not yet in place.
                 faulty.before_on(Call::rename, "Already.Ran", 1, [] { raise(SIGKILL); });
             });
             EXPECT_EQ(killed.signal, SIGKILL) << killed.error;
             // With the files of 2006 and 2007 back to their old bytes, 2008 alone still counts as
             // done. The next run rewrites the first two and passes over the third, which is why
             // the message names a single year after a gap.
             for (const int year : {2006, 2007}) {
                 for (std::size_t k = 0; k < YEAR_FILE_COUNT; ++k) {
                     const std::string name = RunJournal::grid_file_name(year, k);
                     write_file(d + "/" + name, copy.at(name));
                 }
             }
             return run_in(d, crash_answers());
         },
         0, "augprep: year 2008 was done by an interrupted run and is passed over\n"},
        {"new files of an interrupted run removed",
         [](const std::string& d) {
             two_years(d);
             // The digits after the tag give the name the form of a run's own new file. There is
             // no journal beside it, so the message cannot say how far that run came.
             write_file(d + "/.2006.mi.augprep-12466", "half a file");
             return run_in(d, "", OPTIONS_2006_2007);
         },
         0, "augprep: new files of an interrupted run were removed; how far it came is unknown\n"},
        {"a year partly rewritten, with a journal",
         [](const std::string& d) {
             make_crash_scenario(d);
             return run_program_forked(d, crash_answers(),
                                       [](FaultyPlatform& faulty) { faulty.fail(Call::rename, 5, EIO); });
         },
         38,
         "augprep: " + std::string(std::strerror(EIO)) +
             "\naugprep: severe (38): error during write, unit 20060, file %D/2006.07.pmp\n%Taugprep: year "
             "2006 is "
             "partly rewritten; run the same command again to finish it\n"},
        {"a year partly rewritten, where no journal can be kept",
         [](const std::string& d) {
             make_crash_scenario(d);
             return run_program_forked(d, crash_answers(), [](FaultyPlatform& faulty) {
                 // Refusing to open the new journal makes the run go on without one, after a
                 // warning. 2006.07.pmp is then reached at the fourth rename, not the fifth as
                 // with a journal, so the two numbers belong together. With nothing to resume
                 // from, the advice becomes to restore a copy.
                 faulty.fail_on(Call::open, std::string(NEW_JOURNAL_NAME), 1, EACCES);
                 faulty.fail(Call::rename, 4, EIO);
             });
         },
         38,
         "augprep: warning: this directory keeps no run journal; a crash here cannot be "
         "recovered\naugprep: " +
             std::string(std::strerror(EIO)) +
             "\naugprep: severe (38): error during write, unit 20060, file %D/2006.07.pmp\n%Taugprep: year "
             "2006 is "
             "partly rewritten; restore it from a copy\n"},
    });
}

// A journal an earlier augprep left is finished by its own rules, which say and refuse things of
// their own.
TEST(StandardError, WhatARunSaysOfAJournalOfTheEarlierFormat) {
    run_cases({
        {"a journal written in another directory",
         [](const std::string& d) {
             const TempDir original;
             arrange_as_the_earlier_version_left_it(original.path());
             // Copies the content, journal included, into the directory the row already has. The
             // journal thus describes a place other than the one it is found in.
             std::filesystem::copy(original.path(), d, std::filesystem::copy_options::recursive);
             return run_in(d, crash_answers());
         },
         3,
         "augprep: the run journal .augprep.journal was written in another directory, of which this one is a "
         "copy: which of its years are done here cannot be told; run the same command where the run was "
         "interrupted, or restore the grid files from a copy and remove .augprep.journal\n"
         "augprep: no year was changed\n"},
        {"an unfinished year changed since it began",
         [](const std::string& d) {
             arrange_as_the_earlier_version_left_it(d);
             // Whole, so that the year run again from its start reads it to the end.
             std::string changed = read_file(d + "/2007.09.rcg");
             // Replaces one non-zero digit by 0: the length and the layout stay, and the file
             // still reads as numbers, so the change shows only by comparing content. It needs a
             // file with at least one non-zero digit.
             changed[changed.find_first_of("123456789")] = '0';
             write_file(d + "/2007.09.rcg", changed);
             return run_in(d, crash_answers());
         },
         0,
         "augprep: year 2007 of an interrupted run was changed since it began; it is not done\n"
         "augprep: year 2006 was done by an interrupted run; going on from 2007\n"},
        {"a done year changed before a year finished after it",
         [](const std::string& d) {
             arrange_as_the_earlier_version_left_it(d);
             // The altered year is the earlier, finished one. The run first completes 2007 and
             // reports it, then finds 2006 changed; going back to 2006 is refused because a later
             // year is already finished, so the order of the two lines matters.
             write_file(d + "/2006.agw", "1.5\n");
             return run_in(d, crash_answers());
         },
         3,
         "augprep: year 2007 of an interrupted run was finished\n"
         "augprep: year 2006 was changed since an interrupted run, but it finished year 2007 after it; "
         "restore "
         "the grid files from a copy\naugprep: no year was changed\n"},
    });
}

}  // namespace
}  // namespace augprep::test
