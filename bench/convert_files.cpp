// Converts each PDF given on the command line the way tarnwick does, into
// OUT_DIR: each PDF is copied there first, since conversion deletes it.
// Usage: tarnwick-convert-files OUT_DIR PDF...
#include <cstdio>
#include <exception>
#include <filesystem>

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
      std::filesystem::copy_file(source, copy, std::filesystem::copy_options::overwrite_existing);
      tarnwick::convert_pdf(copy);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Error: %s\n", e.what());
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
