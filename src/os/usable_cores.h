// How many cores this process may really run on: the CPUs of its affinity mask, cut down to the
// CPU quota (cgroup v2 cpu.max) of its own cgroup or of any cgroup above it, since a container
// or a batch job limits the time it may use without hiding the machine's CPUs. A file that is
// missing, unreadable or not understood sets no limit: the count is a hint, never a failure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace augprep {

// Where the running system mounts the cgroup v2 tree, and where it names this process's cgroup.
constexpr std::string_view CGROUP_ROOT = "/sys/fs/cgroup";
constexpr std::string_view OWN_CGROUP_FILE = "/proc/self/cgroup";

// The smaller of the affinity mask's CPU count and the cgroup quota; at least 1.
int usable_cores();

// The CPUs in this thread's affinity mask, however many the machine has; nothing when the
// system will not say.
std::optional<int> affinity_cores();

// The cores a cpu.max text ("QUOTA PERIOD", in microseconds) allows: the quota over the period
// rounded up, at least 1. Nothing for "max" (no limit) and for a text of any other form.
std::optional<int> cores_from_cpu_max(std::string_view cpu_max);

// The cgroup v2 path from the text of /proc/self/cgroup (its "0::/path" line), or nothing when
// the process is in no cgroup v2 hierarchy.
std::optional<std::string> unified_cgroup_path(std::string_view own_cgroup_text);

// The smallest quota of the cgroup that `own_cgroup_text` names and of every cgroup above it, in
// the tree mounted at `cgroup_root`; nothing when none of them sets one.
std::optional<int> cgroup_quota_cores(const std::filesystem::path& cgroup_root,
                                      std::string_view own_cgroup_text);

}  // namespace augprep
