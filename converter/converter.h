#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>

#include "converter/files.h"

namespace tarnwick {

// Pixels per PDF unit in each direction: 72 units per inch become 144 pixels.
inline constexpr float render_scale = 2.0f;

// What one conversion may take, whatever the document claims. No real
// document comes near: the heaviest page we know, a 100 by 100 inch poster,
// draws in about 8 s and peaks under 200 MB.
struct Limits {
  // Drawing one page, and the whole document.
  std::chrono::milliseconds page_time = std::chrono::seconds(60);
  std::chrono::milliseconds document_time = std::chrono::hours(1);
  // Everything MuPDF allocates at once: the document, its decoded images
  // and fonts, the page drawn whole or the bands being drawn.
  std::size_t memory = std::size_t{2} << 30;
};

// Renders every page of the claimed PDF into base_1.png ... base_n.png
// beside it, in page order, makes them durable, then removes the PDF's
// folder entry.
//
// Throws std::exception on any failure. Pages written before the failure
// stay; the PDF is removed only after every page has been written, and only
// if its name still refers to the file that was converted and that file did
// not change meanwhile, so a failure never costs the user a document.
void convert_pdf(const files::SourceFile& source, const Limits& limits = {});

// Claims the PDF at `pdf_path` (see files::SourceFile::claim) and converts it.
void convert_pdf(const std::filesystem::path& pdf_path, const Limits& limits = {});

// The PDF's path without its extension. A last component made only of dots
// before its last dot (".pdf", "..pdf") has no extension and is kept whole.
std::filesystem::path output_base(const std::filesystem::path& pdf_path);

// base + "_" + page_number + ".png"; page numbers count from 1.
std::filesystem::path page_image_path(const std::filesystem::path& base, int page_number);

}  // namespace tarnwick
