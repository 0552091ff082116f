/*
 * Checks the picture of a scenario's retired and source cells, from the words, scale and colours
 * that go into it to the PNG and SVG files written. footprint_store gives the tables that the
 * drawing tests start from. A PNG is decoded to pixels with Cairo, opened at run time; an SVG is
 * read with expat, and its words are drawn again to compare them with the PNG pixel by pixel.
 * Tests that need a finished map first ask why_no_map_can_be_drawn and skip if it gives a reason,
 * while the tests of names, words, scale and colours run without that question.
 */
#include "map/scenario_map.h"

#include <expat.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#if AUGPREP_HAVE_CAIRO
#include <dlfcn.h>

#include "map/cairo_library.h"
#endif

#include "support/faulty_platform.h"
#include "support/map_drawable.h"
#include "support/temp_dir.h"

namespace augprep {
namespace {

namespace fs = std::filesystem;
using test::Call;
using test::FaultyPlatform;
using test::read_file;
using test::TempDir;
using test::write_file;

// Subscripts as the tables take them: both start at 1, with row up to 165 and column up to 326.
struct Cell {
    int row;
    int column;
};

// Far from every corner and from the diagonal, so that a swap of rows and columns or a flip of
// either axis moves each cell onto a different colour.
constexpr Cell RETIRED{1, 300};
// Holds the smallest magnitude of the footprint, 5, so it must show the low end of the rate
// colours.
constexpr Cell SMALL_SOURCE{160, 2};
// Holds -50, the largest magnitude, so it must show the high end of the rate colours although its
// rate is the smallest number.
constexpr Cell LARGE_SOURCE{100, 200};
// Retired and a source at once. It lies in the last column, so a grid drawn one column too narrow
// would lose it.
constexpr Cell BOTH{40, 326};
// Holds nothing in either table. It serves as the counter-check that svg_shows can also answer no.
constexpr Cell NEIGHBOURS_EMPTY{165, 300};

// Gives 2 retired cells and 3 source cells with one cell in both roles, so 4 cells are marked. The
// magnitudes 5, 20 and 50 span less than two decades, which keeps the rate scale linear; tests
// that want a logarithmic one add a rate of 0.01.
std::unique_ptr<GridStore> footprint_store() {
    auto store = std::make_unique<GridStore>();
    store->retired_flag.at(RETIRED.row, RETIRED.column) = 1;
    store->source_rate.at(SMALL_SOURCE.row, SMALL_SOURCE.column) = 5.0;
    store->source_rate.at(LARGE_SOURCE.row, LARGE_SOURCE.column) = -50.0;
    store->retired_flag.at(BOTH.row, BOTH.column) = 1;
    store->source_rate.at(BOTH.row, BOTH.column) = 20.0;
    return store;
}

// The names and years appear only in the words of the map. The cells come from the store, so no
// files of these names have to exist.
const MapScenario FOOTPRINT{"years.txt", "retired.txt", "sources.txt", 2006, 2008};

// Rows of 8-bit RGB pixels, top row first.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<MapColour> pixels;
    // Pixels lie row after row, so in a picture 100 wide (3, 2) is element 2 * 100 + 3 = 203. The
    // position is not checked: callers compare width and height with the expected size first.
    MapColour at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

// The channels are 8-bit integers, which a stream would print as characters; int{} makes them
// print as numbers.
std::string colour_text(MapColour colour) {
    std::ostringstream text;
    text << int{colour.red} << "," << int{colour.green} << "," << int{colour.blue};
    return text.str();
}

#if AUGPREP_HAVE_CAIRO

// The Cairo functions this test reads and draws pictures with. Like the tool, the test opens
// libcairo.so.2 rather than link it, so that it starts where Cairo is missing and skips.
#define TEST_CAIRO_FUNCTIONS(FUNCTION)      \
    FUNCTION(create)                        \
    FUNCTION(destroy)                       \
    FUNCTION(paint)                         \
    FUNCTION(move_to)                       \
    FUNCTION(set_source_rgb)                \
    FUNCTION(set_matrix)                    \
    FUNCTION(matrix_init_identity)          \
    FUNCTION(select_font_face)              \
    FUNCTION(set_font_size)                 \
    FUNCTION(text_extents)                  \
    FUNCTION(show_text)                     \
    FUNCTION(status_to_string)              \
    FUNCTION(image_surface_create)          \
    FUNCTION(image_surface_create_from_png) \
    FUNCTION(image_surface_get_width)       \
    FUNCTION(image_surface_get_height)      \
    FUNCTION(image_surface_get_stride)      \
    FUNCTION(image_surface_get_data)        \
    FUNCTION(surface_flush)                 \
    FUNCTION(surface_status)                \
    FUNCTION(surface_destroy)

// One pointer per function in the list, named without the cairo_ prefix. decltype takes the type
// from Cairo's header without using the function itself, so no link to the library is needed.
struct TestCairo {
#define TEST_CAIRO_SLOT(name) decltype(&cairo_##name) name = nullptr;
    TEST_CAIRO_FUNCTIONS(TEST_CAIRO_SLOT)
#undef TEST_CAIRO_SLOT
};

// Called only by tests that found the library loadable (why_no_map_can_be_drawn()).
const TestCairo& test_cairo() {
    // A function-local static is filled once, on the first call, and later calls reuse it. The
    // handle is not closed, because the pointers in the table are valid only while the library
    // stays open.
    static const TestCairo table = [] {
        TestCairo loaded;
        void* handle = dlopen(CAIRO_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
        // ADD_FAILURE marks the test as failed without leaving the function. The ASSERT macros
        // cannot be used here, as they return no value and this lambda must return a table.
        if (handle == nullptr) {
            ADD_FAILURE() << dlerror();
            return loaded;
        }
// For `create` this looks up "cairo_create" and casts the untyped address to that function's own
// type, so a call through the table is checked by the compiler like a direct call.
#define TEST_CAIRO_RESOLVE(name)                                                            \
    loaded.name = reinterpret_cast<decltype(&cairo_##name)>(dlsym(handle, "cairo_" #name)); \
    if (loaded.name == nullptr) ADD_FAILURE() << dlerror();
        TEST_CAIRO_FUNCTIONS(TEST_CAIRO_RESOLVE)
#undef TEST_CAIRO_RESOLVE
        return loaded;
    }();
    return table;
}

// Copies the pixels out of an image surface, so the picture stays usable after the surface is
// destroyed. The surface remains the caller's to destroy.
Picture picture_of(cairo_surface_t* surface) {
    Picture picture;
    // Cairo may hold back drawing, so the surface must be flushed before its memory is read
    // directly.
    test_cairo().surface_flush(surface);
    picture.width = test_cairo().image_surface_get_width(surface);
    picture.height = test_cairo().image_surface_get_height(surface);
    // The stride is the distance between rows in bytes and may be larger than four times the
    // width. Rows are therefore found by stride, not by counting pixels.
    const int stride = test_cairo().image_surface_get_stride(surface);
    const unsigned char* data = test_cairo().image_surface_get_data(surface);
    for (int y = 0; y < picture.height; ++y) {
        const auto* row =
            reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < picture.width; ++x) {
            // Cairo keeps a pixel as one 32-bit number in native byte order with red in bits 16 to
            // 23, green in 8 to 15 and blue in 0 to 7. The casts drop the bits above each channel:
            // 0x00FF8000 gives 255, 128, 0.
            const std::uint32_t pixel = row[x];
            picture.pixels.push_back({static_cast<std::uint8_t>(pixel >> 16),
                                      static_cast<std::uint8_t>(pixel >> 8),
                                      static_cast<std::uint8_t>(pixel)});
        }
    }
    return picture;
}

// Decodes with Cairo's PNG reader, as a viewer would take the file.
Picture decode_png(const std::string& path) {
    // Cairo returns a surface object even when reading fails, so failure shows in its status and
    // not as a null pointer. That is also why the surface is destroyed on both paths.
    cairo_surface_t* surface = test_cairo().image_surface_create_from_png(path.c_str());
    Picture picture;
    if (test_cairo().surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        ADD_FAILURE() << "not a PNG: " << test_cairo().status_to_string(test_cairo().surface_status(surface));
    } else {
        picture = picture_of(surface);
    }
    test_cairo().surface_destroy(surface);
    return picture;
}

#else

// Keeps the tests below compiling when the build has no Cairo. The empty picture is 0 by 0, so a
// test that reached it would fail its size check.
Picture decode_png(const std::string&) {
    return {};
}

#endif

// Left pixel of the cell. Columns count from 1, so column 1 starts at MAP_GRID_LEFT itself and
// column 300 starts 299 cell widths further right.
int cell_left(Cell cell) {
    return MAP_GRID_LEFT + (cell.column - 1) * MAP_CELL_PIXELS;
}
// Top pixel of the cell. y grows downwards, so row 1 is the top row of the grid and row 165 the
// bottom one.
int cell_top(Cell cell) {
    return MAP_GRID_TOP + (cell.row - 1) * MAP_CELL_PIXELS;
}

::testing::AssertionResult cell_shows(const Picture& picture, Cell cell, MapColour colour) {
    // Checks the whole square of MAP_CELL_PIXELS by MAP_CELL_PIXELS pixels, not just its middle,
    // so a shape off by one pixel or a blurred edge fails. The first wrong pixel is reported with
    // its position.
    for (int y = cell_top(cell); y < cell_top(cell) + MAP_CELL_PIXELS; ++y) {
        for (int x = cell_left(cell); x < cell_left(cell) + MAP_CELL_PIXELS; ++x) {
            if (!(picture.at(x, y) == colour)) {
                return ::testing::AssertionFailure()
                       << "pixel (" << x << ", " << y << ") is " << colour_text(picture.at(x, y))
                       << ", expected " << colour_text(colour);
            }
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(ScenarioMapTest, APngShowsEachKindOfCellWhereItLiesAndNothingElseOnTheGrid) {
    if (const std::string why = test::why_no_map_can_be_drawn(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    const auto store = footprint_store();
    std::string reason;
    ASSERT_TRUE(write_scenario_map(*store, FOOTPRINT, "map.png", reason)) << reason;
    // The map must be the only entry: a working file left beside it would show here.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"map.png"});
    const Picture picture = decode_png("map.png");
    // Asserted rather than expected, because the pixel checks below index by position and rely on
    // the full size.
    ASSERT_EQ(picture.width, MAP_WIDTH);
    ASSERT_EQ(picture.height, MAP_HEIGHT);
    EXPECT_TRUE(cell_shows(picture, RETIRED, MAP_RETIRED));
    EXPECT_TRUE(cell_shows(picture, BOTH, MAP_BOTH));
    EXPECT_TRUE(cell_shows(picture, SMALL_SOURCE, MAP_RATE_LOW));
    // -50 is the largest magnitude: the sign does not matter.
    EXPECT_TRUE(cell_shows(picture, LARGE_SOURCE, MAP_RATE_HIGH));
    // Every other cell is the grid's ground: no tick, frame or text reaches into the grid.
    int stray = 0;
    // Goes over the 165 * 326 = 53790 cells and skips the 4 marked ones, which leaves 53786 that
    // must be plain ground.
    for (int row = 1; row <= GRID_ROWS; ++row) {
        for (int column = 1; column <= GRID_COLS; ++column) {
            if (store->retired_flag.at(row, column) != 0 || store->source_rate.at(row, column) != 0.0)
                continue;
            // The counter moves only for a cell that fails, since && stops at a cell that passes.
            // The first five are described, and the rest are just counted, so a badly wrong map
            // does not flood the output.
            if (!cell_shows(picture, {row, column}, MAP_EMPTY) && ++stray <= 5) {
                ADD_FAILURE() << "cell " << row << "," << column << ": "
                              << cell_shows(picture, {row, column}, MAP_EMPTY).message();
            }
        }
    }
    EXPECT_EQ(stray, 0);
}

// The SVG's elements as expat reads them: the root's size, each path's fill and outline, each
// text element's characters, and how many elements draw a word as glyph outlines.
struct SvgPath {
    // The style attribute, from which fills_with reads the colour.
    std::string style;
    std::string data;
};
using Attributes = std::map<std::string, std::string>;
// One text element, with its characters joined from the pieces expat delivers.
struct SvgWord {
    std::string text;
    Attributes attributes;  // its own and those of the groups around it
};
struct SvgDocument {
    std::string root;
    std::string width;
    std::string height;
    std::vector<SvgPath> paths;
    std::vector<SvgWord> words;
    int glyph_elements = 0;  // Cairo draws a word as <use> of a <symbol> per glyph
    bool well_formed = false;
};
// What the expat callbacks share while one document is read. The parser hands its address to each
// of them as the user pointer.
struct SvgReading {
    SvgDocument document;
    std::vector<Attributes> open;  // the attributes in force, the innermost element's last
    bool in_word = false;
};

void on_element(void* user, const XML_Char* name, const XML_Char** attributes) {
    auto& reading = *static_cast<SvgReading*>(user);
    auto& document = reading.document;
    // Starts from the attributes in force around this element and lets its own override them. A
    // font-family set on a group thus reaches the text element inside it.
    Attributes in_force = reading.open.empty() ? Attributes{} : reading.open.back();
    // expat passes attributes as one array of alternating names and values that ends with a null
    // pointer, hence the step of two.
    for (const XML_Char** at = attributes; *at != nullptr; at += 2) in_force[at[0]] = at[1];
    // Pushed for every start tag, whatever its name, because on_element_end pops for every end
    // tag. Skipping one here would unbalance the stack.
    reading.open.push_back(in_force);
    if (std::strcmp(name, "text") == 0) {
        document.words.push_back({"", in_force});
        reading.in_word = true;
    }
    if (std::strcmp(name, "symbol") == 0 || std::strcmp(name, "use") == 0) ++document.glyph_elements;
    // Looks only at the element's own attributes, not at inherited ones, and gives an empty string
    // for a missing one.
    const auto attribute = [&](const char* wanted) {
        for (const XML_Char** at = attributes; *at != nullptr; at += 2) {
            if (std::strcmp(at[0], wanted) == 0) return std::string(at[1]);
        }
        return std::string();
    };
    // The root's name is still empty only at the first start tag, and the first element of an XML
    // document is its root.
    if (document.root.empty()) {
        document.root = name;
        document.width = attribute("width");
        document.height = attribute("height");
    }
    if (std::strcmp(name, "path") == 0) document.paths.push_back({attribute("style"), attribute("d")});
}

void on_element_end(void* user, const XML_Char*) {
    auto& reading = *static_cast<SvgReading*>(user);
    reading.open.pop_back();
    // After an end tag no characters are collected until the next text element starts, so line
    // breaks between elements do not end up in a word.
    reading.in_word = false;
}

void on_characters(void* user, const XML_Char* characters, int length) {
    auto& reading = *static_cast<SvgReading*>(user);
    // expat may deliver one run of text in several calls, for example around an entity such as
    // &amp;, so the pieces are appended. They are not null-terminated, which is why the length is
    // passed on.
    if (reading.in_word)
        reading.document.words.back().text.append(characters, static_cast<std::size_t>(length));
}

// Reads the whole text in one call. The callbacks fill `reading`, which lives until the function
// returns, so the pointer given to the parser stays valid throughout the parse.
SvgDocument parse_svg(const std::string& bytes) {
    SvgReading reading;
    // The deleter frees the parser when the function returns. XML_Parser is a pointer to
    // XML_ParserStruct, which is the type unique_ptr has to be given.
    const std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate("UTF-8"),
                                                                         XML_ParserFree);
    XML_SetUserData(parser.get(), &reading);
    XML_SetElementHandler(parser.get(), on_element, on_element_end);
    XML_SetCharacterDataHandler(parser.get(), on_characters);
    // XML_TRUE says that no more input follows, so a document cut off before its root is closed
    // counts as an error and not as a pause.
    reading.document.well_formed =
        XML_Parse(parser.get(), bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) == XML_STATUS_OK;
    return reading.document;
}

// Cairo writes a fill as "fill:rgb(R%,G%,B%)"; each channel rounds back to its byte.
bool fills_with(const std::string& style, MapColour colour) {
    const std::size_t at = style.find("fill:rgb(");
    // A style without an rgb fill, such as that of a path that is only stroked, matches no colour.
    if (at == std::string::npos) return false;
    double red = 0;
    double green = 0;
    double blue = 0;
    // In the format %% stands for a percent sign. Unless three channels are read, the style is
    // taken as not matching.
    if (std::sscanf(style.c_str() + at, "fill:rgb(%lf%%,%lf%%,%lf%%)", &red, &green, &blue) != 3)
        return false;
    // Percentages carry limited digits, so the value is rounded, not cut: 50.196078% gives
    // 127.9999999, which must come back as 128.
    const auto byte = [](double percent) { return std::lround(percent * 255 / 100); };
    return byte(red) == colour.red && byte(green) == colour.green && byte(blue) == colour.blue;
}

// Whether one closed figure of the path data is exactly the cell's square (a lone cell forms a
// run of one).
bool outlines_cell(const std::string& data, Cell cell) {
    // Reads the path data as words separated by spaces and collects the corner points of one
    // figure at a time. A figure is judged by the smallest and largest x and y, so the corner it
    // starts from and the direction it runs in do not matter.
    std::istringstream words(data);
    std::string word;
    std::vector<double> xs;
    std::vector<double> ys;
    const auto is_the_cell = [&] {
        // No points have been collected before the first M. minmax_element would then return end
        // iterators, which must not be read.
        if (xs.empty()) return false;
        const auto [min_x, max_x] = std::minmax_element(xs.begin(), xs.end());
        const auto [min_y, max_y] = std::minmax_element(ys.begin(), ys.end());
        return *min_x == cell_left(cell) && *max_x == cell_left(cell) + MAP_CELL_PIXELS &&
               *min_y == cell_top(cell) && *max_y == cell_top(cell) + MAP_CELL_PIXELS;
    };
    while (words >> word) {
        if (word == "M") {
            // An M starts a new figure, so the one collected so far is complete and is judged
            // before its points are dropped.
            if (is_the_cell()) return true;
            xs.clear();
            ys.clear();
        }
        // Only move and line commands carry points to collect. Other words, such as the Z that
        // closes a figure, are read and passed over.
        if (word == "M" || word == "L") {
            double x = 0;
            double y = 0;
            words >> x >> y;
            xs.push_back(x);
            ys.push_back(y);
        }
    }
    // The last figure has no M after it and is judged here.
    return is_the_cell();
}

// Colour and outline must be found in the same path. One path may hold many figures of one colour,
// so outlines_cell searches all of its data.
bool svg_shows(const SvgDocument& document, Cell cell, MapColour colour) {
    return std::any_of(document.paths.begin(), document.paths.end(), [&](const SvgPath& path) {
        return fills_with(path.style, colour) && outlines_cell(path.data, cell);
    });
}

TEST(ScenarioMapTest, AnSvgIsWellFormedWithAShapeOfTheRightColourAtEachCell) {
    if (const std::string why = test::why_no_map_can_be_drawn(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    const auto store = footprint_store();
    std::string reason;
    // The extension in any letter case.
    ASSERT_TRUE(write_scenario_map(*store, FOOTPRINT, "Map.SVG", reason)) << reason;
    const SvgDocument document = parse_svg(read_file("Map.SVG"));
    // Asserted, because after a parse error the document holds only what came before the error.
    ASSERT_TRUE(document.well_formed);
    EXPECT_EQ(document.root, "svg");
    EXPECT_EQ(document.width, std::to_string(MAP_WIDTH) + "pt");
    EXPECT_EQ(document.height, std::to_string(MAP_HEIGHT) + "pt");
    EXPECT_TRUE(svg_shows(document, LARGE_SOURCE, MAP_RATE_HIGH));
    EXPECT_TRUE(svg_shows(document, SMALL_SOURCE, MAP_RATE_LOW));
    EXPECT_TRUE(svg_shows(document, RETIRED, MAP_RETIRED));
    EXPECT_TRUE(svg_shows(document, BOTH, MAP_BOTH));
    EXPECT_FALSE(svg_shows(document, NEIGHBOURS_EMPTY, MAP_RATE_HIGH)) << "the check finds what is not there";
}

// Gives an empty string for an attribute that neither the word nor a group around it sets.
std::string attribute_of(const SvgWord& word, const char* name) {
    const auto found = word.attributes.find(name);
    return found == word.attributes.end() ? std::string() : found->second;
}

// Every word the map shows, sorted: the composed words, the captions of the axes and of the
// legend, the numbers along the axes, and the decades inside a logarithmic colour bar.
std::vector<std::string> words_of_map(const MapText& text, const std::vector<std::string>& decades) {
    std::vector<std::string> words{text.title, text.subtitle, text.extent,       "column",
                                   "row",      "Cells",       text.scale_caption};
    words.insert(words.end(), text.legend.begin(), text.legend.end());
    words.insert(words.end(), text.scale_notes.begin(), text.scale_notes.end());
    words.insert(words.end(), decades.begin(), decades.end());
    // An empty end is not drawn: with a single magnitude there is no low end, and without sources
    // there is neither.
    for (const std::string& end : {text.scale_high, text.scale_low}) {
        if (!end.empty()) words.push_back(end);
    }
    // The numbers along the axes: round steps of 25 rows and 50 columns, with the first and last
    // subscript at the ends.
    for (const int row : {1, 25, 50, 75, 100, 125, 150, 165}) words.push_back(std::to_string(row));
    for (const int column : {1, 50, 100, 150, 200, 250, 300, 326}) words.push_back(std::to_string(column));
    // Sorting makes the comparison independent of the order of drawing but keeps repeats. The
    // plain footprint shows "50" three times: as a row, as a column and as the top of the scale,
    // so losing one of them is noticed.
    std::sort(words.begin(), words.end());
    return words;
}

std::vector<std::string> sorted_texts(const SvgDocument& document) {
    std::vector<std::string> texts;
    for (const SvgWord& word : document.words) texts.push_back(word.text);
    std::sort(texts.begin(), texts.end());
    return texts;
}

TEST(ScenarioMapTest, AnSvgHoldsEachWordAsTextWithItsExactCharactersAndNoGlyphOutlines) {
    if (const std::string why = test::why_no_map_can_be_drawn(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    struct Case {
        const char* label;
        MapScenario scenario;
        bool footprint;
        double rate_in_row_3;  // one more source cell when not 0
        std::vector<std::string> decades;
        const char* escaped_subtitle;  // as the file must hold it, when the names need escaping
    };
    // The first case covers markup characters, a run of two spaces, a byte that is not UTF-8 and
    // U+FFFF, which is valid UTF-8 but not allowed in XML. The last two must appear as \xHH text,
    // and the markup as entities.
    const Case cases[] = {
        {"names with markup, two spaces, a stray byte and a noncharacter",
         {"years&<sums>.txt", "\"retired\"  list\xff.txt", "sources\xef\xbf\xbf.txt", 2006, 2008},
         true,
         0,
         {},
         "tables: years&amp;&lt;sums&gt;.txt (years), &quot;retired&quot;  list\\xFF.txt (retired cells), "
         "sources\\xEF\\xBF\\xBF.txt (source cells)"},
        {"a logarithmic scale with its decades", FOOTPRINT, true, 0.01, {"0.1", "1", "10"}, nullptr},
        {"no cells at all", FOOTPRINT, false, 0, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto store = c.footprint ? footprint_store() : std::make_unique<GridStore>();
        // Widens the magnitudes to 0.01 up to 50, a ratio of 5000, so the scale turns logarithmic.
        // The powers of ten strictly between the ends are 0.1, 1 and 10, the decades expected.
        if (c.rate_in_row_3 != 0) store->source_rate.at(3, 1) = c.rate_in_row_3;
        std::string reason;
        ASSERT_TRUE(write_scenario_map(*store, c.scenario, "map.svg", reason)) << reason;
        const std::string bytes = read_file("map.svg");
        const SvgDocument document = parse_svg(bytes);
        ASSERT_TRUE(document.well_formed);
        // The expected words come from the same functions the tool offers for composing them, so
        // this test is about drawing and escaping. The wording itself is checked against fixed
        // text in a test further down.
        const MapText text = compose_map_text(c.scenario, count_map_cells(*store), rate_scale_of(*store));
        EXPECT_EQ(sorted_texts(document), words_of_map(text, c.decades));
        EXPECT_EQ(document.glyph_elements, 0);
        EXPECT_EQ(bytes.find("glyph"), std::string::npos) << "Cairo names a glyph's outline glyphN-M";
        if (c.escaped_subtitle != nullptr) {
            // The + 1 steps past the ">" to the first letter. If nothing is found, npos + 1 wraps
            // round to 0, which the next line catches.
            const std::size_t start = bytes.find(">tables: ") + 1;
            ASSERT_NE(start, 0U);
            // Compared in the raw file, because the parser has already turned the entities back
            // into characters.
            EXPECT_EQ(bytes.substr(start, bytes.find("</text>", start) - start), c.escaped_subtitle);
        }
        for (const SvgWord& word : document.words) {
            EXPECT_TRUE(attribute_of(word, "font-family").ends_with(", sans-serif")) << word.text;
            // Without this attribute an SVG viewer may merge the two spaces in a name into one.
            EXPECT_EQ(attribute_of(word, "xml:space"), "preserve") << word.text;
        }
    }
}

#if AUGPREP_HAVE_CAIRO

// The first family of a CSS font list, unquoted.
std::string first_family(const std::string& families) {
    // Without a comma find gives npos, and substr then takes the whole string. The list 'A B',
    // sans-serif yields A B once its quotes are erased.
    std::string family = families.substr(0, families.find(','));
    std::erase(family, '\'');
    std::erase(family, '"');
    return family;
}

// The word drawn alone on white as an SVG viewer that draws with Cairo would draw it: in the first
// family named, in its size, weight and fill, placed by its transformation with its anchor at x.
Picture drawn_alone(const SvgWord& word) {
    // Same size as the map, so that a pixel here and in the decoded PNG have the same index.
    cairo_surface_t* surface = test_cairo().image_surface_create(CAIRO_FORMAT_RGB24, MAP_WIDTH, MAP_HEIGHT);
    cairo_t* cr = test_cairo().create(surface);
    // A new surface starts out black, so it is painted white first. The caller tells ink from
    // ground by comparing with MAP_BACKGROUND.
    test_cairo().set_source_rgb(cr, 1, 1, 1);
    test_cairo().paint(cr);
    cairo_matrix_t matrix;
    // A word without a transform attribute is drawn with the identity, so its x and y are then map
    // pixels directly.
    test_cairo().matrix_init_identity(&matrix);
    const std::string transform = attribute_of(word, "transform");
    if (!transform.empty()) {
        // SVG lists a matrix column by column: xx, yx, xy, yy, then the shift x0, y0. Reading yx
        // and xy in the wrong order would turn a rotated word the other way.
        EXPECT_EQ(std::sscanf(transform.c_str(), "matrix(%lf %lf %lf %lf %lf %lf)", &matrix.xx, &matrix.yx,
                              &matrix.xy, &matrix.yy, &matrix.x0, &matrix.y0),
                  6)
            << transform;
    }
    test_cairo().set_matrix(cr, &matrix);
    test_cairo().select_font_face(
        cr, first_family(attribute_of(word, "font-family")).c_str(), CAIRO_FONT_SLANT_NORMAL,
        attribute_of(word, "font-weight") == "bold" ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    test_cairo().set_font_size(cr, std::stod(attribute_of(word, "font-size")));
    cairo_text_extents_t extents;
    // Measured after the font and size are set, as the extents depend on both.
    test_cairo().text_extents(cr, word.text.c_str(), &extents);
    const std::string anchor = attribute_of(word, "text-anchor");
    // Cairo starts a word at its left end, while SVG may anchor it at the middle or the end. With
    // an advance of 40, a middle anchor at x = 100 starts the word at 80 and an end anchor at 60.
    const double shift = anchor == "middle" ? extents.x_advance / 2
                         : anchor == "end"  ? extents.x_advance
                                            : 0.0;
    // -1 is no channel value, so a channel that is not read cannot pass for a real 0.
    int red = -1;
    int green = -1;
    int blue = -1;
    EXPECT_EQ(std::sscanf(attribute_of(word, "fill").c_str(), "rgb(%d,%d,%d)", &red, &green, &blue), 3);
    test_cairo().set_source_rgb(cr, red / 255.0, green / 255.0, blue / 255.0);
    test_cairo().move_to(cr, std::stod(attribute_of(word, "x")) - shift, std::stod(attribute_of(word, "y")));
    test_cairo().show_text(cr, word.text.c_str());
    test_cairo().destroy(cr);
    // The pixels are copied before the surface that owns them is destroyed.
    Picture picture = picture_of(surface);
    test_cairo().surface_destroy(surface);
    return picture;
}

#else

// Counterpart of the empty decode_png for a build without Cairo, needed only to compile the test
// below.
Picture drawn_alone(const SvgWord&) {
    return {};
}

#endif

// Each word of the SVG, drawn by its own attributes, inks exactly the pixels the PNG inks for
// it: the same place, alignment, turn, font, size, weight and colour.
TEST(ScenarioMapTest, AnSvgWordLiesWhereThePngDrawsItInTheSameFontSizeAndWeight) {
    if (const std::string why = test::why_no_map_can_be_drawn(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    auto store = footprint_store();
    store->source_rate.at(3, 1) = 0.01;  // a logarithmic bar, with decades between its ends
    std::string reason;
    ASSERT_TRUE(write_scenario_map(*store, FOOTPRINT, "map.png", reason)) << reason;
    ASSERT_TRUE(write_scenario_map(*store, FOOTPRINT, "map.svg", reason)) << reason;
    const Picture png = decode_png("map.png");
    // The loop below uses one index for both pictures, so the PNG must have exactly as many pixels
    // as the picture drawn here.
    ASSERT_EQ(png.pixels.size(), std::size_t{MAP_WIDTH} * MAP_HEIGHT);
    const SvgDocument document = parse_svg(read_file("map.svg"));
    ASSERT_TRUE(document.well_formed);
    ASSERT_FALSE(document.words.empty());
    for (const SvgWord& word : document.words) {
        const Picture alone = drawn_alone(word);
        int inked = 0;
        int differing = 0;
        for (std::size_t i = 0; i < alone.pixels.size(); ++i) {
            // Only inked pixels are compared, because the PNG also holds the grid and the other
            // words. Softened edge pixels count as ink too, so a word shifted by a fraction of a
            // pixel is noticed.
            if (alone.pixels[i] == MAP_BACKGROUND) continue;
            ++inked;
            differing += png.pixels[i] == alone.pixels[i] ? 0 : 1;
        }
        // A word that drew nothing would have no differing pixels and would otherwise pass.
        EXPECT_GT(inked, 0) << "\"" << word.text << "\" shows nothing";
        EXPECT_EQ(differing, 0) << "\"" << word.text << "\": " << differing << " of its " << inked
                                << " pixels differ from the PNG";
    }
}

TEST(ScenarioMapTest, AFailedWriteLeavesTheOldMapAndGivesTheErrorLine) {
    if (const std::string why = test::why_no_map_can_be_drawn(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    write_file("map.png", "old map");
    const auto store = footprint_store();
    std::string reason;
    // Starts as true, so that the check for false below can only pass on the call's own answer.
    bool written = true;
    {
        // Lives in its own block, so the injected failure is over before the directory and the old
        // map are read.
        FaultyPlatform faulty;
        faulty.fail(Call::open, 1, EACCES);  // the directory refuses the new file
        written = write_scenario_map(*store, FOOTPRINT, "map.png", reason);
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(reason, std::strerror(EACCES));
    EXPECT_EQ(read_file("map.png"), "old map");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"map.png"});
    EXPECT_EQ(map_failure_line("map.png", reason), "augprep: cannot write map map.png: Permission denied\n");
}

TEST(ScenarioMapTest, ANameWithoutPngOrSvgOrWithoutCairoWritesNothing) {
    TempDir dir;
    const auto store = footprint_store();
    std::string reason;
    // Does not skip without Cairo, as both builds have an answer to check. With map support the
    // extension is at fault and gives EINVAL; without it even a .png name gives ENOTSUP.
    EXPECT_FALSE(write_scenario_map(*store, FOOTPRINT, map_support_built() ? "map.jpg" : "map.png", reason));
    EXPECT_EQ(reason, std::strerror(map_support_built() ? EINVAL : ENOTSUP));
    EXPECT_TRUE(dir.entries().empty());
}

TEST(ScenarioMapTest, TheFormatFollowsTheExtensionInAnyCase) {
    struct Case {
        const char* name;
        MapFormat format;
    };
    // The format comes from what follows the last dot of the last path component: "map.png.bak"
    // and "maps.png/map" have .png in them but not at the end of the name.
    const Case cases[] = {
        {"map.png", MapFormat::png},       {"MAP.PNG", MapFormat::png},   {"maps/run.1.Png", MapFormat::png},
        {"map.svg", MapFormat::svg},       {"a.SvG", MapFormat::svg},     {"map.jpg", MapFormat::none},
        {"map", MapFormat::none},          {"map.", MapFormat::none},     {"map.png.bak", MapFormat::none},
        {"maps.png/map", MapFormat::none}, {"map.pngx", MapFormat::none},
    };
    for (const Case& c : cases) EXPECT_EQ(map_format_of(c.name), c.format) << c.name;
}

TEST(ScenarioMapTest, AMapNameIsRefusedUpFrontForEachReason) {
    TempDir dir;
    write_file("old.png", "an old map");
    write_file("target.png", "kept");
    fs::create_symlink("target.png", "link.png");
    // The target of this link does not exist. It must still be refused as a link, so the check has
    // to look at the link itself and not at what it leads to.
    fs::create_symlink("nowhere.png", "dangling.svg");
    ASSERT_EQ(::mkfifo("pipe.png", 0600), 0);
    fs::create_directory("folder.png");
    struct Case {
        const char* name;
        bool built;
        std::string complaint;
    };
    // The file kinds are refused although their names end correctly. An existing regular file and
    // a name not yet taken are both accepted. The control byte in the .gif name must come back as
    // \x1B, so that the message cannot steer a terminal.
    const Case cases[] = {
        {"map.png", false, "--map needs Cairo, and this augprep was built without it"},
        {"new.png", true, ""},
        {"old.png", true, ""},
        {"NEW.SVG", true, ""},
        {"map.jpg", true, "--map map.jpg: the name must end in .png or .svg"},
        {"map", true, "--map map: the name must end in .png or .svg"},
        {"a\x1b[2J.gif", true, "--map a\\x1B[2J.gif: the name must end in .png or .svg"},
        {"link.png", true, "--map link.png is a symbolic link; the map is written only as a regular file"},
        {"dangling.svg", true,
         "--map dangling.svg is a symbolic link; the map is written only as a regular file"},
        {"pipe.png", true, "--map pipe.png is a named pipe; the map is written only as a regular file"},
        {"folder.png", true, "--map folder.png is a directory; the map is written only as a regular file"},
        {"/dev/null.png", true, ""},
    };
    // Whether Cairo was built in is passed as an argument, so both answers are tested in either
    // build.
    for (const Case& c : cases) EXPECT_EQ(map_option_complaint(c.name, c.built), c.complaint) << c.name;
    // An existing device whose name also has no extension: the complaint is about the name, so the
    // name is judged before the kind of file.
    EXPECT_EQ(map_option_complaint("/dev/null", true), "--map /dev/null: the name must end in .png or .svg");
    // Asking about link.png must not write through to its target.
    EXPECT_EQ(read_file("target.png"), "kept");
}

TEST(ScenarioMapTest, TheWordsGiveTheTablesTheRangeTheCountsAndTheScale) {
    const auto store = footprint_store();
    const MapText text = compose_map_text(FOOTPRINT, count_map_cells(*store), rate_scale_of(*store));
    // A cell in both roles is counted in each total, so 2 retired and 3 source cells with 1 in
    // common make 4 marked cells, not 5.
    EXPECT_EQ(text.title,
              "Scenario map, years 2006 to 2008: 2 retired cells, 3 source cells, 1 in both roles");
    EXPECT_EQ(text.subtitle,
              "tables: years.txt (years), retired.txt (retired cells), sources.txt (source cells)");
    // The ranges are the smallest and largest row and column of each kind taken separately. The
    // source cells (160, 2), (100, 200) and (40, 326) give rows 40 to 160 and columns 2 to 326.
    EXPECT_EQ(text.extent,
              "retired cells in rows 1 to 40, columns 300 to 326; source cells in rows 40 to 160, "
              "columns 2 to 326");
    // Here the kinds do not overlap, unlike in the title: 1 + 2 + 1 + 53786 adds up to the 53790
    // cells of the grid.
    EXPECT_EQ(text.legend, (std::array<std::string, 4>{"retired only: 1", "source only: 2",
                                                       "retired and source: 1", "neither: 53786"}));
    EXPECT_EQ(text.scale_caption, "Source rate (magnitude)");
    // The top of the scale is the magnitude of -50, so it is shown without the sign; the note
    // below says how many rates were negative.
    EXPECT_EQ(text.scale_high, "50");
    EXPECT_EQ(text.scale_low, "5");
    EXPECT_EQ(text.scale_notes,
              (std::vector<std::string>{"in table units; linear scale", "1 negative, shaded by size"}));

    struct Case {
        const char* label;
        std::vector<double> rates;
        MapScenario scenario;
        std::string title;
        std::string extent;
        std::string high;
        std::string low;
        std::vector<std::string> notes;
    };
    // Covers the texts that change with the counts: singular and plural, a single year, a range
    // that runs backwards and so is marked "(none)", an empty kind, and a scale with one end or
    // none. Rates from 0.001 to 1 span a factor of 1000, more than two decades, so that scale is
    // logarithmic.
    const Case cases[] = {
        {"no sources",
         {},
         {"y", "r", "s", 2006, 2006},
         "Scenario map, year 2006: 0 retired cells, 0 source cells, 0 in both roles",
         "no retired cells; no source cells",
         "",
         "",
         {"no source cells"}},
        {"one magnitude",
         {-7, 7},
         {"y", "r", "s", 2010, 2006},
         "Scenario map, years 2010 to 2006 (none): 0 retired cells, 2 source cells, 0 in both roles",
         "no retired cells; source cells in row 3, columns 1 to 2",
         "7",
         "",
         {"in table units; one magnitude", "1 negative, shaded by size"}},
        {"three decades",
         {0.001, 0.25, 1},
         {"y", "r", "s", 1, 2},
         "Scenario map, years 1 to 2: 0 retired cells, 3 source cells, 0 in both roles",
         "no retired cells; source cells in row 3, columns 1 to 3",
         "1",
         "0.001",
         {"in table units; log scale"}},
        {"one cell",
         {0.1},
         {"y", "r", "s", 1, 2},
         "Scenario map, years 1 to 2: 0 retired cells, 1 source cell, 0 in both roles",
         "no retired cells; source cells in row 3, column 1",
         "0.1",
         "",
         {"in table units; one magnitude"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto rates = std::make_unique<GridStore>();
        // The rates go into row 3 from column 1 on, so three rates are described as columns 1 to
        // 3.
        int column = 1;
        for (const double rate : c.rates) rates->source_rate.at(3, column++) = rate;
        const MapText shown = compose_map_text(c.scenario, count_map_cells(*rates), rate_scale_of(*rates));
        EXPECT_EQ(shown.title, c.title);
        EXPECT_EQ(shown.extent, c.extent);
        EXPECT_EQ(shown.scale_high, c.high);
        EXPECT_EQ(shown.scale_low, c.low);
        EXPECT_EQ(shown.scale_notes, c.notes);
    }
}

TEST(ScenarioMapTest, NamesAreDrawnAsValidUtf8WithEveryOtherByteInHex) {
    struct Case {
        std::string name;
        std::string shown;
    };
    // Bytes that are not valid UTF-8 appear one by one as \xHH: lone continuation bytes, overlong
    // forms, surrogates, values above U+10FFFF and sequences cut short, after which the following
    // x is kept. Valid characters appear as they are, except control characters: U+0085 is written
    // in hex, U+00A0 beside it is not. The name with a null byte is built with its length, as a
    // plain literal would end there.
    const Case cases[] = {
        {"retired.txt", "retired.txt"},
        {"karte-\xc3\xbc-\xe6\x97\xa5-\xf0\x9f\x8c\x8a.txt",
         "karte-\xc3\xbc-\xe6\x97\xa5-\xf0\x9f\x8c\x8a.txt"},
        {"latin1-\xfc.txt", "latin1-\\xFC.txt"},
        {"lone-\x80-\xbf", "lone-\\x80-\\xBF"},
        {"overlong-\xc0\xaf", "overlong-\\xC0\\xAF"},
        {"surrogate-\xed\xa0\x80", "surrogate-\\xED\\xA0\\x80"},
        {"above-\xf4\x90\x80\x80", "above-\\xF4\\x90\\x80\\x80"},
        {"cut-\xe6\x97", "cut-\\xE6\\x97"},
        {"cut-\xe6\x97x", "cut-\\xE6\\x97x"},
        {"line\nfeed\x1b[2J\x7f", "line\\x0Afeed\\x1B[2J\\x7F"},
        {"c1-\xc2\x85-nbsp-\xc2\xa0", "c1-\\xC2\\x85-nbsp-\xc2\xa0"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        // Unicode's noncharacters, which neither Cairo nor XML takes, beside their neighbours.
        {"max-\xef\xbf\xbf-\xef\xbf\xbe", "max-\\xEF\\xBF\\xBF-\\xEF\\xBF\\xBE"},
        {"replacement-\xef\xbf\xbd", "replacement-\xef\xbf\xbd"},
        {"arabic-\xef\xb7\x8f-\xef\xb7\x90-\xef\xb7\xaf-\xef\xb7\xb0",
         "arabic-\xef\xb7\x8f-\\xEF\\xB7\\x90-\\xEF\\xB7\\xAF-\xef\xb7\xb0"},
        {"plane1-\xf0\x9f\xbf\xbf-plane16-\xf4\x8f\xbf\xbe-\xf4\x8f\xbf\xbd",
         "plane1-\\xF0\\x9F\\xBF\\xBF-plane16-\\xF4\\x8F\\xBF\\xBE-\xf4\x8f\xbf\xbd"},
    };
    for (const Case& c : cases) EXPECT_EQ(drawable_text(c.name), c.shown) << c.name;
    // A long name keeps its end, counted in characters.
    EXPECT_EQ(drawable_text("/very/long/path/to/retired.txt", 12), "\u2026retired.txt");
    // Four characters in eight bytes with a limit of 3: the ellipsis takes one place and the last
    // two characters the others. Counting bytes would cut a character in half.
    EXPECT_EQ(drawable_text("\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc", 3), "\u2026\xc3\xbc\xc3\xbc");
    // A name exactly as long as the limit is not shortened.
    EXPECT_EQ(drawable_text("abc", 3), "abc");
}

TEST(ScenarioMapTest, TableNamesAreShownFromTheRunDirectory) {
    EXPECT_EQ(name_from("/home/ana/run", "/home/ana/run/retired.txt"), "retired.txt");
    EXPECT_EQ(name_from("/home/ana/run/", "/home/ana/run/in/retired.txt"), "in/retired.txt");
    // The directory is a prefix of this path as text but not as a folder, so the name must stay
    // whole.
    EXPECT_EQ(name_from("/home/ana/run", "/home/ana/run2/retired.txt"), "/home/ana/run2/retired.txt");
    // The root already ends in a slash; expecting a second one after it would leave the name
    // unshortened.
    EXPECT_EQ(name_from("/", "/retired.txt"), "retired.txt");
    // With no run directory given, the name is shown as it is.
    EXPECT_EQ(name_from("", "/dev/stdin"), "/dev/stdin");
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
    // The linear middle of 10 and 120.5 is 130.5 / 2 = 65.25. The scale turns logarithmic only
    // when the largest magnitude is more than 100 times the smallest. On 0.001 to 1, which is
    // three decades, 0.01 lies one decade up, at 1/3. With a single magnitude there is no range to
    // divide by, and its position is the top.
    const Case cases[] = {
        {"linear, smallest", {10, 80.25, 120.5}, 10, 0.0, false},
        {"linear, largest", {10, 80.25, 120.5}, 120.5, 1.0, false},
        {"linear, middle", {10, 80.25, 120.5}, 65.25, 0.5, false},
        {"negative rates by their magnitude", {-10, 30}, -20, 0.5, false},
        {"two decades exactly stay linear", {1, 100}, 50.5, 0.5, false},
        {"more than two decades is logarithmic", {1, 100.0000001}, 10, 0.5, true},
        {"three decades, one up", {0.001, 1}, 0.01, 1.0 / 3, true},
        {"a single magnitude is at the top", {-7, 7}, 7, 1.0, false},
        {"an infinite rate sets no end and is at the top", {1, 2, INF}, INF, 1.0, false},
        {"a NaN rate is at the top", {1, 2, NAN}, NAN, 1.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto store = std::make_unique<GridStore>();
        int column = 1;
        for (const double rate : c.rates) store->source_rate.at(7, column++) = rate;
        const RateScale scale = rate_scale_of(*store);
        EXPECT_EQ(scale.logarithmic, c.logarithmic);
        // Compared with a tolerance, because logarithms and divisions round, and because the
        // largest rate of 100.0000001 puts 10 a trace below the middle.
        EXPECT_NEAR(scale.position(c.probe), c.position, 1e-6);
    }
}

// Colour blindness simulated (Machado, Oliveira and Fernandes 2009, full severity, on linear
// RGB), the colours compared by their CIELAB distance: every kind of cell, and every point of the
// rate scale, stays at least MIN_DISTANCE from every other kind for normal vision and for each
// of the three dichromacies. 30 is far beyond a just noticeable difference (about 2.3).
using Matrix = std::array<std::array<double, 3>, 3>;
constexpr double MIN_DISTANCE = 30;

// Turns an 8-bit colour into CIELAB as seen through `vision`: the channels are made linear,
// multiplied by the matrix, converted to XYZ and then to L, a, b. The matrix must be applied to
// linear values, so the first step cannot be left out or moved.
std::array<double, 3> lab_seen(MapColour colour, const Matrix& vision) {
    // Undoes the sRGB curve, which is a straight line near black and a power above it.
    const auto linear = [](std::uint8_t channel) {
        const double c = channel / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    const std::array<double, 3> rgb{linear(colour.red), linear(colour.green), linear(colour.blue)};
    std::array<double, 3> seen{};
    for (std::size_t i = 0; i < 3; ++i) {
        // The matrices have negative entries and entries above 1, so a result can leave the range
        // of a colour. Full green under protanopia gives 1.052583 for red and -0.048116 for blue,
        // which become 1 and 0.
        seen[i] = std::clamp(vision[i][0] * rgb[0] + vision[i][1] * rgb[1] + vision[i][2] * rgb[2], 0.0, 1.0);
    }
    // Divided by the x of the white point, so that white comes out as about 1 in x, y and z and
    // therefore gets a and b near 0.
    const double x = (0.4124 * seen[0] + 0.3576 * seen[1] + 0.1805 * seen[2]) / 0.95047;
    const double y = 0.2126 * seen[0] + 0.7152 * seen[1] + 0.0722 * seen[2];
    const double z = (0.0193 * seen[0] + 0.1192 * seen[1] + 0.9505 * seen[2]) / 1.08883;
    // The cube root is too steep near 0, so CIELAB uses a straight line for small values. For
    // white f is 1, which gives a lightness of 116 - 16 = 100.
    const auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116; };
    return {116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))};
}

// The straight-line distance between the two colours in L, a, b, with lightness and hue
// differences weighed alike.
double distance_seen(MapColour first, MapColour second, const Matrix& vision) {
    const auto a = lab_seen(first, vision);
    const auto b = lab_seen(second, vision);
    return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

TEST(ScenarioMapTest, TheKindsOfCellStayApartForColourBlindReaders) {
    struct Vision {
        const char* name;
        Matrix matrix;
    };
    // Each row gives one output channel from red, green and blue. The rows add up to about 1, for
    // example 0.152286 + 1.052583 - 0.204868, so greys stay grey and only hues shift.
    const Vision visions[] = {
        {"normal", {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}},
        {"protanopia",
         {{{0.152286, 1.052583, -0.204868},
           {0.114503, 0.786281, 0.099216},
           {-0.003882, -0.048116, 1.051998}}}},
        {"deuteranopia",
         {{{0.367322, 0.860646, -0.227968},
           {0.280085, 0.672501, 0.047413},
           {-0.011820, 0.042940, 0.968881}}}},
        {"tritanopia",
         {{{1.255528, -0.076749, -0.178779},
           {-0.078411, 0.930809, 0.147602},
           {0.004733, 0.691367, 0.303900}}}},
    };
    struct Kind {
        const char* name;
        MapColour colour;
    };
    // Source cells are not in this list, since they have no single colour; they are covered by the
    // walk along the rate scale.
    const Kind kinds[] = {{"retired", MAP_RETIRED}, {"both", MAP_BOTH}, {"empty", MAP_EMPTY}};
    for (const Vision& vision : visions) {
        SCOPED_TRACE(vision.name);
        for (const Kind& first : kinds) {
            for (const Kind& second : kinds) {
                // Both references point into the same array, so comparing addresses takes each
                // pair once and leaves out a colour against itself: 3 pairs from 3 kinds.
                if (&first < &second) {
                    EXPECT_GE(distance_seen(first.colour, second.colour, vision.matrix), MIN_DISTANCE)
                        << first.name << " against " << second.name;
                }
            }
            // Samples the scale at 101 points with both ends, since a colour between two well
            // separated ends could still come close to one of the fixed colours.
            for (int step = 0; step <= 100; ++step) {
                EXPECT_GE(distance_seen(first.colour, rate_colour(step / 100.0), vision.matrix), MIN_DISTANCE)
                    << first.name << " against the rate scale at " << step << "%";
            }
        }
        // The scale itself reads from light to dark for everyone.
        EXPECT_GT(lab_seen(MAP_RATE_LOW, vision.matrix)[0], lab_seen(MAP_RATE_HIGH, vision.matrix)[0] + 40);
    }
}

TEST(ScenarioMapTest, TheFailureLineShowsControlBytesInHex) {
    struct Case {
        std::string file;
        std::string shown;
    };
    // Control bytes are written in hex, while the space and the UTF-8 letter stay as they are. The
    // third name is given its length of 9, because it holds a null byte in the middle.
    const Case cases[] = {
        {"maps/run 1.png", "maps/run 1.png"},
        {"a\nb\x1b[2J.png", "a\\x0Ab\\x1B[2J.png"},
        {std::string("nul\0tab\t\x7f", 9), "nul\\x00tab\\x09\\x7F"},
        {"karte-\xc3\xbc.png", "karte-\xc3\xbc.png"},
    };
    for (const Case& c : cases) {
        // The expected line uses strerror as well, so the test does not depend on the system's
        // wording of the error.
        EXPECT_EQ(map_failure_line(c.file, std::strerror(ENOSPC)),
                  "augprep: cannot write map " + c.shown + ": " + std::strerror(ENOSPC) + "\n");
    }
}

}  // namespace
}  // namespace augprep
