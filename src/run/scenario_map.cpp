/*
 * Turns the retired flags and source rates of a grid store into an RGB picture held in memory,
 * encodes that picture as PNG and passes the bytes on to be written to disk. Drawing takes two
 * passes over the grid: the first finds the range of the rates, the second colours each cell
 * against that range. The grid and the strip beside it take their shades from the same colour
 * function, so the strip can serve as the key to the cells. Encoding runs through libpng callbacks
 * into a byte vector, and an empty vector is the sign of failure at that stage.
 */
#include "run/scenario_map.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#ifndef AUGPREP_HAVE_PNG
#define AUGPREP_HAVE_PNG 0
#endif
#if AUGPREP_HAVE_PNG
#include <png.h>
#endif

#include "commit/atomic_file.h"

namespace augprep {

namespace {

// Sequential blues from light to dark, evenly spaced along the scale.
constexpr std::array<MapColour, 6> RATE_STOPS{
    MAP_RATE_LOW,
    MapColour{107, 174, 214},
    MapColour{66, 146, 198},
    MapColour{33, 113, 181},
    MapColour{8, 81, 156},
    MAP_RATE_HIGH,
};

std::uint8_t blend(std::uint8_t from, std::uint8_t to, double share) {
    return static_cast<std::uint8_t>(std::lround(from + (to - from) * share));
}

// Negative rates count as sources, and so does NaN, which compares unequal to zero.
bool is_source(double rate) {
    return rate != 0.0;
}

// Paints into a picture it does not own: the picture must outlive the canvas and have its pixels
// allocated beforehand. Coordinates are not checked against its size, so callers keep within it.
class Canvas {
  public:
    explicit Canvas(MapPicture& picture) : picture_(picture) {}
    void fill(int left, int top, int width, int height, MapColour colour) {
        for (int y = top; y < top + height; ++y) {
            for (int x = left; x < left + width; ++x) set(x, y, colour);
        }
    }
    void set(int x, int y, MapColour colour) {
        const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(picture_.width) +
                                static_cast<std::size_t>(x)) *
                               3;
        picture_.rgb[at] = colour.red;
        picture_.rgb[at + 1] = colour.green;
        picture_.rgb[at + 2] = colour.blue;
    }

  private:
    MapPicture& picture_;
};

// The test for both conditions has to come first, or a retired cell with a source would be shown
// as merely retired. The rate's shade therefore appears only on cells that are not retired.
MapColour cell_colour(const GridStore& store, const RateScale& scale, int row, int column) {
    const bool retired = store.retired_flag.at(row, column) != 0;
    const double rate = store.source_rate.at(row, column);
    if (retired && is_source(rate)) return MAP_BOTH;
    if (retired) return MAP_RETIRED;
    if (is_source(rate)) return rate_colour(scale.position(rate));
    return MAP_EMPTY;
}

void draw_grid(const GridStore& store, Canvas& canvas) {
    const RateScale scale = rate_scale_of(store);
    for (int row = 1; row <= GRID_ROWS; ++row) {
        for (int column = 1; column <= GRID_COLS; ++column) {
            // Store indices start at 1 and pixels at 0: row 1, column 3 has its top left corner at
            // x 8, y 0 with cells of 4 pixels.
            canvas.fill((column - 1) * MAP_CELL_PIXELS, (row - 1) * MAP_CELL_PIXELS, MAP_CELL_PIXELS,
                        MAP_CELL_PIXELS, cell_colour(store, scale, row, column));
        }
    }
}

// The swatches in the order the README explains them, then the scale with its top highest.
void draw_strip(Canvas& canvas) {
    constexpr std::array<MapColour, 3> SWATCHES{MAP_RETIRED, MAP_BOTH, MAP_EMPTY};
    for (std::size_t i = 0; i < SWATCHES.size(); ++i) {
        canvas.fill(MAP_STRIP_LEFT, static_cast<int>(i) * MAP_SWATCH_STEP, MAP_SWATCH_SIZE, MAP_SWATCH_SIZE,
                    SWATCHES[i]);
    }
    constexpr int scale_height = MAP_HEIGHT - MAP_SCALE_TOP;
    for (int y = MAP_SCALE_TOP; y < MAP_HEIGHT; ++y) {
        // Dividing by the height less one makes the first line exactly 1 and the last exactly 0,
        // so both end colours appear.
        const double position = 1.0 - static_cast<double>(y - MAP_SCALE_TOP) / (scale_height - 1);
        canvas.fill(MAP_STRIP_LEFT, y, MAP_SWATCH_SIZE, 1, rate_colour(position));
    }
}

#if AUGPREP_HAVE_PNG

struct PngOutput {
    std::vector<unsigned char> bytes;
    bool out_of_memory = false;
};

void append_png_bytes(png_structp png, png_bytep data, png_size_t length) {
    auto* output = static_cast<PngOutput*>(png_get_io_ptr(png));
    // An exception must not travel through libpng's C frames, so a failed allocation is kept as a
    // flag until the handler is left.
    try {
        output->bytes.insert(output->bytes.end(), data, data + length);
    } catch (const std::bad_alloc&) {
        output->out_of_memory = true;
    }
    // libpng's way out of a callback; outside the catch, so that no exception is live.
    if (output->out_of_memory) png_error(png, "out of memory");
}

void flush_nothing(png_structp) {}

// libpng reports a failure by a jump back here; nothing in this frame needs destroying.
bool write_png_rows(png_structp png, png_infop info, const MapPicture& picture) {
    // The jump target must be set before any libpng call below that can fail. The collected bytes
    // live in the caller's frame, so the jump does not skip their destructor.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width), static_cast<png_uint_32>(picture.height),
                 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 9);
    png_write_info(png, info);
    const std::size_t stride = static_cast<std::size_t>(picture.width) * 3;
    for (int y = 0; y < picture.height; ++y) {
        png_write_row(png, picture.rgb.data() + static_cast<std::size_t>(y) * stride);
    }
    png_write_end(png, nullptr);
    return true;
}

