// The entry: `--help` and `--version` alone answer and end; any other argument is a usage error
// (status 2) that touches nothing; without arguments the dialogue runs in the current directory.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "commit/change_bar.h"
#include "commit/year_commit.h"
#include "os/run_directory.h"
#include "run/run_program.h"
#include "run/scenario_map.h"
#include "textio/connections.h"
#include "textio/run_cleanup.h"
#include "textio/status.h"
#include "textio/termination.h"

namespace {

constexpr const char* USAGE =
    "usage: augprep\n"
    "       augprep --check [--map FILE.png|FILE.svg]\n"
    "       augprep --help | --version\n"
    "\n"
    "Rewrites, for every year of a range, the ten grid files of that year in the current\n"
    "directory: YEAR.mi gets rate x factor added in every augmentation source cell, and\n"
    "YEAR.agw, YEAR.06.pmp..YEAR.09.pmp, YEAR.06.rcg..YEAR.09.rcg get zero in every retired\n"
    "irrigation cell. Each file is replaced whole, never left half-written.\n"
    "\n"
    "The dialogue (answers on standard input, one per line, or from a here-document):\n"
    "  the augmentation years file         (header line, then: year factor)\n"
    "  the retired irrigation cells file   (header line, then: row column code)\n"
    "  the augmentation source cells file  (header line, then: row column code rate)\n"
    "  the starting and ending years       (two integers)\n"
    "Type a name with a directory in quotes ('runs/2006/years.txt'): a slash ends an\n"
    "unquoted answer. A completed run leaves the marker Already.Ran; the next run in the\n"
    "same directory asks for confirmation (0 stops).\n"
    "\n"
    "--check runs the same dialogue and reads everything a run would read, but changes\n"
    "nothing; it ends with the report a run would give, or prints a summary of what a run\n"
    "would change (and with --map draws the scenario's cells as a PNG or SVG picture).\n"
    "\n"
    "Exit status 0 on success; 2 for a usage error; a report's number (24, 59, 161, ...)\n"
    "after an error, whose last line says from which year to run again;\n"
    "killed by the signal after control-C (130), control-\\ (131) or a hang-up (129).\n"
    "The full manual: man augprep\n";

constexpr int USAGE_ERROR_STATUS = 2;

[[noreturn]] void usage_error(const std::string& complaint) {
    const std::string line = "augprep: " + complaint + "; see 'augprep --help'\n";
    std::fputs(line.c_str(), stderr);
    std::exit(USAGE_ERROR_STATUS);
}

[[noreturn]] void unknown_argument(std::string_view argument) {
    usage_error("unknown argument '" + augprep::escaped(argument) + "'");
}

// `--check`, alone or with one `--map FILE` / `--map=FILE`, in any order.
augprep::RunOptions check_options(int argc, char** argv) {
    augprep::RunOptions options;
    bool map_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--check" && !options.check) {
            options.check = true;
        } else if ((argument == "--map" || argument.starts_with("--map=")) && !map_given) {
            map_given = true;
            if (argument == "--map") {
                if (i + 1 == argc) usage_error("--map needs a file name");
                options.map_path = argv[++i];
            } else {
                options.map_path = std::string(argument.substr(6));
            }
            if (options.map_path.empty()) usage_error("--map needs a file name");
        } else {
            unknown_argument(argument);
        }
    }
    if (!options.check) usage_error("--map goes with --check");
    // Before the dialogue: a refused map name must not cost the user a whole check.
    if (map_given) {
        const std::string complaint = augprep::map_option_complaint(options.map_path);
        if (!complaint.empty()) usage_error(complaint);
    }
    return options;
}

constexpr const char* VERSION =
    "augprep " AUGPREP_VERSION
    "\n"
    "Copyright (c) 2026 The augprep developers\n"
    "MIT License: free to use, copy, modify and distribute, with NO WARRANTY; the full text is\n"
    "the file LICENSE of the source, share/doc/augprep/copyright once installed.\n";

// Help goes to a terminal, a pager or a file; a full disk or a closed output must not pass for
// success, as with any Unix tool.
int print_and_check(const char* text) {
    std::fputs(text, stdout);
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    const int error = errno;
    std::fprintf(stderr, "augprep: write error: %s\n", std::strerror(error));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Help must never start a dialogue that can end in rewriting files, and neither must an
    // argument the tool does not know (a mistyped option, a file name).
    const std::string_view first = argc > 1 ? argv[1] : "";
    if (argc == 2 && first == "--help") return print_and_check(USAGE);
    if (argc == 2 && first == "--version") return print_and_check(VERSION);
    if (argc > 2 && (first == "--help" || first == "--version")) unknown_argument(argv[2]);
    const augprep::RunOptions options = argc > 1 ? check_options(argc, argv) : augprep::RunOptions{};
    // The objects that live for the run, built here and handed down: the bar a stop raises, the
    // run directory and its lock, the year's commit, and the cleanup every stop runs with them.
    augprep::ChangeBar bar;
    augprep::RunDirectory directory;
    augprep::YearCommit commit(bar, directory);
    augprep::RunCleanup cleanup(bar, commit, directory);
    augprep::prepare_process(cleanup);
    augprep::attach_commit(commit, bar, directory);
    augprep::run_program(options, commit, directory);
}
