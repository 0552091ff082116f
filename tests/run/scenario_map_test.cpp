/*
 * Builds small grids with a few marked cells, turns them into a map picture and checks the result
 * pixel by pixel. Where a PNG is involved, the path runs from the grid to a written file or
 * encoded bytes, through libpng's reader, and then to cell_shows on the decoded picture. The tests
 * of the strip and of the scale look at the drawing and the rate scale directly, so they run
 * without libpng too. Tests that need libpng skip when map_support_built() is false, and one runs
 * only then. File names are relative and must land in the test's TempDir, which is therefore made
 * before anything is written.
 */
#include "run/scenario_map.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#if AUGPREP_HAVE_PNG
#include <png.h>
#endif

#include "support/faulty_platform.h"
#include "support/temp_dir.h"

namespace augprep {
namespace {

using test::Call;
using test::FaultyPlatform;
using test::read_file;
using test::TempDir;
using test::write_file;

// Row and column count from 1, as the grid's at() takes them, while pixels count from 0;
// cell_shows converts between the two.
struct Cell {
    int row;
    int column;
};

// Far from every corner and from the diagonal, so that a swap of rows and columns or a flip of
// either axis moves each cell onto a different colour.
constexpr Cell RETIRED{1, 300};
constexpr Cell SMALL_SOURCE{160, 2};
constexpr Cell LARGE_SOURCE{100, 200};
constexpr Cell BOTH{40, 326};
constexpr Cell EMPTY{165, 300};

// The magnitudes 5 and 50 become the two ends of the rate scale, so SMALL_SOURCE must show the
// lowest colour and LARGE_SOURCE the highest. The 20 in BOTH lies between them and moves neither
// end. EMPTY is left unset. Other rates here would change the colours the tests expect.
std::unique_ptr<GridStore> footprint_store() {
    auto store = std::make_unique<GridStore>();
    store->retired_flag.at(RETIRED.row, RETIRED.column) = 1;
    store->source_rate.at(SMALL_SOURCE.row, SMALL_SOURCE.column) = 5.0;
    store->source_rate.at(LARGE_SOURCE.row, LARGE_SOURCE.column) = -50.0;
    store->retired_flag.at(BOTH.row, BOTH.column) = 1;
    store->source_rate.at(BOTH.row, BOTH.column) = 20.0;
    return store;
}

::testing::AssertionResult cell_shows(const MapPicture& picture, Cell cell, MapColour colour) {
    // Cell 1 starts at pixel 0: RETIRED, at row 1 and column 300, has its top at 0 and its left
    // edge at 299 * MAP_CELL_PIXELS.
    const int left = (cell.column - 1) * MAP_CELL_PIXELS;
    const int top = (cell.row - 1) * MAP_CELL_PIXELS;
    // The whole square is compared, not one sample, so a cell drawn too small or shifted by a
    // pixel fails; the first mismatch ends the search.
    for (int y = top; y < top + MAP_CELL_PIXELS; ++y) {
        for (int x = left; x < left + MAP_CELL_PIXELS; ++x) {
            const MapColour found = picture.at(x, y);
            if (!(found == colour)) {
                // int{} makes the channels print as numbers; a char type would be streamed as a
                // character.
                return ::testing::AssertionFailure()
                       << "pixel (" << x << ", " << y << ") is " << int{found.red} << "," << int{found.green}
                       << "," << int{found.blue} << ", expected " << int{colour.red} << ","
                       << int{colour.green} << "," << int{colour.blue};
            }
        }
    }
    return ::testing::AssertionSuccess();
}

constexpr const char* NO_LIBPNG = "map support was not built (no libpng)";

#if AUGPREP_HAVE_PNG

// Decodes with libpng's own reader, so that the file is checked as any viewer would take it.
MapPicture decode_png(const std::string& bytes) {
    // libpng's simplified interface wants the struct zeroed and its version set before the first
    // call.
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    MapPicture picture;
    // A failure here returns before any pixels are stored, which is why callers check the size
    // with ASSERT before they look at a cell.
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        ADD_FAILURE() << "not a PNG: " << image.message;
        return picture;
    }
    // The format must be set before PNG_IMAGE_SIZE, which works out the buffer from it: three
    // bytes a pixel, without alpha, whatever form the file stores. The row stride of 0 below means
    // rows packed without padding, and png_image_finish_read also releases what the first call
    // allocated.
    image.format = PNG_FORMAT_RGB;
    picture.width = static_cast<int>(image.width);
    picture.height = static_cast<int>(image.height);
    picture.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr)) {
        ADD_FAILURE() << "PNG not decoded: " << image.message;
    }
    return picture;
}

