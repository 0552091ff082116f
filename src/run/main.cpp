// The entry: `--help` and `--version` alone answer and end; every other command line is ignored
// and the dialogue runs in the current directory.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "run/run_program.h"
#include "textio/connections.h"
#include "textio/termination.h"

namespace {

constexpr const char* USAGE =
    "usage: augprep\n"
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
    "Exit status 0 on success; a report's number (24, 59, 161, ...) after an error;\n"
    "killed by the signal after control-C (130), control-\\ (131) or a hang-up (129).\n"
    "The full manual: man augprep\n";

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
    // Help must never start a dialogue that can end in rewriting files.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return print_and_check(USAGE);
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return print_and_check(VERSION);
    augprep::prepare_process(augprep::close_all_connections);
    augprep::run_program();
}
