#pragma once
// The Qt parts of the tray (Linux), apart so that they can be tested
// without a desktop.

#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <string>

namespace tarnwick {

// Decides how Qt will reach the desktop. False when there is neither a
// display nor a session bus to show an icon through, so the program should
// run without one.
bool prepare_graphical_session();

// The tray menu: "フォルダを開く" (the default entry), a separator, "終了".
std::unique_ptr<QMenu> build_tray_menu(std::function<void()> open_folder_action,
                                       std::function<void()> quit_action);

// The tooltip's text below its title, from WorkStatus::summary(), cut to
// what a panel shows on one line.
QString tool_tip_text(const std::string& summary);

// The tooltip of the XEmbed icon, which has no title of its own: the title,
// and `text` on a line below it, if any.
QString embedded_tool_tip(const QString& text);

// Decodes the compiled-in picture of the icon at `size` pixels square; a
// null image if there is none of that size.
QImage get_icon_image(int size);

// The tray's icon: every compiled-in picture, each at its own size.
QIcon get_tray_icon();

// Removes the icon and makes the tray loop return.
void on_quit(QSystemTrayIcon& icon);

}  // namespace tarnwick
