// Converts each PDF given on the command line the way tarnwick does, into
// OUT_DIR: each PDF is linked there first, since conversion deletes it, or
// copied where it cannot be linked. A link costs nothing, where a copy
// would count the reading and writing of the file, which a user dropping a
// file into the folder does and a peer that reads the file in place skips.
// Usage: tarnwick-convert-files OUT_DIR PDF...
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "converter/converter.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUT_DIR PDF...\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out_dir = argv[1];
  int failures = 0;
  for (int i = 2; i < argc; ++i) {
    const std::filesystem::path source = argv[i];
    const std::filesystem::path copy = out_dir / source.filename();
    try {
      if (std::filesystem::exists(copy) && std::filesystem::equivalent(source, copy)) {
        throw std::runtime_error(source.string() + " is in OUT_DIR already, where converting it would delete it");
      }
      std::filesystem::remove(copy);
      std::error_code linked;
      std::filesystem::create_hard_link(source, copy, linked);
      if (linked) std::filesystem::copy_file(source, copy);
      tarnwick::convert_pdf(copy);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Error: %s\n", e.what());
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
