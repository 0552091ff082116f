#include "journal/run_journal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace augprep {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

constexpr std::uint64_t SCENARIO = 0x0123456789abcdef;

StatKey key_of(std::int64_t seed) {
    return {static_cast<std::uint64_t>(seed) + 1, static_cast<std::uint64_t>(seed) * 7, seed * 100,
            seed * 1'000'000'007, seed * 999'999'937};
}

// A begun year whose every field differs from file to file and from year to year.
JournalYear year_of(std::int32_t year) {
    JournalYear begun;
    begun.year = year;
    begun.state_in = digest_of("in " + std::to_string(year));
    begun.state_out = digest_of("out " + std::to_string(year));
    for (std::size_t k = 0; k < YEAR_FILE_COUNT; ++k) {
        JournalFile file;
        file.name = RunJournal::grid_file_name(year, k);
        if (k == 0) file.name[file.name.size() - 2] = 'M';  // as opened, letter case resolved
        file.mode = k == 3 ? RewriteMode::in_place : RewriteMode::replaced;
        file.before = key_of(year * 10 + static_cast<std::int64_t>(k));
        file.old_digest = digest_of("old " + file.name);
        file.new_digest = digest_of("new " + file.name);
        file.start_holding = 0x3f800000u + static_cast<std::uint32_t>(k);
        begun.files.push_back(file);
    }
    return begun;
}

std::vector<StatKey> after_of(std::int32_t year) {
    std::vector<StatKey> after;
    for (std::size_t k = 0; k < YEAR_FILE_COUNT; ++k)
        after.push_back(key_of(year * 100 + static_cast<std::int64_t>(k)));
    return after;
}

// A run that began and finished 2006 and began 2007.
void write_two_years(RunJournal& journal) {
    ASSERT_EQ(journal.start(false, SCENARIO, -1), 0);
    JournalYear first = year_of(2006);
    journal.compose_begin(first);
    ASSERT_EQ(journal.write_state_file(2007, first.begin_line, "state of 2006"), 0);
    ASSERT_EQ(journal.record_begin(first), 0);
    ASSERT_EQ(journal.record_done(2006, after_of(2006)), 0);
    JournalYear second = year_of(2007);
    journal.compose_begin(second);
    ASSERT_EQ(journal.record_begin(second), 0);
}

JournalLoad load(RunJournal& journal) {
    int error = 0;
    const JournalLoad loaded = journal.load(error);
    EXPECT_EQ(error, 0);
    return loaded;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Gives each record text its sequence number and chained check again, as the journal writes them:
// a test's own change to a record must not be seen as a torn chain.
std::string rechained(const std::vector<std::string>& lines) {
    std::string text;
    std::uint64_t check = 0;
    for (std::size_t sequence = 0; sequence < lines.size(); ++sequence) {
        const std::string& line = lines[sequence];
        std::string record = line.substr(0, line.rfind(" @")) + " @" + std::to_string(sequence);
        check = record_checksum(record, check);
        text += record + " #" + hex64(check) + "\n";
    }
    return text;
}

void expect_same_year(const JournalYear& read, const JournalYear& written) {
    EXPECT_EQ(read.state_in, written.state_in);
    EXPECT_EQ(read.state_out, written.state_out);
    EXPECT_EQ(read.begin_line, written.begin_line);
    EXPECT_EQ(read.begin_sequence, written.begin_sequence);
    ASSERT_EQ(read.files.size(), written.files.size());
    for (std::size_t k = 0; k < read.files.size(); ++k) {
        EXPECT_EQ(read.files[k].name, written.files[k].name) << k;
        EXPECT_EQ(read.files[k].mode, written.files[k].mode) << k;
        EXPECT_EQ(read.files[k].before, written.files[k].before) << k;
        EXPECT_EQ(read.files[k].old_digest, written.files[k].old_digest) << k;
        EXPECT_EQ(read.files[k].new_digest, written.files[k].new_digest) << k;
        EXPECT_EQ(read.files[k].start_holding, written.files[k].start_holding) << k;
    }
}

TEST(RunJournalTest, RecordsWrittenAreReadBackAsTheyWere) {
    TempDir dir;
    {
        RunJournal journal;
        write_two_years(journal);
        ASSERT_EQ(journal.record_done(2007, after_of(2007)), 0);
        ASSERT_EQ(journal.record_complete(), 0);
    }
    RunJournal read;
    ASSERT_EQ(load(read), JournalLoad::loaded);
    EXPECT_EQ(read.scenario(), SCENARIO);
    EXPECT_TRUE(read.complete());
    ASSERT_EQ(read.years().size(), 2u);
    for (const std::int32_t year : {2006, 2007}) {
        SCOPED_TRACE(year);
        const JournalYear* found = read.year(year);
        ASSERT_NE(found, nullptr);
        JournalYear written = year_of(year);
        written.begin_sequence = year == 2006 ? 1 : 3;
        written.begin_line = lines_of(read_file(dir / ".augprep.journal"))[written.begin_sequence] + "\n";
        expect_same_year(*found, written);
        EXPECT_TRUE(found->done);
        EXPECT_EQ(found->after, after_of(year));
    }
    EXPECT_FALSE(fs::exists(dir / ".augprep.journal.new"));
}

// A power cut tears only the record being written: it is cut off and the run goes on from the last
// whole one. Anything wrong before the last line is damage, with the line that says where.
TEST(RunJournalTest, ATornLastRecordIsCutOffAndDamageElsewhereIsNamed) {
    struct Case {
        const char* label;
        std::string (*change)(const std::string& journal);
        JournalLoad load;
        std::int64_t damage_line;  // when damaged
        bool keeps_2007;           // when loaded: 2007's begin record was whole
    };
    const Case cases[] = {
        {"last record without its line end",
         [](const std::string& text) { return text.substr(0, text.size() - 9); }, JournalLoad::loaded, 0,
         false},
        {"a page of zeros behind the last record",
         [](const std::string& text) { return text + std::string(4096, '\0'); }, JournalLoad::loaded, 0,
         true},
        {"last record zeroed in the middle",
         [](const std::string& text) {
             std::string torn = text;
             std::memset(torn.data() + torn.size() - 40, 0, 20);
             return torn;
         },
         JournalLoad::loaded, 0, false},
        {"a byte changed in the begin record of 2006",
         [](const std::string& text) {
             std::string damaged = text;
             damaged[damaged.find("begin 2006") + 6] = '3';
             return damaged;
         },
         JournalLoad::damaged, 2, false},
        {"the done record of 2006 dropped",
         [](const std::string& text) {
             std::vector<std::string> lines = lines_of(text);
             return lines[0] + "\n" + lines[1] + "\n" + lines[3] + "\n";
         },
         JournalLoad::damaged, 3, false},
        {"a whole last line with a wrong check",
         [](const std::string& text) {
             std::string damaged = text;
             damaged[damaged.size() - 2] = damaged[damaged.size() - 2] == '0' ? '1' : '0';
             return damaged;
         },
         JournalLoad::damaged, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        {
            RunJournal journal;
            write_two_years(journal);
        }
        const std::string whole = read_file(dir / ".augprep.journal");
        const std::string through_2006 = whole.substr(0, whole.find("begin 2007"));
        write_file(dir / ".augprep.journal", c.change(whole));

        RunJournal read;
        ASSERT_EQ(load(read), c.load);
        if (c.load == JournalLoad::damaged) {
            EXPECT_EQ(read.damage_line(), c.damage_line);
            EXPECT_EQ(read.damage_file(), ".augprep.journal");
            continue;
        }
        EXPECT_EQ(read.year(2007) != nullptr, c.keeps_2007);
        // Going on cuts the torn bytes off, so that the next record follows the last whole one.
        ASSERT_EQ(read.start(true, SCENARIO, -1), 0);
        EXPECT_EQ(read_file(dir / ".augprep.journal"), c.keeps_2007 ? whole : through_2006);
        if (c.keeps_2007) continue;
        JournalYear again = year_of(2007);
        read.compose_begin(again);
        ASSERT_EQ(read.record_begin(again), 0);
        EXPECT_EQ(read_file(dir / ".augprep.journal"), whole);
    }
}

// Names are written with every byte outside [A-Za-z0-9._-] as %HH; a name read back must still be
// the year's file, letter case aside, or the record is damage.
TEST(RunJournalTest, NamesAreReadThroughTheirEscapesAndMustBeTheYearsFiles) {
    struct Case {
        const char* written;  // in place of "2006.Mi", the first file's name as opened
        bool loads;
        const char* read;
    };
    const Case cases[] = {
        {"2006%2EMi", true, "2006.Mi"}, {"%32%30%30%36%2e%4d%69", true, "2006.Mi"},
        {"2006.mI", true, "2006.mI"},   {"2006%20Mi", false, ""},
        {"2006%2", false, ""},          {"2006%ZZMi", false, ""},
        {"2006.agw", false, ""},        {"2006%2EMi%00", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        TempDir dir;
        {
            RunJournal journal;
            write_two_years(journal);
        }
        std::vector<std::string> lines = lines_of(read_file(dir / ".augprep.journal"));
        const std::size_t at = lines[1].find(" 2006.Mi ");
        ASSERT_NE(at, std::string::npos) << lines[1];
        lines[1].replace(at + 1, 7, c.written);
        write_file(dir / ".augprep.journal", rechained(lines));
        fs::remove(dir / ".augprep.state-2007");  // it holds the begin record as first written

        RunJournal read;
        const JournalLoad loaded = load(read);
        if (!c.loads) {
            EXPECT_EQ(loaded, JournalLoad::damaged);
            EXPECT_EQ(read.damage_line(), 2);
            continue;
        }
        ASSERT_EQ(loaded, JournalLoad::loaded);
        ASSERT_NE(read.year(2006), nullptr);
        EXPECT_EQ(read.year(2006)->files[0].name, c.read);
    }
}

// The state file is the only copy of the carried state: one whose check fails is never loaded, one
// that is whole but disagrees with the journal is damage, and a whole one whose begin record the
// journal lacks (the cut came between the two syncs) is taken in.
TEST(RunJournalTest, StateFilesAreTrustedOnlyWhole) {
    TempDir dir;
    {
        RunJournal journal;
        write_two_years(journal);
    }
    {
        RunJournal read;
        ASSERT_EQ(load(read), JournalLoad::loaded);
        ASSERT_EQ(read.state_files().count(2007), 1u);
        EXPECT_EQ(read.state_files().at(2007).payload_digest, digest_of("state of 2006"));
        EXPECT_EQ(read.state_files().at(2007).record_sequence, 1u);
        std::string payload;
        ASSERT_TRUE(read.read_state(2007, payload));
        EXPECT_EQ(payload, "state of 2006");
    }
    const std::string state = read_file(dir / ".augprep.state-2007");
    std::string flipped = state;
    flipped[flipped.find("state of 2006")] = 'S';
    write_file(dir / ".augprep.state-2007", flipped);
    {
        RunJournal read;
        ASSERT_EQ(load(read), JournalLoad::loaded);
        EXPECT_EQ(read.state_files().count(2007), 0u);
        std::string payload;
        EXPECT_FALSE(read.read_state(2007, payload));
    }
    // Whole, but it names a year whose begin record is not 2006's.
    fs::rename(dir / ".augprep.state-2007", dir / ".augprep.state-2008");
    write_file(dir / ".augprep.state-2008", state);
    {
        RunJournal read;
        EXPECT_EQ(load(read), JournalLoad::damaged);
        EXPECT_EQ(read.damage_file(), ".augprep.state-2008");
        EXPECT_EQ(read.damage_line(), 0);
    }
}

TEST(RunJournalTest, ABeginRecordFoundOnlyInItsStateFileIsTakenIn) {
    TempDir dir;
    JournalYear second = year_of(2007);
    {
        RunJournal journal;
        write_two_years(journal);
    }
    const std::string whole = read_file(dir / ".augprep.journal");
    const std::string through_2006 = whole.substr(0, whole.find("begin 2007"));
    {
        // The state file of 2008 was synced with 2007's begin record; the record itself never was.
        RunJournal journal;
        ASSERT_EQ(load(journal), JournalLoad::loaded);
        second.begin_line = whole.substr(through_2006.size());
        ASSERT_EQ(journal.write_state_file(2008, second.begin_line, "state of 2007"), 0);
    }
    write_file(dir / ".augprep.journal", through_2006);

    RunJournal read;
    ASSERT_EQ(load(read), JournalLoad::loaded);
    ASSERT_NE(read.year(2007), nullptr);
    EXPECT_FALSE(read.year(2007)->done);
    EXPECT_EQ(read.state_files().at(2008).record_sequence, 3u);
    ASSERT_EQ(read.start(true, SCENARIO, -1), 0);
    EXPECT_EQ(read_file(dir / ".augprep.journal"), whole);
}

TEST(RunJournalTest, AJournalThatIsNotTheUsersOwnFileIsNotTrusted) {
    TempDir dir;
    {
        RunJournal journal;
        write_two_years(journal);
    }
    fs::rename(dir / ".augprep.journal", dir / "elsewhere");
    fs::create_symlink("elsewhere", dir / ".augprep.journal");
    RunJournal read;
    EXPECT_EQ(load(read), JournalLoad::untrusted);
    fs::remove(dir / ".augprep.journal");
    EXPECT_EQ(load(read), JournalLoad::none);
}

}  // namespace
}  // namespace augprep
