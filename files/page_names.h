#pragma once
// What a document's pages are called: report.pdf becomes report_1.png,
// report_2.png, ... beside it.

#include <filesystem>

namespace tarnwick {

// The PDF's path without its extension. A last component made only of dots
// before its last dot (".pdf", "..pdf") has no extension and is kept whole.
std::filesystem::path output_base(const std::filesystem::path& pdf_path);

// base + "_" + page_number + ".png"; page numbers count from 1.
std::filesystem::path page_image_path(const std::filesystem::path& base, int page_number);

}  // namespace tarnwick
