/*
 * Drives the table of connections through opening, reading, writing, closing and stopping, mostly
 * on real files in a temporary directory. A fixture case typically opens by number through
 * test::units(), moves bytes with read_all or write_text, and then looks at the connection, the
 * disk and the calls counted. An expected failure arrives as a StopError from stop_of, whose
 * status, unit, name and system error are compared. FaultyPlatform supplies refusals and short
 * transfers at a chosen call number, so the order of system calls inside the table matters to
 * those cases. The table is shared by the process, so TearDown renews it between cases.
 */
#include "textio/connections.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "stop/termination.h"
#include "support/checks.h"
#include "support/faulty_platform.h"
#include "support/run_objects.h"
#include "support/temp_dir.h"

namespace augprep {
namespace {

using test::stop_of;

namespace fs = std::filesystem;
using test::Call;
using test::FaultyPlatform;
using test::read_file;
using test::TempDir;
using test::write_file;

constexpr int TABLE = 18;
// Twenty-four bytes in four records, with CR LF ends; longer than the records the cases write over
// it, so bytes left over from it would show.
constexpr std::string_view TABLE_BYTES = "3 header\r\n1.5\r\n2.5\r\n-7\r\n";

// One fill that the system must not refuse.
std::size_t fill_block(ByteSource& source, char* block, std::size_t capacity) {
    // fill gives a count and passes a refusal back through error, so a count of 0 alone can't tell
    // the end of the file from a failed read.
    int error = 0;
    const std::size_t count = source.fill(block, capacity, error);
    EXPECT_EQ(error, 0) << "a read was refused";
    return count;
}

// Collects the raw bytes straight from the source, not through the number reader, until a fill
// gives 0. It starts wherever the connection stands, so it gives the whole file only on a fresh
// open.
std::string read_all(int number) {
    ByteSource& source = test::units().source_of(number);
    std::string bytes;
    char block[READ_BLOCK_SIZE];
    while (const std::size_t count = fill_block(source, block, sizeof block)) bytes.append(block, count);
    return bytes;
}

// Lays out one record as a space, the text and CR LF, so "0" becomes the 4 bytes " 0\r\n" and an
// empty text still makes 3.
void write_text(int number, std::string_view text) {
    std::string record(1, ' ');
    record.append(text);
    record += '\r';
    record += '\n';
    test::units().write_record(number, record.data(), record.size());
}

// Gives each case an empty current directory and stops that throw. TearDown runs before the
// members go, so connections are closed while the directory still exists. The members are then
// destroyed in reverse: first the stops, then the directory.
class ConnectionsTest : public ::testing::Test {
  protected:
    // A case may end with a stop that closed everything, or with one under way.
    void TearDown() override {
        test::resume_after_stop();
        test::run_cleanup().close_all();
        test::resume_after_stop();
    }
    std::string full(std::string_view name) const { return (dir / name).string(); }

