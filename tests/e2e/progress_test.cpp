// The progress line of a long run, seen through a pseudo-terminal as a user's terminal shows it:
// with options and ten years or more, one line updated in place, erased before anything else is
// written to standard error and at the end; nothing for a shorter range, for the dialogue, or
// when standard error is not a terminal (every other test's standard error is a pipe and holds
// no progress).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/scenario.h"

namespace augprep::test {
namespace {

constexpr const char* ERASE = "\r\033[K";

struct TerminalRun {
    int exit_status = -1;
    std::string terminal;  // every byte augprep wrote on standard error, the terminal
    std::string output;    // standard output, a file
};

// Runs augprep in `directory` with standard error on a raw pseudo-terminal (so the bytes are the
// program's own) and `input` on standard input.
TerminalRun run_at_terminal(const std::string& directory, const std::vector<std::string>& arguments,
                            const std::string& input = "") {
    termios raw{};
    cfmakeraw(&raw);
    int master = -1;
    int terminal = -1;
    EXPECT_EQ(openpty(&master, &terminal, nullptr, &raw, nullptr), 0);
    const std::string input_path = directory + "/.stdin";
    const std::string output_path = directory + "/.stdout";
    write_file(input_path, input);
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(directory.c_str()) != 0) _exit(126);
        const int in = open(input_path.c_str(), O_RDONLY);
        const int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(terminal, 2);
        close(master);
        std::vector<char*> argv{const_cast<char*>(AUGPREP_BINARY)};
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(AUGPREP_BINARY, argv.data());
        _exit(127);
    }
    close(terminal);
    TerminalRun run;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got > 0) {
            run.terminal.append(buffer, static_cast<std::size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO: the child closed its end
        }
    }
    close(master);
    int status = 0;
    waitpid(child, &status, 0);
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.output = read_file(output_path);
    unlink(input_path.c_str());
    unlink(output_path.c_str());
    return run;
}

std::vector<std::string> options_for(int first, int last, bool again = false) {
    std::vector<std::string> arguments = {"--years",     "years.txt",           "--retired",
                                          "retired.txt", "--sources",           "sources.txt",
                                          "--range",     std::to_string(first), std::to_string(last)};
    if (again) arguments.push_back("--again");
    return arguments;
}

std::string progress_of(int first, int last, int through) {
    std::string shown;
    for (int year = first; year <= through; ++year) {
        shown += std::string(ERASE) + "year " + std::to_string(year) + " of " + std::to_string(first) +
                 "\u2013" + std::to_string(last);
    }
    return shown;
}

class Progress : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string years;
        for (int year = 2006; year <= 2015; ++year) {
            years += std::to_string(year) + " 0.5\n";
            write_year(dir.path(), year, static_cast<std::uint32_t>(year));
        }
        write_tables(dir.path(), small_scenario(years));
    }
    TempDir dir{TempDir::by_path};
};

TEST_F(Progress, ATenYearRunUpdatesOneLineAndErasesIt) {
    const TerminalRun run = run_at_terminal(dir.path(), options_for(2006, 2015));
    EXPECT_EQ(run.exit_status, 0) << run.terminal;
    EXPECT_EQ(run.terminal, progress_of(2006, 2015, 2015) + ERASE);
    EXPECT_EQ(run.output, "");

    // Nine years: nothing.
    const TerminalRun shorter = run_at_terminal(dir.path(), options_for(2006, 2014, true));
    EXPECT_EQ(shorter.exit_status, 0) << shorter.terminal;
    EXPECT_EQ(shorter.terminal, "");

    // The dialogue keeps its standard error as it always was.
    const TerminalRun dialogue = run_at_terminal(dir.path(), {}, "1\n" + answers(2006, 2015));
    EXPECT_EQ(dialogue.exit_status, 0) << dialogue.terminal;
    EXPECT_EQ(dialogue.terminal, "");
}

TEST_F(Progress, AReportStandsOnItsOwnLineAfterTheLineIsErased) {
    write_file(dir.file("2010.agw"), "1.5\n");
    const TerminalRun run = run_at_terminal(dir.path(), options_for(2006, 2015));
    EXPECT_EQ(run.exit_status, 24);
    const std::string shown = progress_of(2006, 2015, 2010);
    ASSERT_TRUE(run.terminal.starts_with(shown + ERASE + "augprep: severe (24): ")) << run.terminal;
    const std::string after = run.terminal.substr(shown.size() + std::string(ERASE).size());
    EXPECT_EQ(after.find("year 2011"), std::string::npos) << "progress after the report";
    EXPECT_EQ(after.find('\r'), std::string::npos) << "progress written again after the report";
    EXPECT_TRUE(after.ends_with("augprep: years up to 2009 are done; run again from 2010\n")) << after;
}

}  // namespace
}  // namespace augprep::test
