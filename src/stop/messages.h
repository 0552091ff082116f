// Every word augprep writes on standard error outside the numbered reports (report_table.h words
// those): the refusals, the usage errors, the warnings, what an interrupted run's journal makes a
// run do, and the last line of a stop. One row a message, in one table, so that a text is changed
// in one place and its callers cannot drift apart; and one writer, which gives each line the
// program's prefix and sends it through the door that erases the progress line.
//
// A row's text holds numbered placeholders, {1} to {9}, for the parts that vary; a placeholder may
// stand more than once. The caller escapes a name from outside input (escaped()) before it hands
// it in: a generated name, a number or the system's words need no escaping. The number of
// arguments is checked against the row when the call is compiled.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "stop/progress_line.h"

namespace augprep {

enum class Message : std::uint8_t {
    // The last line of every stop but the orderly one: where to start again.
    no_year_changed,
    partly_rewritten_run_again,
    partly_rewritten_restore,
    only_marker_missing,
    years_done_run_again,

    // A command line refused (status 2): the complaint, then the way to the help.
    usage_error,
    unknown_argument,
    needs_file_name,
    given_twice,
    range_not_a_number,
    range_needs_two_years,
    range_pair_needs_comma,
    range_year_outside,
    range_holds_no_year,
    answers_go_together,
    again_needs_answers,
    map_needs_check,
    strict_needs_check,
    json_needs_answers,
    json_not_built,
    map_not_built,
    map_name_ending,
    map_not_regular_file,
    // Help or the version that could not be written out.
    help_write_error,

    // Refusals of a run by options, before anything changes.
    already_run,
    missing_table,
    missing_grid_file,
    marker_cannot_be_written,
    map_names_scenario_file,

    // The end of a check.
    strict_one_warning,
    strict_warnings,
    map_not_written,

    // A warning, worded by one of the rows after it (or by the caller's list).
    warning,
    already_run_check,
    empty_range,
    year_not_listed,
    factor_not_above_zero,
    decimal_comma,
    decimal_commas_in_all,
    years_listed_twice,
    cells_listed_twice,
    zero_rate_cell,
    zero_rate_cells,
    years_not_augmented,
    no_run_journal,

