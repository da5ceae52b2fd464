#pragma once

#include <filesystem>

namespace tarnwick {

// Pixels per PDF unit in each direction: 72 units per inch become 144 pixels.
inline constexpr float render_scale = 2.0f;

// Renders every page of the PDF at `pdf_path` into base_1.png ... base_n.png
// beside it, in page order, then deletes the PDF.
//
// Throws std::exception on any failure. Pages written before the failure stay;
// the PDF is deleted only after every page has been written, so a failure
// never costs the user the document.
void convert_pdf(const std::filesystem::path& pdf_path);

// The PDF's path without its extension. A last component made only of dots
// before its last dot (".pdf", "..pdf") has no extension and is kept whole.
std::filesystem::path output_base(const std::filesystem::path& pdf_path);

// base + "_" + page_number + ".png"; page numbers count from 1.
std::filesystem::path page_image_path(const std::filesystem::path& base, int page_number);

}  // namespace tarnwick
