#pragma once
// The tray icon and its menu: one interface here, one implementation per
// toolkit (tray_qt.cpp with Qt on Linux, tray_win32.cpp on Windows).

#include <chrono>
#include <filesystem>

#include "watcher/work_status.h"

namespace tarnwick {

inline constexpr char tray_identifier[] = "tarnwick";
inline constexpr char tray_title[] = "PDF変換監視中";
inline constexpr char open_folder_label[] = "フォルダを開く";
inline constexpr char quit_label[] = "終了";

// How often the tray looks at what tarnwick is doing.
inline constexpr std::chrono::milliseconds tooltip_interval{250};

// Shows the icon, with the tooltip tray_title and the menu "フォルダを開く"
// (the default entry, also run by clicking the icon), a separator and
// "終了", and runs its loop on this thread until "終了" is chosen: then the
// icon is gone and this returns true. Returns false at once, having shown
// nothing, where this session has neither a display nor a session bus (a
// panel takes the icon over the bus, whatever windows Qt can open); a panel
// or notification area that is not there yet gets the icon when it comes.
// Below the title, the tooltip says what `status` tells, looked at four
// times a second. Where, ten seconds after start, a Linux desktop still
// offers nowhere to show the icon, says so once on standard error.
bool run_tray(const std::filesystem::path& watch_dir, const WorkStatus& status);

// Asks the tarnwick that already watches this session's drop folder to show
// it, as starting tarnwick again from a menu means: false where no running
// one could be reached.
bool ask_running_instance_to_show_folder();

// The menu's first action: shows the drop folder in the file manager. A
// failure is reported on standard error and leaves the tray as it was.
void open_folder(const std::filesystem::path& watch_dir);

}  // namespace tarnwick