    TempDir dir;
    // Its destructor puts back the stops installed before it, which live in the run objects. Those
    // are rebuilt by TearDown, but inside the same static optional, so the address kept here still
    // names the live StopState.
    test::ThrowingStops stops;
};

// ---- The name rule ----

TEST(PrepareName, TrimsTheFieldAndRecognisesDevices) {
    struct Case {
        std::string field;
        std::string name;
        Device device;
    };
    // At most 256 characters of a field count: 250 spaces leave room for 6, so "cut.txt" comes out
    // as "cut.tx", and 256 spaces leave none for "late.txt". The NUL example passes its length of
    // 10, since a plain literal would end at its first NUL. Some devices keep their meaning with
    // an extension, as con and com3 do here, while LPT1, CONIN$, ERR, USER and LINE become
    // ordinary names with one.
    const Case cases[] = {
        {"2006.mi ", "2006.mi", Device::none},
        {"   0.mi", "0.mi", Device::none},
        {std::string("x.txt \0\0 \0", 10), "x.txt", Device::none},
        {"  a b.txt  ", "a b.txt", Device::none},
        {std::string(256, ' ') + "late.txt", "", Device::none},  // beyond the characters looked at
        {std::string(250, ' ') + "cut.txt", "cut.tx", Device::none},
        {"", "", Device::none},
        {"con", "CON", Device::standard_output},
        {"Con.txt", "CON", Device::standard_output},
        {"CONOUT$", "CONOUT$", Device::standard_output},
        {"user", "USER", Device::standard_output},
        {"CONIN$", "CONIN$", Device::standard_input},
        {"CONIN$.", "CONIN$", Device::standard_input},  // an empty extension is no extension
        {"err", "ERR", Device::standard_error},
        {"NUL.dat", "NUL", Device::null_device},
        {"PRN.txt", "PRN", Device::missing},
        {"com3.x", "COM3", Device::missing},
        {"AUX", "AUX", Device::missing},
        {"LPT2", "LPT2", Device::missing},
        {"LINE", "LINE", Device::missing},
        {"LPT1.txt", "LPT1.txt", Device::none},
        {"CONIN$.txt", "CONIN$.txt", Device::none},
        {"ERR.log", "ERR.log", Device::none},
        {"USER.x", "USER.x", Device::none},
        {"LINE.dat", "LINE.dat", Device::none},
        {"COM5", "COM5", Device::none},
        {"dir/CON", "dir/CON", Device::none},
        {"CON .txt", "CON .txt", Device::none},
    };
    for (const Case& c : cases) {
        const PreparedName prepared = prepare_name(c.field);
        EXPECT_EQ(prepared.name, c.name) << c.field;
        EXPECT_EQ(prepared.device, c.device) << c.field;
    }
}

TEST(FullPathName, IsAbsoluteAndLexicallyClean) {
    const std::string long_name(250, 'b');
    struct Case {
        std::string name;
        std::string full;
    };
    // The directory is passed in as text and ".." is resolved on the text alone, stopping at the
    // root: four steps up from a directory two deep still give "/x.txt". The joined path counts 10
    // characters before the name, so 245 more give 255 and keep the full path, while 246 give 256
    // and fall back to the name.
    const Case cases[] = {
        {"years.txt", "/home/ana/years.txt"},
        {"./Tables//Years.TXT", "/home/ana/Tables/Years.TXT"},
        {"a/../b/./c.txt", "/home/ana/b/c.txt"},
        {"../../../../x.txt", "/x.txt"},
        {"..", "/home"},
        {"/abs/./y/", "/abs/y"},
        {"//", "/"},
        {"", ""},
        {long_name, long_name},                                         // 260 characters
        {std::string(245, 'c'), "/home/ana/" + std::string(245, 'c')},  // 255: still the full path
        {std::string(246, 'd'), std::string(246, 'd')},                 // 256: the name itself
    };
    for (const Case& c : cases) EXPECT_EQ(full_path_name(c.name, "/home/ana"), c.full) << c.name;
}

// ---- Opening ----

TEST_F(ConnectionsTest, OpenCasesGiveTheirReportAndLeaveTheDiskAsExpected) {
    struct Case {
        const char* label;
        std::function<void()> setup;
        std::string field;
        std::optional<Report> report;  // none: the open succeeds
        int os_error;
        bool shown_as_typed;  // the name shown is the field itself, not the full path of it
        std::vector<std::string> entries_after;
    };
    const std::string long_name(256, 'a');
    // A report that already says what went wrong carries a system error of 0; only the link loop,
    // reported as a general open failure, keeps its ELOOP. An open of a missing file succeeds by
    // creating it, which is why new.txt appears among the entries afterwards.
    const Case cases[] = {
        {"missing file", [] {}, "new.txt", std::nullopt, 0, false, {"new.txt"}},
        {"directory",
         [] { fs::create_directory("sub"); },
         "sub",
         Report::permission_denied,
         0,
         false,
         {"sub"}},
        {"missing directory", [] {}, "nodir/x.txt", Report::file_not_found, 0, false, {}},
        {"path through a file",
         [] { write_file("plain", "x"); },
         "plain/x",
         Report::file_not_found,
         0,
         false,
         {"plain"}},
        {"over-long name", [] {}, long_name, Report::file_name_error, 0, true, {}},
        {"no read bit",
         [] {
             write_file("locked.txt", TABLE_BYTES);
             fs::permissions("locked.txt", fs::perms::owner_write);
         },
         "locked.txt",
         Report::permission_denied,
         0,
         false,
         {"locked.txt"}},
        {"blank name", [] {}, "        ", Report::file_not_found, 0, true, {}},
        {"NUL inside the name", [] {}, std::string("a\0b.txt", 7), Report::file_name_error, 0, false, {}},
        {"symbolic link loop",
         [] { fs::create_symlink("loop", "loop"); },
         "loop",
         Report::open_failure,
         ELOOP,
         false,
         {"loop"}},
        {"ordinary name like a device", [] {}, "LPT1.txt", std::nullopt, 0, false, {"LPT1.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir case_dir;
        c.setup();
        const std::string shown =
            c.shown_as_typed ? prepare_name(c.field).name : case_dir.path().string() + '/' + c.field;
        if (c.report) {
            const test::StopError stop = stop_of([&] { test::units().open(TABLE, c.field); });
            EXPECT_EQ(stop.status, status_of(*c.report));
            EXPECT_EQ(stop.os_error, c.os_error);
            EXPECT_EQ(stop.unit, TABLE);
            EXPECT_EQ(stop.name, shown);
            EXPECT_EQ(test::units().connection_of(TABLE), nullptr);
        } else {
            test::units().open(TABLE, c.field);
            ASSERT_NE(test::units().connection_of(TABLE), nullptr);
            EXPECT_EQ(test::units().connection_of(TABLE)->name, shown);
            EXPECT_TRUE(test::units().connection_of(TABLE)->is_disk_file);
            EXPECT_FALSE(test::units().connection_of(TABLE)->read_only);
            EXPECT_EQ(read_all(TABLE), "");
            test::units().close(TABLE);
        }
        EXPECT_EQ(case_dir.entries(), c.entries_after);
    }
}

// A name that is a symbolic link to nothing: creating through it would make a file wherever the
// link points (in a shared directory, anywhere the runner may write). It reads as an empty file,
// is never written, and the link stays as it is.
TEST_F(ConnectionsTest, ADanglingSymbolicLinkReadsAsEmptyAndCreatesNothingWhereItPoints) {
    const TempDir elsewhere;
    const fs::path target = elsewhere / "planted";
    // Made second, so this is the current directory while the link's target lies in the other.
    // They go in reverse order, each stepping back to the directory that was current before it.
    const TempDir case_dir;
    fs::create_symlink(target, "2006.agw");
    test::units().open(20060, "2006.agw");
    ASSERT_NE(test::units().connection_of(20060), nullptr);
    EXPECT_TRUE(test::units().connection_of(20060)->read_only);
    EXPECT_EQ(read_all(20060), "");
    EXPECT_EQ(stop_of([] { write_text(20060, "0"); }).status, status_of(Report::write_to_readonly));
    test::units().close(20060);
    EXPECT_FALSE(fs::exists(target)) << "a file was created where the link points";
    EXPECT_TRUE(fs::is_symlink("2006.agw")) << "the link itself was touched";
}

// NFS refuses an exclusive lock on a handle open only for reading with EBADF; the file is usable
// all the same (the run's directory lock keeps other runs out), so a read-only file gives report
// 47 at its first write, as on every other file system, and never 30 at its open.
TEST_F(ConnectionsTest, APerFileLockTheFileSystemRefusesIsSkipped) {
    for (const int error : {EBADF, ENOLCK, EOPNOTSUPP, ENOSYS}) {
        SCOPED_TRACE(strerror(error));
        write_file("years.txt", TABLE_BYTES);
        // Without the write bit the table falls back to a handle for reading only, the kind on
        // which these lock errors matter.
        fs::permissions("years.txt", fs::perms::owner_read);
        {
            FaultyPlatform faulty;
            faulty.fail(Call::flock, 1, error);
            test::units().open(TABLE, "years.txt");
        }
        ASSERT_NE(test::units().connection_of(TABLE), nullptr) << "the open was refused";
        EXPECT_EQ(read_all(TABLE), TABLE_BYTES);
        EXPECT_EQ(stop_of([] { write_text(TABLE, "x"); }).status, status_of(Report::write_to_readonly));
        test::units().close(TABLE);
        fs::permissions("years.txt", fs::perms::owner_all);
    }
}

TEST_F(ConnectionsTest, NoReadBitKeepsTheFileAsItWas) {
    write_file("locked.txt", TABLE_BYTES);
    fs::permissions("locked.txt", fs::perms::owner_write);
    EXPECT_EQ(stop_of([] { test::units().open(TABLE, "locked.txt"); }).status,
              status_of(Report::permission_denied));
    fs::permissions("locked.txt", fs::perms::owner_read);
    EXPECT_EQ(read_file("locked.txt"), TABLE_BYTES);
}

TEST_F(ConnectionsTest, DeviceNamesConnectStreamsAndCreateNothing) {
    struct Case {
        std::string field;
        int handle;  // -1: a handle of its own (the null device)
        std::string name;
    };
    const Case cases[] = {{"CON", STDOUT_FILENO, "CON"},
                          {"con.txt", STDOUT_FILENO, "CON"},
                          {"CONOUT$", STDOUT_FILENO, "CONOUT$"},
                          {"User", STDOUT_FILENO, "USER"},
                          {"CONIN$", STDIN_FILENO, "CONIN$"},
                          {"ERR", STDERR_FILENO, "ERR"},
                          {"NUL", -1, "NUL"},
                          {"nul.dat", -1, "NUL"}};
    for (const Case& c : cases) {
        test::units().open(TABLE, c.field);
        const FileConnection* connection = test::units().connection_of(TABLE);
        ASSERT_NE(connection, nullptr) << c.field;
        EXPECT_EQ(connection->name, c.name);
        EXPECT_FALSE(connection->is_disk_file) << c.field;
        EXPECT_FALSE(connection->rewrite_undecided) << c.field;
        // CON and its like borrow the process's own stream, and owns_handle tells close to leave
        // it open. The null device gets a descriptor of its own, above the three standard ones,
        // and reads as empty.
        if (c.handle >= 0) {
            EXPECT_EQ(connection->handle, c.handle) << c.field;
            EXPECT_FALSE(connection->owns_handle) << c.field;
        } else {
            EXPECT_GT(connection->handle, STDERR_FILENO) << c.field;
            EXPECT_EQ(read_all(TABLE), "") << c.field;
        }
        test::units().close(TABLE);
    }
    const std::pair<const char*, const char*> missing[] = {
        {"PRN", "PRN"},   {"prn.txt", "PRN"}, {"COM1", "COM1"}, {"com4.dat", "COM4"}, {"LPT1", "LPT1"},
        {"LPT4", "LPT4"}, {"AUX", "AUX"},     {"aux.x", "AUX"}, {"LINE", "LINE"}};
    for (const auto& [field, name] : missing) {
        const test::StopError stop = stop_of([&] { test::units().open(TABLE, field); });
        EXPECT_EQ(stop.status, status_of(Report::no_such_device)) << field;
        EXPECT_EQ(stop.name, name);
        EXPECT_EQ(test::units().connection_of(TABLE), nullptr);
    }
    EXPECT_TRUE(dir.entries().empty());
    // The standard streams outlive their connections.
    EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1);
    EXPECT_NE(fcntl(STDIN_FILENO, F_GETFD), -1);
}

TEST_F(ConnectionsTest, ATableNamedConTakesItsRecordsToStandardOutput) {
    FaultyPlatform faulty;
    test::units().open(TABLE, "CON");
    write_text(TABLE, "first");
    write_text(TABLE, "second");
    EXPECT_EQ(faulty.standard_output(), " first\r\n second\r\n");
    EXPECT_EQ(faulty.calls(Call::write), 2);  // one write per record
    EXPECT_EQ(faulty.calls(Call::ftruncate), 0);
}

TEST_F(ConnectionsTest, ConsoleOutputIsConnectedOnFirstUseAndWrittenRecordByRecord) {
    FaultyPlatform faulty;
    // No open is called for this unit: the first record connects it under the name CONOUT$. The
    // second has no text and still goes out as a space and CR LF, making two writes.
    EXPECT_EQ(test::units().connection_of(CONSOLE_OUTPUT_UNIT), nullptr);
    write_text(CONSOLE_OUTPUT_UNIT, "WARNING,this program overwrites the original files");
    write_text(CONSOLE_OUTPUT_UNIT, "");
    ASSERT_NE(test::units().connection_of(CONSOLE_OUTPUT_UNIT), nullptr);
    EXPECT_EQ(test::units().connection_of(CONSOLE_OUTPUT_UNIT)->name, "CONOUT$");
    EXPECT_EQ(faulty.standard_output(), " WARNING,this program overwrites the original files\r\n \r\n");
    EXPECT_EQ(faulty.calls(Call::write), 2);
}

TEST_F(ConnectionsTest, ConsoleInputIsReadOneByteAtATime) {
    ByteSource& console = test::units().source_of(CONSOLE_INPUT_UNIT);
    // A larger read could take bytes that belong to a later answer, so the console source asks for
    // single bytes.
    EXPECT_TRUE(console.one_byte_at_a_time());
    EXPECT_EQ(console.unit(), CONSOLE_INPUT_UNIT);
    EXPECT_EQ(console.name(), "CONIN$");
    // Asking twice must give the same reader, because a reader keeps its place in the input
    // between reads.
    EXPECT_EQ(&test::units().reader_for(CONSOLE_INPUT_UNIT), &test::units().reader_for(CONSOLE_INPUT_UNIT));
}

TEST_F(ConnectionsTest, ConnectionNumbersOutsideTheirRangeGiveReport32NamingNoFile) {
    // The name is "unknown" because the number is refused before the file name is used, and the
    // empty directory shows nothing was created. Both ends of the permitted range are then opened
    // on NUL, which needs no file.
    for (const int number : {-10, -6, INT_MIN, 2147483643, INT_MAX}) {
        const test::StopError stop = stop_of([&] { test::units().open(number, "t.txt"); });
        EXPECT_EQ(stop.status, status_of(Report::invalid_unit)) << number;
        EXPECT_EQ(stop.unit, number);
        EXPECT_EQ(stop.name, "unknown");
    }
    EXPECT_TRUE(dir.entries().empty());
    for (const int number : {LOWEST_UNIT, 0, HIGHEST_UNIT}) {
        test::units().open(number, "NUL");
        EXPECT_NE(test::units().connection_of(number), nullptr) << number;
    }
}

TEST_F(ConnectionsTest, TransfersOnANumberNeverConnectedGiveReport32) {
    // Unlike the console unit, an ordinary number is not connected by its first transfer, and the
    // refused write must not leave a connection behind.
    EXPECT_EQ(stop_of([] { write_text(55, "x"); }).status, status_of(Report::invalid_unit));
    EXPECT_EQ(stop_of([] { test::units().reader_for(56); }).name, "unknown");
    EXPECT_EQ(test::units().connection_of(55), nullptr);
}

TEST_F(ConnectionsTest, AFullTableRefusesTheOpenBeforeTouchingTheDisk) {
    // Takes every slot, using CON because it makes no file and no new handle. The next open must
    // fail before it creates more.txt; once one number is closed, the same open succeeds and the
    // file appears.
    for (int number = 100; number < 100 + CONNECTION_SLOTS; ++number) test::units().open(number, "CON");
    const test::StopError stop = stop_of([] { test::units().open(TABLE, "more.txt"); });
    EXPECT_EQ(stop.status, status_of(Report::open_failure));
    EXPECT_EQ(stop.name, full("more.txt"));
    EXPECT_TRUE(dir.entries().empty());
    test::units().close(100);
    test::units().open(TABLE, "more.txt");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"more.txt"});
}

TEST_F(ConnectionsTest, OpeningAConnectedNumberAgainClosesTheFirstFile) {
    write_file("one.txt", "1\r\n");
    write_file("two.txt", "2\r\n");
    test::units().open(TABLE, "one.txt");
    test::units().open(TABLE, "two.txt");
    EXPECT_EQ(test::units().connection_of(TABLE)->name, full("two.txt"));
    EXPECT_EQ(read_all(TABLE), "2\r\n");
    // A flock belongs to one open of a file, so this separate open in the same process would be
    // refused if the first connection still held its lock.
    const int held = ::open("one.txt", O_RDONLY);
    EXPECT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);  // the first file's lock went with it
    ::close(held);
}

