#pragma once
// The Win32 parts of the tray, apart so that they can be tested.

#include <windows.h>

#include <cstddef>
#include <string>

namespace tarnwick {

inline constexpr UINT open_command = 1;
inline constexpr UINT quit_command = 2;

// The tray menu: "フォルダを開く" (open_command, the default entry), a
// separator, "終了" (quit_command). The caller destroys it.
HMENU build_tray_menu();

// The icon's tooltip, in UTF-8, for a notification area that holds `units`
// UTF-16 units (szTip's size, its null included): the title, and below it
// `summary` (WorkStatus::summary()) cut to what is left, if there is one.
std::string tool_tip(const std::string& summary, std::size_t units);

}  // namespace tarnwick
