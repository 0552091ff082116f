#include "stop/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace augprep {
namespace {

std::vector<Message> every_message() {
    std::vector<Message> all;
    for (int row = 0; row <= static_cast<int>(LAST_MESSAGE); ++row) all.push_back(static_cast<Message>(row));
    return all;
}

// Every placeholder of a row up to its count stands at least once, and nothing that looks like a
// placeholder is left once the row has its arguments: a row that skips {2}, or a "{" typed where
// a placeholder was meant, shows here and not only in the one run that writes it.
TEST(MessageTable, EveryRowTakesEachOfItsArgumentsAndLeavesNoBraceBehind) {
    for (const Message message : every_message()) {
        const std::string_view text = message_text_of(message);
        const int count = placeholder_count(text);
        std::vector<MessageArgument> arguments;
        for (int k = 1; k <= count; ++k) arguments.emplace_back("<argument " + std::to_string(k) + ">");
        const std::string formatted = format_message(text, arguments);
        const int row = static_cast<int>(message);
        EXPECT_FALSE(text.empty()) << "row " << row;
        for (int k = 1; k <= count; ++k) {
            EXPECT_NE(formatted.find("<argument " + std::to_string(k) + ">"), std::string::npos)
                << "row " << row << " never uses {" << k << "}: " << text;
        }
        EXPECT_EQ(formatted.find_first_of("{}"), std::string::npos) << "row " << row << ": " << formatted;
        // The writer adds the prefix and the line end; a row that carries either doubles it.
        EXPECT_FALSE(text.starts_with("augprep")) << "row " << row;
        EXPECT_EQ(text.find('\n'), std::string_view::npos) << "row " << row;
    }
}

TEST(MessageTable, ALineIsThePrefixTheTextAndALineFeed) {
    EXPECT_EQ(message_line(Message::no_year_changed), "augprep: no year was changed\n");
    EXPECT_EQ(message_line(Message::years_done_run_again, 2006, std::int64_t{2007}),
              "augprep: years up to 2006 are done; run again from 2007\n");
}

TEST(MessageTable, APlaceholderThatStandsTwiceTakesTheSameArgumentBothTimes) {
    EXPECT_EQ(
        message_text(Message::journal_of_a_copy, ".j"),
        "the run journal .j was written in another directory, of which this one is a copy: which of its "
        "years are done here cannot be told; run the same command where the run was interrupted, or "
        "restore the grid files from a copy and remove .j");
}

// A name or a table's text is handed in as it is: what it holds is never read as a placeholder
// or cut at a brace.
TEST(MessageTable, AnArgumentIsWrittenAsItIsEvenWhenItLooksLikeAPlaceholder) {
    struct Case {
        std::string argument;
    };
    const Case cases[] = {{"{1}"}, {"{2}"}, {"a{"}, {"}"}, {""}, {"{9}{1}"}};
    for (const Case& c : cases) {
        EXPECT_EQ(message_text(Message::map_not_written, c.argument, "{1}"),
                  "cannot write map " + c.argument + ": {1}")
            << c.argument;
    }
}

}  // namespace
}  // namespace augprep
