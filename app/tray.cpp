#include "app/tray.h"

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/icon/icon.h"
#include "app/platform.h"

namespace tarnwick {

bool prepare_graphical_session() {
  if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
    return true;  // the user chose; the platform's name tells afterwards
  }
  const bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
  const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
  if (!x11 && !wayland) {
    return false;
  }
  // A display that cannot be opened falls through to "offscreen" instead of
  // aborting the program; the watcher keeps working either way.
  qputenv("QT_QPA_PLATFORM", wayland ? "wayland;xcb;offscreen" : "xcb;offscreen");
  return true;
}

std::unique_ptr<QMenu> build_tray_menu(std::function<void()> open_folder_action,
                                       std::function<void()> quit_action) {
  auto menu = std::make_unique<QMenu>();
  QAction* open = menu->addAction(QString::fromUtf8(open_folder_label));
  QObject::connect(open, &QAction::triggered, std::move(open_folder_action));
  menu->setDefaultAction(open);
  menu->addSeparator();
  QAction* quit = menu->addAction(QString::fromUtf8(quit_label));
  QObject::connect(quit, &QAction::triggered, std::move(quit_action));
  return menu;
}

void open_folder(const std::filesystem::path& watch_dir) {
  try {
    platform::open_folder(watch_dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
  }
}

void on_quit(QSystemTrayIcon& icon) {
  icon.hide();
  QCoreApplication::quit();
}

void run_tray(const std::filesystem::path& watch_dir) {
  QSystemTrayIcon icon;
  const auto menu = build_tray_menu([&] { open_folder(watch_dir); }, [&] { on_quit(icon); });
  icon.setIcon(QIcon(QPixmap::fromImage(get_icon_image())));
  icon.setToolTip(QString::fromUtf8(tray_title));
  icon.setContextMenu(menu.get());
  // Clicking the icon itself does what the menu's default entry does.
  QObject::connect(&icon, &QSystemTrayIcon::activated, [&](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) open_folder(watch_dir);
  });
  icon.show();
  QApplication::exec();
}

}  // namespace tarnwick
