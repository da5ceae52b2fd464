#pragma once
// Takes from the PDF engine's process all that drawing a document it has
// been handed does not need, before it reads a byte of it: whatever a
// hostile document makes MuPDF do then stays within the files it was given.

#include <cstdint>
#include <string>

namespace tarnwick::engine {

struct Ceilings {
  // The most memory the process may map: a backstop behind the memory
  // budget that MuPDF's allocations are counted against.
  std::uint64_t address_space = 0;
  // The largest file it may write.
  std::uint64_t file_size = 0;
  // The most files it may hold open.
  std::uint64_t open_files = 0;
  // The newest Landlock ABI to use, where the kernel has a newer one (0:
  // none): what an older kernel gives, for the tests.
  unsigned landlock_abi = ~0u;
};

// Confines this process for good. Throws std::runtime_error where the
// system offers a confinement that cannot be applied; what the system does
// not offer at all (an older kernel's missing Landlock, say) is left out.
// Returns what was applied, for the record.
std::string confine(const Ceilings& ceilings);

}  // namespace tarnwick::engine
