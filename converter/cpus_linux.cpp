#include "converter/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace tarnwick {
namespace {

std::string text_of(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The CPUs in the calling thread's affinity mask; 0 if it cannot be read.
int affinity_cpus() {
  // A mask as large as the kernel's: machines may have more CPUs than a
  // cpu_set_t holds.
  for (int size = 1024; size <= (1 << 22); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) return 0;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    const bool read = ::sched_getaffinity(0, bytes, set) == 0;
    const int count = read ? CPU_COUNT_S(bytes, set) : 0;
    const int error = errno;
    CPU_FREE(set);
    if (read) return count;
    if (error != EINVAL) return 0;
  }
  return 0;
}

// Where cgroup v2 is mounted whole, from /proc/self/mountinfo: its own
// root, or under it in a hybrid layout (/sys/fs/cgroup/unified).
std::optional<fs::path> cgroup2_root(const std::string& mountinfo) {
  std::istringstream lines(mountinfo);
  for (std::string line; std::getline(lines, line);) {
    const auto dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root, mount_point;
    if (fields >> id >> parent >> device >> root >> mount_point && root == "/") return fs::path(mount_point);
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> cpus_of_quota(std::string_view cpu_max) {
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota_text = cpu_max.substr(0, space);
  std::string_view period_text = cpu_max.substr(space + 1);
  while (!period_text.empty() && (period_text.back() == '\n' || period_text.back() == ' ')) period_text.remove_suffix(1);
  long long quota = 0;
  long long period = 0;
  const auto parsed = [](std::string_view text, long long& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value > 0;
  };
  if (!parsed(quota_text, quota) || !parsed(period_text, period)) return std::nullopt;  // "max", or not a quota
  return static_cast<int>(std::max<long long>(1, (quota + period - 1) / period));
}

std::optional<int> cgroup_cpus(const fs::path& root, std::string_view self_cgroup) {
  // cgroup v2's line is the one of hierarchy 0 with no controllers named.
  std::optional<std::string> group;
  std::istringstream lines{std::string(self_cgroup)};
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("0::", 0) == 0) group = line.substr(3);
  }
  if (!group || group->empty() || group->front() != '/') return std::nullopt;
  const auto folder = [](const fs::path& path) {
    fs::path normal = path.lexically_normal();
    return normal.has_filename() ? normal : normal.parent_path();
  };
  const fs::path top = folder(root);
  fs::path at = folder(top / fs::path(*group).relative_path());
  const auto [mismatch, end] = std::mismatch(top.begin(), top.end(), at.begin(), at.end());
  if (mismatch != top.end()) return std::nullopt;  // a name that leads out of the hierarchy
  // A group is held to its own quota and to each one above it; the top one
  // too, which a container's own group may be.
  std::optional<int> fewest;
  for (;; at = at.parent_path()) {
    if (const std::optional<int> cpus = cpus_of_quota(text_of(at / "cpu.max"))) {
      fewest = std::min(fewest.value_or(*cpus), *cpus);
    }
    if (at == top || at == at.parent_path()) break;
  }
  return fewest;
}

int usable_cpus() {
  int cpus = affinity_cpus();
  if (const std::optional<fs::path> root = cgroup2_root(text_of("/proc/self/mountinfo"))) {
    if (const std::optional<int> quota = cgroup_cpus(*root, text_of("/proc/self/cgroup"))) {
      cpus = cpus > 0 ? std::min(cpus, *quota) : *quota;
    }
  }
  return std::max(1, cpus);
}

}  // namespace tarnwick
