/*
 * Opens real files, links, directories and FIFOs in a temporary directory through open_disk_file,
 * then checks both the reported result and what is left on disk. Tests use open_plain for a
 * default OpenRequest, or open_as when they set the request's flags themselves. The names passed
 * in are relative, so each disk test creates its TempDir before the first open. An Attempt holds
 * the outcome and keeps the handle open until its scope ends. The errno table at the end needs no
 * disk.
 */
#include "textio/open_form.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace augprep {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// One open and what came of it; the handle is closed when the test is done with it.
struct Attempt {
    bool opened = false;
    OpenedFile file;
    TransferFailure failure{Report::open_failure};
    std::string resolved_path;

    Attempt() = default;
    // The destructor closes the handle, so a copy would close the same descriptor twice. Deleting
    // the copy also leaves no implicit move, which is why Attempt is passed by reference
    // throughout.
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    ~Attempt() {
        // An attempt that was refused, or whose result does not own its handle, has nothing to
        // close here.
        if (file.owns_handle && file.handle >= 0) ::close(file.handle);
    }
};

void open_as(const std::string& name, OpenRequest& request, Attempt& attempt) {
    attempt.opened = open_disk_file(name, request, attempt.file, attempt.failure);
    // Copied only after the open, which writes the resolved name into the request. In open_plain
    // the request is a local, so this copy is what the test can still read.
    attempt.resolved_path = request.resolved_path;
}

void open_plain(const std::string& name, Attempt& attempt) {
    OpenRequest request;
    open_as(name, request, attempt);
}

// A name typed in other letter case opens the file that is there, and never a second one beside it.
TEST(OpenFormTest, ResolvesLetterCaseComponentByComponent) {
    TempDir dir;
    fs::create_directory(dir / "Data");
    write_file(dir / "Data" / "Grid.MI", "1\n");

    Attempt attempt;
    open_plain("data/grid.mi", attempt);
    ASSERT_TRUE(attempt.opened) << static_cast<int>(attempt.failure.report);
    EXPECT_EQ(attempt.resolved_path, "Data/Grid.MI");
    EXPECT_FALSE(attempt.file.created);
    EXPECT_TRUE(attempt.file.is_disk_file);
    EXPECT_FALSE(attempt.file.read_only);
    EXPECT_EQ(test::TempDir::entries_of(dir / "Data"), std::vector<std::string>{"Grid.MI"});
}

TEST(OpenFormTest, CreatesAMissingFileEmptyAndNeverEmptiesAnExistingOne) {
    TempDir dir;
    write_file(dir / "kept.txt", "bytes\n");
    {
        // The inner scope closes the handle before the bytes are read back, so the check sees the
        // file as it stands after a full open and close.
        Attempt existing;
        open_plain("kept.txt", existing);
        ASSERT_TRUE(existing.opened);
        EXPECT_FALSE(existing.file.created);
    }
    EXPECT_EQ(read_file(dir / "kept.txt"), "bytes\n");

    Attempt fresh;
    open_plain("new.txt", fresh);
    ASSERT_TRUE(fresh.opened);
    EXPECT_TRUE(fresh.file.created);
    EXPECT_FALSE(fresh.file.stands_in);
    ASSERT_TRUE(fs::exists(dir / "new.txt"));
    EXPECT_EQ(fs::file_size(dir / "new.txt"), 0u);
}

// A check and the run marker's open must leave the directory as it was: a missing file reads as
// empty and nothing appears.
TEST(OpenFormTest, ACheckAndAWholeFileOpenCreateNothing) {
    TempDir dir;
    struct Case {
        const char* label;
        bool check;
        bool create_whole;
        bool stands_in;
        bool creates_whole;
    };
    // The two flags give different results for the same missing name: check yields stands_in,
    // create_whole yields creates_whole. Both count as opened, and neither sets created.
    const Case cases[] = {
        {"check", true, false, true, false},
        {"create whole", false, true, false, true},
    };
    for (const Case& c : cases) {
        OpenRequest request;
        request.check = c.check;
        request.create_whole = c.create_whole;
        Attempt attempt;
        open_as("missing.txt", request, attempt);
        ASSERT_TRUE(attempt.opened) << c.label;
        EXPECT_EQ(attempt.file.stands_in, c.stands_in) << c.label;
        EXPECT_EQ(attempt.file.creates_whole, c.creates_whole) << c.label;
        EXPECT_FALSE(attempt.file.created) << c.label;
        EXPECT_TRUE(dir.entries().empty()) << c.label;
    }
}

