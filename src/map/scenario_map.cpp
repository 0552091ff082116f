/*
 * Turns the cells of a grid store into a PNG or SVG picture and writes it to a file.
 * write_scenario_map is the outermost step: it settles the format from the path, makes sure Cairo
 * is loaded, renders the whole picture into memory and only then writes it. Rendering first
 * reduces the store to counts, extents and a rate scale, and from these composes the wording; one
 * drawing routine then serves both formats. They part only over the words, which Cairo draws for a
 * PNG and which are collected and inserted after Cairo has finished for an SVG. Drawing code
 * reaches Cairo through a table that must be loaded before any of it runs.
 */
#include "map/scenario_map.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <numbers>

#include "commit/atomic_file.h"
#include "map/cairo_library.h"
#include "map/svg_text.h"
#include "os/platform.h"
#include "stop/messages.h"
#include "stop/report_table.h"
#include "textio/utf8_text.h"

namespace augprep {

namespace {

// Sequential blues from light to dark, evenly spaced along the scale.
constexpr std::array<MapColour, 6> RATE_STOPS{
    MAP_RATE_LOW,          MapColour{90, 160, 206}, MapColour{66, 146, 198}, MapColour{33, 113, 181},
    MapColour{8, 81, 156}, MAP_RATE_HIGH,
};

// One colour channel, `share` of the way between two stops. The subtraction is done in int, so a
// falling channel gives a negative step instead of wrapping: from 66 to 33 at 0.5 is 49.5, which
// lround takes to 50.
std::uint8_t blend(std::uint8_t from, std::uint8_t to, double share) {
    return static_cast<std::uint8_t>(std::lround(from + (to - from) * share));
}

// The one test of a source cell, shared by counting and colouring so that the two agree. A
// negative rate, an infinity and a NaN all count; 0.0 and -0.0 do not.
bool is_source(double rate) {
    return rate != 0.0;
}

// The shortest text that reads back as the same double.
std::string number_text(double value) {
    // The shortest form of a double needs at most 24 characters, so the buffer cannot run out and
    // the error code is not looked at. to_chars writes no terminating zero, hence the end pointer
    // below.
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
}

std::string cells_text(std::int64_t count, const char* what) {
    return std::to_string(count) + " " + what + (count == 1 ? " cell" : " cells");
}

std::string span_text(const char* what, int first, int last) {
    return first == last ? std::string(what) + " " + std::to_string(first)
                         : std::string(what) + "s " + std::to_string(first) + " to " + std::to_string(last);
}

std::string extent_text(const char* kind, const MapExtent& extent) {
    // Rows count from 1, so a first row of 0 marks an extent that never took a cell.
    if (extent.first_row == 0) return std::string("no ") + kind + " cells";
    return std::string(kind) + " cells in " + span_text("row", extent.first_row, extent.last_row) + ", " +
           span_text("column", extent.first_column, extent.last_column);
}

std::string range_text(const MapScenario& scenario) {
    if (scenario.start == scenario.end) return "year " + std::to_string(scenario.start);
    std::string text = "years " + std::to_string(scenario.start) + " to " + std::to_string(scenario.end);
    // A start after the end is a range that holds no year; it is shown as given and marked, not
    // swapped.
    if (scenario.start > scenario.end) text += " (none)";
    return text;
}

// Unicode keeps these for a program's own use, never for text: Cairo refuses a string holding one
// (and the whole map with it), and an SVG may not hold U+FFFE or U+FFFF.
bool is_noncharacter(std::uint32_t code) {
    // The mask drops the lowest bit and the plane number, so this matches the last two codes of
    // every plane: 0x1FFFE and 0x1FFFF both give 0xFFFE.
    return (code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE;
}

// The length of the valid UTF-8 sequence at `at` that encodes a printable character, or 0.
std::size_t printable_sequence_length(std::string_view text, std::size_t at) {
    const Utf8Sequence sequence = utf8_sequence_at(text.substr(at));
    const std::uint32_t code = sequence.code;
    // U+0080..U+009F are control characters too.
    const bool control = code < 0x20 || (code >= 0x7F && code <= 0x9F);
    return control || is_noncharacter(code) ? 0 : sequence.length;
}

bool starts_character(char byte) {
    // UTF-8 continuation bytes have the form 10xxxxxx; any other byte begins a character. Counting
    // and cutting both rest on this, so they hold only for text already known to be valid.
    return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
}

// The last `count` characters of valid UTF-8 `text`.
std::string_view last_characters(std::string_view text, std::size_t count) {
    std::size_t at = text.size();
    // Walks back byte by byte and counts only first bytes, so the cut falls in front of a whole
    // character. A text with fewer characters than asked for comes back whole, and a count of 0
    // gives an empty view.
    while (at > 0 && count > 0) {
        --at;
        if (starts_character(text[at])) --count;
    }
    return text.substr(at);
}

std::size_t character_count(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), starts_character));
}

}  // namespace