// ---- Letter case ----

TEST_F(ConnectionsTest, NamesAreMatchedWithoutRegardToLetterCase) {
    // These two names differ only in case, so the test needs a file system that keeps them apart.
    // For "data.txt" both match, and "DATA.txt" is taken because 'A' (65) sorts before 'a' (97).
    write_file("DATA.txt", "upper\r\n");
    write_file("Data.TXT", "mixed\r\n");
    fs::create_directory("Tables");
    write_file("Tables/Years.txt", TABLE_BYTES);
    struct Case {
        std::string field;
        std::string content;
    };
    const Case cases[] = {
        {"Data.TXT", "mixed\r\n"},                       // the exact name wins
        {"DATA.txt", "upper\r\n"},                       // the exact name wins
        {"data.txt", "upper\r\n"},                       // else the first variant in byte order
        {"tables/YEARS.TXT", std::string(TABLE_BYTES)},  // component by component
        {"./TABLES/../tables/years.txt", std::string(TABLE_BYTES)},
        {full("TABLES/years.txt"), std::string(TABLE_BYTES)},
    };
    for (const Case& c : cases) {
        test::units().open(TABLE, c.field);
        // The connection's name keeps the letters typed, not those on the disk: "tables/YEARS.TXT"
        // reads Tables/Years.txt yet is shown as typed below the full directory.
        EXPECT_EQ(test::units().connection_of(TABLE)->name, full_path_name(c.field, dir.path().string()))
            << c.field;
        EXPECT_EQ(read_all(TABLE), c.content) << c.field;
        test::units().close(TABLE);
    }
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"DATA.txt", "Data.TXT", "Tables"}));
}

