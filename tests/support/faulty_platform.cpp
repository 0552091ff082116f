/*
 * Routes each platform call of the program through one decision point. An override asks intercept,
 * directly or through fails, which logs and counts the call, matches it against the rules queued
 * by the test, runs their actions and returns an error or a write limit; without an error the real
 * Platform method follows, or, for standard output, a buffer. One mutex, lock_, guards the counts,
 * log, rules, captured output and the map from handle to path, and it is released before an action
 * or a real call runs.
 */
#include "support/faulty_platform.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>

#include "textio/connections.h"

namespace augprep::test {

namespace {

std::size_t index_of(Call kind) {
    return static_cast<std::size_t>(kind);
}

}  // namespace

// Returns at once when the gate was opened earlier, since opened_ stays set. After LIMIT the held
// side goes on even if nobody opened the gate, so a broken test ends instead of hanging. Both
// directions share changed_, which is why each wait has its own predicate.
void Gate::arrive_and_wait() {
    std::unique_lock<std::mutex> hold(lock_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait_for(hold, LIMIT, [this] { return opened_; });
}

bool Gate::wait_for_arrival() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, LIMIT, [this] { return arrived_; });
}

void Gate::open() {
    std::lock_guard<std::mutex> hold(lock_);
    opened_ = true;
    changed_.notify_all();
}

// The condition is tested before the clock, so it runs at least once even with a limit of zero.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::yield();
    }
    return true;
}

// set_platform gives back the layer it replaces, which the destructor reinstates; nested layers
// must therefore end in reverse order. Calls go on to the base class, not to previous_.
FaultyPlatform::FaultyPlatform() : previous_(set_platform(this)) {}

FaultyPlatform::~FaultyPlatform() {
    set_platform(previous_);
}

// Turns "nth from now" into the absolute count that intercept compares with: after 5 writes, nth 1
// becomes 6, the number the next write gets. Reads counts_ without locking, so the caller must
// hold lock_.
int FaultyPlatform::at(Call kind, int nth) const {
    return counts_[index_of(kind)] + nth;
}

void FaultyPlatform::fail(Call kind, int nth, int error) {
    std::lock_guard<std::mutex> hold(lock_);
    rules_.push_back({kind, at(kind, nth), error, 0, {}});
}

void FaultyPlatform::fail_on(Call kind, std::string path_start, int nth, int error) {
    std::lock_guard<std::mutex> hold(lock_);
    // nth is stored as given, because a path rule counts its own matches in seen, from 0 when it
    // is added. path_start must not be empty: that is how intercept tells a path rule from a plain
    // one.
    rules_.push_back({kind, nth, error, 0, {}, std::move(path_start)});
}

void FaultyPlatform::shorten_write(int nth, std::size_t bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    // A limit of 0 means "no limit" in a rule, so bytes must be at least 1 to have an effect.
    rules_.push_back({Call::write, at(Call::write, nth), 0, bytes, {}});
}

void FaultyPlatform::before(Call kind, int nth, std::function<void()> action) {
    std::lock_guard<std::mutex> hold(lock_);
    rules_.push_back({kind, at(kind, nth), 0, 0, std::move(action)});
}

void FaultyPlatform::before_on(Call kind, std::string path_start, int nth, std::function<void()> action) {
    std::lock_guard<std::mutex> hold(lock_);
    rules_.push_back({kind, nth, 0, 0, std::move(action), std::move(path_start)});
}

void FaultyPlatform::hold(Call kind, int nth, Gate& gate) {
    // The rule keeps a reference, so the gate must outlive the held call. Locking is left to
    // before(), as lock_ cannot be taken twice by one thread.
    before(kind, nth, [&gate] { gate.arrive_and_wait(); });
}

int FaultyPlatform::calls(Call kind) const {
    std::lock_guard<std::mutex> hold(lock_);
    return counts_[index_of(kind)];
}

std::string FaultyPlatform::standard_output() const {
    std::lock_guard<std::mutex> hold(lock_);
    return standard_output_;
}

std::vector<FaultyPlatform::LoggedCall> FaultyPlatform::log() const {
    std::lock_guard<std::mutex> hold(lock_);
    return log_;
}

// The call is logged and counted before the rules are looked at, so a call made to fail counts
// too. When several rules fire on one call their effects add up, and the last error wins. Actions
// are copied out, since one may add rules and so move the elements of rules_.
FaultyPlatform::Decision FaultyPlatform::intercept(Call kind, const char* path) {
    Decision decision;
    std::vector<std::function<void()>> actions;
    {
        std::lock_guard<std::mutex> hold(lock_);
        log_.push_back({kind, path != nullptr ? path : ""});
        const int count = ++counts_[index_of(kind)];
        const std::string_view named = path != nullptr ? path : "";
        for (Rule& rule : rules_) {
            if (rule.kind != kind) continue;
            if (!rule.path_start.empty()) {
                // The order of the two tests matters: seen grows only for matching paths. With nth
                // 2 on "a", calls on "a1", "b" and "a2" fire the rule at "a2".
                if (!named.starts_with(rule.path_start) || ++rule.seen != rule.at) continue;
            } else if (rule.at != count) {
                continue;
            }
            if (rule.error != 0) decision.error = rule.error;
            if (rule.write_limit != 0) decision.write_limit = rule.write_limit;
            if (rule.action) actions.push_back(rule.action);
        }
    }
    // Outside the lock: an action may make calls of its own on another thread.
    for (const std::function<void()>& action : actions) action();
    return decision;
}