MapColour rate_colour(double position) {
    // NaN is replaced before the clamp because clamp would pass it through, and converting it to
    // an index is undefined.
    const double clamped = std::clamp(std::isnan(position) ? 1.0 : position, 0.0, 1.0);
    const double scaled = clamped * (RATE_STOPS.size() - 1);
    // Position 1.0 scales to 5, which has no stop after it. Holding the index at 4 makes it the
    // last interval with a share of 1, the darkest stop exactly.
    const std::size_t lower = std::min(static_cast<std::size_t>(scaled), RATE_STOPS.size() - 2);
    const double share = scaled - static_cast<double>(lower);
    const MapColour from = RATE_STOPS[lower];
    const MapColour to = RATE_STOPS[lower + 1];
    return {blend(from.red, to.red, share), blend(from.green, to.green, share),
            blend(from.blue, to.blue, share)};
}

// Where a rate lies on the scale, by its size without its sign: with low 0.01 and high 100 a rate
// of 1 is at 0.5 when logarithmic, and with low 2 and high 10 a rate of 4 is at 0.25 when linear.
// Rates beyond the ends are held at them.
double RateScale::position(double rate) const {
    const double magnitude = std::fabs(rate);
    // A scale with one magnitude has no width to divide by, so its cells take the top position, as
    // do infinities and NaN.
    if (!std::isfinite(magnitude) || high <= low) return 1.0;
    const double share = logarithmic
                             ? (std::log(magnitude) - std::log(low)) / (std::log(high) - std::log(low))
                             : (magnitude - low) / (high - low);
    return std::clamp(share, 0.0, 1.0);
}

// Finds the smallest and largest finite, nonzero magnitude. Zero is left out because it means no
// source and has no logarithm; infinities and NaN are left out because one of them would spoil the
// scale for every other cell.
RateScale rate_scale_of(const GridStore& store) {
    double low = std::numeric_limits<double>::infinity();
    double high = 0.0;
    for (int column = 1; column <= GRID_COLS; ++column) {
        for (int row = 1; row <= GRID_ROWS; ++row) {
            const double magnitude = std::fabs(store.source_rate.at(row, column));
            if (magnitude == 0.0 || !std::isfinite(magnitude)) continue;
            low = std::min(low, magnitude);
            high = std::max(high, magnitude);
        }
    }
    // Still 0 when no cell qualified. Returning here also keeps the division below from seeing an
    // infinite low.
    if (high == 0.0) return {};
    return {low, high, high / low > MAP_LOG_SCALE_RATIO};
}

// Grows the extent to hold one more cell. The first cell sets all four bounds, since a minimum
// taken against the initial 0 would stay 0.
void MapExtent::take(int row, int column) {
    if (first_row == 0) {
        *this = {row, row, column, column};
        return;
    }
    first_row = std::min(first_row, row);
    last_row = std::max(last_row, row);
    first_column = std::min(first_column, column);
    last_column = std::max(last_column, column);
}

// One pass over the grid for all the figures in the wording. A cell in both roles is counted under
// retired, under sources and under both, so the exclusive figures have to be derived by
// subtraction.
MapCounts count_map_cells(const GridStore& store) {
    MapCounts counts;
    for (int row = 1; row <= GRID_ROWS; ++row) {
        for (int column = 1; column <= GRID_COLS; ++column) {
            const bool retired = store.retired_flag.at(row, column) != 0;
            const double rate = store.source_rate.at(row, column);
            if (retired) counts.retired_extent.take(row, column);
            if (is_source(rate)) counts.source_extent.take(row, column);
            counts.retired += retired ? 1 : 0;
            counts.sources += is_source(rate) ? 1 : 0;
            counts.both += retired && is_source(rate) ? 1 : 0;
            counts.negative_rates += rate < 0.0 ? 1 : 0;
        }
    }
    return counts;
}