TEST_F(ConnectionsTest, ACreatedFileTakesTheLettersTyped) {
    fs::create_directory("Tables");
    // The directory part finds the existing Tables, and only the last part, which matches nothing,
    // is created as typed.
    test::units().open(TABLE, "TABLES/New.Txt");
    test::units().close(TABLE);
    EXPECT_TRUE(fs::exists("Tables/New.Txt"));
    EXPECT_FALSE(fs::exists("TABLES"));
}

TEST_F(ConnectionsTest, FileExistsFindsAnyEntryOfTheNameInAnyLetterCase) {
    EXPECT_FALSE(test::units().exists("Already.ran"));
    write_file("ALREADY.RAN", "");
    EXPECT_TRUE(test::units().exists("Already.ran"));
    fs::remove("ALREADY.RAN");
    fs::create_directory("already.RAN");
    EXPECT_TRUE(test::units().exists("Already.ran"));
    // Looking a name up needs rights on the directory that holds it, not on the entry, so an entry
    // without any rights is still found.
    fs::permissions("already.RAN", fs::perms::none);
    EXPECT_TRUE(test::units().exists(" Already.ran  "));
    EXPECT_TRUE(test::units().exists("CON"));
    EXPECT_TRUE(test::units().exists("prn.txt"));
    EXPECT_FALSE(test::units().exists("    "));
    // Length 13 carries the NUL and the x behind "already.ran". Were the name cut at the NUL, it
    // would match the directory and give true.
    EXPECT_FALSE(test::units().exists(std::string("already.ran\0x", 13)));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"already.RAN"});
}

