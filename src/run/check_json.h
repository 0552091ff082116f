// The summary of a sound check as one JSON object, for `--check --json`: the scenario's cell
// counts, the range, one entry per year (its factor, whether its .mi is augmented, the cells that
// change in each of its ten files), the tables as given, and the warnings. What the summary says
// is check_summary.h's; this unit only writes it as JSON. Built with nlohmann-json when it was
// found; without it `--json` is refused on the command line and this unit is never called.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "grid/grid_store.h"
#include "run/check_summary.h"

namespace augprep {

// One line of JSON text, without its line feed.
std::string check_summary_json(const GridStore& store, const CheckOutcome& outcome,
                               const std::vector<std::string>& warnings);

// Text from outside input as a JSON string may hold it: control bytes as \xHH (as on standard
// error), and every byte that is not part of a well-formed UTF-8 sequence as \xHH too, so that
// the output is always valid JSON and every byte of a name can be told.
std::string json_safe_text(std::string_view text);

}  // namespace augprep
