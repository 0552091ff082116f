/*
 * Turns the program's arguments into a Command, and builds the usage text. Parsing has two stages:
 * a loop takes the arguments one by one into the parser's fields, then the combinations are
 * checked and the four answers are packed into the options. The first complaint stops the loop and
 * is the one kept; a non-empty complaint is also the only sign of failure, and it turns the
 * command into a usage error. Whether the options fit together is judged after the loop, so they
 * may come in any order.
 */
#include "run/command_line.h"

#include <sys/stat.h>

#include <charconv>
#include <optional>
#include <string_view>

#include "map/scenario_map.h"
#include "os/platform.h"
#include "stop/messages.h"
#include "stop/report_table.h"

namespace augprep {

namespace {

constexpr std::string_view YEARS_OPTION = "--years";
constexpr std::string_view RETIRED_OPTION = "--retired";
constexpr std::string_view SOURCES_OPTION = "--sources";
constexpr std::string_view RANGE_OPTION = "--range";
constexpr std::string_view MAP_OPTION = "--map";

// The arguments in hand, and the first complaint met (parsing stops at it).
class Parser {
  public:
    // Keeps the caller's argv pointer without copying, so the array must outlive the parser.
    Parser(int argc, const char* const* argv) : argc_(argc), argv_(argv) {}

    Command parse();

  private:
    bool failed() const { return !command_.complaint.empty(); }
    // Later complaints are dropped, so a caller may go on after complaining without hiding the
    // first cause. The text must not be empty, or the failure would go unseen.
    void complain(std::string complaint) {
        if (!failed()) command_.complaint = std::move(complaint);
    }
    // `--name VALUE` or `--name=VALUE`, for `argument` at index i; nullopt when it is not `name`.
    std::optional<std::string> value_of(std::string_view name, std::string_view argument, int& i);
    void take_flag(bool& flag, std::string_view argument);
    void take_path(std::optional<std::string>& path, std::string_view name, std::string_view argument,
                   int& i);
    void take_range(std::string_view argument, int& i);
    void take_year(std::string_view text, std::int32_t& year);
    void check_range();
    void check_combinations();