#else

// Lets the tests below compile without libpng; they skip before they would call it.
MapPicture decode_png(const std::string&) {
    return {};
}

#endif

TEST(ScenarioMapTest, EachKindOfCellShowsItsColourWhereItLies) {
    if (!map_support_built()) GTEST_SKIP() << NO_LIBPNG;
    TempDir dir;
    const auto store = footprint_store();
    int error = -1;
    ASSERT_TRUE(write_scenario_map(*store, "map.png", error)) << error;
    const MapPicture picture = decode_png(read_file("map.png"));
    ASSERT_EQ(picture.width, MAP_WIDTH);
    ASSERT_EQ(picture.height, MAP_HEIGHT);
    EXPECT_TRUE(cell_shows(picture, RETIRED, MAP_RETIRED));
    EXPECT_TRUE(cell_shows(picture, BOTH, MAP_BOTH));
    EXPECT_TRUE(cell_shows(picture, EMPTY, MAP_EMPTY));
    EXPECT_TRUE(cell_shows(picture, SMALL_SOURCE, MAP_RATE_LOW));
    // -50 is the largest magnitude: the sign does not matter.
    EXPECT_TRUE(cell_shows(picture, LARGE_SOURCE, MAP_RATE_HIGH));
    // Row 1 is the top row of pixels.
    EXPECT_EQ(picture.at((RETIRED.column - 1) * MAP_CELL_PIXELS, 0), MAP_RETIRED);
    // A temporary file left behind by the write would appear as a second entry.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"map.png"});
}

// With no rate at all there is no smallest or largest magnitude to build a scale from, and drawing
// must still work. The four corner cells catch a grid drawn one row or column off. The PNG stays
// in memory here, so no directory is needed.
TEST(ScenarioMapTest, AnEmptyScenarioIsAllGreyBesideTheStrip) {
    if (!map_support_built()) GTEST_SKIP() << NO_LIBPNG;
    const auto store = std::make_unique<GridStore>();
    const std::vector<unsigned char> png = encode_png(draw_scenario_map(*store));
    const MapPicture picture = decode_png(std::string(png.begin(), png.end()));
    ASSERT_EQ(picture.width, MAP_WIDTH);
    for (const Cell cell : {Cell{1, 1}, Cell{1, GRID_COLS}, Cell{GRID_ROWS, 1}, Cell{GRID_ROWS, GRID_COLS}}) {
        EXPECT_TRUE(cell_shows(picture, cell, MAP_EMPTY)) << cell.row << "," << cell.column;
    }
}

TEST(ScenarioMapTest, AFailedWriteLeavesTheOldMapAndGivesTheErrorLine) {
    if (!map_support_built()) GTEST_SKIP() << NO_LIBPNG;
    TempDir dir;
    write_file("map.png", "old map");
    const auto store = footprint_store();
    // Starts as 0 so that the EACCES expected below can only come from the failed write.
    int error = 0;
    bool written = true;
    {
        // The faulty platform lives only in this block, so the checks after it read the directory
        // without it.
        FaultyPlatform faulty;
        faulty.fail(Call::open, 1, EACCES);  // the directory refuses the new file
        written = write_scenario_map(*store, "map.png", error);
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(error, EACCES);
    EXPECT_EQ(read_file("map.png"), "old map");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"map.png"});
    EXPECT_EQ(map_failure_line("map.png", error), "augprep: cannot write map map.png: Permission denied\n");
}

// The counterpart of the skips above: without libpng the caller gets ENOTSUP, and not even an
// empty file may be created.
TEST(ScenarioMapTest, WithoutLibpngNoMapIsWritten) {
    if (map_support_built()) GTEST_SKIP() << "map support was built";
    TempDir dir;
    const auto store = footprint_store();
    int error = 0;
    EXPECT_FALSE(write_scenario_map(*store, "map.png", error));
    EXPECT_EQ(error, ENOTSUP);
    EXPECT_TRUE(dir.entries().empty());
}

