#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwick {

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

// Beyond these a page is taken for a mistake in the document rather than
// something to spend hours on: five times the pixels of a 100 by 100 inch
// poster, and a row 1,820 inches long. The row limit keeps every band that
// the workers hold small, whatever the page's shape.
inline constexpr std::int64_t max_page_pixels = std::int64_t{1} << 30;
inline constexpr std::int64_t max_page_width = std::int64_t{1} << 18;

// A limit as a message says it: "60 s", "2 min", "1 h".
inline std::string duration_text(std::chrono::milliseconds time) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time).count();
  if (seconds >= 3600 && seconds % 3600 == 0) return std::to_string(seconds / 3600) + " h";
  if (seconds >= 60 && seconds % 60 == 0) return std::to_string(seconds / 60) + " min";
  return std::to_string(seconds) + " s";
}

}  // namespace tarnwick
