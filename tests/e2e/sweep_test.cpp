// examples/sweep.sh and examples/sweep.slurm over generated scenario directories: which
// directories are run, which are refused or skipped before anything runs, what each run is fed,
// and how a failure is named. The real augprep runs the scenarios; a stand-in that records its
// input checks the answers the scripts feed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/scenario.h"

namespace augprep::test {
namespace {

// tests/e2e/sweep_test.cpp -> the repository root.
const std::filesystem::path REPOSITORY =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
const std::string SWEEP_SCRIPT = (REPOSITORY / "examples" / "sweep.sh").string();
const std::string SLURM_SCRIPT = (REPOSITORY / "examples" / "sweep.slurm").string();
constexpr const char* MARKER_BYTES = " You already ran this program once\r\n";
constexpr const char* DEMO_YEARS[] = {"2006", "2007"};

// Every grid file of a demo scenario, by name.
using GridSnapshot = std::map<std::string, std::string>;

GridSnapshot grid_files(const std::string& directory) {
    GridSnapshot files;
    for (const char* year : DEMO_YEARS) {
        for (const char* suffix : GRID_SUFFIXES) {
            const std::string name = std::string(year) + suffix;
            files[name] = read_file(directory + "/" + name);
        }
    }
    return files;
}

class Sweep : public ::testing::Test {
  protected:
    // A full demo scenario (tables, answers.txt, the grid files of 2006 and 2007).
    std::string scenario(const std::string& name) {
        ChildOptions options;
        options.program = MAKE_DEMO_BINARY;
        options.arguments = {root.file(name)};
        const ChildResult made = run_child(options, "");
        EXPECT_EQ(made.exit_status, 0) << made.error;
        return root.file(name);
    }
    // A directory with only an answers file: enough where nothing may run.
    std::string bare(const std::string& name, const std::string& answers = "years.txt\n") {
        EXPECT_EQ(::mkdir(root.file(name).c_str(), 0777), 0);
        write_file(root.file(name + "/answers.txt"), answers);
        return root.file(name);
    }
    // A stand-in for augprep that keeps what it was fed in fed.txt and ends with status 0.
    std::string recording_tool() {
        const std::string path = root.file("recording-augprep");
        write_file(path, "#!/bin/sh\ncat > fed.txt\n");
        EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
        return path;
    }
    ChildResult run_script(const std::string& script, std::vector<std::string> arguments,
                           std::vector<std::string> environment = {}) {
        ChildOptions options;
        options.program = "/bin/bash";
        options.directory = root.path();
        options.arguments = {script};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        options.environment = std::move(environment);
        return run_child(options, "");
    }
    ChildResult sweep(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--augprep", AUGPREP_BINARY});
        return run_script(SWEEP_SCRIPT, std::move(arguments));
    }
    ChildResult slurm_task(int task, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--augprep", AUGPREP_BINARY});
        return run_script(SLURM_SCRIPT, std::move(arguments),
                          {"SLURM_ARRAY_TASK_ID=" + std::to_string(task)});
    }
    std::string canonical(const std::string& path) const { return std::filesystem::canonical(path).string(); }

