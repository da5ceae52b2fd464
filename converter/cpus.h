#pragma once
// How many CPUs this process may run on at once, which is what the
// converter sizes its threads by. The machine's count says nothing of what
// a process is held to: its affinity mask (taskset, a desktop session's
// slice) and a CPU quota (its cgroup's, or its Windows job's) may each
// allow fewer.

#ifdef __linux__
#include <filesystem>
#include <optional>
#include <string_view>
#endif

namespace tarnwick {

// The CPUs in the calling thread's affinity mask, or as many as its CPU
// quota pays for, rounded up, whichever is fewer; at least 1. Reads /proc
// and /sys on Linux: a confined process asks before it is confined.
int usable_cpus();

#ifdef __linux__
// A cgroup v2 `cpu.max` ("QUOTA PERIOD" in microseconds, or "max PERIOD"
// for none) as whole CPUs, rounded up; nothing where it sets no quota or is
// not one.
std::optional<int> cpus_of_quota(std::string_view cpu_max);

// The fewest CPUs that the quotas of the cgroup v2 group that
// `self_cgroup` names (/proc/self/cgroup's text) and of the groups above it
// pay for, with cgroup v2 mounted at `root`; nothing where none sets one.
std::optional<int> cgroup_cpus(const std::filesystem::path& root, std::string_view self_cgroup);
#endif

}  // namespace tarnwick
