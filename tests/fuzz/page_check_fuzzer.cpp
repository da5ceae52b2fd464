// libFuzzer target: one input is the bytes of a page file as an engine
// could leave it, checked as the watcher checks a page before naming it;
// the pixel size it is checked against is the one its own header claims,
// so that whole pages among the seeds pass and the fuzzer reaches past the
// header. Whole or in two pieces, the answer must be the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "watcher/page_check.h"

namespace {

std::uint32_t be32(const uint8_t* at) {
  return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::uint32_t width = size >= 24 ? be32(data + 16) : 1;
  const std::uint32_t height = size >= 24 ? be32(data + 20) : 1;
  const std::string whole = tarnwick::page_fault(data, size, width, height);
  std::string pieces;
  try {
    tarnwick::PageCheck check(width, height);
    check.add(data, size / 3);
    check.add(data + size / 3, size - size / 3);
    check.finish();
  } catch (const std::runtime_error& e) {
    pieces = e.what();
  }
  if (pieces != whole) std::abort();
  (void)tarnwick::largest_page_file(width, height);
  return 0;
}
