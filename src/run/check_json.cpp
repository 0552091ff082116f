/*
 * Turns the facts of a finished run or check into one line of JSON. The main function fills an
 * ordered object field by field from three inputs: what the check read, what the run knows of
 * itself, and how it stopped. A refused command line goes through the same function with default
 * facts, so its object has the same fields. Text that may hold arbitrary bytes is first made valid
 * UTF-8. Without the JSON library the two summary functions shrink to stubs that give an empty
 * string.
 */
#include "run/check_json.h"

#include <cstdint>

#include "run/run_program.h"
#include "stop/report_table.h"
#include "textio/utf8_text.h"

#ifdef AUGPREP_HAVE_JSON
#include <nlohmann/json.hpp>
#endif

namespace augprep {

// Works in two passes: escaped() first, then a walk over its result that copies well-formed
// sequences whole and spells out a byte where no sequence is recognised. Such a byte, say 0xFF, is
// dropped alone, so the walk picks up again at the very next byte and moves on at each step.
std::string json_safe_text(std::string_view text) {
    const std::string visible = escaped(text);
    std::string out;
    std::string_view rest = visible;
    while (!rest.empty()) {
        const std::size_t length = utf8_sequence_at(rest).length;
        if (length == 0) {
            append_hex_escape(out, "\\x", static_cast<unsigned char>(rest.front()));
            rest.remove_prefix(1);
            continue;
        }
        out.append(rest.substr(0, length));
        rest.remove_prefix(length);
    }
    return out;
}

#ifdef AUGPREP_HAVE_JSON

namespace {

using nlohmann::ordered_json;

// One word a script can test: how the run or the check ended.
std::string outcome_name(const StopOutcome& stop, const SummaryFacts& facts) {
    // A report or a signal settles the word by its kind alone; only a plain stop falls through to
    // the switch on the exit status.
    switch (stop.kind) {
        case StopOutcome::Kind::completed:
            return "completed";
        case StopOutcome::Kind::report:
            return stop.report == Report::program_aborting ? "interrupted" : "report";
        case StopOutcome::Kind::signal:
            return "terminated";
        case StopOutcome::Kind::plain:
            break;
    }
    switch (stop.status) {
        case status_number(ExitStatus::strict_warning):
            // Status 1 has more than one cause, so the name the run left in its facts goes first
            // and strict warnings are the fallback.
            return facts.status_one_outcome.empty() ? "strict_warnings" : facts.status_one_outcome;
        case status_number(ExitStatus::usage_error):
            return "usage_error";
        case status_number(ExitStatus::directory_state):
            return "refused";
        default:
            return "stopped";
    }
}

// Null unless the run stopped with a report. An aborted program has neither unit nor file, and an
// array bounds report has a unit but no file, so those fields are null instead of holding a value
// that means nothing.
ordered_json report_object(const StopOutcome& stop) {
    if (stop.kind != StopOutcome::Kind::report) return nullptr;
    const auto text_or_null = [](const std::string& text) -> ordered_json {
        if (text.empty()) return nullptr;
        return json_safe_text(text);
    };
    return {
        {"number", static_cast<int>(stop.report)},
        {"severity", std::string(severity_word(report_severity(stop.report)))},
        {"line", json_safe_text(stop.report_text)},
        {"unit", stop.report == Report::program_aborting ? ordered_json(nullptr) : ordered_json(stop.unit)},
        {"file", stop.report == Report::program_aborting || stop.report == Report::array_bounds
                     ? ordered_json(nullptr)
                     : ordered_json(json_safe_text(stop.name))},
        {"os_error", text_or_null(stop.os_error_text)},
        {"location", text_or_null(stop.location_text)}};
}

ordered_json lines_of(const std::string& text) {
    ordered_json lines = ordered_json::array();
    for (const std::string& line : bare_lines(text)) lines.push_back(json_safe_text(line));
    return lines;
}

}  // namespace

std::string summary_json(const CheckOutcome& outcome, const SummaryFacts& facts, const StopOutcome& stop) {
    // An ordered_json keeps its keys in the order they are first assigned, so the order of the
    // statements below is the order of the output.
    ordered_json summary;
    summary["tables"] = {{"years", json_safe_text(outcome.tables.years)},
                         {"retired", json_safe_text(outcome.tables.retired)},
                         {"sources", json_safe_text(outcome.tables.sources)}};
    if (facts.scenario_known) {
        summary["scenario"] = {{"retired_cells", facts.cells.retired},
                               {"source_cells", facts.cells.sources},
                               {"both", facts.cells.both}};
    } else {
        summary["scenario"] = nullptr;
    }
    // The "years" count here is the number of entries read, which can be less than first to last
    // would span.
    summary["range"] = {{"first", outcome.start},
                        {"last", outcome.end},
                        {"years", static_cast<std::int64_t>(outcome.years.size())}};
    summary["already_run"] = outcome.already_run;
    summary["journal"] = outcome.journal;
    ordered_json years = ordered_json::array();
    for (const CheckedYear& year : outcome.years) {
        ordered_json changed = ordered_json::object();
        // The counts and the suffixes are matched by index alone, so both arrays must keep the
        // same file order.
        for (std::size_t index = 0; index < YEAR_FILE_COUNT; ++index)
            changed[std::string(YEAR_FILE_SUFFIXES[index])] = year.changed[index];
        years.push_back({{"year", year.year},
                         {"factor", year.factor},
                         {"factor_text", factor_text(year.factor)},
                         {"listed", year.listed},
                         {"mi_augmented", year.factor > 0.0},
                         {"changed_cells", changed}});
    }
    summary["years"] = std::move(years);
    ordered_json warning_list = ordered_json::array();
    for (const std::string& warning : facts.warnings) warning_list.push_back(json_safe_text(warning));
    summary["warnings"] = std::move(warning_list);
    summary["files_changed"] = facts.files_changed;
    summary["version"] = SUMMARY_VERSION;
    summary["run"] = facts.check ? "check" : "run";
    summary["status"] = stop.status;
    summary["outcome"] = outcome_name(stop, facts);
    summary["report"] = report_object(stop);
    summary["lines"] =
        stop.kind == StopOutcome::Kind::plain ? lines_of(stop.plain_text) : ordered_json::array();
    summary["years_done"] = facts.years_done;
    summary["years_passed_over"] = facts.years_passed_over;
    summary["years_finished"] = facts.years_finished;
    summary["interrupted_run"] = {{"journal", facts.journal_found}, {"journal_left", facts.journal_left}};
    summary["last_line"] =
        stop.last_line.empty() ? ordered_json(nullptr) : ordered_json(json_safe_text(stop.last_line));
    // Without an indent argument dump() writes a single line. It throws on a string that is not
    // valid UTF-8, which is why paths, warnings and report texts went through json_safe_text.
    return summary.dump();
}

// With nothing read, the scenario and report come out null and the year lists empty; the status
// makes the outcome "usage_error", and the given lines appear split up under "lines".
std::string usage_error_json(bool check, std::string_view lines) {
    SummaryFacts facts;
    facts.check = check;
    StopOutcome stop;
    stop.kind = StopOutcome::Kind::plain;
    stop.status = status_number(ExitStatus::usage_error);
    stop.plain_text = std::string(lines);
    return summary_json(CheckOutcome{}, facts, stop);
}

#else

// Stubs with the same signatures, so that callers compile and link alike in both builds.
std::string summary_json(const CheckOutcome&, const SummaryFacts&, const StopOutcome&) {
    return {};
}

std::string usage_error_json(bool, std::string_view) {
    return {};
}

#endif

}  // namespace augprep