    // What an interrupted run's journal makes this run do, or refuse.
    plan_line,
    done_before_check_goes_on,
    done_before_check_only_marker,
    done_before_goes_on,
    done_before_only_marker,
    passed_over_in_check,
    year_passed_over,
    years_passed_over,
    finished_from_journal_in_check,
    finished_from_journal,
    unfinished_year_in_check,
    unfinished_year_finished,
    unfinished_year_abandoned,
    new_files_removed,
    other_tables,
    state_lost,
    file_changed_since,
    older_year_changed,
    journal_of_a_copy,
};
// The last row of the enumeration, for a walk over every row: a row is added before it.
constexpr Message LAST_MESSAGE = Message::journal_of_a_copy;

// The table: one case a row. A switch without a default, so that a message added to the
// enumeration without its text is a compile-time error rather than a wrong line at run time.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
constexpr std::string_view message_text_of(Message message) {
    switch (message) {
        case Message::no_year_changed:
            return "no year was changed";
        case Message::partly_rewritten_run_again:
            return "year {1} is partly rewritten; run the same command again to finish it";
        case Message::partly_rewritten_restore:
            return "year {1} is partly rewritten; restore it from a copy";
        case Message::only_marker_missing:
            return "every year is done; only the run marker is missing";
        case Message::years_done_run_again:
            return "years up to {1} are done; run again from {2}";

        case Message::usage_error:
            return "{1}; see 'augprep --help'";
        case Message::unknown_argument:
            return "unknown argument '{1}'";
        case Message::needs_file_name:
            return "{1} needs a file name";
        case Message::given_twice:
            return "{1} is given twice";
        case Message::range_not_a_number:
            return "--range: '{1}' is not a year (a whole number from -2147483648 to 2147483647)";
        case Message::range_needs_two_years:
            return "--range needs two years, FIRST and LAST";
        case Message::range_pair_needs_comma:
            return "--range=FIRST,LAST needs two years separated by a comma";
        case Message::range_year_outside:
            return "--range {1} {2}: {3} is not a year from {4} to {5}";
        case Message::range_holds_no_year:
            return "--range {1} {2}: the first year is after the last, so the range holds no year";
        case Message::answers_go_together:
            return "--years, --retired, --sources and --range go together; missing: {1}";
        case Message::again_needs_answers:
            return "--again goes with --years, --retired, --sources and --range";
        case Message::map_needs_check:
            return "--map goes with --check";
        case Message::strict_needs_check:
            return "--strict goes with --check";
        case Message::json_needs_answers:
            return "--json goes with --years, --retired, --sources and --range (the dialogue writes its "
                   "prompts on standard output)";
        case Message::json_not_built:
            return "JSON support was not built into this augprep";
        case Message::map_not_built:
            return "--map needs Cairo, and this augprep was built without it";
        case Message::map_name_ending:
            return "--map {1}: the name must end in .png or .svg";
        case Message::map_not_regular_file:
            return "--map {1} is {2}; the map is written only as a regular file";
        case Message::help_write_error:
            return "write error: {1}";

        case Message::already_run:
            return "this directory was already run ({1} is here); give --again to augment its .mi files a "
                   "second time";
        case Message::missing_table:
            return "{1} {2}: no such file (nothing was created); see 'augprep --help'";
        case Message::missing_grid_file:
            return "{1} is not here: a run would stop at year {2} with the years before it rewritten; "
                   "supply it, then run again";
        case Message::marker_cannot_be_written:
            return "the run marker cannot be written here: {1}";
        case Message::map_names_scenario_file:
            return "--map {1} names a file of the scenario; choose another name";

        case Message::strict_one_warning:
            return "the check gave 1 warning; status 1 for --strict";
        case Message::strict_warnings:
            return "the check gave {1} warnings; status 1 for --strict";
        case Message::map_not_written:
            return "cannot write map {1}: {2}";

        case Message::warning:
            return "warning: {1}";
        case Message::already_run_check:
            return "this directory was already run ({1} is here); a real run would augment every .mi a "
                   "second time";
        case Message::empty_range:
            return "the range {1} to {2} holds no year";
        case Message::year_not_listed:
            return "year {1}: not in the years table, so its factor is 0";
        case Message::factor_not_above_zero:
            return "year {1}: the factor is not above 0: no augmentation";
        case Message::decimal_comma:
            return "in {1} at line {2}: '{3}' is read as {4} (a comma separates values); for a decimal, "
                   "write {5}";
        case Message::decimal_commas_in_all:
            return "{1} records in all end in a value followed by a comma and digits";
        case Message::years_listed_twice:
            return "years listed twice with different factors (the later one is taken): {1}";
        case Message::cells_listed_twice:
            return "source cells listed twice with different rates (the later one is taken): {1}";
        case Message::zero_rate_cell:
            return "1 source cell has rate 0 and gets no augmentation: {1}";
        case Message::zero_rate_cells:
            return "{1} source cells have rate 0 and get no augmentation: {2}";
        case Message::years_not_augmented:
            return "years of the range that are not augmented: {1}";
        case Message::no_run_journal:
            return "warning: this directory keeps no run journal; a crash here cannot be recovered";

        // {1} of the rows below that take the years is "year N was" or "years N to M were".
        case Message::plan_line:
            return "{1}";
        case Message::done_before_check_goes_on:
            return "{1} done by an interrupted run; a run would go on from {2}";
        case Message::done_before_check_only_marker:
            return "{1} done by an interrupted run; a run would write only the run marker";
        case Message::done_before_goes_on:
            return "{1} done by an interrupted run; going on from {2}";
        case Message::done_before_only_marker:
            return "{1} done by an interrupted run; only the run marker is left to write";
        case Message::passed_over_in_check:
            return "{1} done by an interrupted run and would be passed over";
        case Message::year_passed_over:
            return "{1} done by an interrupted run and is passed over";
        case Message::years_passed_over:
            return "{1} done by an interrupted run and are passed over";
        case Message::finished_from_journal_in_check:
            return "year {1} of an interrupted run would be finished from its journal: {2} of its 10 files "
                   "were still to write ({3})";
        case Message::finished_from_journal:
            return "year {1} of an interrupted run is finished from its journal: {2} of its 10 files were "
                   "still to write ({3})";
        case Message::unfinished_year_in_check:
            return "year {1} of an interrupted run would be finished";
        case Message::unfinished_year_finished:
            return "year {1} of an interrupted run was finished";
        case Message::unfinished_year_abandoned:
            return "year {1} of an interrupted run was changed since it began; it is not done";
        case Message::new_files_removed:
            return "new files of an interrupted run were removed; how far it came is unknown";
        case Message::other_tables:
            return "{1} done here by an interrupted run of other tables; run it again with the same tables "
                   "to finish it, or restore the grid files from a copy";
        case Message::state_lost:
            return "year {1} cannot be rewritten exactly: the state it starts from ({2}) is gone; restore "
                   "the grid files from a copy";
        case Message::file_changed_since:
            return "{1} holds neither the bytes an interrupted run read from it nor the ones it wrote: it "
                   "was changed since; restore year {2}'s grid files from a copy";
        case Message::older_year_changed:
            return "year {1} was changed since an interrupted run, but it finished year {2} after it; "
                   "restore the grid files from a copy";
        case Message::journal_of_a_copy:
            return "the run journal {1} was written in another directory, of which this one is a copy: "
                   "which of its years are done here cannot be told; run the same command where the run "
                   "was interrupted, or restore the grid files from a copy and remove {1}";
    }
    __builtin_unreachable();  // every enumerator returns above; no other value is ever made
}
#pragma GCC diagnostic pop

// The highest placeholder a text holds: the number of arguments its row takes.
constexpr int placeholder_count(std::string_view text) {
    int highest = 0;
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        const char digit = text[i + 1];
        if (text[i] == '{' && digit >= '1' && digit <= '9' && text[i + 2] == '}')
            highest = std::max(highest, digit - '0');
    }
    return highest;
}

