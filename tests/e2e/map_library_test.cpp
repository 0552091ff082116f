// Cairo comes into the tool only to draw a map: the binary does not name it among the libraries
// it needs, a run waiting in its dialogue has not loaded it, and a libcairo.so.2 that cannot be
// loaded ends a check with --map in the map's one failure line and status 1, the rest of the
// check as it would be without the map.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "map/cairo_library.h"
#include "map/scenario_map.h"
#include "stop/exit_status.h"
#include "stop/messages.h"
#include "support/child_process.h"
#include "support/map_drawable.h"
#include "support/scenario.h"
#include "support/temp_dir.h"

namespace augprep::test {
namespace {

constexpr const char* READELF = "/usr/bin/readelf";
constexpr const char* FIRST_PROMPT = "Enter the name of the augmentation years file";

void write_one_year_scenario(const std::string& directory) {
    write_tables(directory, small_scenario("2006 0.5\n"));
    write_year(directory, 2006, 1);
}

TEST(MapLibrary, TheToolDoesNotNeedCairoToStart) {
    if (!path_exists(READELF)) GTEST_SKIP() << READELF << " is not installed (Debian: binutils)";
    ChildOptions options;
    options.program = READELF;
    options.arguments = {"--dynamic", AUGPREP_BINARY};
    const ChildResult dynamic = run_child(options, "");
    ASSERT_EQ(dynamic.exit_status, 0) << dynamic.error;
    ASSERT_NE(dynamic.output.find("(NEEDED)"), std::string::npos) << dynamic.output;
    EXPECT_EQ(dynamic.output.find("libcairo"), std::string::npos) << dynamic.output;
}

// Even a check that is to draw a map has not loaded Cairo before it draws it.
TEST(MapLibrary, ARunWaitingInItsDialogueHasNotLoadedCairo) {
    struct Case {
        const char* label;
        std::vector<std::string> arguments;
        bool draws_map;
    };
    const Case cases[] = {
        {"a run", {}, false},
        {"a check", {"--check"}, false},
        {"a check with a map", {"--check", "--map", "map.png"}, true},
    };
    const bool drawable = why_no_map_can_be_drawn().empty();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir{TempDir::by_path};
        write_one_year_scenario(dir.path());
        ChildOptions options;
        options.directory = dir.path();
        options.arguments = c.arguments;
        RunningChild child(options);
        ASSERT_TRUE(child.wait_for_output(FIRST_PROMPT)) << child.output_so_far();
        const std::string maps = read_file("/proc/" + std::to_string(child.pid()) + "/maps");
        ASSERT_NE(maps.find("libc.so"), std::string::npos) << "the libraries of the process were not read";
        EXPECT_EQ(maps.find("libcairo"), std::string::npos) << maps;
        child.write_input(answers(2006, 2006));
        const ChildResult result = child.finish();
        EXPECT_EQ(result.exit_status, c.draws_map && !drawable ? 1 : 0) << result.error;
        EXPECT_EQ(path_exists(dir.file("map.png")), c.draws_map && drawable);
    }
}

#if AUGPREP_HAVE_CAIRO

TEST(MapLibrary, ACairoThatCannotBeLoadedEndsTheCheckWithTheMapsLineAndStatusOne) {
    const TempDir not_elf_folder{TempDir::by_path};
    write_file(not_elf_folder.file("libcairo.so.2"), "not a shared library\n");
    struct Case {
        const char* label;
        std::string folder;  // where the dynamic loader finds a libcairo.so.2 first
    };
    const Case cases[] = {
        {"a file that is no shared library", not_elf_folder.path()},
        {"a library without Cairo's functions",
         std::filesystem::path(NOT_CAIRO_LIBRARY).parent_path().string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir{TempDir::by_path};
        write_one_year_scenario(dir.path());
        ChildOptions options;
        options.directory = dir.path();
        options.environment = {"LD_LIBRARY_PATH=" + c.folder};
        options.arguments = {"--check"};
        const ChildResult without_map = run_child(options, answers(2006, 2006));
        ASSERT_EQ(without_map.exit_status, 0) << without_map.error;
        const auto before = directory_contents(dir.path());

        options.arguments = {"--check", "--map", "map.png"};
        const ChildResult with_map = run_child(options, answers(2006, 2006));
        const std::string reason = load_cairo_library((c.folder + "/libcairo.so.2").c_str()).failure;
        ASSERT_FALSE(reason.empty());
        EXPECT_EQ(with_map.exit_status, status_number(ExitStatus::map_not_written));
        EXPECT_EQ(with_map.error,
                  without_map.error + message_line(Message::map_not_written, "map.png", reason));
        EXPECT_EQ(with_map.output, without_map.output);
        EXPECT_EQ(directory_contents(dir.path()), before);
    }
}

#endif

}  // namespace
}  // namespace augprep::test
