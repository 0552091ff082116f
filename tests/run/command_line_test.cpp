// The command line's grammar: which argument lists ask for what, which are usage errors and with
// what words, and the strict years of --range. The JSON text's byte rule sits here too, since
// names from the command line are what it must carry.
#include "run/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/check_json.h"

namespace augprep {
namespace {

Command parse(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "augprep");
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLine, AnswersByOptionsInEitherSpelling) {
    const std::vector<std::string> forms[] = {
        {"--years", "y.txt", "--retired", "r.txt", "--sources", "s.txt", "--range", "2006", "2007"},
        {"--range=2006,2007", "--sources=s.txt", "--retired=r.txt", "--years=y.txt"},
    };
    for (const std::vector<std::string>& arguments : forms) {
        const Command command = parse(arguments);
        ASSERT_EQ(command.kind, CommandKind::run) << command.complaint;
        ASSERT_TRUE(command.options.answers.has_value());
        const ScriptedAnswers& answers = *command.options.answers;
        EXPECT_EQ(answers.years_path, "y.txt");
        EXPECT_EQ(answers.retired_path, "r.txt");
        EXPECT_EQ(answers.sources_path, "s.txt");
        EXPECT_EQ(answers.first_year, 2006);
        EXPECT_EQ(answers.last_year, 2007);
        EXPECT_FALSE(answers.again);
        EXPECT_FALSE(command.options.check);
    }
    // A path is taken whole, whatever it looks like.
    const Command odd = parse(
        {"--years", "--retired", "--retired", " r ", "--sources", "a,b/'c'", "--range", "1", "2", "--again"});
    ASSERT_EQ(odd.kind, CommandKind::run) << odd.complaint;
    EXPECT_EQ(odd.options.answers->years_path, "--retired");
    EXPECT_EQ(odd.options.answers->retired_path, " r ");
    EXPECT_EQ(odd.options.answers->sources_path, "a,b/'c'");
    EXPECT_TRUE(odd.options.answers->again);
}

// A range that holds no year, or a year no grid file can have, is refused before anything is
// read: a typo must not rewrite the years it happens to cover first.
TEST(CommandLine, ARangeOutsideTheYearsOrBackwardsIsAUsageError) {
    struct Case {
        const char* first;
        const char* last;
        const char* complaint;  // empty when the range is taken
    };
    const Case cases[] = {
        {"1", "2100", ""},
        {"2006", "2006", ""},
        {"2006", "20007", "--range 2006 20007: 20007 is not a year from 1 to 2100"},
        {"0", "2006", "--range 0 2006: 0 is not a year from 1 to 2100"},
        {"-5", "2006", "--range -5 2006: -5 is not a year from 1 to 2100"},
        {"2006", "2101", "--range 2006 2101: 2101 is not a year from 1 to 2100"},
        {"2007", "2006", "--range 2007 2006: the first year is after the last, so the range holds no year"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " " + c.last);
        const Command command = parse(
            {"--years", "y.txt", "--retired", "r.txt", "--sources", "s.txt", "--range", c.first, c.last});
        if (*c.complaint == '\0') {
            EXPECT_EQ(command.kind, CommandKind::run) << command.complaint;
        } else {
            EXPECT_EQ(command.kind, CommandKind::usage_error);
            EXPECT_EQ(command.complaint, c.complaint);
        }
    }
}

TEST(CommandLine, TheDialogueHelpAndVersion) {
    EXPECT_EQ(parse({}).kind, CommandKind::run);
    EXPECT_FALSE(parse({}).options.answers.has_value());
    EXPECT_EQ(parse({"--check"}).kind, CommandKind::run);
    EXPECT_EQ(parse({"--check", "--strict"}).kind, CommandKind::run);
    for (const char* help : {"-h", "--help"}) EXPECT_EQ(parse({help}).kind, CommandKind::help);
    for (const char* version : {"-V", "--version"}) EXPECT_EQ(parse({version}).kind, CommandKind::version);
    const Command followed = parse({"-h", "--check"});
    EXPECT_EQ(followed.kind, CommandKind::usage_error);
    EXPECT_EQ(followed.complaint, "unknown argument '--check'");
}

TEST(CommandLine, YearsAreStrictDecimalIntegers) {
    struct Case {
        const char* text;
        bool taken;
        std::int32_t year;
    };
    const Case cases[] = {
        {"2006", true, 2006},
        {"-1", true, -1},
        {"+7", true, 7},
        {"-2147483648", true, INT32_MIN},
        {"2147483647", true, INT32_MAX},
        {"2147483648", false, 0},
        {"to", false, 0},
        {"T", false, 0},
        {"2006.5", false, 0},
        {"2e3", false, 0},
        {" 2006", false, 0},
        {"2006 ", false, 0},
        {"", false, 0},
        {"+", false, 0},
        {"-", false, 0},
        {"+-5", false, 0},
        {"0x10", false, 0},
        {"2006,2007", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::int32_t year = 0;
        EXPECT_EQ(parse_year(c.text, year), c.taken);
        if (c.taken) {
            EXPECT_EQ(year, c.year);
        }
    }
}

TEST(CommandLine, NamesThatAreNotUtf8BecomeEscapesInJson) {
    EXPECT_EQ(json_safe_text("years.txt"), "years.txt");
    EXPECT_EQ(json_safe_text("Jahr\xC3\xA4.txt"), "Jahr\xC3\xA4.txt");  // a well-formed ä
    EXPECT_EQ(json_safe_text("\xE2\x82\xAC"), "\xE2\x82\xAC");          // the euro sign
    EXPECT_EQ(json_safe_text("a\x01"
                             "b\x7F"),
              "a\\x01b\\x7F");                                              // control bytes
    EXPECT_EQ(json_safe_text("\xFF\xC3"), "\\xFF\\xC3");                    // stray and cut short
    EXPECT_EQ(json_safe_text("\xC0\xAF"), "\\xC0\\xAF");                    // overlong slash
    EXPECT_EQ(json_safe_text("\xED\xA0\x80"), "\\xED\\xA0\\x80");           // a surrogate
    EXPECT_EQ(json_safe_text("\xF4\x90\x80\x80"), "\\xF4\\x90\\x80\\x80");  // above U+10FFFF
}

}  // namespace
}  // namespace augprep