    ScratchDirectory root;
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(Sweep, RunsEveryDirectoryAndNamesTheBrokenOneWithItsExitStatus) {
    const std::string first = scenario("first");
    const std::string second = scenario("second");
    const std::string broken = scenario("broken");
    std::filesystem::remove(broken + "/sources.txt");
    const GridSnapshot first_before = grid_files(first);
    const GridSnapshot broken_before = grid_files(broken);

    const ChildResult result = sweep({"-j", "3", "first", "second", "broken"});

    EXPECT_EQ(result.exit_status, 1) << result.output << result.error;
    EXPECT_TRUE(contains(result.output, "done     first\n")) << result.output;
    EXPECT_TRUE(contains(result.output, "done     second\n")) << result.output;
    EXPECT_TRUE(contains(result.output, "FAILED   broken (exit status 24)\n")) << result.output;
    EXPECT_TRUE(contains(result.output,
                         "sweep: failed:\n  broken: exit status 24\n"
                         "    augprep: severe (24): end-of-file during read, unit 20, file " +
                             canonical(broken) + "/sources.txt\n"))
        << result.output;
    EXPECT_TRUE(contains(result.output, "sweep: 2 done, 1 failed, 0 skipped\n")) << result.output;

    EXPECT_EQ(read_file(first + "/Already.Ran"), MARKER_BYTES);
    EXPECT_EQ(read_file(second + "/Already.Ran"), MARKER_BYTES);
    EXPECT_FALSE(grid_files(first) == first_before) << "the first scenario was not rewritten";
    // The broken scenario: its grid files untouched, no marker, the missing table created empty.
    EXPECT_TRUE(grid_files(broken) == broken_before);
    EXPECT_FALSE(path_exists(broken + "/Already.Ran"));
    EXPECT_EQ(read_file(broken + "/sources.txt"), "");
    EXPECT_TRUE(contains(read_file(broken + "/augprep.log"), "augprep: severe (24)"));
}

struct RefusalCase {
    const char* what;
    std::vector<std::string> directories;
    std::string message;
};

TEST_F(Sweep, RefusesBeforeAnythingRuns) {
    bare("a");
    bare("b");
    bare("no-answers");
    std::filesystem::remove(root.file("no-answers/answers.txt"));
    std::filesystem::create_directory_symlink(root.file("a"), root.file("link-to-a"));
    const RefusalCase cases[] = {
        {"the same name twice", {"a", "b", "a"}, "sweep: a is listed twice\n"},
        {"another spelling", {"a", "b", "./a/"}, "sweep: ./a/ is listed twice (also as a)\n"},
        {"a symbolic link to a listed directory",
         {"a", "link-to-a"},
         "sweep: link-to-a is listed twice (also as a)\n"},
        {"a directory that does not exist", {"a", "missing"}, "sweep: missing is not a directory\n"},
        {"a name with control bytes, escaped",
         {"a", "m\x1B[2J\tx"},
         "sweep: m\\x1B[2J\\x09x is not a directory\n"},
        {"a directory without answers",
         {"a", "no-answers"},
         "sweep: no-answers has no readable answers file answers.txt\n"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.what);
        const ChildResult result = sweep(c.directories);
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_TRUE(contains(result.error, c.message)) << result.error;
        EXPECT_TRUE(contains(result.error, "sweep: nothing was run\n")) << result.error;
        EXPECT_EQ(result.output, "");
        EXPECT_FALSE(path_exists(root.file("a/augprep.log")));
        EXPECT_FALSE(path_exists(root.file("b/augprep.log")));
    }
}

TEST_F(Sweep, SkipsADirectoryHoldingARunMarkerInAnyLetterCase) {
    bare("run");
    for (const std::string marker : {"Already.Ran", "ALREADY.RAN", "already.ran", "dir:Already.ran"}) {
        SCOPED_TRACE(marker);
        const bool is_directory = marker.rfind("dir:", 0) == 0;
        const std::string name = is_directory ? marker.substr(4) : marker;
        const std::string path = root.file("run/" + name);
        if (is_directory) {
            ASSERT_EQ(::mkdir(path.c_str(), 0777), 0);
        } else {
            write_file(path, MARKER_BYTES);
        }
        const ChildResult result = sweep({"run"});
        EXPECT_EQ(result.exit_status, 0) << result.error;
        EXPECT_TRUE(contains(result.output, "skipped  run: it holds the run marker " + name))
            << result.output;
        EXPECT_TRUE(contains(result.output, "(--again runs it a second time)")) << result.output;
        EXPECT_TRUE(contains(result.output, "sweep: 0 done, 0 failed, 1 skipped\n")) << result.output;
        EXPECT_FALSE(path_exists(root.file("run/augprep.log")));
        std::filesystem::remove(path);
    }
}

TEST_F(Sweep, FeedsTheAnswersAndAGuardAnswerOfOneOnlyForASecondRun) {
    const std::string tool = recording_tool();
    const std::string answers = "'tables/years.txt'\nretired.txt\nsources.txt\n2006 2007\n";
    bare("fresh", answers);
    bare("ran", answers);
    write_file(root.file("ran/Already.Ran"), MARKER_BYTES);
    bare("other", answers);
    write_file(root.file("other/batch.txt"), "batch answers\n");

    const ChildResult again = run_script(SWEEP_SCRIPT, {"--augprep", tool, "--again", "fresh", "ran"});
    EXPECT_EQ(again.exit_status, 0) << again.output << again.error;
    EXPECT_EQ(read_file(root.file("fresh/fed.txt")), answers);
    EXPECT_EQ(read_file(root.file("ran/fed.txt")), "1\n" + answers);

    const ChildResult named =
        run_script(SWEEP_SCRIPT, {"--augprep", tool, "--answers", "batch.txt", "other"});
    EXPECT_EQ(named.exit_status, 0) << named.output << named.error;
    EXPECT_EQ(read_file(root.file("other/fed.txt")), "batch answers\n");
}

TEST_F(Sweep, AgainRunsTheToolASecondTimeWhereTheMarkerIs) {
    const std::string run = scenario("run");
    ASSERT_EQ(sweep({"run"}).exit_status, 0);
    ASSERT_EQ(read_file(run + "/Already.Ran"), MARKER_BYTES);
    const GridSnapshot after_first = grid_files(run);

    const ChildResult skipped = sweep({"run"});
    EXPECT_EQ(skipped.exit_status, 0);
    EXPECT_TRUE(contains(skipped.output, "skipped  run:")) << skipped.output;
    EXPECT_TRUE(grid_files(run) == after_first);

    const ChildResult again = sweep({"--again", "run"});
    EXPECT_EQ(again.exit_status, 0) << again.output << read_file(run + "/augprep.log");
    EXPECT_TRUE(contains(again.output, "done     run\n")) << again.output;
    // Both demo years have a positive factor: their .mi files are augmented a second time.
    EXPECT_NE(read_file(run + "/2006.mi"), after_first.at("2006.mi"));
    EXPECT_EQ(read_file(run + "/Already.Ran"), MARKER_BYTES);
}

TEST_F(Sweep, SlurmScriptPassesBashSyntaxCheck) {
    const ChildResult result = run_script("-n", {SLURM_SCRIPT});
    EXPECT_EQ(result.exit_status, 0) << result.error;
    EXPECT_EQ(result.error, "");
}

TEST_F(Sweep, SlurmTaskRunsTheDirectoryOnItsLineAndEndsWithItsStatus) {
    const std::string first = scenario("first");
    const std::string second = scenario("second");
    const std::string broken = scenario("broken");
    std::filesystem::remove(broken + "/sources.txt");
    write_file(root.file("dirs.txt"), "first\nsecond\nbroken\n");
    const GridSnapshot first_before = grid_files(first);

    const ChildResult task = slurm_task(2, {"dirs.txt"});
    EXPECT_EQ(task.exit_status, 0) << task.output << task.error;
    EXPECT_EQ(task.output, "done     second\n");
    EXPECT_EQ(read_file(second + "/Already.Ran"), MARKER_BYTES);
    EXPECT_FALSE(path_exists(first + "/Already.Ran"));
    EXPECT_FALSE(path_exists(first + "/augprep.log"));
    EXPECT_TRUE(grid_files(first) == first_before);

    const ChildResult failed = slurm_task(3, {"dirs.txt"});
    EXPECT_EQ(failed.exit_status, 24);
    EXPECT_TRUE(contains(failed.output, "FAILED   broken (exit status 24)\naugprep: severe (24)"))
        << failed.output;

    const ChildResult skipped = slurm_task(2, {"dirs.txt"});
    EXPECT_EQ(skipped.exit_status, 0);
    EXPECT_TRUE(contains(skipped.output, "skipped  second:")) << skipped.output;
}

TEST_F(Sweep, SlurmTasksRefuseADirectoryListedTwice) {
    bare("a");
    bare("b");
    write_file(root.file("dirs.txt"), "a\nb\n./a/\n");
    for (int task : {1, 3}) {
        SCOPED_TRACE(task);
        const ChildResult result = slurm_task(task, {"dirs.txt"});
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_TRUE(contains(result.error, "is listed twice in dirs.txt (lines ")) << result.error;
        EXPECT_FALSE(path_exists(root.file("a/augprep.log")));
    }
    const ChildResult unset = run_script(SLURM_SCRIPT, {"dirs.txt"}, {"SLURM_ARRAY_TASK_ID="});
    EXPECT_EQ(unset.exit_status, 2);
    EXPECT_TRUE(contains(unset.error, "SLURM_ARRAY_TASK_ID is not set")) << unset.error;
}

}  // namespace
}  // namespace augprep::test
