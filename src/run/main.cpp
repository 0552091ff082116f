// The entry: `--help` and `--version` alone answer and end; any other argument is a usage error
// (status 2) that touches nothing; without arguments the dialogue runs in the current directory.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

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

constexpr int USAGE_ERROR_STATUS = 2;

// Control bytes of an argument shown as \xHH, so that a usage line cannot move the cursor.
std::string shown(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            static constexpr char HEX[] = "0123456789ABCDEF";
            out += "\\x";
            out += HEX[byte >> 4];
            out += HEX[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

[[noreturn]] void usage_error(std::string_view argument) {
    const std::string line = "augprep: unknown argument '" + shown(argument) + "'; see 'augprep --help'\n";
    std::fputs(line.c_str(), stderr);
    std::exit(USAGE_ERROR_STATUS);
}

int answer(const char* text) {
    std::fputs(text, stdout);
    if (std::fflush(stdout) == 0) return 0;
    std::fprintf(stderr, "augprep: write error: %s\n", std::strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Help must never start a dialogue that can end in rewriting files, and neither must an
    // argument the tool does not know (a mistyped option, a file name).
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return answer(USAGE);
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return answer("augprep " AUGPREP_VERSION "\n");
    if (argc > 1)
        usage_error(argc > 2 &&
                            (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "--version") == 0)
                        ? argv[2]
                        : argv[1]);
    augprep::prepare_process({augprep::bar_changes, augprep::close_all_connections});
    augprep::run_program();
}
