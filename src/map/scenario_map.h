// The scenario map: the footprint of the scenario on the grid as a picture that a modeller reads
// without a manual (a table with rows and columns swapped, sources in the wrong basin, a retired
// block off by a row). It owns the picture's layout, its colours and rate scale, the words it
// shows (composed here, so that they can be tested as text), the choice of PNG or SVG by the file
// name, the refusal of a map name before a check starts, and the failure line. Drawing is Cairo's
// (optional at build time, loaded when the first map is drawn: cairo_library.h); the file is
// written whole through commit/atomic_file.h. Which names of the scenario the map may not replace
// is the caller's to decide.
//
// Layout, in pixels (PNG) or points (SVG): the title at the top; the grid below it, each cell a
// square of MAP_CELL_PIXELS, row 1 at the top and column 1 at the left, framed, with numbered
// ticks every MAP_ROW_TICK_STEP rows on the left and every MAP_COLUMN_TICK_STEP columns above;
// to its right the legend (one swatch, its words and its count for each kind of cell), then the
// colour bar of the source rates, largest magnitude at its top.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "grid/grid_store.h"

namespace augprep {

constexpr int MAP_CELL_PIXELS = 4;
constexpr int MAP_GRID_LEFT = 70;
constexpr int MAP_GRID_TOP = 128;
constexpr int MAP_GRID_WIDTH = GRID_COLS * MAP_CELL_PIXELS;
constexpr int MAP_GRID_HEIGHT = GRID_ROWS * MAP_CELL_PIXELS;
constexpr int MAP_LEGEND_LEFT = MAP_GRID_LEFT + MAP_GRID_WIDTH + 32;
constexpr int MAP_LEGEND_WIDTH = 250;
constexpr int MAP_WIDTH = MAP_LEGEND_LEFT + MAP_LEGEND_WIDTH;
constexpr int MAP_HEIGHT = MAP_GRID_TOP + MAP_GRID_HEIGHT + 30;
constexpr int MAP_ROW_TICK_STEP = 25;
constexpr int MAP_COLUMN_TICK_STEP = 50;
// Magnitudes spanning more than this ratio (two decades) are shaded on a logarithmic scale, so
// that small rates beside large ones still differ from each other.
constexpr double MAP_LOG_SCALE_RATIO = 100.0;

struct MapColour {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    bool operator==(const MapColour&) const = default;
};

// Orange and a dark vermilion against a sequential blue, on a light neutral grey: they differ
// in hue and in lightness, so that they stay apart for the common colour blindnesses (red-weak,
// green-weak and the rare blue-weak), which the tests check by simulating them.
constexpr MapColour MAP_RETIRED{230, 159, 0};
constexpr MapColour MAP_BOTH{170, 51, 0};
constexpr MapColour MAP_EMPTY{240, 240, 240};
constexpr MapColour MAP_BACKGROUND{255, 255, 255};
constexpr MapColour MAP_INK{0, 0, 0};
// The ends of the rate scale: light blue for the smallest magnitude, dark blue for the largest.
constexpr MapColour MAP_RATE_LOW{120, 180, 216};
constexpr MapColour MAP_RATE_HIGH{8, 48, 107};

// The colour at `position` (0 lowest, 1 highest; clamped, NaN as 1) of the rate scale.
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

// The cells of each kind, as the check's summary counts them: a cell in both roles counts as
// retired and as a source, and once more as both.
// The rows and columns that hold cells of one kind; empty while first_row is 0.
struct MapExtent {
    int first_row = 0;
    int last_row = 0;
    int first_column = 0;
    int last_column = 0;
    void take(int row, int column);
};
struct MapCounts {
    MapExtent retired_extent;
    MapExtent source_extent;
    std::int64_t retired = 0;
    std::int64_t sources = 0;
    std::int64_t both = 0;
    std::int64_t negative_rates = 0;
};
MapCounts count_map_cells(const GridStore& store);

// What the title names: the three tables as the user will recognise them, and the year range.
struct MapScenario {
    std::string years_table;
    std::string retired_table;
    std::string source_table;
    std::int32_t start = 0;
    std::int32_t end = 0;
};

// Every word the map shows, composed from the scenario, the counts and the scale. Names are
// drawable text (drawable_text); numbers are the shortest that read back as the same double.
struct MapText {
    std::string title;     // the range and the counts
    std::string subtitle;  // the tables
    std::string extent;    // where the retired and the source cells lie
    // Swatch captions, in the legend's order: retired only, source only, both, neither.
    std::array<std::string, 4> legend;
    std::string scale_caption;             // what the colour bar measures
    std::vector<std::string> scale_notes;  // its units and scale, negative rates
    std::string scale_high;                // at the top of the bar; empty when there are no sources
    std::string scale_low;                 // at the bottom of the bar
};
MapText compose_map_text(const MapScenario& scenario, const MapCounts& counts, const RateScale& scale);

// A name made safe to draw, and to write as XML text: valid UTF-8 stays, every byte that is not
// part of valid UTF-8, every control byte and every byte of a Unicode noncharacter (U+FDD0 to
// U+FDEF, and the last two of each plane) becomes \xHH; a result longer than `limit` characters
// keeps its end (the telling part of a path) behind an ellipsis.
std::string drawable_text(std::string_view name, std::size_t limit = 60);

// `path` as the user would name it from `directory`: relative when it lies inside it.
std::string name_from(std::string_view directory, std::string_view path);

enum class MapFormat { png, svg, none };
// By the file name's extension, in any letter case; `none` for any other or none at all.
MapFormat map_format_of(std::string_view path);

// Whether Cairo was built in; without it no map can be written.
bool map_support_built();
// Why `--map FILE` is refused before anything is read, or empty when it may go on: no map
// support, an extension other than .png or .svg, or a FILE that exists and is not a regular
// file (a symbolic link, dangling or not, a FIFO, a device, a directory), which the map never
// opens. The text names FILE escaped, without the program's prefix.
std::string map_option_complaint(std::string_view path, bool support_built = map_support_built());

// The map as the bytes of a PNG or an SVG file; empty when map support was not built, Cairo
// could not be loaded, the format is `none`, or Cairo failed. An SVG holds its words as text
// elements (svg_text.h), where Cairo would draw them, so that they can be searched, selected and
// read aloud.
std::string render_scenario_map(const GridStore& store, const MapScenario& scenario, MapFormat format);
// Renders the map in the format its name asks for and writes it as `path`: a new file beside it,
// renamed over it. On failure gives false with its reason, as the failure line words it: the
// system's text of the errno (ENOTSUP's when map support was not built, EINVAL's for a name
// without .png or .svg), or the dynamic loader's words when libcairo.so.2 or one of its functions
// could not be loaded; an existing map is left untouched.
bool write_scenario_map(const GridStore& store, const MapScenario& scenario, const std::string& path,
                        std::string& reason);

// `augprep: cannot write map FILE: <reason>` and a line feed, control bytes of FILE shown as
// \xHH so that a strange name cannot garble the terminal.
std::string map_failure_line(std::string_view file, std::string_view reason);

}  // namespace augprep
