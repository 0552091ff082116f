// A platform layer for fault injection: every call goes on to the real system, except the ones a
// test chose, which fail with the chosen errno, take only part of a write, or run an action just
// before they happen (to bring in a second thread at an exact point). It installs itself for its
// lifetime, counts calls from its making on, and keeps what is written to standard output.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "os/platform.h"

namespace augprep::test {

// Holds one side of a race at an exact point (a call of the platform layer), so that a test can
// bring in the other side there, instead of sleeping and hoping. Every wait is bounded.
class Gate {
  public:
    static constexpr std::chrono::seconds LIMIT{30};
    // For the held side: says it has arrived, then waits for the gate to open.
    void arrive_and_wait();
    // For the test: waits for the held side to arrive; false on time-out.
    bool wait_for_arrival();
    void open();

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool arrived_ = false;
    bool opened_ = false;
};

// Polls `condition` until it holds, yielding in between; false when `limit` passed first.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = Gate::LIMIT);

enum class Call {
    open,
    read,
    write,
    lseek,
    ftruncate,
    fstat,
    stat,
    lstat,
    flock,
    rename,
    fsync,
    fdatasync,
    close,
    unlink,
    fchmod,
    fchown,
    read_directory,
    fcntl_lock,
    reserve_space,
    kinds,
};

class FaultyPlatform : public Platform {
  public:
    FaultyPlatform();
    ~FaultyPlatform() override;
    FaultyPlatform(const FaultyPlatform&) = delete;
    FaultyPlatform& operator=(const FaultyPlatform&) = delete;

    // The nth call of `kind` from now on (1 is the next one) fails with `error` and does nothing.
    void fail(Call kind, int nth, int error);
    // The nth call of `kind` from now on whose path starts with `path_start` fails with `error`.
    void fail_on(Call kind, std::string path_start, int nth, int error);
    // The nth write from now on takes at most `bytes` bytes.
    void shorten_write(int nth, std::size_t bytes);
    // Runs `action` just before the nth call of `kind` from now on.
    void before(Call kind, int nth, std::function<void()> action);
    // Runs `action` just before the nth call of `kind` from now on whose path (for a call on a
    // handle, the path it was opened by) starts with `path_start`.
    void before_on(Call kind, std::string path_start, int nth, std::function<void()> action);
    // Holds the nth call of `kind` from now on at `gate` until the test opens it.
    void hold(Call kind, int nth, Gate& gate);
    int calls(Call kind) const;
    // Every call made since this platform was installed, in order, with the path it named (for a
    // call on a handle, the path the handle was opened by here; empty for handles opened before).
    struct LoggedCall {
        Call kind;
        std::string path;
    };
    std::vector<LoggedCall> log() const;
    std::string standard_output() const;
    // Lets what the run writes on standard output through, for a test that reads it as a child's.
    void pass_standard_output() { pass_standard_output_ = true; }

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
    bool read_directory(const char* path, std::vector<std::string>& names) override;
    int fcntl_lock(int fd, int command, struct flock* lock) override;
    int reserve_space(int fd, off_t length) override;

  private:
    struct Rule {
        Call kind;
        int at;  // the count of calls of `kind` (of those on `path_start`, when given) at which it fires
        int error = 0;
        std::size_t write_limit = 0;
        std::function<void()> action;
        std::string path_start{};
        int seen = 0;  // calls on `path_start` so far
    };
    struct Decision {
        int error = 0;
        std::size_t write_limit = 0;
    };
    // Counts the call, runs the actions due on it and gives what the rules decided.
    Decision intercept(Call kind, const char* path = nullptr);
    // True, with errno set, when the rules make this call fail.
    bool fails(Call kind, const char* path = nullptr);
    int at(Call kind, int nth) const;
    std::string path_of(int fd) const;

    mutable std::mutex lock_;
    std::array<int, static_cast<std::size_t>(Call::kinds)> counts_{};
    std::vector<LoggedCall> log_;
    std::vector<Rule> rules_;
    std::string standard_output_;
    bool pass_standard_output_ = false;
    std::map<int, std::string> opened_paths_;
    Platform* previous_ = nullptr;
};

}  // namespace augprep::test