MapText compose_map_text(const MapScenario& scenario, const MapCounts& counts, const RateScale& scale) {
    // Widened before the multiplication, so the product is formed in 64 bits.
    constexpr std::int64_t ALL_CELLS = std::int64_t{GRID_ROWS} * GRID_COLS;
    MapText text;
    text.title = "Scenario map, " + range_text(scenario) + ": " + cells_text(counts.retired, "retired") +
                 ", " + cells_text(counts.sources, "source") + ", " + std::to_string(counts.both) +
                 " in both roles";
    text.subtitle = "tables: " + drawable_text(scenario.years_table) + " (years), " +
                    drawable_text(scenario.retired_table) + " (retired cells), " +
                    drawable_text(scenario.source_table) + " (source cells)";
    text.extent =
        extent_text("retired", counts.retired_extent) + "; " + extent_text("source", counts.source_extent);
    // draw_legend pairs these with swatches by index, so the order is fixed. Cells in both roles
    // are taken off each single role and added back once for the last entry: 10 retired, 4 source
    // and 1 both give 9, 3, 1 and all cells less 13.
    text.legend = {
        "retired only: " + std::to_string(counts.retired - counts.both),
        "source only: " + std::to_string(counts.sources - counts.both),
        "retired and source: " + std::to_string(counts.both),
        "neither: " + std::to_string(ALL_CELLS - counts.retired - counts.sources + counts.both),
    };
    text.scale_caption = "Source rate (magnitude)";
    // With scale_high left empty, draw_colour_bar prints the caption and this note but no bar.
    if (scale.high == 0.0) {
        text.scale_notes.push_back("no source cells");
        return text;
    }
    text.scale_high = number_text(scale.high);
    // A single magnitude leaves scale_low empty, so the bar gets a mark at its top only, which is
    // where position() puts such cells.
    if (scale.high == scale.low) {
        text.scale_notes.push_back("in table units; one magnitude");
    } else {
        text.scale_low = number_text(scale.low);
        text.scale_notes.push_back(scale.logarithmic ? "in table units; log scale"
                                                     : "in table units; linear scale");
    }
    // The shading uses the magnitude alone, so the picture cannot show a sign; the note says how
    // many cells this concerns.
    if (counts.negative_rates > 0) {
        text.scale_notes.push_back(std::to_string(counts.negative_rates) + " negative, shaded by size");
    }
    return text;
}

std::string drawable_text(std::string_view name, std::size_t limit) {
    std::string shown;
    for (std::size_t at = 0; at < name.size();) {
        const std::size_t length = printable_sequence_length(name, at);
        // Only one byte is escaped at a time, and the next is judged afresh. A control character
        // of two bytes, such as U+0085, therefore comes out as two escapes.
        if (length == 0) {
            append_hex_escape(shown, "\\x", static_cast<unsigned char>(name[at]));
            ++at;
        } else {
            shown.append(name, at, length);
            at += length;
        }
    }
    // A limit of 0 means no limit. It counts characters after escaping, and the ellipsis is one of
    // them: with a limit of 5, "scenario" becomes an ellipsis and "ario". The end is kept because
    // that is where a path holds its file name.
    if (limit == 0 || character_count(shown) <= limit) return shown;
    return "\u2026" + std::string(last_characters(shown, limit - 1));
}

// Shortens a path below `directory` to the part after it. The slash is added before comparing, so
// "/data" does not match "/database/x". A path outside the directory, or equal to it, comes back
// unchanged.
std::string name_from(std::string_view directory, std::string_view path) {
    if (directory.empty()) return std::string(path);
    std::string prefix(directory);
    if (prefix.back() != '/') prefix += '/';
    if (path.size() > prefix.size() && path.starts_with(prefix))
        return std::string(path.substr(prefix.size()));
    return std::string(path);
}

MapFormat map_format_of(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    // A slash after the last dot means the dot belongs to a directory: "maps.d/out" has no
    // extension, while "maps.d/out.PNG" is a PNG.
    if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos)
        return MapFormat::none;
    std::string extension(path.substr(dot + 1));
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == "png") return MapFormat::png;
    if (extension == "svg") return MapFormat::svg;
    return MapFormat::none;
}

bool map_support_built() {
    return AUGPREP_HAVE_CAIRO != 0;
}

