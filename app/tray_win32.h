#pragma once
// The Win32 parts of the tray, apart so that they can be tested.

#include <windows.h>

namespace tarnwick {

inline constexpr UINT open_command = 1;
inline constexpr UINT quit_command = 2;

// The tray menu: "フォルダを開く" (open_command, the default entry), a
// separator, "終了" (quit_command). The caller destroys it.
HMENU build_tray_menu();

}  // namespace tarnwick
