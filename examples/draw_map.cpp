// Draws the scenario map of a scenario directory (the one make_demo writes): its retired cells
// table and source cells table, read in their plain layout (a header line, then records of blank-
// or comma-separated fields), become the grid store that the map is drawn from; the range is the
// last line of its answers.txt. The picture in docs/check.md is made this way, without running a
// check.
//
//   draw_map DIR MAP.png|MAP.svg
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "grid/grid_store.h"
#include "map/scenario_map.h"

namespace {

// The fields after the header line, in order.
std::vector<std::string> table_fields(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : rest) {
        if (c == ',') c = ' ';
    }
    std::istringstream words(rest);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    return fields;
}

void read_retired(const std::string& path, augprep::GridStore& store) {
    const std::vector<std::string> fields = table_fields(path);
    for (std::size_t i = 0; i + 3 <= fields.size(); i += 3) {
        store.retired_flag.at(std::stoi(fields[i]), std::stoi(fields[i + 1])) = 1;
    }
}

void read_sources(const std::string& path, augprep::GridStore& store) {
    const std::vector<std::string> fields = table_fields(path);
    for (std::size_t i = 0; i + 4 <= fields.size(); i += 4) {
        store.source_rate.at(std::stoi(fields[i]), std::stoi(fields[i + 1])) = std::stod(fields[i + 3]);
    }
}

// The two years of the answers' last line.
void read_range(const std::string& path, augprep::MapScenario& scenario) {
    std::ifstream in(path);
    std::string line;
    std::string last;
    while (std::getline(in, line)) {
        if (!line.empty()) last = line;
    }
    std::istringstream years(last);
    years >> scenario.start >> scenario.end;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: draw_map DIR MAP.png|MAP.svg\n");
        return 2;
    }
    const std::string complaint = augprep::map_option_complaint(argv[2]);
    if (!complaint.empty()) {
        std::fprintf(stderr, "draw_map: %s\n", complaint.c_str());
        return 2;
    }
    const std::string dir = argv[1];
    auto store = std::make_unique<augprep::GridStore>();
    read_retired(dir + "/retired.txt", *store);
    read_sources(dir + "/sources.txt", *store);
    augprep::MapScenario scenario{"years.txt", "retired.txt", "sources.txt", 0, 0};
    read_range(dir + "/answers.txt", scenario);
    std::string reason;
    if (!augprep::write_scenario_map(*store, scenario, argv[2], reason)) {
        std::fputs(augprep::map_failure_line(argv[2], reason).c_str(), stderr);
        return 1;
    }
    return 0;
}
