/*
 * Produces seeded grid files and tables, and works out separately what the program under test must
 * make of them. A test writes a scenario's tables and a year's files, gives the program the
 * answers, and compares the files with expected_year. The generated numbers pass unchanged through
 * the text, because the shortest form reads back as the same double, so the expectation rests on
 * the values the files spell. The last helpers snapshot a directory and drop the journal's entries
 * before a comparison.
 */
#include "support/scenario.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <random>

#include "numbers/value_format.h"
#include "support/child_process.h"

namespace augprep::test {

std::vector<double> random_grid(std::uint32_t seed) {
    std::mt19937_64 generator(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> cells(CELLS);
    for (double& cell : cells) {
        // Four cells in ten keep the 0.0 the vector was filled with.
        if (unit(generator) < 0.4) continue;
        // The exponent runs from -3 up to 5, so magnitudes lie between 0.001 and 100000; a draw of
        // 0.5 gives 10 to the power 1, or 10.
        const double magnitude = std::pow(10.0, unit(generator) * 8.0 - 3.0);
        const int digits = 1 + static_cast<int>(unit(generator) * 15.0);
        char text[40];
        // Precision counts the digits after the point, hence digits - 1. Reading the text back
        // makes the cell the double nearest to a short decimal, as a number typed in a file would
        // be.
        const auto end =
            std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific, digits - 1);
        std::from_chars(text, end.ptr, cell);
        if (unit(generator) < 0.1) cell = -cell;
    }
    return cells;
}

std::string grid_text(const std::vector<double>& cells, int per_line) {
    std::string text;
    text.reserve(cells.size() * 20);
    char buffer[40];
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, cells[i]);
        text.append(buffer, end.ptr);
        text.append((i + 1) % static_cast<std::size_t>(per_line) == 0 ? "\r\n" : " ");
    }
    return text;
}

std::string value_records(const std::vector<double>& cells) {
    std::string bytes;
    bytes.reserve(cells.size() * 26);
    for (double cell : cells) {
        const ValueField field = format_value(cell);
        bytes.append(field.data(), field.size()).append("\r\n");
    }
    return bytes;
}

void write_tables(const std::string& directory, const Scenario& scenario) {
    write_file(directory + "/years.txt", scenario.years_table);
    write_file(directory + "/retired.txt", scenario.retired_table);
    write_file(directory + "/sources.txt", scenario.source_table);
}

YearFiles write_year(const std::string& directory, int year, std::uint32_t seed) {
    YearFiles files;
    files.mi = random_grid(seed);
    write_file(directory + "/" + std::to_string(year) + ".mi", grid_text(files.mi));
    // Index 0 is the .mi file written above, so the masked files start at 1. Each takes its own
    // seed: 7 gives 218 for index 1 and 226 for index 9.
    for (int index = 1; index < 10; ++index) {
        files.masked.push_back(random_grid(seed * 31 + static_cast<std::uint32_t>(index)));
        write_file(directory + "/" + std::to_string(year) + GRID_SUFFIXES[index],
                   grid_text(files.masked.back()));
    }
    return files;
}

std::vector<std::string> expected_year(const YearFiles& files, const Scenario& scenario, float factor) {
    std::vector<double> rate(CELLS, 0.0);
    for (const auto& [cell, value] : scenario.sources) rate[cell_index(cell.row, cell.column)] = value;
    std::vector<bool> retired(CELLS, false);
    for (const Cell& cell : scenario.retired) retired[cell_index(cell.row, cell.column)] = true;

    std::vector<double> mi = files.mi;
    // Widened before multiplying, so a factor of 0.1 counts as the float's 0.10000000149 and not
    // as the double 0.1.
    const double wide_factor = factor;
    if (wide_factor > 0.0) {
        for (std::size_t i = 0; i < CELLS; ++i) {
            const double product = rate[i] * wide_factor;
            mi[i] = mi[i] + product;
        }
    }
    std::vector<std::string> expected{value_records(mi)};
    for (const std::vector<double>& masked : files.masked) {
        // Masked values pass through float, which drops digits beyond its precision, so 0.1
        // becomes 0.10000000149; retired cells become 0 whatever they held.
        std::vector<double> out(CELLS);
        for (std::size_t i = 0; i < CELLS; ++i)
            out[i] = retired[i] ? 0.0 : static_cast<double>(static_cast<float>(masked[i]));
        expected.push_back(value_records(out));
    }
    return expected;
}

std::string answers(int start_year, int end_year) {
    return "years.txt\nretired.txt\nsources.txt\n" + std::to_string(start_year) + " " +
           std::to_string(end_year) + "\n";
}

Scenario small_scenario(const std::string& year_records) {
    Scenario scenario;
    scenario.years_table += year_records;
    scenario.retired = {{1, 1}, {90, 200}};
    scenario.sources = {{{1, 2}, 120.5}, {{165, 326}, 3.25}};
    for (const Cell& cell : scenario.retired)
        scenario.retired_table += std::to_string(cell.row) + " " + std::to_string(cell.column) + " 1\n";
    // std::to_string gives six decimals, enough for 120.5 and 3.25; a rate with more would differ
    // between the table and scenario.sources.
    for (const auto& [cell, rate] : scenario.sources)
        scenario.source_table += std::to_string(cell.row) + " " + std::to_string(cell.column) + " 2 " +
                                 std::to_string(rate) + "\n";
    return scenario;
}

std::map<std::string, std::string> directory_contents(const std::string& directory) {
    std::map<std::string, std::string> files;
    for (const std::string& name : directory_entries(directory)) {
        const std::string path = directory + "/" + name;
        files[name] = std::filesystem::is_directory(path) ? "<dir>" : read_file(path);
    }
    return files;
}

bool is_journal_entry(const std::string& name) {
    return name == ".augprep.journal" || name == ".augprep.journal.new" ||
           name.starts_with(".augprep.state-") || name.starts_with(".augprep.inplace-");
}

std::map<std::string, std::string> without_journal(std::map<std::string, std::string> contents) {
    std::erase_if(contents, [](const auto& entry) { return is_journal_entry(entry.first); });
    return contents;
}

std::vector<std::string> without_journal(std::vector<std::string> names) {
    std::erase_if(names, is_journal_entry);
    return names;
}

}  // namespace augprep::test
