// The scenario map of a full scenario: all 53,790 cells set, every one a source with its own
// rate over four decades (no two neighbours of one colour, the worst case for the vector form),
// every third one retired as well. Rendering as PNG and as SVG, and writing the PNG whole as
// --map does. The map must be written within a second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "grid/grid_store.h"
#include "map/scenario_map.h"

namespace {

std::unique_ptr<augprep::GridStore> full_store() {
    auto store = std::make_unique<augprep::GridStore>();
    int index = 0;
    for (int row = 1; row <= augprep::GRID_ROWS; ++row) {
        for (int column = 1; column <= augprep::GRID_COLS; ++column, ++index) {
            store->source_rate.at(row, column) =
                0.01 * std::pow(10.0, 4.0 * ((index * 7919) % 53790) / 53790.0);
            if (index % 3 == 0) store->retired_flag.at(row, column) = 1;
        }
    }
    return store;
}

const augprep::MapScenario SCENARIO{"years.txt", "retired.txt", "sources.txt", 2006, 2030};

void render(benchmark::State& state, augprep::MapFormat format) {
    if (!augprep::map_support_built()) {
        state.SkipWithError("map support was not built (no Cairo)");
        return;
    }
    const auto store = full_store();
    std::size_t size = 0;
    for (auto _ : state) {
        const std::string bytes = augprep::render_scenario_map(*store, SCENARIO, format);
        size = bytes.size();
        benchmark::DoNotOptimize(bytes.data());
    }
    state.counters["bytes"] = static_cast<double>(size);
}

void BM_RenderFullMapPng(benchmark::State& state) {
    render(state, augprep::MapFormat::png);
}
void BM_RenderFullMapSvg(benchmark::State& state) {
    render(state, augprep::MapFormat::svg);
}

void BM_WriteFullMapPng(benchmark::State& state) {
    if (!augprep::map_support_built()) {
        state.SkipWithError("map support was not built (no Cairo)");
        return;
    }
    const auto store = full_store();
    const std::string path = "/tmp/augprep-map-bench-" + std::to_string(getpid()) + ".png";
    for (auto _ : state) {
        std::string reason;
        if (!augprep::write_scenario_map(*store, SCENARIO, path, reason)) {
            state.SkipWithError("the map could not be written");
            break;
        }
    }
    std::remove(path.c_str());
}

BENCHMARK(BM_RenderFullMapPng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderFullMapSvg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFullMapPng)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
