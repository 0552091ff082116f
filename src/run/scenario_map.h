// The scenario map: the footprint of the scenario on the grid as a PNG picture that a modeller
// checks at a glance (a table with rows and columns swapped, sources in the wrong basin). It owns
// the picture's layout and colours, the rate scale, the PNG encoding (libpng, optional at build
// time) and the failure line; the file is written whole through commit/atomic_file.h. Which names the
// map may not replace is the caller's to decide.
//
// Layout: each cell a square of MAP_CELL_PIXELS, row 1 at the top and column 1 at the left; to
// the right of the grid a strip of swatches on white, top down: retired, both, empty, then the
// rate scale with the largest magnitude at its top and the smallest at its bottom. No text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "grid/grid_store.h"

namespace augprep {

constexpr int MAP_CELL_PIXELS = 4;
constexpr int MAP_GRID_WIDTH = GRID_COLS * MAP_CELL_PIXELS;
constexpr int MAP_GRID_HEIGHT = GRID_ROWS * MAP_CELL_PIXELS;
constexpr int MAP_STRIP_GAP = 12;
constexpr int MAP_SWATCH_SIZE = 24;
constexpr int MAP_SWATCH_STEP = 32;
constexpr int MAP_STRIP_LEFT = MAP_GRID_WIDTH + MAP_STRIP_GAP;
constexpr int MAP_SCALE_TOP = 3 * MAP_SWATCH_STEP + MAP_SWATCH_STEP / 2;
constexpr int MAP_WIDTH = MAP_STRIP_LEFT + MAP_SWATCH_SIZE + MAP_STRIP_GAP;
constexpr int MAP_HEIGHT = MAP_GRID_HEIGHT;
// Magnitudes spanning this ratio or more are shaded on a logarithmic scale, so that small rates
// beside large ones still differ from each other.
constexpr double MAP_LOG_SCALE_RATIO = 100.0;

struct MapColour {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    bool operator==(const MapColour&) const = default;
};

// Readable also for the common forms of colour blindness: orange and vermilion against blues.
constexpr MapColour MAP_RETIRED{230, 159, 0};
constexpr MapColour MAP_BOTH{213, 94, 0};
constexpr MapColour MAP_EMPTY{217, 217, 217};
constexpr MapColour MAP_BACKGROUND{255, 255, 255};
// The ends of the rate scale: light blue for the smallest magnitude, dark blue for the largest.
constexpr MapColour MAP_RATE_LOW{158, 202, 225};
constexpr MapColour MAP_RATE_HIGH{8, 48, 107};

// The colour at `position` (0 lowest, 1 highest; clamped) of the rate scale.
MapColour rate_colour(double position);

// Where a rate falls on the scale, by its magnitude: the sign is not shown, since a source is a
// source either way. The ends are the smallest and the largest finite nonzero magnitude of the
// store; a single magnitude, and a rate that is not finite, take the top of the scale.
struct RateScale {
    double low = 0.0;
    double high = 0.0;
    bool logarithmic = false;
    double position(double rate) const;
};
RateScale rate_scale_of(const GridStore& store);

// Rows of 8-bit RGB pixels, top row first.
struct MapPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    MapColour at(int x, int y) const;
};
MapPicture draw_scenario_map(const GridStore& store);

// Whether libpng was built in; without it no map can be written.
bool map_support_built();
// The picture as PNG bytes; empty when map support was not built or libpng failed.
std::vector<unsigned char> encode_png(const MapPicture& picture);
// Draws the map of `store` and writes it as `path`. On failure gives false with the errno in
// `error` (ENOTSUP when map support was not built), and an existing map is left untouched.
bool write_scenario_map(const GridStore& store, const std::string& path, int& error);

// `augprep: cannot write map FILE: <OS text>` and a line feed, control bytes of FILE shown as
// \xHH so that a strange name cannot garble the terminal.
std::string map_failure_line(std::string_view file, int error);

}  // namespace augprep