TEST(OpenFormTest, AFileWithoutWriteBitOrADanglingLinkOpensReadOnly) {
    TempDir dir;
    write_file(dir / "locked.txt", "1\n");
    fs::permissions(dir / "locked.txt", fs::perms::owner_read | fs::perms::group_read);
    fs::create_symlink(dir / "nowhere" / "target.txt", dir / "link.txt");
    // Made after the link so that the link's target has a parent directory. Without it, creating
    // the target through the link would fail anyway and the last check would prove nothing.
    fs::create_directory(dir / "nowhere");

    Attempt locked;
    open_plain("locked.txt", locked);
    ASSERT_TRUE(locked.opened);
    EXPECT_TRUE(locked.file.read_only);
    // Zero here: the missing write bit makes the open read-only without an error being recorded.
    EXPECT_EQ(locked.file.read_only_error, 0);

    Attempt link;
    open_plain("link.txt", link);
    ASSERT_TRUE(link.opened);
    EXPECT_TRUE(link.file.read_only);
    EXPECT_FALSE(link.file.stands_in);
    EXPECT_FALSE(fs::exists(dir / "nowhere" / "target.txt")) << "created through the link";
}

TEST(OpenFormTest, RefusalsGiveTheirReports) {
    TempDir dir;
    write_file(dir / "unreadable.txt", "1\n");
    // Write permission alone, so it is reading that is denied.
    fs::permissions(dir / "unreadable.txt", fs::perms::owner_write);
    fs::create_directory(dir / "folder");
    struct Case {
        std::string name;
        Report report;
    };
    // The length 8 keeps the whole of "bad", the null byte and "name"; built from the bare
    // literal, the string would end at "bad". The 5000-character name is longer than a Linux path
    // may be.
    const Case cases[] = {
        {"unreadable.txt", Report::permission_denied},
        {"folder", Report::permission_denied},
        {"absent/file.txt", Report::file_not_found},
        {std::string("bad\0name", 8), Report::file_name_error},
        {std::string(5000, 'n'), Report::file_name_error},
    };
    for (const Case& c : cases) {
        Attempt attempt;
        open_plain(c.name, attempt);
        // Cut to 40 characters so that a failure on the 5000-character name stays readable.
        EXPECT_FALSE(attempt.opened) << c.name.substr(0, 40);
        EXPECT_EQ(attempt.failure.report, c.report) << c.name.substr(0, 40);
    }
    // No refusal may leave anything behind: neither the directory "absent" nor a file under a
    // shortened name appears.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"folder", "unreadable.txt"}));
}

// The lock stands in for share modes: a file one open holds cannot be opened for writing again.
TEST(OpenFormTest, ASecondOpenOfAHeldFileIsRefused) {
    TempDir dir;
    write_file(dir / "held.txt", "1\n");
    Attempt first;
    open_plain("held.txt", first);
    ASSERT_TRUE(first.opened);
    // The first attempt must still be in scope here, since its destructor would close the handle
    // and end the hold.
    Attempt second;
    open_plain("held.txt", second);
    EXPECT_FALSE(second.opened);
    EXPECT_EQ(second.failure.report, Report::open_failure);
    EXPECT_EQ(second.failure.os_error, EWOULDBLOCK);
}

// A FIFO without a writer must not hang the open; it is only read.
TEST(OpenFormTest, AFifoOpensForReadingWithoutWaiting) {
    TempDir dir;
    // Mode 0600 lets the owner write, so read_only below comes from the file being a FIFO and not
    // from its permissions.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    Attempt attempt;
    open_plain("pipe", attempt);
    ASSERT_TRUE(attempt.opened);
    EXPECT_TRUE(attempt.file.is_fifo);
    EXPECT_FALSE(attempt.file.is_disk_file);
    EXPECT_TRUE(attempt.file.read_only);
}

TEST(OpenFormTest, ErrnosMapToReports) {
    struct Case {
        int error;
        Report report;
        int os_error;
    };
    // Errors with a report of their own carry os_error 0; EMFILE and EIO share open_failure, so
    // they keep the errno to tell them apart.
    const Case cases[] = {
        {ENOENT, Report::file_not_found, 0},        {ENOTDIR, Report::file_not_found, 0},
        {EACCES, Report::permission_denied, 0},     {EROFS, Report::permission_denied, 0},
        {EISDIR, Report::permission_denied, 0},     {ENXIO, Report::no_such_device, 0},
        {ENAMETOOLONG, Report::file_name_error, 0}, {EMFILE, Report::open_failure, EMFILE},
        {EIO, Report::open_failure, EIO},
    };
    for (const Case& c : cases) {
        const TransferFailure failure = open_failure_for(c.error);
        EXPECT_EQ(failure.report, c.report) << c.error;
        EXPECT_EQ(failure.os_error, c.os_error) << c.error;
    }
}

}  // namespace
}  // namespace augprep
