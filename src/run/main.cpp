// The entry: help and the version answer and end; a malformed command line is a usage error
// (status 2) that touches nothing; otherwise the run (or the check) goes on in the current
// directory, by the dialogue or by the options' answers.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "commit/change_bar.h"
#include "commit/year_commit.h"
#include "journal/journal_v1.h"
#include "journal/run_journal.h"
#include "os/run_directory.h"
#include "os/usable_cores.h"
#include "run/check_json.h"
#include "run/command_line.h"
#include "run/run_cleanup.h"
#include "run/run_program.h"
#include "stop/messages.h"
#include "stop/progress_line.h"
#include "stop/report_table.h"
#include "stop/termination.h"
#include "textio/connections.h"

namespace {

// Two workers beside the main flow's writes keep both cores of a small machine busy.
constexpr int YEAR_WORKERS = 2;

constexpr const char* VERSION =
    "augprep " AUGPREP_VERSION
    "\n"
    "Copyright (c) 2026 The augprep developers\n"
    "MIT License: free to use, copy, modify and distribute, with NO WARRANTY; the full text is\n"
    "the file LICENSE of the source, share/doc/augprep/copyright once installed.\n";

bool argument_given(int argc, char** argv, std::string_view wanted) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == wanted) return true;
    }
    return false;
}

// A script that asked for JSON gets its object even when the command line is refused.
[[noreturn]] void usage_error(const std::string& complaint, int argc, char** argv) {
    const std::string line = augprep::message_line(augprep::Message::usage_error, complaint);
    augprep::write_standard_error(line);
    if (argument_given(argc, argv, "--json")) {
        const std::string summary = augprep::usage_error_json(argument_given(argc, argv, "--check"), line);
        if (!summary.empty()) std::puts(summary.c_str());
    }
    std::exit(augprep::status_number(augprep::ExitStatus::usage_error));
}

// Help goes to a terminal, a pager or a file; a full disk or a closed output must not pass for
// success, as with any Unix tool.
int print_and_check(const char* text) {
    std::fputs(text, stdout);
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    const int error = errno;
    augprep::say_on_standard_error(augprep::Message::help_write_error, std::strerror(error));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Help must never start a dialogue that can end in rewriting files, and neither must an
    // argument the tool does not know (a mistyped option, a file name).
    const augprep::Command command = augprep::parse_command_line(argc, argv);
    if (command.kind == augprep::CommandKind::help) return print_and_check(augprep::usage_text().c_str());
    if (command.kind == augprep::CommandKind::version) return print_and_check(VERSION);
    if (command.kind == augprep::CommandKind::usage_error) usage_error(command.complaint, argc, argv);
    const augprep::RunOptions& options = command.options;
    // The objects that live for the run, built here and handed down: the bar a stop raises, the
    // run directory and its lock, the year's commit, the table of connections, the run journal,
    // and the cleanup every stop runs with them.
    augprep::ChangeBar bar;
    augprep::RunDirectory directory;
    augprep::YearCommit commit(bar, directory);
    augprep::ConnectionTable units(
        commit, bar, directory,
        options.check ? augprep::ConnectionMode::check : augprep::ConnectionMode::run);
    augprep::RunJournal journal;
    augprep::OlderJournal older;
    augprep::RunCleanup cleanup(bar, commit, directory, journal, units);
    augprep::ProgressLine progress;
    augprep::set_progress_line(&progress);
    augprep::StopState stops(&cleanup);
    augprep::prepare_process(stops);
    // The run's one store: 3 MB of grids that live from start to stop, too large for the stack.
    // Made without zeroing: the run clears it once before the tables are read, and a run that
    // ends sooner never touches its pages.
    const auto store = std::make_unique_for_overwrite<augprep::GridStore>();
    // Two workers read and compute the files ahead while this thread writes; on one core they
    // would only take turns with it.
    augprep::YearWorkers workers(*store, augprep::usable_cores() >= 2 ? YEAR_WORKERS : 0);
    augprep::run_program(options, {commit, directory, journal, older, units}, *store, &workers);
}