// ---- Reading and writing ----

TEST_F(ConnectionsTest, AFileReadToItsEndAndWrittenShorterEndsBehindTheLastRecord) {
    write_file("grid.agw", TABLE_BYTES);
    test::units().open(TABLE, "grid.agw");
    EXPECT_EQ(read_all(TABLE), TABLE_BYTES);
    test::units().close(TABLE);
    test::units().open(TABLE, "grid.agw");
    // Replaces 24 bytes with the 4 of " 0\r\n"; without a cut behind the record the old bytes from
    // the fifth on would remain.
    write_text(TABLE, "0");
    test::units().close(TABLE);
    EXPECT_EQ(read_file("grid.agw"), " 0\r\n");
}

TEST_F(ConnectionsTest, OpenedAndClosedWithoutAWriteKeepsEveryByte) {
    // The length of 25 includes the literal's closing NUL, so the bytes hold two NULs, a 0xFF and
    // a last line without an end. An open must not treat these as text to be tidied.
    const std::string bytes = std::string("odd\r\nbytes\0\xff no line end", 25);
    write_file("t.txt", bytes);
    test::units().open(TABLE, "t.txt");
    test::units().close(TABLE);
    test::units().open(TABLE, "t.txt");
    EXPECT_EQ(read_all(TABLE).size(), bytes.size());
    test::units().close(TABLE);
    EXPECT_EQ(read_file("t.txt"), bytes);
}

TEST_F(ConnectionsTest, DiskFilesAreReadInBlocks) {
    const std::string bytes(3 * READ_BLOCK_SIZE + 5, '7');
    write_file("big.txt", bytes);
    test::units().open(TABLE, "big.txt");
    ByteSource& source = test::units().source_of(TABLE);
    EXPECT_FALSE(source.one_byte_at_a_time());
    char block[READ_BLOCK_SIZE];
    EXPECT_EQ(fill_block(source, block, sizeof block), READ_BLOCK_SIZE);
}

TEST_F(ConnectionsTest, ClosingTwiceOrANumberNeverOpenedDoesNothing) {
    FaultyPlatform faulty;
    test::units().open(TABLE, "t.txt");
    test::units().close(TABLE);
    // Counted after the first close, so that the later calls are measured against it. Even
    // INT_MIN, which an open refuses with a report, passes quietly here.
    const int closes = faulty.calls(Call::close);
    test::units().close(TABLE);
    test::units().close(77);
    test::units().close(INT_MIN);
    EXPECT_EQ(faulty.calls(Call::close), closes);
}

TEST_F(ConnectionsTest, AFileWithoutWriteBitsIsReadInFullThenRefusesTheFirstWrite) {
    write_file("ro.txt", TABLE_BYTES);
    fs::permissions("ro.txt", fs::perms::owner_read | fs::perms::group_read);
    test::units().open(TABLE, "ro.txt");
    EXPECT_TRUE(test::units().connection_of(TABLE)->read_only);
    EXPECT_EQ(read_all(TABLE), TABLE_BYTES);
    test::units().close(TABLE);
    // Opened a second time so that the write comes as the first transfer. The refusal is a report
    // with no system error behind it, hence the os_error of 0.
    test::units().open(TABLE, "ro.txt");
    const test::StopError stop = stop_of([] { write_text(TABLE, "0"); });
    EXPECT_EQ(stop.status, status_of(Report::write_to_readonly));
    EXPECT_EQ(stop.name, full("ro.txt"));
    EXPECT_EQ(stop.os_error, 0);
    test::units().close(TABLE);
    EXPECT_EQ(read_file("ro.txt"), TABLE_BYTES);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"ro.txt"});
}

