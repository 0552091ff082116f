#include "run/check_json.h"

#include <cstdint>

#include "textio/status.h"

#ifdef AUGPREP_HAVE_JSON
#include <nlohmann/json.hpp>
#endif

namespace augprep {

namespace {

// The length of the well-formed UTF-8 sequence at `text`, or 0 when the bytes there are not one
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view text) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char lowest = 0x80;
    unsigned char highest = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) lowest = 0xA0;
        if (lead == 0xED) highest = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) lowest = 0x90;
        if (lead == 0xF4) highest = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    if (byte(1) < lowest || byte(1) > highest) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

void append_hex_byte(std::string& out, unsigned char byte) {
    constexpr char HEX[] = "0123456789ABCDEF";
    out += "\\x";
    out += HEX[byte >> 4];
    out += HEX[byte & 0x0F];
}

}  // namespace

std::string json_safe_text(std::string_view text) {
    const std::string visible = escaped(text);
    std::string out;
    std::string_view rest = visible;
    while (!rest.empty()) {
        const std::size_t length = utf8_sequence_length(rest);
        if (length == 0) {
            append_hex_byte(out, static_cast<unsigned char>(rest.front()));
            rest.remove_prefix(1);
            continue;
        }
        out.append(rest.substr(0, length));
        rest.remove_prefix(length);
    }
    return out;
}

#ifdef AUGPREP_HAVE_JSON

std::string check_summary_json(const GridStore& store, const CheckOutcome& outcome,
                               const std::vector<std::string>& warnings) {
    using nlohmann::ordered_json;
    const CellCounts cells = count_cells(store);
    ordered_json summary;
    summary["tables"] = {{"years", json_safe_text(outcome.tables.years)},
                         {"retired", json_safe_text(outcome.tables.retired)},
                         {"sources", json_safe_text(outcome.tables.sources)}};
    summary["scenario"] = {
        {"retired_cells", cells.retired}, {"source_cells", cells.sources}, {"both", cells.both}};
    summary["range"] = {{"first", outcome.start},
                        {"last", outcome.end},
                        {"years", static_cast<std::int64_t>(outcome.years.size())}};
    summary["already_run"] = outcome.already_run;
    summary["journal"] = outcome.journal;
    ordered_json years = ordered_json::array();
    for (const CheckedYear& year : outcome.years) {
        ordered_json changed = ordered_json::object();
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
    for (const std::string& warning : warnings) warning_list.push_back(json_safe_text(warning));
    summary["warnings"] = std::move(warning_list);
    summary["files_changed"] = false;
    return summary.dump();
}

#else

std::string check_summary_json(const GridStore&, const CheckOutcome&, const std::vector<std::string>&) {
    return {};
}

#endif

}  // namespace augprep
