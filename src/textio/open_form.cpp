#include "textio/open_form.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "commit/new_file.h"
#include "os/platform.h"

namespace augprep {

namespace {

constexpr const char* NULL_DEVICE_PATH = "/dev/null";
constexpr mode_t NEW_FILE_MODE = 0666;
constexpr mode_t ANY_READ_BIT = 0444;
constexpr mode_t ANY_WRITE_BIT = 0222;

// Linux has no share modes: an advisory lock stands in for them, so that a second run working in
// the same directory cannot write a file this one holds.
bool lock_exclusively(int handle, TransferFailure& failure) {
    for (;;) {
        if (platform().flock(handle, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        // A file system without locks cannot tell us of another run, and NFS refuses an exclusive
        // lock on a handle open only for reading: the file itself is usable, and the run's own
        // directory lock still keeps other runs out.
        if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS || errno == EBADF) return true;
        failure = {Report::open_failure, errno};
        return false;
    }
}

// A stream opened by a name of its own (/dev/stdin, /proc/self/fd/0, the terminal's device) that
// is the very pipe, FIFO or terminal of standard input.
bool is_standard_input(const struct stat& opened) {
    struct stat standard_input {};
    return platform().fstat(STDIN_FILENO, &standard_input) == 0 && same_identity(standard_input, opened);
}

// The open never waits (a FIFO without a writer, a terminal line without a carrier); the reads
// that follow do, as for any stream.
bool make_blocking(int handle, TransferFailure& failure) {
    const int flags = ::fcntl(handle, F_GETFL);
    if (flags >= 0 && ::fcntl(handle, F_SETFL, flags & ~O_NONBLOCK) == 0) return true;
    failure = {Report::open_failure, errno};
    return false;
}

bool describe_open_file(int handle, bool existed, OpenedFile& file, TransferFailure& failure) {
    struct stat info {};
    if (platform().fstat(handle, &info) != 0) {
        failure = {Report::open_failure, errno};
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        failure = {Report::permission_denied};
        return false;
    }
    file.handle = handle;
    file.owns_handle = true;
    file.is_disk_file = S_ISREG(info.st_mode);
    file.is_fifo = S_ISFIFO(info.st_mode);
    file.shares_standard_input = !file.is_disk_file && is_standard_input(info);
    file.created = !existed && file.is_disk_file;
    if (!make_blocking(handle, failure)) return false;
    return !file.is_disk_file || lock_exclusively(handle, failure);
}

// Whether a run's open of the missing `path` would create it: a name, in a directory that takes
// a new entry. Where it would not, a check makes the run's open and meets the run's report.
bool run_would_create(const std::string& path) {
    if (path.empty() || path.back() == '/') return false;
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat info {};
    return platform().stat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           ::access(parent.c_str(), W_OK | X_OK) == 0;
}

// A symbolic link whose target does not exist: creating through it would make a file wherever the
// link points, outside the directory the user named.
bool is_dangling_link(const std::string& path) {
    struct stat info {};
    return platform().lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// A check creates nothing, and no run creates through a dangling link: a file that is not there
// reads as an empty file instead.
bool open_stand_in(OpenedFile& file, TransferFailure& failure) {
    file.handle = platform().open_retrying(NULL_DEVICE_PATH, O_RDONLY | O_NOCTTY, 0);
    if (file.handle < 0) {
        failure = open_failure_for(errno);
        return false;
    }
    file.owns_handle = true;
    file.is_disk_file = true;
    file.created = false;
    file.stands_in = true;
    return true;
}

}  // namespace

TransferFailure open_failure_for(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return {Report::file_not_found};
        case EMFILE:
        case ENFILE:
            // The OS line tells handles running out from a lock held by another run.
            return {Report::open_failure, error};
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
            return {Report::permission_denied};
        case ENXIO:
        case ENODEV:
            return {Report::no_such_device};
        case ENAMETOOLONG:
        case EINVAL:
            return {Report::file_name_error};
        default:
            return {Report::open_failure, error};
    }
}

// The permission bits stand for the file's attributes, also for root, who passes every check of
// the system: no read bit denies access, no write bit is the read-only attribute.
bool open_disk_file(const std::string& name, OpenRequest& request, OpenedFile& file,
                    TransferFailure& failure) {
    if (name.find('\0') != std::string::npos) {
        failure = {Report::file_name_error};
        return false;
    }
    std::string& path = request.resolved_path;
    resolve_letter_case(name, path, request.case_search);
    struct stat info {};
    const bool exists = platform().stat(path.c_str(), &info) == 0;
    if (!exists && errno == ENOENT && is_dangling_link(path)) {
        // Nothing may be written where the link points: any write gives report 47.
        file.read_only = true;
        const bool opened = open_stand_in(file, failure);
        file.stands_in = false;  // nothing would be created: it is read as an empty file
        return opened;
    }
    if (!exists && request.check && errno == ENOENT && run_would_create(path))
        return open_stand_in(file, failure);
    if (!exists && request.create_whole && errno == ENOENT && run_would_create(path)) {
        const bool opened = open_stand_in(file, failure);
        file.stands_in = false;
        file.creates_whole = true;
        return opened;
    }
    int flags = O_RDWR | O_CREAT;
    file.read_only = false;
    if (exists) {
        if (S_ISDIR(info.st_mode)) {
            failure = {Report::permission_denied};
            return false;
        }
        const bool regular = S_ISREG(info.st_mode);
        if (regular && (info.st_mode & ANY_READ_BIT) == 0) {
            failure = {Report::permission_denied};
            return false;
        }
        // A FIFO or device is only read, so that its end comes when its writer closes instead of
        // waiting for ever on ourselves as a writer.
        if (!regular || (info.st_mode & ANY_WRITE_BIT) == 0) {
            flags = O_RDONLY;
            file.read_only = true;
        }
    }
    if (!exists && request.creations != nullptr) request.creations->note_possible_creation(path);
    // Without O_NONBLOCK, opening a FIFO waits for a writer: for ever when its writer has already
    // been and gone, as when a grid file that is a FIFO is opened again for its rewrite.
    int handle = platform().open_retrying(path.c_str(), flags | O_NOCTTY | O_NONBLOCK, NEW_FILE_MODE);
    file.read_only_error = 0;
    if (handle < 0 && flags != O_RDONLY && is_refusal(errno)) {
        const int refusal = errno;
        file.read_only = true;
        if (refusal == EROFS) file.read_only_error = EROFS;
        handle = platform().open_retrying(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK, 0);
        if (handle < 0 && errno == ENOENT && refusal == EROFS) {
            // Missing, and kept from being created by a read-only file system: the report is the
            // missing file's, and the OS line before it says why nothing could be created.
            failure = {Report::file_not_found, EROFS};
            return false;
        }
    }
    if (handle < 0) {
        failure = open_failure_for(errno);
        return false;
    }
    if (!describe_open_file(handle, exists, file, failure)) {
        platform().close(handle);  // never used: nothing to lose
        return false;
    }
    return true;
}

bool open_null_device(OpenedFile& file, TransferFailure& failure) {
    file.handle = platform().open_retrying(NULL_DEVICE_PATH, O_RDWR | O_NOCTTY, 0);
    if (file.handle < 0) {
        failure = open_failure_for(errno);
        return false;
    }
    file.owns_handle = true;
    return true;
}

}  // namespace augprep
