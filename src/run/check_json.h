// The summary of a run or a check as one JSON object, for `--json`, whatever its outcome: the
// tables as given, the scenario's cell counts, the range, one entry per year read (its factor,
// whether its .mi is augmented, the cells that change in each of its ten files), the warnings,
// then how it ended (status, report), which years it did, passed over or finished, and what it
// found of an interrupted run's journal. The fields of a check's summary come first, in their
// order; what a run adds follows them. What the summary says is check_summary.h's; this unit only
// writes it as JSON. Built with nlohmann-json when it was found; without it `--json` is refused
// on the command line and this unit is never called.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "grid/grid_store.h"
#include "run/check_summary.h"
#include "stop/termination.h"

namespace augprep {

// The version of the summary's fields: a script may rely on every field a version names.
constexpr int SUMMARY_VERSION = 2;

// What a run or a check knows of itself when it ends, beside its CheckOutcome.
struct SummaryFacts {
    bool check = false;
    bool scenario_known = false;  // the tables were read
    CellCounts cells;
    std::vector<std::string> warnings;
    std::vector<std::int32_t> years_done;
    std::vector<std::int32_t> years_passed_over;
    std::vector<std::int32_t> years_finished;
    std::string journal_found = "none";  // "none", "current" or "earlier format"
    bool journal_left = false;
    bool files_changed = false;
    // A status-1 stop's outcome as the run named it before stopping: "strict_warnings" or
    // "map_not_written".
    std::string status_one_outcome;
};

// One line of JSON text, without its line feed.
std::string summary_json(const CheckOutcome& outcome, const SummaryFacts& facts, const StopOutcome& stop);

// The summary of a command line refused before anything was read: `lines` are the lines written
// on standard error.
std::string usage_error_json(bool check, std::string_view lines);

// Text from outside input as a JSON string may hold it: control bytes as \xHH (as on standard
// error), and every byte that is not part of a well-formed UTF-8 sequence as \xHH too, so that
// the output is always valid JSON and every byte of a name can be told.
std::string json_safe_text(std::string_view text);

}  // namespace augprep
