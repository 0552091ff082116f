#include "map/cairo_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "map/scenario_map.h"
#include "stop/messages.h"
#include "support/map_drawable.h"
#include "support/temp_dir.h"

namespace augprep {
namespace {

// Linked, Cairo would be in every process of the tool from its start. Asked in a process started
// afresh for this test alone (the "threadsafe" style runs the test program again), so that no
// earlier test of this program can have drawn a map.
TEST(CairoLibraryTest, CairoIsInAProcessOnlyOnceItIsLoaded) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(cairo_library_loaded() ? 1 : 0), ::testing::ExitedWithCode(0), "")
        << "libcairo.so.2 is in a process that drew no map";
    // And the question sees Cairo once it is there, or the answer above would prove nothing.
    if (const std::string why = test::why_no_map_can_be_drawn(); !why.empty()) GTEST_SKIP() << why;
    EXPECT_TRUE(cairo_library_loaded());
}

#if AUGPREP_HAVE_CAIRO

// A load that fails gives no table and the dynamic loader's own words, which the map's failure
// line carries after the file's name as it carries an errno's text; a library that loaded but
// lacks a function is closed again.
TEST(CairoLibraryTest, AFailedLoadGivesNoTableAndTheLoadersWordsForTheFailureLine) {
    const test::TempDir dir;
    test::write_file("libcairo.so.2", "not a shared library\n");
    const std::string not_elf = (std::filesystem::current_path() / "libcairo.so.2").string();
    struct Case {
        const char* label;
        std::string file;
        std::string failure_start;  // the whole failure where the loader's words are fixed
        bool whole;
    };
    const Case cases[] = {
        {"no such library", "libaugprep-absent-cairo.so.2",
         "libaugprep-absent-cairo.so.2: cannot open shared object file: No such file or directory", true},
        {"a file that is no shared library", not_elf, not_elf + ": ", false},
        {"a library without Cairo's functions", NOT_CAIRO_LIBRARY,
         std::string(NOT_CAIRO_LIBRARY) + ": undefined symbol: cairo_create", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const CairoLoad load = load_cairo_library(c.file.c_str());
        EXPECT_FALSE(load.library.has_value());
        if (c.whole) {
            EXPECT_EQ(load.failure, c.failure_start);
        } else {
            EXPECT_TRUE(load.failure.starts_with(c.failure_start)) << load.failure;
            EXPECT_GT(load.failure.size(), c.failure_start.size()) << "the loader's reason is missing";
        }
        EXPECT_EQ(map_failure_line("map.png", load.failure),
                  message_line(Message::map_not_written, "map.png", load.failure));
        EXPECT_EQ(map_failure_line("map.png", load.failure),
                  "augprep: cannot write map map.png: " + load.failure + "\n");
    }
    EXPECT_EQ(dlopen(NOT_CAIRO_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr)
        << "the library without Cairo's functions was left open";
}

#endif

}  // namespace
}  // namespace augprep