bool FaultyPlatform::fails(Call kind, const char* path) {
    const int error = intercept(kind, path).error;
    if (error == 0) return false;
    // Set after intercept has run the actions, which may change errno themselves.
    errno = error;
    return true;
}

int FaultyPlatform::open(const char* path, int flags, mode_t mode) {
    if (fails(Call::open, path)) return -1;
    const int fd = Platform::open(path, flags, mode);
    if (fd >= 0) {
        std::lock_guard<std::mutex> hold(lock_);
        // Remembered so that later calls on the handle can be matched by path. A reused descriptor
        // number simply overwrites its entry.
        opened_paths_[fd] = path;
    }
    return fd;
}

// Gives an empty string for a handle not opened here, which no path rule matches. Takes lock_, so
// it must not be called with the lock held.
std::string FaultyPlatform::path_of(int fd) const {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = opened_paths_.find(fd);
    return found != opened_paths_.end() ? found->second : std::string();
}

ssize_t FaultyPlatform::read(int fd, void* buffer, size_t count) {
    return fails(Call::read) ? -1 : Platform::read(fd, buffer, count);
}

ssize_t FaultyPlatform::write(int fd, const void* buffer, size_t count) {
    // Uses intercept rather than fails, which would discard the write limit.
    const Decision decision = intercept(Call::write, path_of(fd).c_str());
    if (decision.error != 0) {
        errno = decision.error;
        return -1;
    }
    if (decision.write_limit != 0 && count > decision.write_limit) count = decision.write_limit;
    // Comes after the limit is applied, so a shortened write captures just the bytes it reports as
    // taken.
    if (fd == STDOUT_FILENO && !pass_standard_output_) {
        std::lock_guard<std::mutex> hold(lock_);
        standard_output_.append(static_cast<const char*>(buffer), count);
        return static_cast<ssize_t>(count);
    }
    return Platform::write(fd, buffer, count);
}

off_t FaultyPlatform::lseek(int fd, off_t offset, int whence) {
    return fails(Call::lseek) ? -1 : Platform::lseek(fd, offset, whence);
}

int FaultyPlatform::ftruncate(int fd, off_t length) {
    return fails(Call::ftruncate, path_of(fd).c_str()) ? -1 : Platform::ftruncate(fd, length);
}

int FaultyPlatform::fstat(int fd, struct stat* info) {
    return fails(Call::fstat) ? -1 : Platform::fstat(fd, info);
}

int FaultyPlatform::stat(const char* path, struct stat* info) {
    return fails(Call::stat) ? -1 : Platform::stat(path, info);
}

int FaultyPlatform::lstat(const char* path, struct stat* info) {
    return fails(Call::lstat) ? -1 : Platform::lstat(path, info);
}

int FaultyPlatform::flock(int fd, int operation) {
    return fails(Call::flock) ? -1 : Platform::flock(fd, operation);
}

int FaultyPlatform::rename(const char* from, const char* to) {
    // Matched and logged under the new name, so a rule for a file being put in place names its
    // final path.
    return fails(Call::rename, to) ? -1 : Platform::rename(from, to);
}

int FaultyPlatform::fsync(int fd) {
    return fails(Call::fsync, path_of(fd).c_str()) ? -1 : Platform::fsync(fd);
}

int FaultyPlatform::fdatasync(int fd) {
    return fails(Call::fdatasync, path_of(fd).c_str()) ? -1 : Platform::fdatasync(fd);
}

// A close that fails still gives the descriptor back, as Linux does, so that a test leaks none.
int FaultyPlatform::close(int fd) {
    // The path is read before its entry goes, and the entry goes before the real close: afterwards
    // another thread's open may get the same number, and its entry would be the one erased.
    const std::string path = path_of(fd);
    {
        std::lock_guard<std::mutex> hold(lock_);
        opened_paths_.erase(fd);
    }
    if (const int error = intercept(Call::close, path.c_str()).error) {
        Platform::close(fd);
        // Set after the real close, which may change errno.
        errno = error;
        return -1;
    }
    return Platform::close(fd);
}

int FaultyPlatform::unlink(const char* path) {
    return fails(Call::unlink, path) ? -1 : Platform::unlink(path);
}

int FaultyPlatform::fchmod(int fd, mode_t mode) {
    return fails(Call::fchmod) ? -1 : Platform::fchmod(fd, mode);
}

int FaultyPlatform::fchown(int fd, uid_t owner, gid_t group) {
    return fails(Call::fchown) ? -1 : Platform::fchown(fd, owner, group);
}

bool FaultyPlatform::read_directory(const char* path, std::vector<std::string>& names) {
    return fails(Call::read_directory) ? false : Platform::read_directory(path, names);
}

int FaultyPlatform::fcntl_lock(int fd, int command, struct flock* lock) {
    return fails(Call::fcntl_lock, path_of(fd).c_str()) ? -1 : Platform::fcntl_lock(fd, command, lock);
}

int FaultyPlatform::reserve_space(int fd, off_t length) {
    return fails(Call::reserve_space, path_of(fd).c_str()) ? -1 : Platform::reserve_space(fd, length);
}

}  // namespace augprep::test
