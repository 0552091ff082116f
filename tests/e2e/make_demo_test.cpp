// build/make_demo, the example scenario writer: what it answers to a request for help or a
// mistyped option, and that a scenario it writes never carries an older run's marker.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/map_drawable.h"
#include "support/temp_dir.h"

namespace augprep::test {
namespace {

ChildResult make_demo(const TempDir& root, const std::string& argument) {
    ChildOptions options;
    options.program = MAKE_DEMO_BINARY;
    options.directory = root.path();
    options.arguments = {argument};
    return run_child(options, "");
}

bool starts_with(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
}

TEST(MakeDemo, AnswersHelpAndRefusesANameThatLooksLikeAnOption) {
    TempDir root{TempDir::by_path};
    const ChildResult help = make_demo(root, "--help");
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_TRUE(starts_with(help.output, "usage: make_demo [--years N] [--rich] DIR\n")) << help.output;
    for (const char* option : {"-x", "--dir=demo", "-", "--years"}) {
        SCOPED_TRACE(option);
        const ChildResult refused = make_demo(root, option);
        EXPECT_EQ(refused.exit_status, 2);
        EXPECT_TRUE(starts_with(refused.error, "usage: make_demo [--years N] [--rich] DIR\n"))
            << refused.error;
    }
    EXPECT_TRUE(directory_entries(root.path()).empty()) << "a directory was made";
}

TEST(MakeDemo, WritesIntoANewOrEmptyDirectoryOnlyAndKeepsNoOldMarker) {
    TempDir root{TempDir::by_path};
    ASSERT_EQ(make_demo(root, "fresh").exit_status, 0);
    EXPECT_FALSE(path_exists(root.file("fresh/Already.Ran")));
    EXPECT_TRUE(path_exists(root.file("fresh/2007.09.rcg")));

    ASSERT_EQ(::mkdir(root.file("empty").c_str(), 0777), 0);
    EXPECT_EQ(make_demo(root, "empty").exit_status, 0);
    EXPECT_TRUE(path_exists(root.file("empty/answers.txt")));

    // A directory that held a run: refused, and left as it was.
    write_file(root.file("fresh/Already.Ran"), " You already ran this program once\r\n");
    write_file(root.file("fresh/2006.mi"), "augmented once\n");
    const ChildResult again = make_demo(root, "fresh");
    EXPECT_EQ(again.exit_status, 1);
    EXPECT_TRUE(starts_with(again.error, "make_demo: fresh already exists and is not an empty directory"))
        << again.error;
    EXPECT_EQ(read_file(root.file("fresh/2006.mi")), "augmented once\n");
    EXPECT_TRUE(path_exists(root.file("fresh/Already.Ran")));

    write_file(root.file("a-file"), "");
    EXPECT_EQ(make_demo(root, "a-file").exit_status, 1);
}

// The rich scenario is for the map: its check passes and counts the blocks, the river and the
// cells where they meet.
TEST(MakeDemo, TheRichScenarioChecksSoundAndHasCellsOfEachKind) {
    if (const std::string why = why_no_map_can_be_drawn(); !why.empty()) GTEST_SKIP() << why;
    TempDir root{TempDir::by_path};
    ChildOptions options;
    options.program = MAKE_DEMO_BINARY;
    options.directory = root.path();
    options.arguments = {"--rich", "rich"};
    ASSERT_EQ(run_child(options, "").exit_status, 0);
    const ChildResult check =
        run_in(root.file("rich"), read_file(root.file("rich/answers.txt")), {"--check", "--map", "map.png"});
    ASSERT_EQ(check.exit_status, 0) << check.error;
    EXPECT_NE(check.output.find("check: scenario: 1634 retired cells, 402 source cells, 32 both\n"),
              std::string::npos)
        << check.output;
    EXPECT_TRUE(path_exists(root.file("rich/map.png")));
}

}  // namespace
}  // namespace augprep::test