// Whether the writer opens before or after us, the FIFO is read in blocks to its writer's end;
// opened again once the writer has gone, as for a grid file's rewrite, it opens at once and is
// read-only.
TEST_F(ConnectionsTest, AFifoNamedAsAFileIsReadToItsEndAndReopensWithoutWaiting) {
    for (const bool writer_first : {true, false}) {
        SCOPED_TRACE(writer_first ? "writer first" : "reader first");
        ASSERT_EQ(mkfifo("pipe.txt", 0644), 0);
        std::thread writer([writer_first] {
            // The 50 ms give the other side time to arrive first. A FIFO opened for writing only
            // waits until a reader opens it, so the writer's open returns in either order.
            if (!writer_first) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const int fd = ::open("pipe.txt", O_WRONLY);
            EXPECT_EQ(::write(fd, TABLE_BYTES.data(), TABLE_BYTES.size()),
                      static_cast<ssize_t>(TABLE_BYTES.size()));
            ::close(fd);
        });
        if (writer_first) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        test::units().open(TABLE, "PIPE.TXT");
        const FileConnection* connection = test::units().connection_of(TABLE);
        EXPECT_TRUE(connection->read_only);
        EXPECT_FALSE(connection->is_disk_file);
        ByteSource& source = test::units().source_of(TABLE);
        EXPECT_FALSE(source.one_byte_at_a_time());
        std::string bytes;
        char block[READ_BLOCK_SIZE];
        while (const std::size_t count = fill_block(source, block, sizeof block)) bytes.append(block, count);
        writer.join();
        EXPECT_EQ(bytes, TABLE_BYTES);
        test::units().close(TABLE);
        // With no writer left, a plain blocking open for reading would go on waiting for one; the
        // case ends only if the table's open doesn't.
        test::units().open(TABLE, "pipe.txt");
        EXPECT_EQ(stop_of([] { write_text(TABLE, "0"); }).status, status_of(Report::write_to_readonly));
        test::units().close(TABLE);
        ::unlink("pipe.txt");
    }
}

TEST_F(ConnectionsTest, AFileLockedByAnotherOpenGivesReport30) {
    write_file("years.txt", TABLE_BYTES);
    // A second open in the same process conflicts like another program's, because flock ties the
    // lock to the open and not to the process. Closing this descriptor below frees the file for
    // the table.
    const int other = ::open("years.txt", O_RDWR);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    const test::StopError stop = stop_of([] { test::units().open(TABLE, "years.txt"); });
    EXPECT_EQ(stop.status, status_of(Report::open_failure));
    EXPECT_EQ(stop.os_error, EWOULDBLOCK);
    EXPECT_EQ(stop.name, full("years.txt"));
    EXPECT_EQ(test::units().connection_of(TABLE), nullptr);
    ::close(other);

    test::units().open(TABLE, "years.txt");
    const int again = ::open("years.txt", O_RDONLY);
    // LOCK_NB makes a held lock fail at once instead of waiting, so the same descriptor can test
    // both states, before and after the close.
    EXPECT_NE(::flock(again, LOCK_EX | LOCK_NB), 0);  // held while connected
    test::units().close(TABLE);
    EXPECT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0);  // released at close
    ::close(again);
    EXPECT_EQ(read_file("years.txt"), TABLE_BYTES);
}

// ---- Failures the system rarely gives by itself ----

TEST_F(ConnectionsTest, OpenErrorsOfTheSystemSelectTheirReports) {
    struct Case {
        int error;
        Report report;
        int os_error;
    };
    // Errors with a report of their own give an os_error of 0; those that fall under open_failure
    // keep the system's number, since the report alone would not tell EMFILE from ENOSPC.
    const Case cases[] = {
        {EMFILE, Report::open_failure, EMFILE},   {ENFILE, Report::open_failure, ENFILE},
        {ENOSPC, Report::open_failure, ENOSPC},   {ENXIO, Report::no_such_device, 0},
        {ENODEV, Report::no_such_device, 0},      {EINVAL, Report::file_name_error, 0},
        {EISDIR, Report::permission_denied, 0},   {EIO, Report::open_failure, EIO},
        {ETXTBSY, Report::open_failure, ETXTBSY},
    };
    for (const Case& c : cases) {
        FaultyPlatform faulty;
        faulty.fail(Call::open, 1, c.error);
        const test::StopError stop = stop_of([] { test::units().open(TABLE, "t.txt"); });
        EXPECT_EQ(stop.status, status_of(c.report)) << c.error;
        EXPECT_EQ(stop.os_error, c.os_error) << c.error;
        EXPECT_EQ(test::units().connection_of(TABLE), nullptr);
    }
}

TEST_F(ConnectionsTest, AnOpenRefusedForWritingIsRetriedForReading) {
    write_file("t.txt", TABLE_BYTES);
    for (const int refusal : {EACCES, EPERM, EROFS}) {
        FaultyPlatform faulty;
        // Fails only the first open, the one meant for writing; the second, for reading, reaches
        // the real file.
        faulty.fail(Call::open, 1, refusal);
        test::units().open(TABLE, "t.txt");
        EXPECT_TRUE(test::units().connection_of(TABLE)->read_only) << refusal;
        EXPECT_EQ(read_all(TABLE), TABLE_BYTES);
        EXPECT_EQ(stop_of([] { write_text(TABLE, "0"); }).status, status_of(Report::write_to_readonly));
        test::units().close(TABLE);
    }
    // Refused for writing, then missing for reading: the second error is the one reported, and a
    // read-only file system's words come before it, since they say why nothing was created.
    for (const int refusal : {EACCES, EROFS}) {
        FaultyPlatform faulty;
        faulty.fail(Call::open, 1, refusal);
        const test::StopError stop = stop_of([] { test::units().open(TABLE, "missing.txt"); });
        EXPECT_EQ(stop.status, status_of(Report::file_not_found)) << refusal;
        EXPECT_EQ(stop.os_error, refusal == EROFS ? EROFS : 0) << refusal;
    }
    EXPECT_EQ(read_file("t.txt"), TABLE_BYTES);
}

TEST_F(ConnectionsTest, AFileSystemWithoutLocksStillOpens) {
    FaultyPlatform faulty;
    faulty.fail(Call::flock, 1, ENOLCK);
    test::units().open(TABLE, "t.txt");
    EXPECT_NE(test::units().connection_of(TABLE), nullptr);
}

