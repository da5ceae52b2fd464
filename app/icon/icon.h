#pragma once

#include <QImage>

namespace tarnwick {

// The tray icon, a 64 x 64 PNG in 8-bit indexed colour, as Base64 text in
// lines: compiled in, so no file is read at run time.
extern const char icon_base64[];

// Decodes `icon_base64` into an image for the tray.
QImage get_icon_image();

}  // namespace tarnwick
