// What a power cut may leave: hand-made call lists against the model's rules (a name change lasts
// only through a sync of its directory, bytes only through a sync of their file, unsynced pages are
// kept, zeroed or dropped), the recorder against real calls through the platform layer, and states
// written back to disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/faulty_platform.h"
#include "support/power_cut.h"
#include "support/temp_dir.h"

namespace augprep {
namespace {

using test::Call;
using test::CallRecorder;
using test::DirectorySnapshot;
using test::FaultyPlatform;
using test::PowerCutModel;
using test::PowerCutState;
using test::TempDir;
using Event = test::RecordedEvent;

constexpr std::size_t PAGE = PowerCutModel::PAGE_BYTES;
// An upper bound, not an exact count: a list that leaves nothing open gives one state although 64
// are asked for.
constexpr std::size_t MANY = 64;

// Inodes 1, 2, ... in the order given.
DirectorySnapshot snapshot_of(const std::vector<std::pair<std::string, std::string>>& files) {
    DirectorySnapshot snapshot;
    std::uint64_t inode = 0;
    // The increment comes before the use, so the first file listed is inode 1, the number by which
    // the tests' events write to it.
    for (const auto& [name, content] : files) snapshot.files.push_back({name, ++inode, 0600, content});
    return snapshot;
}

std::vector<PowerCutState> states_after(const DirectorySnapshot& snapshot, std::vector<Event> events,
                                        std::size_t count = MANY) {
    PowerCutModel model(snapshot, std::move(events));
    // The cut falls after the last event. The model is asked for the count because the list has
    // been moved into it.
    model.advance_to(model.event_count());
    // A constant seed draws the same numbers on every run, so a failing state can be produced
    // again.
    std::mt19937_64 random(20240611);
    return model.states(count, random);
}

std::set<std::string> names_of(const PowerCutState& state) {
    std::set<std::string> names;
    for (const auto& [name, file] : state.names) names.insert(name);
    return names;
}

// The page's one byte, or '?' when its bytes differ.
char page_byte(const std::string& content, std::size_t page) {
    // An empty page would give a zero byte and look zeroed, and a page starting beyond the end
    // would throw, so the caller checks the content's length first.
    const std::string bytes = content.substr(page * PAGE, PAGE);
    return bytes.find_first_not_of(bytes[0]) == std::string::npos ? bytes[0] : '?';
}

std::uint64_t inode_of(int fd) {
    // Asks the system directly, so the look-up adds nothing to the counts a FaultyPlatform keeps
    // of calls through the platform layer.
    struct stat info {};
    EXPECT_EQ(::fstat(fd, &info), 0);
    return info.st_ino;
}

ssize_t write_text(int fd, const std::string& text) {
    return platform().write(fd, text.data(), text.size());
}

TEST(PowerCutModelTest, ARenameIsUndoneOnlyWhileNoDirectorySyncFollowsIt) {
    for (const bool directory_synced : {false, true}) {
        SCOPED_TRACE(directory_synced ? "directory synced after the rename" : "no directory sync after it");
        // The new bytes are synced before the rename, so only the names are left open: wherever
        // inode 2 turns up, its content must be "new".
        std::vector<Event> events = {Event::create("grid.new", 2), Event::write(2, 0, "new"),
                                     Event::sync_file(2), Event::rename("grid.new", "grid")};
        if (directory_synced) events.push_back(Event::sync_directory());
        bool old_target_and_new_name_back = false;
        for (const PowerCutState& state : states_after(snapshot_of({{"grid", "old"}}), events)) {
            ASSERT_TRUE(state.has("grid")) << "the rename's target vanished: " << state;
            if (state.content("grid") == "old") {
                // The creation of grid.new is pending too, so the old target may also come back
                // without it; one state with both is enough.
                old_target_and_new_name_back |= state.has("grid.new") && state.content("grid.new") == "new";
            } else {
                EXPECT_EQ(state.content("grid"), "new") << state;
                EXPECT_FALSE(state.has("grid.new")) << "the renamed file kept its old name too: " << state;
            }
        }
        EXPECT_EQ(old_target_and_new_name_back, !directory_synced)
            << "a rename is undone by a power cut exactly when its directory was not synced";
    }
}

TEST(PowerCutModelTest, NamesCreatedSinceTheLastDirectorySyncComeBackInAnyMix) {
    // Syncing a file keeps its bytes but not its name, so two names stay open here and 2 x 2 = 4
    // sets of names are possible.
    const std::vector<Event> created = {Event::create("a", 1), Event::write(1, 0, "A"), Event::sync_file(1),
                                        Event::create("b", 2), Event::write(2, 0, "B"), Event::sync_file(2)};
    std::set<std::set<std::string>> seen;
    for (const PowerCutState& state : states_after({}, created)) seen.insert(names_of(state));
    EXPECT_EQ(seen, (std::set<std::set<std::string>>{{}, {"a"}, {"b"}, {"a", "b"}}))
        << "unsynced creations reach the medium in any mix, a later one without an earlier one too";

    std::vector<Event> synced = created;
    synced.push_back(Event::sync_directory());
    for (const PowerCutState& state : states_after({}, synced)) {
        EXPECT_EQ(names_of(state), (std::set<std::string>{"a", "b"})) << "a synced creation was lost";
        EXPECT_EQ(state.content("b"), "B") << "synced bytes were lost";
    }
}

TEST(PowerCutModelTest, AppendedBytesMayBeLostOrZeroedButSyncedBytesNever) {
    const std::string synced(5000, 'A');
    // With pages of 4096 bytes the append puts 3192 bytes in the second page and the other 2808 in
    // the third, which gives the lengths 5000, 8192 and 11000 expected below. Sizes that cross
    // more page ends would need a longer list.
    const std::string appended(6000, 'B');
    const DirectorySnapshot journal = snapshot_of({{"journal", synced}});

    std::set<std::size_t> lengths;
    bool zeroed = false;
    for (const PowerCutState& state : states_after(journal, {Event::write(1, synced.size(), appended)})) {
        const std::string& content = state.content("journal");
        lengths.insert(content.size());
        ASSERT_GE(content.size(), synced.size()) << "synced bytes were cut off";
        EXPECT_TRUE(content.compare(0, synced.size(), synced) == 0) << "synced bytes were changed: " << state;
        const std::string tail = content.substr(synced.size());
        // The length 2 is needed: built from the literal alone, the string would end before the
        // zero byte, and zeroed bytes would count as foreign.
        EXPECT_EQ(tail.find_first_not_of(std::string("B\0", 2)), std::string::npos)
            << "bytes past the synced length are neither the appended nor zero";
        zeroed |= tail.find('\0') != std::string::npos;
    }
    EXPECT_EQ(lengths, (std::set<std::size_t>{synced.size(), 2 * PAGE, synced.size() + appended.size()}))
        << "the append is lost whole, up to a page, or kept";
    EXPECT_TRUE(zeroed) << "no state had appended pages that reached the medium as zeros";

    const std::vector<PowerCutState> after_sync =
        states_after(journal, {Event::write(1, synced.size(), appended), Event::sync_file(1)});
    ASSERT_EQ(after_sync.size(), 1u) << "a synced append left choices";
    EXPECT_EQ(after_sync[0].content("journal"), synced + appended);
}

TEST(PowerCutModelTest, AnUnsyncedOverwriteLeavesEachPageOldNewOrZeroed) {
    // The write covers all three pages completely, so a page holds one repeated byte whichever way
    // it went, and '?' means that outcomes were mixed inside it.
    const DirectorySnapshot grid = snapshot_of({{"grid", std::string(3 * PAGE, 'o')}});
    std::set<char> page_bytes;
    bool old_and_new_mixed = false;
    for (const PowerCutState& state : states_after(grid, {Event::write(1, 0, std::string(3 * PAGE, 'n'))})) {
        const std::string& content = state.content("grid");
        ASSERT_EQ(content.size(), 3 * PAGE) << "an overwrite in place changed the length";
        // Collected per state as well as over all of them: old and new must meet in one state,
        // which the overall set cannot show.
        std::set<char> in_state;
        for (std::size_t page = 0; page < 3; ++page) in_state.insert(page_byte(content, page));
        EXPECT_EQ(in_state.count('?'), 0u) << "a page was split: " << state;
        old_and_new_mixed |= in_state.count('o') != 0 && in_state.count('n') != 0;
        page_bytes.insert(in_state.begin(), in_state.end());
    }
    EXPECT_EQ(page_bytes, (std::set<char>{'o', 'n', '\0'}));
    EXPECT_TRUE(old_and_new_mixed) << "no state had old and new pages side by side";
}

// The write and the truncation after it reach the medium apart: either may be there without the other.
TEST(PowerCutModelTest, APendingTruncationLeavesEitherLength) {
    const std::string synced(2 * PAGE, 'o');
    std::set<std::pair<std::string, std::size_t>> heads_and_lengths;
    for (const PowerCutState& state :
         states_after(snapshot_of({{"state", synced}}), {Event::write(1, 0, "nn"), Event::truncate(1, 2)})) {
        const std::string& content = state.content("state");
        heads_and_lengths.emplace(content.substr(0, 2), content.size());
        // In a state cut to two bytes both ranges are empty and compare equal. At full length the
        // check holds even when the head reads as zeros: only the two written bytes may be lost,
        // not the synced rest of their page.
        EXPECT_TRUE(content.compare(2, std::string::npos, synced, 2, content.size() - 2) == 0)
            << "past the new length the synced bytes must stay as they were: " << state;
    }
    std::set<std::pair<std::string, std::size_t>> expected;
    // Three outcomes of the write times two lengths make six pairs. The zero head is built by
    // count because a literal of zero bytes would give an empty string.
    for (const std::string& head : {std::string("nn"), std::string("oo"), std::string(2, '\0')}) {
        for (const std::size_t length : {std::size_t{2}, synced.size()}) expected.emplace(head, length);
    }
    EXPECT_EQ(heads_and_lengths, expected);
}

TEST(PowerCutModelTest, EventsOutsideTheFlatDirectoryAreReported) {
    struct Case {
        const char* name;
        Event event;
        bool outside;
    };
    // One end of a rename outside the directory is enough to be reported. Inode 9 is unknown
    // because the snapshot holds only inode 1 and no event of that case creates another.
    const Case cases[] = {
        {"a write to a file of the directory", Event::write(1, 0, "x"), false},
        {"a sync of the run directory", Event::sync_directory("."), false},
        {"a rename into a subdirectory", Event::rename("grid", "old/grid"), true},
        {"a file created elsewhere", Event::create("/tmp/other", 9), true},
        {"a sync of another directory", Event::sync_directory("/tmp"), true},
        {"a write to a file the model never saw", Event::write(9, 0, "x"), true},
    };
    for (const Case& c : cases) {
        // The model is not advanced: touches_outside answers for the listed event before it has
        // been applied.
        const PowerCutModel model(snapshot_of({{"grid", "old"}}), {c.event});
        EXPECT_EQ(model.touches_outside(), c.outside) << c.name;
    }
}

TEST(PowerCutModelTest, AdvancingStepByStepGivesTheStatesOfOneJump) {
    const DirectorySnapshot snapshot = snapshot_of({{"grid", std::string(PAGE + 10, 'g')}, {"journal", "J"}});
    // Inode 1 is grid and inode 2 is journal. After the rename has taken its name, inode 1 is
    // written to once more, as through a descriptor still open; the creation behind the directory
    // sync then uses the number again, so it stands for two files in turn.
    const std::vector<Event> events = {
        Event::create("grid.new", 7),
        Event::write(7, 0, std::string(PAGE + 20, 'n')),
        Event::write(2, 1, "entry"),
        Event::sync_file(7),
        Event::rename("grid.new", "grid"),
        Event::truncate(2, 0),
        Event::write(1, 3, "stale"),
        Event::sync_directory(),
        Event::create("grid.new", 1),  // the number of the file the rename replaced, again
        Event::write(1, 0, "reused"),
        Event::unlink("journal"),
        Event::chmod(7, 0444),
    };
    PowerCutModel stepped(snapshot, events);
    // The bound is inclusive: k counts the events already applied, so 12 events have 13 places for
    // a cut, from before the first to after the last.
    for (std::size_t k = 0; k <= events.size(); ++k) {
        stepped.advance_to(k);
        PowerCutModel jumped(snapshot, events);
        jumped.advance_to(k);
        // Each model draws from its own generator with the same seed. With a shared one the second
        // call would get other numbers and could pick other states.
        std::mt19937_64 stepped_random(k);
        std::mt19937_64 jumped_random(k);
        EXPECT_EQ(stepped.states(8, stepped_random), jumped.states(8, jumped_random))
            << "just before event " << k;
    }
    EXPECT_THROW(stepped.advance_to(0), std::out_of_range) << "the model went back";
}

TEST(PowerCutMaterializeTest, HardLinksStayLinkedWithTheirModes) {
    // A TempDir becomes the current directory, so the plain names below lie in it, and in the
    // second one once that is made.
    TempDir before;
    test::write_file("grid", "grid bytes");
    test::write_file("other", "other bytes");
    ASSERT_EQ(::link("grid", "grid.link"), 0);
    ASSERT_EQ(::chmod("grid", 0640), 0);
    ASSERT_EQ(::chmod("other", 0400), 0);
    const PowerCutModel model(DirectorySnapshot::read(before.path()), {});
    const PowerCutState state = model.volatile_state();
    ASSERT_EQ(state.files.size(), 2u) << "the two names of grid were not read as one file: " << state;

    TempDir after;
    test::materialize(state, after.path());
    struct stat grid {};
    struct stat link {};
    struct stat other {};
    ASSERT_EQ(::lstat("grid", &grid), 0);
    ASSERT_EQ(::lstat("grid.link", &link), 0);
    ASSERT_EQ(::lstat("other", &other), 0);
    EXPECT_EQ(grid.st_ino, link.st_ino) << "the names of one file were written as two files";
    EXPECT_EQ(grid.st_nlink, 2u);
    EXPECT_NE(grid.st_ino, other.st_ino);
    EXPECT_EQ(grid.st_mode & 07777, 0640u);
    EXPECT_EQ(other.st_mode & 07777, 0400u) << "a file without write permission lost its mode";
    EXPECT_EQ(test::read_file("grid.link"), "grid bytes");
    EXPECT_EQ(test::read_file("other"), "other bytes");
}

// The calls go through the platform layer to a FaultyPlatform below the recorder, which fails
// some of them and counts them all.
TEST(PowerCutRecorderTest, LogsWhatEachSucceedingCallChangedAndNothingForAFailure) {
    // The log lies in a directory of its own, so it does not turn up among the files of the run.
    // The run's directory is made last, which leaves it the current one.
    const TempDir outside;
    const std::filesystem::path log = outside / "calls.log";
    const TempDir run;
    FaultyPlatform faulty;
    std::uint64_t inode = 0;
    std::uint32_t created_mode = 0;
    {
        // The inner scope ends the recorder before its log is read and before the FaultyPlatform
        // below it goes.
        const CallRecorder recorder(log);
        Platform& system = platform();
        // Opened as ./journal but expected in the log as journal: the leading ./ is dropped, as it
        // is for the rename's target.
        const int appender = system.open("./journal", O_WRONLY | O_CREAT | O_APPEND, 0640);
        ASSERT_GE(appender, 0);
        inode = inode_of(appender);
        struct stat info {};
        ASSERT_EQ(::fstat(appender, &info), 0);
        // Read back from the file because the umask may have cleared bits of 0640: under 077 the
        // file gets 0600.
        created_mode = info.st_mode & 07777;
        EXPECT_EQ(write_text(appender, "abc"), 3);
        EXPECT_EQ(write_text(appender, "de"), 2);
        const int writer = system.open("journal", O_WRONLY | O_CREAT, 0600);  // there already: no event
        ASSERT_GE(writer, 0);
        // The file has 5 bytes here. Writing one byte at 10 leaves a hole and makes it 11 long, so
        // the next append is logged at 11, not at 5.
        EXPECT_EQ(system.lseek(writer, 10, SEEK_SET), 10);
        EXPECT_EQ(write_text(writer, "Z"), 1);
        EXPECT_EQ(write_text(appender, "f"), 1);  // at the end, which the write at 10 moved
        EXPECT_EQ(system.fchmod(appender, 0600), 0);
        EXPECT_EQ(system.fdatasync(appender), 0);
        // Opening with O_TRUNC logs a truncation to 0 and no creation, since the file exists. The
        // ftruncate to 4 lengthens it and is logged as a truncation too.
        const int emptied = system.open("journal", O_WRONLY | O_TRUNC, 0);
        ASSERT_GE(emptied, 0);
        EXPECT_EQ(system.ftruncate(emptied, 4), 0);
        EXPECT_EQ(system.rename("journal", "./journal.old"), 0);
        const int directory = system.open(".", O_RDONLY | O_DIRECTORY, 0);
        ASSERT_GE(directory, 0);
        EXPECT_EQ(system.fsync(directory), 0);

        EXPECT_EQ(system.open("missing/x", O_WRONLY | O_CREAT, 0600), -1);
        EXPECT_EQ(system.open("journal.old", O_WRONLY | O_CREAT | O_EXCL, 0600), -1);
        EXPECT_EQ(system.rename("nothing", "x"), -1);
        EXPECT_EQ(system.unlink("nothing"), -1);
        const int reader = system.open("journal.old", O_RDONLY, 0);
        ASSERT_GE(reader, 0);
        EXPECT_EQ(system.ftruncate(reader, 0), -1);
        EXPECT_EQ(write_text(reader, "no"), -1);
        // The 1 counts from this call, not from the start: five writes have gone down already, and
        // the next one fails.
        faulty.fail(Call::write, 1, EIO);
        EXPECT_EQ(write_text(appender, "lost"), -1);
        faulty.fail(Call::fsync, 1, EIO);
        EXPECT_EQ(system.fsync(appender), -1);

        EXPECT_EQ(system.unlink("journal.old"), 0);
        for (const int fd : {appender, writer, emptied, directory, reader}) system.close(fd);
    }
    const std::vector<Event> expected = {
        Event::create("journal", inode, created_mode),
        Event::write(inode, 0, "abc"),
        Event::write(inode, 3, "de"),
        Event::write(inode, 10, "Z"),
        Event::write(inode, 11, "f"),
        Event::chmod(inode, 0600),
        Event::sync_file(inode),
        Event::truncate(inode, 0),
        Event::truncate(inode, 4),
        Event::rename("journal", "journal.old"),
        Event::sync_directory("."),
        Event::unlink("journal.old"),
    };
    EXPECT_EQ(CallRecorder::read_log(log), expected);
    // Four writes that succeeded, the one refused on the read-only descriptor and the one failed
    // by injection.
    EXPECT_EQ(faulty.calls(Call::write), 6) << "a write was not passed down, or was passed twice";
    EXPECT_EQ(faulty.calls(Call::lseek), 1) << "the recorder's own look-ups went through the platform layer";
    EXPECT_EQ(faulty.calls(Call::fstat) + faulty.calls(Call::lstat), 0)
        << "the recorder's own look-ups went through the platform layer";
}

// The recorder and the model agree with the system: the model's volatile state after a recorded
// run is what the run left on disk, and the names it gives each event are the files they changed.
TEST(PowerCutRecorderTest, TheModelReplaysARecordedRunToTheDirectoryItLeft) {
    const TempDir outside;
    const std::filesystem::path log = outside / "calls.log";
    const TempDir run;
    test::write_file("grid", std::string(PAGE + 100, 'g'));
    test::write_file("journal", "J");
    test::write_file("stale", "S");
    // Taken after the set-up and before the recorder starts: replaying the log onto a later
    // snapshot would apply changes a second time.
    const DirectorySnapshot snapshot = DirectorySnapshot::read(run.path());
    {
        const CallRecorder recorder(log);
        Platform& system = platform();
        const int fresh = system.open("grid.new", O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fresh, 0);
        EXPECT_EQ(write_text(fresh, std::string(2 * PAGE, 'n')), static_cast<ssize_t>(2 * PAGE));
        EXPECT_EQ(system.fsync(fresh), 0);
        system.close(fresh);
        EXPECT_EQ(system.rename("grid.new", "grid"), 0);
        const int journal = system.open("journal", O_WRONLY | O_TRUNC, 0);
        ASSERT_GE(journal, 0);
        EXPECT_EQ(write_text(journal, "entry"), 5);
        system.close(journal);
        EXPECT_EQ(system.unlink("stale"), 0);
    }
    PowerCutModel model(snapshot, CallRecorder::read_log(log));
    EXPECT_FALSE(model.touches_outside());
    // Events 0 to 6 are create, write, sync, rename, truncate, write and unlink; closing a file
    // logs nothing. The positions used below depend on this order.
    ASSERT_EQ(model.event_count(), 7u);
    // The file made as grid.new has that name at event 1 and is grid at event 3: a write gets the
    // name its file had then, a rename its target.
    EXPECT_EQ(model.name_touched(1), "grid.new");
    EXPECT_EQ(model.name_touched(3), "grid");
    EXPECT_EQ(model.name_touched(5), "journal") << "the write went to " << model.event(5);
    model.advance_to(model.event_count());
    const PowerCutModel on_disk(DirectorySnapshot::read(run.path()), {});
    EXPECT_EQ(model.volatile_state(), on_disk.volatile_state());
}

}  // namespace
}  // namespace augprep
