/*
 * Derives page image paths from a PDF's path by editing text alone, without touching the disk.
 */
#include "files/page_names.h"

#include <string>

namespace fs = std::filesystem;

namespace tarnwick {

fs::path output_base(const fs::path& pdf_path) {
  const auto& text = pdf_path.native();
  const auto separator = text.find_last_of(fs::path::string_type{'/', fs::path::preferred_separator});
  const auto name_start = separator == fs::path::string_type::npos ? 0 : separator + 1;
  const auto dot = text.rfind('.');
  // In "a.b/report" the dot at 1 precedes name_start 4, so it belongs to a folder.
  if (dot == fs::path::string_type::npos || dot < name_start) {
    return pdf_path;
  }
  const auto first_non_dot = text.find_first_not_of('.', name_start);
  // A name of dots alone gives npos, which also passes this test.
  if (first_non_dot >= dot) {
    return pdf_path;  // ".pdf", "..pdf": all dots before the last one
  }
  return fs::path(text.substr(0, dot));
}

fs::path page_image_path(const fs::path& base, int page_number) {
  fs::path result = base;
  // += adds no separator; /= would turn base into a folder.
  result += "_" + std::to_string(page_number) + ".png";
  return result;
}

}  // namespace tarnwick