    int argc_;
    const char* const* argv_;
    Command command_;
    // Empty until the option is met, which is how a second use and a missing answer are noticed.
    std::optional<std::string> years_, retired_, sources_, map_;
    bool range_given_ = false;
    // These two mean something only once range_given_ is set and no complaint was made.
    std::int32_t first_ = 0;
    std::int32_t last_ = 0;
    // Held here and not in the options because the answers it belongs to are not put together
    // until the whole line is read.
    bool again_ = false;
};

// In the two-word form `i` moves on to the value, so the main loop does not read it again as an
// option. The next word is taken whatever it looks like: in "--years --check" the file name is
// "--check".
std::optional<std::string> Parser::value_of(std::string_view name, std::string_view argument, int& i) {
    if (argument == name) {
        if (i + 1 == argc_) {
            complain(message_text(Message::needs_file_name, name));
            // An empty string, not nullopt: the option was recognised, only its value is absent.
            return std::string();
        }
        return std::string(argv_[++i]);
    }
    // The size is compared first so that the index is valid. "--years=a" gives "a" and "--years="
    // an empty value, while "--yearsX" is not this option at all.
    if (argument.size() > name.size() && argument.starts_with(name) && argument[name.size()] == '=')
        return std::string(argument.substr(name.size() + 1));
    return std::nullopt;
}

// `argument` is the flag's own spelling, used only to name it in the complaint.
void Parser::take_flag(bool& flag, std::string_view argument) {
    if (flag) complain(message_text(Message::given_twice, argument));
    flag = true;
}

void Parser::take_path(std::optional<std::string>& path, std::string_view name, std::string_view argument,
                       int& i) {
    std::optional<std::string> value = value_of(name, argument, i);
    if (!value) {
        complain(message_text(Message::unknown_argument, escaped(argument)));
        return;
    }
    // value_of has already complained of a missing value, so there is nothing to store.
    if (failed()) return;
    if (path) complain(message_text(Message::given_twice, name));
    // Catches "--years=" and an empty quoted word alike.
    if (value->empty()) complain(message_text(Message::needs_file_name, name));
    path = std::move(value);
}

void Parser::take_year(std::string_view text, std::int32_t& year) {
    if (!parse_year(text, year)) {
        complain(message_text(Message::range_not_a_number, escaped(text)));
    }
}

// Handles both spellings. With "--range 2001 2005" the years are the next two arguments; with
// "--range=2001,2005" they are split at the first comma. A second comma, as in "1,2,3", leaves
// "2,3" for the last year, which take_year refuses.
void Parser::take_range(std::string_view argument, int& i) {
    if (range_given_) complain(message_text(Message::given_twice, RANGE_OPTION));
    range_given_ = true;
    if (argument == RANGE_OPTION) {
        if (i + 2 >= argc_) {
            complain(message_text(Message::range_needs_two_years));
            // Moves past the end, so that no argument is left to read.
            i = argc_;
            return;
        }
        take_year(argv_[i + 1], first_);
        take_year(argv_[i + 2], last_);
        i += 2;
        return;
    }
    // The caller lets through only the bare name or the name followed by "=", so skipping one
    // character more stays inside the argument.
    const std::string_view pair = argument.substr(RANGE_OPTION.size() + 1);
    const std::size_t comma = pair.find(',');
    if (comma == std::string_view::npos) {
        complain(message_text(Message::range_pair_needs_comma));
        return;
    }
    take_year(pair.substr(0, comma), first_);
    take_year(pair.substr(comma + 1), last_);
}

// A range given by options is meant to be run: one that holds no year, or a year the years table
// cannot give (a typo such as 20007), is refused before anything is read or changed.
void Parser::check_range() {
    if (failed() || !range_given_) return;
    // The limits are tested before the order, so a year such as 20007 is reported as out of range
    // even when the two years are also the wrong way round.
    for (const std::int32_t year : {first_, last_}) {
        if (year < FIRST_RANGE_YEAR || year > LAST_RANGE_YEAR) {
            complain(message_text(Message::range_year_outside, first_, last_, year, FIRST_RANGE_YEAR,
                                  LAST_RANGE_YEAR));
            return;
        }
    }
    if (first_ > last_) complain(message_text(Message::range_holds_no_year, first_, last_));
}

// The order of the tests decides which complaint the user sees when several would fit. An
// incomplete set of answers comes first and returns early, since the later tests depend on
// options.answers.
void Parser::check_combinations() {
    RunOptions& options = command_.options;
    const int answers_given =
        (years_ ? 1 : 0) + (retired_ ? 1 : 0) + (sources_ ? 1 : 0) + (range_given_ ? 1 : 0);
    if (answers_given != 0 && answers_given != 4) {
        std::string missing;
        // Collects the names of the absent options in a fixed order: with only --years given, the
        // text is "--retired, --sources, --range".
        for (const auto& [given, name] : {std::pair{years_.has_value(), YEARS_OPTION},
                                          {retired_.has_value(), RETIRED_OPTION},
                                          {sources_.has_value(), SOURCES_OPTION},
                                          {range_given_, RANGE_OPTION}}) {
            if (given) continue;
            if (!missing.empty()) missing += ", ";
            missing += name;
        }
        complain(message_text(Message::answers_go_together, missing));
        return;
    }
    if (answers_given == 4) {
        check_range();
        // All four are known to be present here, so the optionals can be read directly. A
        // complaint from check_range does not prevent the packing; it still makes the command a
        // usage error.
        options.answers = ScriptedAnswers{*years_, *retired_, *sources_, first_, last_, again_};
    }
    if (again_ && !options.answers) complain(message_text(Message::again_needs_answers));
    if (map_ && !options.check) complain(message_text(Message::map_needs_check));
    if (options.strict && !options.check) complain(message_text(Message::strict_needs_check));
    if (options.json && !options.answers) complain(message_text(Message::json_needs_answers));
    if (map_) options.map_path = *map_;
    // Before the dialogue: a refused map name must not cost the user a whole check.
    if (map_ && options.check) {
        const std::string complaint = map_option_complaint(*map_);
        if (!complaint.empty()) complain(complaint);
    }
    if (options.json && !json_support_built()) complain(message_text(Message::json_not_built));
}

// Help and version count only as the first argument; further along they are unknown like any other
// stray word.
Command Parser::parse() {
    if (argc_ >= 2) {
        const std::string_view first = argv_[1];
        const bool help = first == "--help" || first == "-h";
        const bool version = first == "--version" || first == "-V";
        // Help and the version go alone: whatever follows is not theirs.
        if ((help || version) && argc_ > 2)
            complain(message_text(Message::unknown_argument, escaped(argv_[2])));
        if (help && argc_ == 2) return {CommandKind::help, {}, {}};
        if (version && argc_ == 2) return {CommandKind::version, {}, {}};
    }
    RunOptions& options = command_.options;
    // Options with a separate value advance `i` themselves; the loop's own step then moves past
    // the last word they used.
    for (int i = 1; i < argc_ && !failed(); ++i) {
        const std::string_view argument = argv_[i];
        if (argument == "--check") {
            take_flag(options.check, argument);
        } else if (argument == "--strict") {
            take_flag(options.strict, argument);
        } else if (argument == "--json") {
            take_flag(options.json, argument);
        } else if (argument == "--again") {
            take_flag(again_, argument);
        } else if (argument == RANGE_OPTION || argument.starts_with(std::string(RANGE_OPTION) + "=")) {
            take_range(argument, i);
        } else if (argument.starts_with(YEARS_OPTION)) {
            // The branch is chosen by prefix alone, so that both spellings reach it; a longer word
            // such as "--yearsX" is sorted out by value_of and reported as unknown.
            take_path(years_, YEARS_OPTION, argument, i);
        } else if (argument.starts_with(RETIRED_OPTION)) {
            take_path(retired_, RETIRED_OPTION, argument, i);
        } else if (argument.starts_with(SOURCES_OPTION)) {
            take_path(sources_, SOURCES_OPTION, argument, i);
        } else if (argument.starts_with(MAP_OPTION)) {
            take_path(map_, MAP_OPTION, argument, i);
        } else {
            complain(message_text(Message::unknown_argument, escaped(argument)));
        }
    }
    // Skipped after a complaint, because the fields may then be only partly filled.
    if (!failed()) check_combinations();
    if (failed()) command_.kind = CommandKind::usage_error;
    return command_;
}

}  // namespace

// Takes the whole text or nothing: "12x", a blank, and a number too large for 32 bits all give
// false. `year` may be written even then, as "12x" stores 12, so it is to be used only after true.
// A minus sign is accepted here; check_range turns such years away for the command line.
bool parse_year(std::string_view text, std::int32_t& year) {
    // from_chars takes a minus sign but no plus sign; a plus sign before a minus is no year.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.empty() || text.front() < '0' || text.front() > '9') return false;
    }
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, year);
    return error == std::errc() && stop == end;
}