// Owns the two libpng structures and frees them on every way out, including a failed encode; a
// copy would free them twice.
class PngWriter {
  public:
    PngWriter() {
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        if (png_ != nullptr) info_ = png_create_info_struct(png_);
    }
    ~PngWriter() { png_destroy_write_struct(&png_, &info_); }
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    std::vector<unsigned char> encode(const MapPicture& picture) {
        if (png_ == nullptr || info_ == nullptr) return {};
        PngOutput output;
        png_set_write_fn(png_, &output, append_png_bytes, flush_nothing);
        if (!write_png_rows(png_, info_, picture)) return {};
        return std::move(output.bytes);
    }

  private:
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

#endif

}  // namespace

MapColour rate_colour(double position) {
    // NaN is replaced first because clamp would let it through, and converting it to an index is
    // undefined.
    const double clamped = std::clamp(std::isnan(position) ? 1.0 : position, 0.0, 1.0);
    const double scaled = clamped * (RATE_STOPS.size() - 1);
    // The cap keeps a next stop available at the top: position 1 scales to 5, takes lower stop 4
    // and share 1, hence the last colour. Position 0.5 scales to 2.5, halfway between stops 2 and
    // 3.
    const std::size_t lower = std::min(static_cast<std::size_t>(scaled), RATE_STOPS.size() - 2);
    const double share = scaled - static_cast<double>(lower);
    const MapColour from = RATE_STOPS[lower];
    const MapColour to = RATE_STOPS[lower + 1];
    return {blend(from.red, to.red, share), blend(from.green, to.green, share),
            blend(from.blue, to.blue, share)};
}

double RateScale::position(double rate) const {
    const double magnitude = std::fabs(rate);
    // Equal ends, as with a single magnitude or an empty scale, would otherwise divide by zero
    // below.
    if (!std::isfinite(magnitude) || high <= low) return 1.0;
    // With ends 1 and 1000, a rate of 10 lands at one third on the logarithmic scale, but at about
    // 0.009 on the linear one.
    const double share = logarithmic
                             ? (std::log(magnitude) - std::log(low)) / (std::log(high) - std::log(low))
                             : (magnitude - low) / (high - low);
    return std::clamp(share, 0.0, 1.0);
}

RateScale rate_scale_of(const GridStore& store) {
    double low = std::numeric_limits<double>::infinity();
    double high = 0.0;
    for (int column = 1; column <= GRID_COLS; ++column) {
        for (int row = 1; row <= GRID_ROWS; ++row) {
            const double magnitude = std::fabs(store.source_rate.at(row, column));
            // A zero would drag the low end to 0 and spoil both the ratio and the logarithm; an
            // infinity would flatten all finite rates.
            if (magnitude == 0.0 || !std::isfinite(magnitude)) continue;
            low = std::min(low, magnitude);
            high = std::max(high, magnitude);
        }
    }
    // Without a finite source, low is still infinite, so the default scale is returned instead.
    if (high == 0.0) return {};
    return {low, high, high / low >= MAP_LOG_SCALE_RATIO};
}

MapColour MapPicture::at(int x, int y) const {
    const std::size_t index =
        (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
    return {rgb[index], rgb[index + 1], rgb[index + 2]};
}

MapPicture draw_scenario_map(const GridStore& store) {
    MapPicture picture;
    picture.width = MAP_WIDTH;
    picture.height = MAP_HEIGHT;
    picture.rgb.resize(static_cast<std::size_t>(MAP_WIDTH) * MAP_HEIGHT * 3);
    Canvas canvas(picture);
    // The resized buffer is all zero, which is black; the gaps around the strip are painted by
    // nothing else, so the background goes first.
    canvas.fill(0, 0, MAP_WIDTH, MAP_HEIGHT, MAP_BACKGROUND);
    draw_grid(store, canvas);
    draw_strip(canvas);
    return picture;
}

bool map_support_built() {
    return AUGPREP_HAVE_PNG != 0;
}

std::vector<unsigned char> encode_png([[maybe_unused]] const MapPicture& picture) {
#if AUGPREP_HAVE_PNG
    PngWriter writer;
    return writer.encode(picture);
#else
    return {};
#endif
}

bool write_scenario_map(const GridStore& store, const std::string& path, int& error) {
    if (!map_support_built()) {
        error = ENOTSUP;
        return false;
    }
    const std::vector<unsigned char> png = encode_png(draw_scenario_map(store));
    // The encoder gives no cause with its empty result, so every failure there is reported as lack
    // of memory.
    if (png.empty()) {
        error = ENOMEM;
        return false;
    }
    return write_file_atomically(path, {reinterpret_cast<const char*>(png.data()), png.size()}, error);
}

std::string map_failure_line(std::string_view file, int error) {
    std::string line("augprep: cannot write map ");
    for (const char byte : file) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control bytes;
        // the cast leaves UTF-8 names readable.
        const auto code = static_cast<unsigned char>(byte);
        if (code < 0x20 || code == 0x7F) {
            // Four visible characters and the terminating null: a tab becomes \x09, and only the
            // four are appended.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", code);
            line.append(escaped, 4);
        } else {
            line.push_back(byte);
        }
    }
    line.append(": ").append(std::strerror(error)).push_back('\n');
    return line;
}

}  // namespace augprep