// The reader reports the refusal (report 39, located where it was): freeform_reader_test.cpp.
TEST_F(ConnectionsTest, AFailingReadHandsItsOsErrorBack) {
    write_file("t.txt", TABLE_BYTES);
    test::units().open(TABLE, "t.txt");
    FaultyPlatform faulty;
    // Faults go by the count of read calls. Call 1 is interrupted and repeated as call 2, which
    // brings the 4 bytes asked for; the next fill is call 3 and meets EIO.
    faulty.fail(Call::read, 1, EINTR);  // retried
    faulty.fail(Call::read, 3, EIO);
    char block[READ_BLOCK_SIZE];
    EXPECT_EQ(fill_block(test::units().source_of(TABLE), block, 4), 4u);
    int error = 0;
    // A count of 0 with error set is a refusal; no stop is thrown here, so the caller has to look
    // at error.
    EXPECT_EQ(test::units().source_of(TABLE).fill(block, sizeof block, error), 0u);
    EXPECT_EQ(error, EIO);
    test::units().close(TABLE);  // still closable, no lock held
    EXPECT_EQ(test::units().connection_of(TABLE), nullptr);
}

TEST_F(ConnectionsTest, AFailingCloseGivesReport28AndLeavesTheNumberFree) {
    write_file("t.txt", TABLE_BYTES);
    test::units().open(TABLE, "t.txt");
    FaultyPlatform faulty;
    faulty.fail(Call::close, 1, EIO);
    const test::StopError stop = stop_of([] { test::units().close(TABLE); });
    EXPECT_EQ(stop.status, status_of(Report::close_error));
    EXPECT_EQ(stop.os_error, EIO);
    EXPECT_EQ(stop.name, full("t.txt"));
    EXPECT_EQ(test::units().connection_of(TABLE), nullptr);
    // On Linux a descriptor is gone even when close reports an error, and its number may by then
    // belong to another file. So the unit is freed at once and this second close finds nothing to
    // do.
    test::units().close(TABLE);
    EXPECT_EQ(faulty.calls(Call::close), 1);  // a refused close is never tried again
    EXPECT_EQ(read_file("t.txt"), TABLE_BYTES);
}

