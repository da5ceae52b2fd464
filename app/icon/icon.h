#pragma once

#include <cstddef>

namespace tarnwick {

// The tray icon at the sizes panels and the notification area draw it (16,
// 22, 24, 32 and 48 pixels) and at 64, each drawn at its own size and kept
// as a PNG in 8-bit indexed colour, as Base64 text in lines: compiled in,
// so no file is read at run time. Each tray decodes them with its toolkit's
// own means. Smallest first.
struct IconPicture {
  int size;
  const char* base64;
};
extern const IconPicture icon_pictures[];
extern const std::size_t icon_picture_count;

}  // namespace tarnwick
