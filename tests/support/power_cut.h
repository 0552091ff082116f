// Power cuts for tests: a platform layer that records, from a real run, every call that changes what
// a power cut may leave on disk; a model that replays those calls over a snapshot of the run
// directory and gives the states POSIX lets a cut at any point leave (names durable only through a
// sync of their directory, bytes only through a sync of their file, unsynced pages kept, zeroed or
// dropped); and the writing of such a state into a fresh directory. It owns the log's format and
// the rules of what a cut may keep. It does not run the program, choose where to cut or judge what
// the program makes of a state, and it knows only the flat run directory: a call on a name with a
// '/' or on a file it never saw is reported (touches_outside) and otherwise left out.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "os/platform.h"

namespace augprep::test {

enum class EventKind : std::uint8_t {
    create,
    truncate,
    write,
    rename,
    unlink,
    sync_file,
    sync_directory,
    chmod,
};

// One call that succeeded and changes what a power cut may leave. Inodes are the system's numbers;
// names are as the program passed them, relative to the run directory, a leading "./" dropped.
struct RecordedEvent {
    EventKind kind = EventKind::write;
    // create, unlink, rename's source; sync_directory: "." for the run directory, else its path.
    std::string name{};
    std::string target{};      // rename's new name
    std::uint64_t inode = 0;   // create, truncate, write, sync_file, chmod
    std::uint64_t offset = 0;  // write: where its first byte went
    std::uint64_t length = 0;  // truncate: the new length
    std::uint32_t mode = 0;    // create, chmod: the permission bits
    std::string bytes{};       // write: the bytes the call took

    static RecordedEvent create(std::string name, std::uint64_t inode, std::uint32_t mode = 0600);
    static RecordedEvent truncate(std::uint64_t inode, std::uint64_t length);
    static RecordedEvent write(std::uint64_t inode, std::uint64_t offset, std::string bytes);
    static RecordedEvent rename(std::string from, std::string to);
    static RecordedEvent unlink(std::string name);
    static RecordedEvent sync_file(std::uint64_t inode);
    static RecordedEvent sync_directory(std::string directory = ".");
    static RecordedEvent chmod(std::uint64_t inode, std::uint32_t mode);

    friend bool operator==(const RecordedEvent&, const RecordedEvent&) = default;
};

std::ostream& operator<<(std::ostream& out, const RecordedEvent& event);

// Sits on top of whatever platform layer was installed before it (a FaultyPlatform that kills the
// run at a chosen call, or the real one), forwards every call there, and appends each call that
// succeeded and matters to a power cut to the log, one write per event on an O_APPEND handle, so
// that a SIGKILL right after a call leaves every earlier event in the file. Its own look-ups are
// raw system calls, so the call counts of a layer below stay those of the program.
//
// The run directory is the current directory at its making. Calls on regular files of other
// devices and on the standard streams are not logged. Logged calls from several threads are made
// one at a time, so that the log's order is the order of their effects; a Gate that holds such a
// call until another thread makes one would therefore wait for its time-out.
class CallRecorder : public Platform {
  public:
    // `log_file` (emptied first) should lie outside the run directory.
    explicit CallRecorder(const std::filesystem::path& log_file);
    ~CallRecorder() override;
    CallRecorder(const CallRecorder&) = delete;
    CallRecorder& operator=(const CallRecorder&) = delete;

    // The events of a log, in order; a last record cut short is left out.
    static std::vector<RecordedEvent> read_log(const std::filesystem::path& log_file);

    int open(const char* path, int flags, mode_t mode) override;
    ssize_t read(int fd, void* buffer, size_t count) override;
    ssize_t write(int fd, const void* buffer, size_t count) override;
    off_t lseek(int fd, off_t offset, int whence) override;
    int ftruncate(int fd, off_t length) override;
    int fstat(int fd, struct stat* info) override;
    int stat(const char* path, struct stat* info) override;
    int lstat(const char* path, struct stat* info) override;
    int flock(int fd, int operation) override;
    int rename(const char* from, const char* to) override;
    int fsync(int fd) override;
    int fdatasync(int fd) override;
    int close(int fd) override;
    int unlink(const char* path) override;
    int fchmod(int fd, mode_t mode) override;
    int fchown(int fd, uid_t owner, gid_t group) override;
    int fcntl_lock(int fd, int command, struct flock* lock) override;
    int start_writeback(int fd) override;
    int reserve_space(int fd, off_t length) override;
    bool file_size_limit(rlim_t& limit) override;
    pid_t getpid() override;
    uid_t geteuid() override;
    bool getcwd(std::string& directory) override;
    bool read_directory(const char* path, std::vector<std::string>& names) override;
    bool readlink(const char* path, std::string& target) override;

  private:
    Platform& below();
    // True, with `info` filled, for a regular file of the run directory's device.
    bool tracked_file(int fd, struct stat& info) const;
    int sync_and_record(int fd, int (Platform::*sync)(int));
    void record_sync(int fd);
    void append(const RecordedEvent& event);