// One argument of a message: a text as it is, or a whole number in decimal.
struct MessageArgument {
    MessageArgument(std::string_view given) : text(given) {}
    MessageArgument(const std::string& given) : text(given) {}
    MessageArgument(const char* given) : text(given) {}
    template <std::integral Number>
    requires(!std::same_as<Number, bool> && !std::same_as<Number, char>) MessageArgument(Number number)
        : text(std::to_string(number)) {}

    std::string text;
};

// A message whose row takes as many arguments as the call gives, or no program at all: the
// constructor runs while the call is compiled (as std::format checks its format string).
template <class... Args>
class MessageTaking {
  public:
    consteval MessageTaking(Message row) : message_(row) {
        if (placeholder_count(message_text_of(row)) != static_cast<int>(sizeof...(Args)))
            throw "this message takes another number of arguments";
    }
    Message message() const { return message_; }

  private:
    Message message_;
};

// `text` with each placeholder {k} replaced by arguments[k - 1]; what an argument holds is never
// read as a placeholder.
std::string format_message(std::string_view text, std::span<const MessageArgument> arguments);
// "augprep: ", the text and a line feed.
std::string prefixed_line(std::string_view text);

// The row's text with its arguments, without the prefix: for a line that is also shown elsewhere
// (a check's summary, the JSON summary), or a usage error's complaint.
template <class... Args>
std::string message_text(MessageTaking<std::type_identity_t<Args>...> message, const Args&... arguments) {
    const std::array<MessageArgument, sizeof...(Args)> all{MessageArgument(arguments)...};
    return format_message(message_text_of(message.message()), all);
}

// The whole line, "augprep: <text>\n", for a stop that writes it among its lines.
template <class... Args>
std::string message_line(MessageTaking<std::type_identity_t<Args>...> message, const Args&... arguments) {
    return prefixed_line(message_text<Args...>(message, arguments...));
}

// The one writer of a message that is not part of a stop: the whole line on standard error,
// through the door that erases the progress line.
template <class... Args>
void say_on_standard_error(MessageTaking<std::type_identity_t<Args>...> message, const Args&... arguments) {
    write_standard_error(message_line<Args...>(message, arguments...));
}

}  // namespace augprep