Command parse_command_line(int argc, const char* const* argv) {
    return Parser(argc, argv).parse();
}

namespace {

// The limits 1 and 2100 are written out in this text, while check_range takes its own from
// FIRST_RANGE_YEAR and LAST_RANGE_YEAR, so the two have to be changed together.
constexpr std::string_view USAGE =
    "usage: augprep\n"
    "       augprep --years FILE --retired FILE --sources FILE --range FIRST LAST [--again] [--json]\n"
    "       augprep --check [--strict] [--map FILE.png|FILE.svg] [--json] [the options above]\n"
    "       augprep -h | --help | -V | --version\n"
    "\n"
    "Rewrites, for every year of a range, the ten grid files of that year in the current\n"
    "directory: YEAR.mi gets rate x factor added in every augmentation source cell, and\n"
    "YEAR.agw, YEAR.06.pmp..YEAR.09.pmp, YEAR.06.rcg..YEAR.09.rcg get zero in every retired\n"
    "irrigation cell. Each file is replaced whole, never left half-written.\n"
    "\n"
    "Without options, the dialogue asks on standard input, one answer per line:\n"
    "  the augmentation years file         (header line, then: year factor)\n"
    "  the retired irrigation cells file   (header line, then: row column code)\n"
    "  the augmentation source cells file  (header line, then: row column code rate)\n"
    "  the starting and ending years       (two integers)\n"
    "Type a name with a directory in quotes ('runs/2006/years.txt'): a slash ends an\n"
    "unquoted answer. A completed run leaves the marker Already.Ran; the next run in the\n"
    "same directory asks for confirmation (0 stops).\n"
    "\n"
    "For scripts, the options give the answers instead (all four together; nothing is\n"
    "written to standard output, standard input is not read):\n"
    "  --years FILE, --retired FILE, --sources FILE   the three tables, paths used whole\n"
    "  --range FIRST LAST (or --range=FIRST,LAST)      two years from 1 to 2100, FIRST <= LAST\n"
    "  --again     run although Already.Ran is here (without it: status 3, nothing touched)\n"
    "  --json      one JSON object on standard output at the end, whatever the outcome\n"
    "A missing table, or a year whose ten grid files are not all there, is refused before\n"
    "anything changes; what the tables hold that is almost surely a mistake is warned of.\n"
    "Each value option may also be written --years=FILE.\n"
    "\n"
    "--check reads everything a run would read, but changes nothing; it ends with the\n"
    "report a run would give, or prints a summary of what a run would change.\n"
    "  --strict      status 1 when the check gives a warning\n"
    "  --json        the summary as one JSON object (with the answer options only)\n"
    "  --map FILE    draw the scenario's cells as a PNG or SVG picture, by FILE's extension\n"
    "\n"
    "Exit status 0 on success; 1 a warning under --strict, or a map not written; 2 a usage\n"
    "error; 3 refused because of the directory's state (Already.Ran here and options without\n"
    "--again, an interrupted run that cannot be finished exactly, a grid file missing); a report's\n"
    "number (24, 59, 161, ...) after an error, whose last line says from which year to run\n"
    "again; killed by the signal after control-C (130), control-\\ (131) or a hang-up (129).\n";

// Follows symbolic links, and any failure of stat, not just a missing file, counts as not there.
bool file_is_there(const char* path) {
    struct stat info {};
    return ::stat(path, &info) == 0;
}

// Only a binary run from the build tree it was built in points into its source tree: an installed
// one (a package, cmake --install) points to its installed page, wherever the build machine's
// source tree is.
bool running_from_build_tree() {
    std::string self;
    if (!platform().readlink("/proc/self/exe", self)) return false;
    const std::string_view build_tree = AUGPREP_BUILD_TREE;
    // The slash after the prefix makes it a match of whole directory names: a build tree
    // /src/build does not claim a program in /src/build2. The size test comes first so that the
    // index is valid.
    return self.size() > build_tree.size() && self.starts_with(build_tree) && self[build_tree.size()] == '/';
}

}  // namespace

// Both conditions are needed for the page in the source tree: the program runs from its build tree
// and the page is still there. Otherwise the text names the installed page.
std::string usage_text() {
    std::string text(USAGE);
    if (running_from_build_tree() && file_is_there(AUGPREP_SOURCE_MAN_PAGE)) {
        text += "The full manual: man -l " + std::string(AUGPREP_SOURCE_MAN_PAGE) + "\n";
    } else {
        text += "The full manual: man augprep\n";
    }
    return text;
}

// Fixed when the program is compiled, by the same macro that chooses between the real summary
// functions and their empty stubs; check_combinations refuses --json on a false, so the stubs'
// empty text is not printed as a result.
bool json_support_built() {
#ifdef AUGPREP_HAVE_JSON
    return true;
#else
    return false;
#endif
}

}  // namespace augprep