    int log_fd_ = -1;
    struct stat run_directory_ {};
    Platform direct_;
    Platform* previous_ = nullptr;
    std::mutex order_;
};

// The regular files of a directory before a run: everything in it counts as durable.
struct DirectorySnapshot {
    struct File {
        std::string name;
        std::uint64_t inode = 0;  // names with one inode are hard links of one file
        std::uint32_t mode = 0600;
        std::string content;
    };
    std::vector<File> files;

    // Entries other than regular files are left out.
    static DirectorySnapshot read(const std::filesystem::path& directory);
};

// What a power cut may leave: names, each naming one of `files` (names of one file are hard links).
// Contents may be the model's own buffers, shared until the state is written out.
struct PowerCutState {
    struct File {
        std::shared_ptr<const std::string> content;
        std::uint32_t mode = 0;
    };
    std::map<std::string, std::size_t> names;
    std::vector<File> files;

    bool has(const std::string& name) const { return names.count(name) != 0; }
    // Throws std::out_of_range for a name the state lacks.
    const std::string& content(const std::string& name) const;

    friend bool operator==(const PowerCutState& first, const PowerCutState& second);
};

std::ostream& operator<<(std::ostream& out, const PowerCutState& state);

class PowerCutModel {
  public:
    static constexpr std::size_t PAGE_BYTES = 4096;

    // Starts just before the first event.
    PowerCutModel(DirectorySnapshot snapshot, std::vector<RecordedEvent> events);

    // Moves to just before event k (k == event_count() is after the last), forward only: each event
    // is applied once, and the bytes of the writes applied are given up.
    void advance_to(std::size_t k);
    std::size_t position() const { return position_; }

    // Up to `count` distinct states a cut here may leave: first everything kept (the volatile
    // state), then nothing unsynced kept (the durable state), then random mixes drawn from `random`.
    std::vector<PowerCutState> states(std::size_t count, std::mt19937_64& random) const;
    PowerCutState volatile_state() const;
    PowerCutState durable_state() const;
    // For each name change since the last directory sync, the state in which that one change alone
    // is lost and every other write is kept: where the order of a run's name changes matters (a
    // removal that may only follow the renames before it), one of these shows it.
    std::vector<PowerCutState> states_missing_one_name_change() const;

    std::size_t event_count() const { return events_.size(); }
    // An event of the list; the bytes of a write before position() are no longer there.
    const RecordedEvent& event(std::size_t k) const { return events_.at(k); }
    // The name whose file event k changes: a rename's target, the name of a name change or a
    // directory sync, and for a change to a file the first name it had just before (empty: none).
    const std::string& name_touched(std::size_t k) const { return touched_names_.at(k); }
    // Whether any event names a path outside the flat run directory or a file the model never saw;
    // the model leaves such events out, so its states may then be wrong.
    bool touches_outside() const { return touches_outside_; }

  private:
    struct Inode {
        std::shared_ptr<const std::string> durable;
        std::shared_ptr<std::string> current;  // shared with `durable` or a state until written
        std::uint32_t mode = 0;
        bool released = false;  // no state can name it any more
        mutable std::optional<std::vector<std::size_t>> pending_pages;
    };
    using Names = std::map<std::string, std::size_t>;
    struct NameChange {
        EventKind kind = EventKind::create;
        std::string name;
        std::string target;
        std::size_t inode = 0;
    };
    using ContentOf = std::function<std::shared_ptr<const std::string>(std::size_t inode)>;

    void scan_events(const DirectorySnapshot& snapshot);
    void load_snapshot(DirectorySnapshot snapshot);
    std::size_t add_inode(std::string content, std::uint32_t mode);
    void apply(const RecordedEvent& event);
    void apply_create(const RecordedEvent& event);
    void apply_name_change(const RecordedEvent& event);
    void apply_directory_sync(const RecordedEvent& event);
    void apply_to_file(const RecordedEvent& event);
    std::string& writable(Inode& inode);
    PowerCutState state_of(const Names& names, const ContentOf& content_of) const;
    PowerCutState random_state(std::mt19937_64& random) const;
    std::shared_ptr<const std::string> mixed_content(const Inode& inode, std::mt19937_64& random) const;
    const std::vector<std::size_t>& pending_pages(const Inode& inode) const;

    std::vector<RecordedEvent> events_;
    std::vector<std::string> touched_names_;
    bool touches_outside_ = false;
    std::size_t position_ = 0;
    std::vector<Inode> inodes_;
    std::map<std::uint64_t, std::size_t> inode_ids_;  // the system's number: its latest model inode
    Names durable_names_;
    Names current_names_;
    std::vector<NameChange> unsynced_names_;  // since the last sync of the run directory, in order
};

// Writes `state` into `directory`, which exists and is empty: every name with its content and
// mode, names of one file as hard links. Throws std::runtime_error when the system refuses.
void materialize(const PowerCutState& state, const std::filesystem::path& directory);

}  // namespace augprep::test
