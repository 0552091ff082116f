// A read-only file system, as the system reports it (EROFS) for the run marker that a run passing
// the guard must rewrite, the first file a run must be able to write: the system's words come
// first, so that nobody is sent to change permissions that cannot help, and nothing is changed.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/faulty_platform.h"
#include "support/forked_run.h"
#include "support/scenario.h"
#include "support/temp_dir.h"

namespace augprep::test {
namespace {

struct ReadOnlyCase {
    const char* what;
    bool marker_there;
    bool by_options;
    int status;
    std::string lines;  // what standard error starts with; %D stands for the directory
};

std::string with_directory(std::string text, const std::string& directory) {
    for (std::size_t at = text.find("%D"); at != std::string::npos; at = text.find("%D"))
        text.replace(at, 2, directory);
    return text;
}

TEST(ReadOnlyFileSystem, TheSystemsWordsComeBeforeTheReportAndNothingChanges) {
    const ReadOnlyCase cases[] = {
        {"the marker is there and cannot be written", true, false, 47,
         "augprep: Read-only file system\n"
         "augprep: severe (47): write to READONLY file, unit 19, file %D/Already.Ran\nImage"},
        {"with options, the marker is there and cannot be written", true, true, 3,
         "augprep: Read-only file system\n"
         "augprep: the run marker cannot be written here: severe (47): write to READONLY file, unit 19, file "
         "%D/Already.Ran\naugprep: no year was changed\n"},
    };
    for (const ReadOnlyCase& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        const std::string directory = dir.path().string();
        write_tables(directory, small_scenario("2006 0.5\n"));
        write_year(directory, 2006, 6);
        if (c.marker_there) write_file(dir / "Already.Ran", " You already ran this program once\r\n");
        const auto before = directory_contents(directory);
        RunOptions options;
        if (c.by_options)
            options.answers = ScriptedAnswers{"years.txt", "retired.txt", "sources.txt", 2006, 2006, true};
        const std::string input = c.by_options ? "" : (c.marker_there ? "1\n" : "") + answers(2006, 2006);
        // Only the open that would write fails, as on a read-only file system; reading still works.
        const ChildResult run = run_program_forked(
            directory, input,
            [](FaultyPlatform& faulty) { faulty.fail_on(Call::open, "Already.Ran", 1, EROFS); },
            std::chrono::seconds(60), options);
        EXPECT_EQ(run.exit_status, c.status) << run.error;
        EXPECT_TRUE(run.error.starts_with(with_directory(c.lines, directory))) << run.error;
        EXPECT_TRUE(directory_contents(directory) == before);
    }
}

}  // namespace
}  // namespace augprep::test