// A file this open created has nothing to lose and is written in place, cut behind its first record.
TEST_F(ConnectionsTest, InPlaceWritesFailWithReport38) {
    struct Case {
        const char* label;
        std::function<void(FaultyPlatform&)> arm;
        int os_error;
        std::string bytes_after;
    };
    // The record goes out first and the cut follows, so a failing cut or position still leaves the
    // complete " 1\r\n". With the first write shortened to 2 bytes, only " 1" is in the file when
    // the second write meets ENOSPC. A write refused at once leaves the new file empty.
    const Case cases[] = {
        {"failing cut", [](FaultyPlatform& f) { f.fail(Call::ftruncate, 1, EIO); }, EIO, " 1\r\n"},
        {"failing position", [](FaultyPlatform& f) { f.fail(Call::lseek, 1, EIO); }, EIO, " 1\r\n"},
        {"part of the record, then a refusal",
         [](FaultyPlatform& f) {
             f.shorten_write(1, 2);
             f.fail(Call::write, 2, ENOSPC);
         },
         ENOSPC, " 1"},
        {"refused at once", [](FaultyPlatform& f) { f.fail(Call::write, 1, EFBIG); }, EFBIG, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir case_dir;
        test::units().open(TABLE, "fresh.txt");
        FaultyPlatform faulty;
        c.arm(faulty);
        const test::StopError stop = stop_of([] { write_text(TABLE, "1"); });
        EXPECT_EQ(stop.status, status_of(Report::write_error));
        EXPECT_EQ(stop.os_error, c.os_error);
        EXPECT_EQ(stop.name, (case_dir / "fresh.txt").string());
        test::units().close(TABLE);
        EXPECT_EQ(read_file("fresh.txt"), c.bytes_after);
    }
}

TEST_F(ConnectionsTest, PartialAndInterruptedWritesStillCompleteTheRecord) {
    test::units().open(TABLE, "fresh.txt");
    FaultyPlatform faulty;
    // For the 6 bytes " 1.5\r\n", call 1 takes " 1.", call 2 is interrupted and takes nothing,
    // call 3 takes "5" and call 4 the CR LF. Each repeat has to start behind the bytes already
    // taken, or some would be doubled or lost.
    faulty.shorten_write(1, 3);
    faulty.fail(Call::write, 2, EINTR);
    faulty.shorten_write(3, 1);
    write_text(TABLE, "1.5");
    write_text(TABLE, "2.5");
    EXPECT_EQ(read_file("fresh.txt"), " 1.5\r\n 2.5\r\n");  // handed over at once, not held back
    test::units().close(TABLE);
    EXPECT_EQ(read_file("fresh.txt"), " 1.5\r\n 2.5\r\n");
}

TEST_F(ConnectionsTest, ConsoleOutputThatCannotBeWrittenGivesReport38) {
    FaultyPlatform faulty;
    faulty.fail(Call::write, 1, EPIPE);
    const test::StopError stop = stop_of([] { write_text(CONSOLE_OUTPUT_UNIT, "Enter start year"); });
    EXPECT_EQ(stop.status, status_of(Report::write_error));
    EXPECT_EQ(stop.os_error, EPIPE);
    EXPECT_EQ(stop.unit, CONSOLE_OUTPUT_UNIT);
    EXPECT_EQ(stop.name, "CONOUT$");
}

// ---- One table a run ----

// Each table is a run's own: what one connects, another knows nothing of; and the table a check
// builds reads as a run's would but writes and creates nothing.
TEST_F(ConnectionsTest, ACheckTableKeepsItsUnitsToItselfAndChangesNothing) {
    write_file("t.txt", TABLE_BYTES);
    test::RunObjects& run = test::run_objects();
    ConnectionTable check(run.commit, run.bar, run.directory, ConnectionMode::check);
    check.open(TABLE, "t.txt");
    check.open(TABLE + 1, "created.txt");
    EXPECT_EQ(test::units().connection_of(TABLE), nullptr) << "a unit of one table showed in another";
    const std::string record = " 9\r\n";
    check.write_record(TABLE, record.data(), record.size());
    // The write above is accepted without a stop, and even a close that finishes pending writes
    // must leave the file unchanged.
    EXPECT_TRUE(check.close_all(nullptr, nullptr, PendingWrites::finish));
    EXPECT_EQ(read_file("t.txt"), TABLE_BYTES) << "the check's table wrote to a file";
    EXPECT_FALSE(fs::exists(dir / "created.txt")) << "the check's table created a file";
}

// ---- Closing everything at a stop ----

TEST_F(ConnectionsTest, CloseAllClosesEveryConnectionOnce) {
    // In place before the first open, so that the closes of all three connections are counted:
    // marker and NUL own their handles, the console borrows standard output, which makes 2.
    FaultyPlatform faulty;
    write_file("marker", "");
    test::units().open(19, "marker");
    write_text(CONSOLE_OUTPUT_UNIT, "x");
    test::units().open(TABLE, "NUL");
    EXPECT_TRUE(test::run_cleanup().close_all());
    EXPECT_EQ(test::units().connection_of(19), nullptr);
    EXPECT_EQ(test::units().connection_of(TABLE), nullptr);
    EXPECT_EQ(test::units().connection_of(CONSOLE_OUTPUT_UNIT), nullptr);
    EXPECT_EQ(faulty.calls(Call::close), 2);  // the standard stream stays open
    EXPECT_TRUE(test::run_cleanup().close_all());
    EXPECT_EQ(faulty.calls(Call::close), 2);
}

TEST_F(ConnectionsTest, CloseAllGivesTheConnectionWhoseCloseWasRefused) {
    test::units().open(19, "Already.Ran");
    FaultyPlatform faulty;
    faulty.fail(Call::close, 1, EIO);
    int unit = 0;
    std::string name;
    // The refusal comes back as false with the unit and name filled in, not as a thrown stop,
    // since this cleanup itself runs during a stop.
    EXPECT_FALSE(test::run_cleanup().close_all(&unit, &name));
    EXPECT_EQ(unit, 19);
    EXPECT_EQ(name, full("Already.Ran"));
}

// ---- A read a worker made ahead ----

// Says that records are kept and keeps none, so that a year's reads are digested as in a run
// with a journal.
class RecordsKeptNowhere final : public YearRecords {
  public:
    bool active() const override { return true; }
    void compose_begin(JournalYear&) const override {}
    int record_begin(const JournalYear&) override { return 0; }
    int record_done(std::int32_t, const std::vector<StatKey>&) override { return 0; }
    int write_state_file(std::int32_t, const std::string&, std::string_view) const override { return 0; }
};

// The worker's bytes stand for the read only when the file holds exactly them; otherwise the reader
// takes the file from its first byte, and the digest the commit learns is always the file's own.
TEST_F(ConnectionsTest, AReadAWorkerMadeIsAdoptedOnlyForTheSameBytes) {
    const std::string bytes = "1.5\r\n2.5\r\n";
    write_file(full("2006.agw"), bytes);
    RecordsKeptNowhere records;
    // The journal and the year are set before any file is opened, so that the reads of the year's
    // files are digested from their first byte.
    test::year_commit().use_journal(&records);
    test::year_commit().begin_year(2006);
    ConnectionTable& units = test::units();
    constexpr int unit = 20060;
    const ContentDigest digest = digest_of(bytes);
    struct AdoptCase {
        const char* name;
        ContentDigest digest;
        std::uint64_t size;
        bool adopted;
    };
    // Both the digest and the size must agree with the file's 10 bytes: the second case differs
    // only in content, the third claims 9 bytes with the right digest.
    const AdoptCase cases[] = {
        {"the same bytes", digest, bytes.size(), true},
        {"other bytes of the same size", digest_of("1.5\r\n2.6\r\n"), bytes.size(), false},
        {"the same digest and another size", digest, bytes.size() - 1, false},
    };
    for (const AdoptCase& c : cases) {
        SCOPED_TRACE(c.name);
        units.open(unit, "2006.agw");
        EXPECT_EQ(units.adopt_read(unit, c.digest, c.size), c.adopted);
        if (!c.adopted) {
            FreeFormReader& reader = units.reader_for(unit);
            double first = 0.0;
            // A refused offer must leave the reader at the first byte, so the first value read is
            // 1.5 and not something further on.
            reader.begin_read(false);
            reader.read_real64(first);
            reader.end_read();
            EXPECT_EQ(first, 1.5);
        }
        // The reader has taken only the first value, or none, yet the digest must cover all 10
        // bytes of the file and not repeat the worker's claim.
        FileFacts facts;
        ASSERT_TRUE(units.finish_reading(unit, facts));
        EXPECT_EQ(facts.old_digest, digest);
        units.close(unit);
    }
    // Once the reader has taken bytes, nothing is adopted and the reader goes on where it was.
    units.open(unit, "2006.agw");
    FreeFormReader& reader = units.reader_for(unit);
    double value = 0.0;
    reader.begin_read(false);
    reader.read_real64(value);
    reader.end_read();
    // Digest and size are right here, but the reader has already handed out 1.5; taking the
    // worker's bytes now would give that value again. The next read must bring 2.5.
    EXPECT_FALSE(units.adopt_read(unit, digest, bytes.size()));
    reader.begin_read(false);
    reader.read_real64(value);
    reader.end_read();
    EXPECT_EQ(value, 2.5);
    units.close(unit);
    // The commit was given the address of records, a local that ends with this case, so the
    // pointer has to be taken back before the case returns.
    test::year_commit().use_journal(nullptr);
}

}  // namespace
}  // namespace augprep
