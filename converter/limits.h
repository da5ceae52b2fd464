#pragma once

#include <chrono>
#include <cstddef>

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

}  // namespace tarnwick
