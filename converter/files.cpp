// What the file-system layer does the same way on every system.
#include <cstdio>
#include <random>

#include "converter/files.h"

namespace tarnwick::files {

std::string hidden_page_name() {
  // One generator per thread, seeded on its first use, so that threads need no lock.
  static thread_local std::mt19937 random{std::random_device{}()};
  char name[32];
  // Padded to eight digits, 255 giving 000000ff, because is_hidden_page_name expects exactly that
  // many.
  std::snprintf(name, sizeof name, "%s%08x.tmp", hidden_prefix, static_cast<unsigned>(random()));
  return name;
}

bool is_hidden_page_name(const std::string& name) {
  const std::string prefix = hidden_prefix;
  const std::string suffix = ".tmp";
  // Checked first, so that the comparisons and the loop below stay inside the name.
  if (name.size() != prefix.size() + 8 + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  for (size_t i = prefix.size(); i < prefix.size() + 8; ++i) {
    const char c = name[i];
    // Lower case only, as %x writes it.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace tarnwick::files