// The strip, read top down along its middle: each swatch on white, then the scale from its
// largest magnitude (darkest) at the top to its smallest at the bottom.
TEST(ScenarioMapTest, TheStripShowsTheSwatchesAndTheScaleFromHighAtTheTop) {
    const auto store = footprint_store();
    const MapPicture picture = draw_scenario_map(*store);
    const int x = MAP_STRIP_LEFT + MAP_SWATCH_SIZE / 2;
    std::vector<MapColour> runs;
    // Equal neighbours collapse into one entry, so the order of colours is checked without fixing
    // how tall a swatch or gap is. The first entry comes from row 0, so the retired swatch must
    // touch the top edge.
    for (int y = 0; y < MAP_SCALE_TOP; ++y) {
        if (runs.empty() || !(runs.back() == picture.at(x, y))) runs.push_back(picture.at(x, y));
    }
    EXPECT_EQ(runs, (std::vector<MapColour>{MAP_RETIRED, MAP_BACKGROUND, MAP_BOTH, MAP_BACKGROUND, MAP_EMPTY,
                                            MAP_BACKGROUND}));
    EXPECT_EQ(picture.at(x, MAP_SCALE_TOP), MAP_RATE_HIGH);
    EXPECT_EQ(picture.at(x, MAP_HEIGHT - 1), MAP_RATE_LOW);
    // Starts below any possible sum so that the first row passes. A later row may equal the one
    // above it, but none may be darker.
    int previous_lightness = -1;
    for (int y = MAP_SCALE_TOP; y < MAP_HEIGHT; ++y) {
        const MapColour colour = picture.at(x, y);
        const int lightness = colour.red + colour.green + colour.blue;
        EXPECT_GE(lightness, previous_lightness) << "row " << y;
        previous_lightness = lightness;
    }
}

TEST(ScenarioMapTest, RatesFallOnTheScaleByMagnitude) {
    constexpr double INF = HUGE_VAL;
    struct Case {
        const char* label;
        std::vector<double> rates;
        double probe;
        double position;
        bool logarithmic;
    };
    // On a linear scale the position is (magnitude - smallest) / (largest - smallest): for 10 to
    // 120.5, a rate of 65.25 gives 55.25 / 110.5 = 0.5. Once the largest is a hundred times the
    // smallest, logarithms replace the magnitudes: 10 between 1 and 100 is one decade of two,
    // again 0.5. With a single magnitude the division would be 0 / 0, so the top is fixed as the
    // answer.
    const Case cases[] = {
        {"linear, smallest", {10, 80.25, 120.5}, 10, 0.0, false},
        {"linear, largest", {10, 80.25, 120.5}, 120.5, 1.0, false},
        {"linear, middle", {10, 80.25, 120.5}, 65.25, 0.5, false},
        {"negative rates by their magnitude", {-10, 30}, -20, 0.5, false},
        {"a ratio just under a hundred stays linear", {1, 99}, 50, 0.5, false},
        {"a hundred times apart is logarithmic", {1, 100}, 10, 0.5, true},
        {"three decades, one up", {0.001, 1}, 0.01, 1.0 / 3, true},
        {"a single magnitude is at the top", {-7, 7}, 7, 1.0, false},
        {"an infinite rate sets no end and is at the top", {1, 2, INF}, INF, 1.0, false},
        {"a NaN rate is at the top", {1, 2, NAN}, NAN, 1.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto store = std::make_unique<GridStore>();
        int column = 1;
        // Each rate gets its own cell along row 7, from column 1 on.
        for (const double rate : c.rates) store->source_rate.at(7, column++) = rate;
        const RateScale scale = rate_scale_of(*store);
        EXPECT_EQ(scale.logarithmic, c.logarithmic);
        // The tolerance absorbs rounding in the logarithms, as in the case that expects a third.
        EXPECT_NEAR(scale.position(c.probe), c.position, 1e-12);
    }
}

TEST(ScenarioMapTest, TheFailureLineShowsControlBytesInHex) {
    struct Case {
        std::string file;
        std::string shown;
    };
    // The explicit length of 9 keeps the NUL and what follows it; built from the bare literal, the
    // string would end after "nul". The two bytes of the UTF-8 letter in the last case are not
    // control bytes and pass unchanged.
    const Case cases[] = {
        {"maps/run 1.png", "maps/run 1.png"},
        {"a\nb\x1b[2J.png", "a\\x0Ab\\x1B[2J.png"},
        {std::string("nul\0tab\t\x7f", 9), "nul\\x00tab\\x09\\x7F"},
        {"karte-\xc3\xbc.png", "karte-\xc3\xbc.png"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(map_failure_line(c.file, ENOSPC),
                  "augprep: cannot write map " + c.shown + ": " + std::strerror(ENOSPC) + "\n");
    }
}

}  // namespace
}  // namespace augprep
