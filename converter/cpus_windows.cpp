#include "converter/cpus.h"

#include <windows.h>

#include <algorithm>
#include <bit>
#include <cstdint>

#ifndef JOB_OBJECT_CPU_RATE_CONTROL_MIN_MAX_RATE
#define JOB_OBJECT_CPU_RATE_CONTROL_MIN_MAX_RATE 0x10
#endif

namespace tarnwick {
namespace {

// The CPUs in the process's affinity mask; 0 if it cannot be read.
int affinity_cpus() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) == 0) return 0;
  return std::popcount(static_cast<std::uint64_t>(process));
}

// As many CPUs as the hard cap of the job the process is in pays for,
// rounded up; 0 where it is in none, or its job sets no cap. A rate is in
// hundredths of a percent of all the machine's CPUs.
int job_cpus() {
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
  if (QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate, nullptr) == 0 ||
      (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_ENABLE) == 0) {
    return 0;
  }
  std::uint64_t hundredths = 0;
  if (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP) {
    hundredths = rate.CpuRate;
  } else if (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_MIN_MAX_RATE) {
    hundredths = HIWORD(rate.CpuRate);  // the maximum; the minimum is the low word
  } else {
    return 0;  // weighed against other jobs, never capped
  }
  const std::uint64_t all = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  if (hundredths == 0 || all == 0) return 0;
  return static_cast<int>(std::max<std::uint64_t>(1, (hundredths * all + 9999) / 10000));
}

}  // namespace

int usable_cpus() {
  const int affinity = affinity_cpus();
  const int job = job_cpus();
  if (affinity > 0 && job > 0) return std::min(affinity, job);
  return std::max({1, affinity, job});
}

}  // namespace tarnwick