// Says what is wrong with a map path before any drawing, or returns an empty string when nothing
// is. Build support comes first, then the ending, then what already stands at the path.
std::string map_option_complaint(std::string_view path, bool support_built) {
    if (!support_built) return message_text(Message::map_not_built);
    const std::string shown = escaped(path);
    if (map_format_of(path) == MapFormat::none) return message_text(Message::map_name_ending, shown);
    struct stat info {};
    // lstat looks at a symbolic link itself, so a link is refused even when it leads to a regular
    // file. A path that cannot be examined, such as one that does not exist yet, raises no
    // complaint here. The copy supplies the terminating zero that a string_view need not have.
    if (platform().lstat(std::string(path).c_str(), &info) != 0 || S_ISREG(info.st_mode)) return {};
    const char* kind = S_ISLNK(info.st_mode)    ? "a symbolic link"
                       : S_ISFIFO(info.st_mode) ? "a named pipe"
                       : S_ISDIR(info.st_mode)  ? "a directory"
                                                : "not a regular file";
    return message_text(Message::map_not_regular_file, shown, kind);
}

#if AUGPREP_HAVE_CAIRO

namespace {

// Cairo as every drawing call reaches it: render_scenario_map has loaded it before the first.
const CairoLibrary& cairo() {
    // The optional is dereferenced unchecked, so any new way into the drawing code must first test
    // that the library loaded, as render_scenario_map does. The deleters below depend on it too.
    return *cairo_library().library;
}

constexpr const char* MAP_FONT = "DejaVu Sans";
constexpr double TITLE_SIZE = 18;
constexpr double TEXT_SIZE = 13;
constexpr int TICK_LENGTH = 6;
constexpr int SWATCH_SIZE = 16;
constexpr int LEGEND_STEP = 26;
// The space above the bar holds the legend, whose last swatch ends 120 below the grid's top, and
// the scale caption, which starts 52 above the bar.
constexpr int BAR_TOP = MAP_GRID_TOP + 220;
constexpr int BAR_WIDTH = 24;
constexpr int BAR_BOTTOM = MAP_GRID_TOP + MAP_GRID_HEIGHT;

struct SurfaceDeleter {
    void operator()(cairo_surface_t* surface) const { cairo().surface_destroy(surface); }
};
struct ContextDeleter {
    void operator()(cairo_t* context) const { cairo().destroy(context); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using Context = std::unique_ptr<cairo_t, ContextDeleter>;

// Receives output from Cairo for both formats; `closure` is the string being filled. An exception
// must not pass through Cairo's C frames, so running out of memory is turned into a status, which
// Cairo reports back as a failure.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
    try {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    } catch (const std::bad_alloc&) {
        return CAIRO_STATUS_NO_MEMORY;
    }
    return CAIRO_STATUS_SUCCESS;
}

void set_colour(cairo_t* cr, MapColour colour) {
    cairo().set_source_rgb(cr, colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0);
}

std::uint32_t packed(MapColour colour) {
    return std::uint32_t{colour.red} << 16 | std::uint32_t{colour.green} << 8 | colour.blue;
}

MapColour unpacked(std::uint32_t colour) {
    return {static_cast<std::uint8_t>(colour >> 16), static_cast<std::uint8_t>(colour >> 8),
            static_cast<std::uint8_t>(colour)};
}

// A cell in both roles has its own colour, so that neither role hides the other.
bool cell_colour(const GridStore& store, const RateScale& scale, int row, int column, MapColour& colour) {
    const bool retired = store.retired_flag.at(row, column) != 0;
    const double rate = store.source_rate.at(row, column);
    if (!retired && !is_source(rate)) return false;
    colour = retired && is_source(rate) ? MAP_BOTH
             : retired                  ? MAP_RETIRED
                                        : rate_colour(scale.position(rate));
    return true;
}

enum class Align { left, centre, right };

// Where the map's words go. A PNG has them drawn by Cairo. An SVG keeps them to be written as
// text elements once Cairo is done, since Cairo's SVG surface draws a word only as the outlines
// of its glyphs, which no reader can search, select or say aloud.
struct Lettering {
    bool kept_as_text = false;
    std::vector<SvgText> words;
};

SvgAnchor anchor_of(Align align) {
    return align == Align::left     ? SvgAnchor::start
           : align == Align::centre ? SvgAnchor::middle
                                    : SvgAnchor::end;
}

// The user space of `cr` as it is now goes with the word: the row caption is drawn turned.
void keep_text(cairo_t* cr, Lettering& lettering, double x, double y, const std::string& text, Align align,
               double size, bool bold) {
    cairo_matrix_t user;
    cairo().get_matrix(cr, &user);
    // The matrix is listed column by column, the order of SVG's own matrix(a b c d e f), and not
    // as xx, xy, yx, yy.
    lettering.words.push_back(
        {text, x, y, anchor_of(align), size, bold, {user.xx, user.yx, user.xy, user.yy, user.x0, user.y0}});
}

// Puts a word with its baseline at y and its left end, middle or right end at x. Only the drawn
// path sets the ink colour, so a caller that paints afterwards must set its own colour to get the
// same picture in both formats.
void show_text(cairo_t* cr, Lettering& lettering, double x, double y, const std::string& text,
               Align align = Align::left, double size = TEXT_SIZE, bool bold = false) {
    if (lettering.kept_as_text) {
        keep_text(cr, lettering, x, y, text, align, size, bold);
        return;
    }
    cairo().select_font_face(cr, MAP_FONT, CAIRO_FONT_SLANT_NORMAL,
                             bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo().set_font_size(cr, size);
    cairo_text_extents_t extents;
    cairo().text_extents(cr, text.c_str(), &extents);
    // Cairo starts text at the current point, so alignment is a shift to the left: a right-aligned
    // word that advances 20 and is placed at x = 100 starts at 80.
    const double shift = align == Align::left     ? 0.0
                         : align == Align::centre ? extents.x_advance / 2
                                                  : extents.x_advance;
    set_colour(cr, MAP_INK);
    cairo().move_to(cr, x - shift, y);
    cairo().show_text(cr, text.c_str());
}

// The set cells, one path a colour, neighbouring cells of a row of one colour as one rectangle:
// a vector picture of a full scenario stays small, and the empty cells are the grid's ground.
void draw_cells(cairo_t* cr, const GridStore& store) {
    const RateScale scale = rate_scale_of(store);
    std::map<std::uint32_t, std::vector<std::array<int, 3>>> runs;  // colour: row, first column, count
    for (int row = 1; row <= GRID_ROWS; ++row) {
        // Starting each row with no previous colour keeps a run from carrying on into the next
        // row.
        std::uint32_t previous = 0;
        for (int column = 1; column <= GRID_COLS; ++column) {
            MapColour colour;
            if (!cell_colour(store, scale, row, column, colour)) {
                previous = 0;
                continue;
            }
            // Bit 24 lies above the three colour bytes and keeps every key different from 0, the
            // value for "no previous cell", even for black. unpacked() drops it again.
            const std::uint32_t key = packed(colour) | 1U << 24;
            auto& of_colour = runs[key];
            if (key == previous) {
                // The last run of this colour is the one the cell to the left belongs to, so it
                // only grows: cells 3 to 5 of row 2 in one colour end as {2, 3, 3}.
                ++of_colour.back()[2];
            } else {
                of_colour.push_back({row, column, 1});
            }
            previous = key;
        }
    }
    set_colour(cr, MAP_EMPTY);
    cairo().rectangle(cr, MAP_GRID_LEFT, MAP_GRID_TOP, MAP_GRID_WIDTH, MAP_GRID_HEIGHT);
    cairo().fill(cr);
    for (const auto& [key, of_colour] : runs) {
        set_colour(cr, unpacked(key));
        for (const auto& [row, column, count] : of_colour) {
            cairo().rectangle(cr, MAP_GRID_LEFT + (column - 1) * MAP_CELL_PIXELS,
                              MAP_GRID_TOP + (row - 1) * MAP_CELL_PIXELS, count * MAP_CELL_PIXELS,
                              MAP_CELL_PIXELS);
        }
        // One fill paints all the rectangles gathered for this colour and clears the path for the
        // next.
        cairo().fill(cr);
    }
}

// The first, every step-th and the last row or column.
std::vector<int> tick_numbers(int last, int step) {
    std::vector<int> numbers{1};
    // Stops short of `last`, which is added once below: 100 with a step of 25 gives 1, 25, 50, 75,
    // 100. The step must be greater than 1; at 1 the first number would appear twice, and at 0 the
    // loop would not end.
    for (int number = step; number < last; number += step) numbers.push_back(number);
    numbers.push_back(last);
    return numbers;
}

double cell_centre(int number) {
    return (number - 0.5) * MAP_CELL_PIXELS;
}

// A frame just outside the grid, and ticks and numbers outside the frame: nothing covers a cell.
void draw_axes(cairo_t* cr, Lettering& lettering) {
    set_colour(cr, MAP_INK);
    cairo().set_line_width(cr, 1);
    // A line one unit wide covers half a unit on each side, so half coordinates make it fill whole
    // pixels. The frame takes exactly the pixel next to the grid on each side. The ticks below are
    // floored and moved by 0.5 for the same reason.
    cairo().rectangle(cr, MAP_GRID_LEFT - 0.5, MAP_GRID_TOP - 0.5, MAP_GRID_WIDTH + 1, MAP_GRID_HEIGHT + 1);
    for (const int row : tick_numbers(GRID_ROWS, MAP_ROW_TICK_STEP)) {
        const double y = MAP_GRID_TOP + std::floor(cell_centre(row)) + 0.5;
        cairo().move_to(cr, MAP_GRID_LEFT - 1 - TICK_LENGTH, y);
        cairo().line_to(cr, MAP_GRID_LEFT - 1, y);
    }
    for (const int column : tick_numbers(GRID_COLS, MAP_COLUMN_TICK_STEP)) {
        const double x = MAP_GRID_LEFT + std::floor(cell_centre(column)) + 0.5;
        cairo().move_to(cr, x, MAP_GRID_TOP - 1 - TICK_LENGTH);
        cairo().line_to(cr, x, MAP_GRID_TOP - 1);
    }
    cairo().stroke(cr);
    for (const int row : tick_numbers(GRID_ROWS, MAP_ROW_TICK_STEP)) {
        // The y given is a baseline, so it is set 4.5 below the cell's centre to bring the digits
        // level with the tick.
        show_text(cr, lettering, MAP_GRID_LEFT - 2 - TICK_LENGTH - 3, MAP_GRID_TOP + cell_centre(row) + 4.5,
                  std::to_string(row), Align::right);
    }
    for (const int column : tick_numbers(GRID_COLS, MAP_COLUMN_TICK_STEP)) {
        show_text(cr, lettering, MAP_GRID_LEFT + cell_centre(column), MAP_GRID_TOP - 2 - TICK_LENGTH - 4,
                  std::to_string(column), Align::centre);
    }
    show_text(cr, lettering, MAP_GRID_LEFT + MAP_GRID_WIDTH / 2.0, MAP_GRID_TOP - 32, "column", Align::centre,
              TEXT_SIZE, true);
    cairo().save(cr);
    // The origin is moved first, so that the turn is about the caption's own middle and the word
    // reads upwards. The save and restore around it keep the turn from everything drawn later.
    cairo().translate(cr, 22, MAP_GRID_TOP + MAP_GRID_HEIGHT / 2.0);
    cairo().rotate(cr, -std::numbers::pi / 2);
    show_text(cr, lettering, 0, 0, "row", Align::centre, TEXT_SIZE, true);
    cairo().restore(cr);
}

struct PatternDeleter {
    void operator()(cairo_pattern_t* pattern) const { cairo().pattern_destroy(pattern); }
};
using Pattern = std::unique_ptr<cairo_pattern_t, PatternDeleter>;

// The rate scale from its lowest colour at (x0, y0) to its highest at (x1, y1).
Pattern rate_gradient(double x0, double y0, double x1, double y1) {
    Pattern gradient(cairo().pattern_create_linear(x0, y0, x1, y1));
    // The stops are spread evenly, at 0, 0.2 and so on to 1, as rate_colour spaces them, so the
    // bar shows the same colour as a cell at that position.
    for (std::size_t i = 0; i < RATE_STOPS.size(); ++i) {
        const MapColour stop = RATE_STOPS[i];
        cairo().pattern_add_color_stop_rgb(gradient.get(), static_cast<double>(i) / (RATE_STOPS.size() - 1),
                                           stop.red / 255.0, stop.green / 255.0, stop.blue / 255.0);
    }
    return gradient;
}

// The swatches in the order of the legend's words: retired, source (the rate scale), both,
// neither (outlined, since its grey is close to the white around it).
void draw_legend(cairo_t* cr, Lettering& lettering, const MapText& text) {
    constexpr int left = MAP_LEGEND_LEFT;
    show_text(cr, lettering, left, MAP_GRID_TOP + 12, "Cells", Align::left, TEXT_SIZE, true);
    for (std::size_t i = 0; i < text.legend.size(); ++i) {
        const int top = MAP_GRID_TOP + 26 + static_cast<int>(i) * LEGEND_STEP;
        if (i == 1) {
            // The temporary pattern may be destroyed at the end of this statement because the
            // context holds its own reference to its source.
            cairo().set_source(cr, rate_gradient(left, 0, left + SWATCH_SIZE, 0).get());
        } else {
            set_colour(cr, i == 0 ? MAP_RETIRED : i == 2 ? MAP_BOTH : MAP_EMPTY);
        }
        cairo().rectangle(cr, left, top, SWATCH_SIZE, SWATCH_SIZE);
        cairo().fill(cr);
        if (i == 3) {
            set_colour(cr, MAP_INK);
            cairo().set_line_width(cr, 1);
            // Inset by half a unit, the outline stays inside the 16 by 16 swatch.
            cairo().rectangle(cr, left + 0.5, top + 0.5, SWATCH_SIZE - 1, SWATCH_SIZE - 1);
            cairo().stroke(cr);
        }
        show_text(cr, lettering, left + SWATCH_SIZE + 8, top + 13, text.legend[i]);
    }
}

// Decades strictly inside a logarithmic scale, clear of its ends.
std::vector<double> inner_decades(const RateScale& scale) {
    std::vector<double> decades;
    if (!scale.logarithmic) return decades;
    // Rounding the exponents inwards keeps the decades within the scale: 0.02 to 300 gives
    // exponents -1 to 2, so 0.1, 1, 10 and 100. The low end is above 0 here, since rate_scale_of
    // skips zero rates.
    for (int exponent = static_cast<int>(std::ceil(std::log10(scale.low)));
         exponent <= static_cast<int>(std::floor(std::log10(scale.high))); ++exponent) {
        const double decade = std::pow(10.0, exponent);
        const double position = scale.position(decade);
        // A decade close to an end would have its label run into the end's own: on a scale from
        // 0.09 to 300, 0.1 lies at about 0.01 and is dropped.
        if (position > 0.05 && position < 0.95) decades.push_back(decade);
    }
    return decades;
}

// Draws the caption, the notes and the bar with its marks. `scale` must be the one `text` was
// composed from, or the labels at the ends would not fit the decades between them; both are
// computed from the same store.
void draw_colour_bar(cairo_t* cr, Lettering& lettering, const MapText& text, const RateScale& scale) {
    constexpr int left = MAP_LEGEND_LEFT;
    show_text(cr, lettering, left, BAR_TOP - 52, text.scale_caption, Align::left, TEXT_SIZE, true);
    // compose_map_text gives at most two notes, whose baselines lie 34 and 18 less, 16, above the
    // bar. A third would land inside it.
    for (std::size_t i = 0; i < text.scale_notes.size(); ++i) {
        show_text(cr, lettering, left, BAR_TOP - 34 + 18 * static_cast<int>(i), text.scale_notes[i]);
    }
    if (text.scale_high.empty()) return;
    // The gradient runs from the bottom up, so the lowest rate is at the foot, as in mark(), where
    // y falls as the position rises.
    cairo().set_source(cr, rate_gradient(0, BAR_BOTTOM, 0, BAR_TOP).get());
    cairo().rectangle(cr, left, BAR_TOP, BAR_WIDTH, BAR_BOTTOM - BAR_TOP);
    cairo().fill(cr);
    const auto mark = [&](double position, const std::string& label) {
        const double y = std::round(BAR_BOTTOM - position * (BAR_BOTTOM - BAR_TOP)) + 0.5;
        set_colour(cr, MAP_INK);
        cairo().set_line_width(cr, 1);
        cairo().move_to(cr, left + BAR_WIDTH, y);
        cairo().line_to(cr, left + BAR_WIDTH + TICK_LENGTH, y);
        cairo().stroke(cr);
        show_text(cr, lettering, left + BAR_WIDTH + TICK_LENGTH + 4, y + 4.5, label);
    };
    mark(1.0, text.scale_high);
    if (!text.scale_low.empty()) mark(0.0, text.scale_low);
    for (const double decade : inner_decades(scale)) mark(scale.position(decade), number_text(decade));
}

// The background comes first because it covers the whole surface. Smoothing is off only for the
// cells, whose edges would otherwise blend with their neighbours, and is back on for lines and
// letters.
void draw_map(cairo_t* cr, Lettering& lettering, const GridStore& store, const MapText& text) {
    set_colour(cr, MAP_BACKGROUND);
    cairo().paint(cr);
    cairo().set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    draw_cells(cr, store);
    cairo().set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
    draw_axes(cr, lettering);
    show_text(cr, lettering, MAP_GRID_LEFT, 28, text.title, Align::left, TITLE_SIZE, true);
    show_text(cr, lettering, MAP_GRID_LEFT, 50, text.subtitle);
    show_text(cr, lettering, MAP_GRID_LEFT, 70, text.extent);
    draw_legend(cr, lettering, text);
    draw_colour_bar(cr, lettering, text, rate_scale_of(store));
}

// False when Cairo failed.
bool draw_map_on(cairo_surface_t* surface, Lettering& lettering, const GridStore& store,
                 const MapText& text) {
    const Context cr(cairo().create(surface));
    draw_map(cr.get(), lettering, store, text);
    // An error in a Cairo context stays there and turns later calls into no-ops, so one look at
    // the end covers the whole drawing, including a failed create.
    return cairo().status(cr.get()) == CAIRO_STATUS_SUCCESS;
}

bool finished(cairo_surface_t* surface) {
    // Finishing makes Cairo hand over any output it still holds, which for an SVG goes through
    // append_bytes, so the status is meaningful only afterwards. Nothing can be drawn on the
    // surface after this.
    cairo().surface_finish(surface);
    return cairo().surface_status(surface) == CAIRO_STATUS_SUCCESS;
}

std::string render_png(const GridStore& store, const MapText& text) {
    std::string bytes;
    const Surface surface(cairo().image_surface_create(CAIRO_FORMAT_RGB24, MAP_WIDTH, MAP_HEIGHT));
    Lettering drawn;
    // The order matters: the image has to be drawn before it is encoded, and encoded before the
    // surface is finished. A failure at any step drops the bytes gathered so far.
    if (!draw_map_on(surface.get(), drawn, store, text) ||
        cairo().surface_write_to_png_stream(surface.get(), append_bytes, &bytes) != CAIRO_STATUS_SUCCESS ||
        !finished(surface.get())) {
        return {};
    }
    return bytes;
}

std::string css_colour(MapColour colour) {
    return "rgb(" + std::to_string(colour.red) + "," + std::to_string(colour.green) + "," +
           std::to_string(colour.blue) + ")";
}

// Cairo draws all but the words and closes the document; then the words go in as text, in the
// font Cairo draws them in for a PNG, or in any sans-serif font where a viewer lacks that one.
std::string render_svg(const GridStore& store, const MapText& text) {
    std::string bytes;  // declared first: the surface writes into it until it is destroyed
    const Surface surface(cairo().svg_surface_create_for_stream(append_bytes, &bytes, MAP_WIDTH, MAP_HEIGHT));
    Lettering kept{.kept_as_text = true, .words = {}};
    // The words can go in only once finishing has put the end of the document into `bytes`. A
    // failure at any step gives an empty string, not a picture without its words.
    if (!draw_map_on(surface.get(), kept, store, text) || !finished(surface.get()) ||
        !insert_svg_text(bytes, kept.words, std::string("'") + MAP_FONT + "', sans-serif",
                         css_colour(MAP_INK))) {
        return {};
    }
    return bytes;
}

}  // namespace

std::string render_scenario_map(const GridStore& store, const MapScenario& scenario, MapFormat format) {
    // An empty string is the only sign of failure. The format is tested first, so a call with none
    // does not load Cairo.
    if (format == MapFormat::none || !cairo_library().library) return {};
    const MapText text = compose_map_text(scenario, count_map_cells(store), rate_scale_of(store));
    return format == MapFormat::png ? render_png(store, text) : render_svg(store, text);
}

#else

std::string render_scenario_map(const GridStore&, const MapScenario&, MapFormat) {
    return {};
}

#endif

namespace {

// Cairo's reason when it cannot be loaded, or empty when it can (or was not built in).
std::string cairo_load_failure() {
#if AUGPREP_HAVE_CAIRO
    return cairo_library().failure;
#else
    return {};
#endif
}

// Returns false every time, so that a caller can set the reason and fail in one return statement.
bool failed_with(int error, std::string& reason) {
    reason = std::strerror(error);
    return false;
}

}  // namespace

// Checks run from the cheapest to the dearest, and each failure leaves its own words in `reason`.
// On success `reason` is empty, because the load check has assigned Cairo's empty failure to it.
bool write_scenario_map(const GridStore& store, const MapScenario& scenario, const std::string& path,
                        std::string& reason) {
    if (!map_support_built()) return failed_with(ENOTSUP, reason);
    const MapFormat format = map_format_of(path);
    if (format == MapFormat::none) return failed_with(EINVAL, reason);
    reason = cairo_load_failure();
    if (!reason.empty()) return false;
    const std::string bytes = render_scenario_map(store, scenario, format);
    // Rendering tells only that it failed, not why, so every empty result is reported as a lack of
    // memory. Nothing has been written to the path at this point.
    if (bytes.empty()) return failed_with(ENOMEM, reason);
    int error = 0;
    return write_file_atomically(path, bytes, error) || failed_with(error, reason);
}

std::string map_failure_line(std::string_view file, std::string_view reason) {
    return message_line(Message::map_not_written, escaped(file), reason);
}

}  // namespace augprep
