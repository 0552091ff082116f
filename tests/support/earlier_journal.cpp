#include "support/earlier_journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "journal/run_journal.h"
#include "support/crash_scenario.h"
#include "support/forked_run.h"
#include "support/temp_dir.h"

namespace augprep::test {

namespace {

// The journal of the earlier format in `directory`, from the fixture an earlier augprep wrote when
// killed inside 2007's renames (2006 done, 2007's first four files renamed): the numbers that name
// this machine's files are filled in from the files here, and each line closed by its FNV-1a digest.
void write_earlier_journal(const std::filesystem::path& directory) {
    const auto identity = [&directory](const std::string& name) {
        struct stat info {};
        EXPECT_EQ(::stat((directory / name).c_str(), &info), 0) << name;
        return std::to_string(info.st_dev) + " " + std::to_string(info.st_ino) + " " +
               std::to_string(info.st_size) + " " +
               std::to_string(static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 +
                              info.st_ctim.tv_nsec);
    };
    struct stat here {};
    ASSERT_EQ(::stat(directory.c_str(), &here), 0);
    std::string journal;
    std::istringstream lines(read_file(std::filesystem::path(TEST_FIXTURES) / "journal-format-1.txt"));
    // Placeholders: {directory}, {gone} (a file renamed since: numbers that name no file), and
    // {now:NAME} (the file as it is here).
    for (std::string line; std::getline(lines, line);) {
        std::string record;
        for (std::size_t open = line.find('{'); open != std::string::npos; open = line.find('{')) {
            const std::size_t close = line.find('}', open);
            const std::string what = line.substr(open + 1, close - open - 1);
            record += line.substr(0, open);
            record += what == "directory" ? std::to_string(here.st_ino)
                      : what == "gone"    ? std::string("0 0 0 0")
                                          : identity(what.substr(std::string("now:").size()));
            line.erase(0, close + 1);
        }
        record += line;
        std::uint64_t hash = 0xcbf29ce484222325ULL;
        for (const char c : record) {
            hash ^= static_cast<unsigned char>(c);
            hash *= 0x100000001b3ULL;
        }
        char digest[17];
        std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(hash));
        journal += record + " #" + digest + "\n";
    }
    write_file(directory / JOURNAL_NAME, journal);
    ::chmod((directory / JOURNAL_NAME).c_str(), 0600);
}

// The state files of the earlier format are the carried state alone; today's state file carries
// the same bytes behind its own header and record (compared once with the earlier augprep's own).
std::string carried_state_of(const std::filesystem::path& state_file) {
    std::string bytes = read_file(state_file);
    std::size_t at = 0;
    for (int line = 0; line < 3; ++line) at = bytes.find('\n', at) + 1;
    return bytes.substr(at, bytes.size() - at - sizeof(std::uint64_t));
}

}  // namespace

void arrange_as_the_earlier_version_left_it(const std::filesystem::path& dir) {
    const TempDir states;
    make_crash_scenario(states.path().string());
    const ChildResult killed =
        run_program_forked(states.path().string(), crash_answers(), kill_before(Call::rename, 15));
    ASSERT_EQ(killed.signal, SIGKILL) << "the run was never killed: " << killed.error;
    make_crash_scenario(dir.string());
    std::filesystem::remove(dir / SECOND_NAME);
    const std::map<std::string, std::string>& clean = clean_run_bytes();
    for (std::size_t k = 0; k < YEAR_FILE_COUNT; ++k) {
        const std::string done = RunJournal::grid_file_name(2006, k);
        write_file(dir / done, clean.at(done));
        const std::string name = RunJournal::grid_file_name(2007, k);
        write_file(dir / (k < 4 ? name : "." + name + ".augprep-12466"), clean.at(name));
    }
    for (const std::int32_t year : {2007, 2008})
        write_file(dir / state_file_name(year), carried_state_of(states / state_file_name(year)));
    write_earlier_journal(dir);
    std::filesystem::create_hard_link(dir / LINKED_FILE, dir / SECOND_NAME);
}

}  // namespace augprep::test
