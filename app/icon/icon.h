#pragma once

namespace tarnwick {

// The tray icon, a 64 x 64 PNG in 8-bit indexed colour, as Base64 text in
// lines: compiled in, so no file is read at run time. Each tray decodes it
// with its toolkit's own means.
extern const char icon_base64[];

}  // namespace tarnwick
