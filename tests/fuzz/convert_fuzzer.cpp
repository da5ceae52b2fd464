// libFuzzer target: one input is the bytes of one PDF, converted exactly as
// tarnwick converts a dropped file, with short limits of time and memory so
// that a slow input shows up as a finding of its own instead of a stall.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "converter/converter.h"

namespace fs = std::filesystem;

namespace {

fs::path scratch_folder() {
  fs::path folder = fs::temp_directory_path() / ("tarnwick-fuzz-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path folder = scratch_folder();
  const fs::path pdf = folder / "input.pdf";
  {
    std::ofstream out(pdf, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  tarnwick::Limits limits;
  limits.page_time = std::chrono::seconds(5);
  limits.document_time = std::chrono::seconds(20);
  limits.memory = std::size_t{512} << 20;
  try {
    tarnwick::convert_pdf(pdf, limits);
  } catch (const std::exception&) {
    // A refused document is an expected outcome; only crashes, leaks and
    // hangs are findings.
  }
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) fs::remove_all(entry.path(), ignored);
  return 0;
}
