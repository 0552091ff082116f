/*
 * Works out a core count from two sources, the scheduler's affinity mask and the cgroup v2 CPU
 * quota, and keeps the smaller. The quota side reads this process's cgroup text, picks the unified
 * path out of it, then visits cpu.max in that cgroup and in each one above it. Throughout, an
 * empty optional means "sets no limit", so a failed read or an odd text drops out of the
 * comparison instead of ending it. The functions share no state; each call reads the system
 * afresh.
 */
#include "os/usable_cores.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <thread>

namespace augprep {

namespace {

// The affinity call refuses a set smaller than the kernel's own CPU count (EINVAL); it is asked
// again with twice the room, up to a size no machine comes near.
constexpr std::size_t FIRST_CPU_SET_SIZE = 1024;
// Doubling from 1024 (2 to the 10th) lands exactly on this bound, so at most thirteen sizes are
// tried.
constexpr std::size_t LARGEST_CPU_SET_SIZE = std::size_t{1} << 22;
// A cpu.max or /proc/self/cgroup text longer than this is not what the kernel writes.
constexpr std::streamsize LONGEST_CGROUP_TEXT = 64 * 1024;

// Memory from CPU_ALLOC has to go back through CPU_FREE, so the default deleter would be the wrong
// one here.
struct CpuSetFree {
    void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};
using CpuSet = std::unique_ptr<cpu_set_t, CpuSetFree>;

// Reads into a buffer of fixed size instead of asking for the file's size first. A text shorter
// than the buffer sets the stream's eof and fail bits, which is normal here, so only bad() counts
// as a failure; a longer text is cut at the limit.
std::optional<std::string> read_small_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(static_cast<std::size_t>(LONGEST_CGROUP_TEXT), '\0');
    in.read(text.data(), LONGEST_CGROUP_TEXT);
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view BLANKS = " \t\r\n";
    const auto first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

// A whole field of decimal digits, nothing before or after.
std::optional<std::int64_t> whole_number(std::string_view field) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error != std::errc{} || end != field.data() + field.size() || value < 0) return std::nullopt;
    return value;
}

// An empty side gives way to the other, so the result is empty only when both are.
std::optional<int> smaller(std::optional<int> a, std::optional<int> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

}  // namespace

std::optional<int> affinity_cores() {
    for (std::size_t size = FIRST_CPU_SET_SIZE; size <= LARGEST_CPU_SET_SIZE; size *= 2) {
        const CpuSet set{CPU_ALLOC(size)};
        if (!set) return std::nullopt;
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        CPU_ZERO_S(bytes, set.get());
        if (sched_getaffinity(0, bytes, set.get()) == 0) return CPU_COUNT_S(bytes, set.get());
        if (errno != EINVAL) return std::nullopt;
    }
    return std::nullopt;
}

// "150000 100000" gives 1 whole period plus a remainder, so 2 cores; "50000 100000" gives 0 plus
// 1, so 1. A period of 0 is turned away before the division.
std::optional<int> cores_from_cpu_max(std::string_view cpu_max) {
    const std::string_view text = trimmed(cpu_max);
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view quota_field = text.substr(0, space);
    const auto period = whole_number(text.substr(space + 1));
    if (!period || *period == 0) return std::nullopt;
    if (quota_field == "max") return std::nullopt;
    const auto quota = whole_number(quota_field);
    if (!quota) return std::nullopt;
    // A quota below one period still lets the process run, on one core at a time.
    const std::int64_t cores = std::max<std::int64_t>(1, *quota / *period + (*quota % *period != 0));
    return static_cast<int>(std::min<std::int64_t>(cores, std::numeric_limits<int>::max()));
}

std::optional<std::string> unified_cgroup_path(std::string_view own_cgroup_text) {
    constexpr std::string_view UNIFIED_PREFIX = "0::";
    while (!own_cgroup_text.empty()) {
        const auto end = std::min(own_cgroup_text.find('\n'), own_cgroup_text.size());
        const std::string_view line = own_cgroup_text.substr(0, end);
        if (line.starts_with(UNIFIED_PREFIX) && line.size() > UNIFIED_PREFIX.size() &&
            line[UNIFIED_PREFIX.size()] == '/')
            return std::string(line.substr(UNIFIED_PREFIX.size()));
        // The last line may have no line feed: `end` is then the text's size, and the clamp keeps
        // the removal from running past it.
        own_cgroup_text.remove_prefix(std::min(end + 1, own_cgroup_text.size()));
    }
    return std::nullopt;
}

std::optional<int> cgroup_quota_cores(const std::filesystem::path& cgroup_root,
                                      std::string_view own_cgroup_text) {
    const auto own = unified_cgroup_path(own_cgroup_text);
    if (!own) return std::nullopt;
    // Normalised while still absolute, so that no ".." of a strange path climbs out of the tree.
    std::filesystem::path relative = std::filesystem::path(*own).lexically_normal().relative_path();
    std::optional<int> limit;
    // For "/a/b" this reads a/b/cpu.max, a/cpu.max and then the root's own cpu.max. The test for
    // an empty path comes after the read, so that the root is visited too.
    for (;;) {
        if (const auto text = read_small_file(cgroup_root / relative / "cpu.max"))
            limit = smaller(limit, cores_from_cpu_max(*text));
        if (relative.empty()) return limit;
        relative = relative.parent_path();
    }
}

int usable_cores() {
    std::optional<int> cores = affinity_cores();
    if (!cores) cores = static_cast<int>(std::thread::hardware_concurrency());
    if (const auto own_cgroup_text = read_small_file(OWN_CGROUP_FILE))
        cores = smaller(cores, cgroup_quota_cores(CGROUP_ROOT, *own_cgroup_text));
    // hardware_concurrency may give 0 when it cannot tell, and this lifts that to 1.
    return std::max(1, cores.value_or(1));
}

}  // namespace augprep
