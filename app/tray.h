#pragma once

#include <QMenu>
#include <QSystemTrayIcon>
#include <filesystem>
#include <functional>
#include <memory>

namespace tarnwick {

inline constexpr char tray_identifier[] = "tarnwick";
inline constexpr char tray_title[] = "PDF変換監視中";
inline constexpr char open_folder_label[] = "フォルダを開く";
inline constexpr char quit_label[] = "終了";

// Decides how Qt will reach the desktop. False when there is no graphical
// session to show an icon in, so the program should run without one.
bool prepare_graphical_session();

// The tray menu: "フォルダを開く" (the default entry), a separator, "終了".
std::unique_ptr<QMenu> build_tray_menu(std::function<void()> open_folder_action,
                                       std::function<void()> quit_action);

// Shows the drop folder in the file manager. A failure is reported on
// standard error and leaves the tray as it was.
void open_folder(const std::filesystem::path& watch_dir);

// Removes the icon and makes the tray loop return.
void on_quit(QSystemTrayIcon& icon);

// Shows the icon and runs the tray loop until "終了". Needs a QApplication.
void run_tray(const std::filesystem::path& watch_dir);

}  // namespace tarnwick
