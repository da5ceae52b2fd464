// The tray with Qt: a StatusNotifierItem over D-Bus (status_notifier.cpp),
// or the older XEmbed tray while a desktop offers only that.
#include "app/tray_qt.h"

#include <QApplication>
#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>

#include "app/application_service.h"
#include "app/icon/icon.h"
#include "app/platform.h"
#include "app/status_notifier.h"
#include "app/tray.h"
#include "watcher/progress.h"

namespace tarnwick {

namespace {

// Whether this session has a bus that a panel could take the icon from.
bool session_bus_named() {
  if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  return !runtime.isEmpty() && std::filesystem::exists(std::filesystem::path(runtime.constData()) / "bus");
}

}  // namespace

bool prepare_graphical_session() {
  if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
    return true;  // the user chose; the platform's name tells afterwards
  }
  const bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
  const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
  if (!x11 && !wayland) {
    // The icon goes over the session bus; no window is needed for it.
    if (!session_bus_named()) return false;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return true;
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

QString embedded_tool_tip(const QString& text) {
  const QString title = QString::fromUtf8(tray_title);
  return text.isEmpty() ? title : title + QLatin1Char('\n') + text;
}

QImage get_icon_image(int size) {
  for (std::size_t i = 0; i < icon_picture_count; ++i) {
    if (icon_pictures[i].size != size) continue;
    // The decoder skips what is not Base64, here the line breaks.
    const QByteArray png = QByteArray::fromBase64(QByteArray(icon_pictures[i].base64));
    return QImage::fromData(png, "PNG");
  }
  return {};
}

QIcon get_tray_icon() {
  QIcon icon;
  for (std::size_t i = 0; i < icon_picture_count; ++i) {
    icon.addPixmap(QPixmap::fromImage(get_icon_image(icon_pictures[i].size)));
  }
  return icon;
}

namespace {

// Shows the drop folder with the desktop's opener; where that cannot be
// run (a system without xdg-utils), asks the file manager itself over the
// session bus, as the desktops' file managers offer, so that a click is
// never lost for want of the opener.
void show_folder(const std::filesystem::path& watch_dir) {
  try {
    platform::open_folder(watch_dir);
    return;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
  }
  QDBusMessage message =
      QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
                                     QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowFolders"));
  message << QStringList{QUrl::fromLocalFile(QString::fromStdString(watch_dir.string())).toString(QUrl::FullyEncoded)}
          << QString();
  auto* answer = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message));
  QObject::connect(answer, &QDBusPendingCallWatcher::finished, [answer] {
    if (answer->isError()) {
      std::fprintf(stderr, "Error: no file manager answered over D-Bus either (%s): install xdg-utils\n",
                   answer->error().message().toUtf8().constData());
    }
    answer->deleteLater();
  });
}

}  // namespace

void on_quit(QSystemTrayIcon& icon) {
  icon.hide();
  QCoreApplication::quit();
}

bool ask_running_instance_to_show_folder() {
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") && qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
    return false;  // no session bus to find it on
  }
  static int argc = 1;
  static char name[] = "tarnwick";
  static char* argv[] = {name, nullptr};
  const QCoreApplication app(argc, argv);
  return activate_running_instance(QDBusConnection::sessionBus());
}

namespace {

// How long after start a desktop may take to offer a notification area
// before the user is told that there is none.
constexpr std::chrono::seconds notification_area_wait{10};
constexpr char no_notification_area_notice[] =
    "no notification area was found (no StatusNotifierWatcher on the session bus, no XEmbed tray), so there is no "
    "icon; PDFs are still converted. On GNOME the icon needs the extension \"AppIndicator and KStatusNotifierItem "
    "Support\" (Debian: gnome-shell-extension-appindicator)";
// Panels draw a tooltip's text on one line: past this it would run off the
// screen.
constexpr std::size_t tool_tip_text_units = 160;

// Says once, some seconds after start, that no panel will show the icon
// (GNOME without its extension, a bare window manager), so that the user is
// not left wondering whether tarnwick runs.
void tell_if_nowhere_to_show(const StatusNotifier* notifier, bool windowless) {
  QTimer::singleShot(notification_area_wait, [notifier, windowless] {
    const bool watcher = notifier != nullptr && notifier->watcher_present();
    const bool embedding = !windowless && QSystemTrayIcon::isSystemTrayAvailable();
    if (!watcher && !embedding) write_notice(no_notification_area_notice);
  });
}

// Some panels name an XEmbed icon by its window's title rather than ask for
// its tooltip: the title says the same on one line, `text` and then, as Qt
// ends every title, the application's display name, the tooltip's title. Qt
// makes the icon's window only once a tray is there to take it, so this is
// looked to at every tick.
void name_embedded_icon(const QString& text) {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->objectName() == QLatin1String("QSystemTrayIconSys") && window->windowTitle() != text) {
      window->setWindowTitle(text);
    }
  }
}

}  // namespace

QString tool_tip_text(const std::string& summary) {
  return QString::fromStdString(shorten_to_utf16_units(summary, tool_tip_text_units));
}

bool run_tray(const std::filesystem::path& watch_dir, const WorkStatus& status) {
  if (!prepare_graphical_session()) return false;
  // No command-line arguments are read, Qt's own included.
  static int argc = 1;
  static char name[] = "tarnwick";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QCoreApplication::setApplicationName(tray_identifier);
  // An XEmbed icon is a small window of its own, and some panels name such
  // icons by their window's title: it is the tooltip's text.
  QGuiApplication::setApplicationDisplayName(QString::fromUtf8(tray_title));
  QApplication::setQuitOnLastWindowClosed(false);
  // A display that could not be opened, or a Wayland one that Qt has no
  // plugin for, left Qt on a platform without windows: the icon is still
  // offered over the session bus, where there is one.
  const QString platform = QGuiApplication::platformName();
  const bool windowless = platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (windowless && !bus.isConnected()) return false;

  std::unique_ptr<StatusNotifier> notifier;
  std::unique_ptr<QSystemTrayIcon> embedded;
  QString shown;  // the tooltip's text below its title
  std::unique_ptr<ApplicationService> service;
  const auto show = [&] { show_folder(watch_dir); };
  const auto menu = build_tray_menu(show, [&] {
    notifier.reset();
    if (embedded) {
      on_quit(*embedded);
    } else {
      QCoreApplication::quit();
    }
  });
  // Panels of today take the icon over D-Bus, from whenever their watcher
  // is there; until one is, the older XEmbed tray shows it, as a window
  // that Qt embeds where a panel offers that.
  if (bus.isConnected()) {
    service = std::make_unique<ApplicationService>(bus, show);
    notifier = std::make_unique<StatusNotifier>(bus, menu.get(), show);
    QObject::connect(notifier.get(), &StatusNotifier::registered, [&] {
      if (embedded) embedded->hide();
      embedded.reset();
    });
  }
  if (!windowless && (!notifier || !notifier->watcher_present())) {
    embedded = std::make_unique<QSystemTrayIcon>();
    // Every size drawn for itself: a panel takes the one it needs instead
    // of scaling the largest down to a smudge.
    embedded->setIcon(get_tray_icon());
    embedded->setToolTip(embedded_tool_tip(shown));
    embedded->setContextMenu(menu.get());
    // Clicking the icon itself does what the menu's default entry does.
    QObject::connect(embedded.get(), &QSystemTrayIcon::activated, [&](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::Trigger) show();
    });
    embedded->show();
  }
  tell_if_nowhere_to_show(notifier.get(), windowless);
  // The conversion writes what it does as it goes; the tray looks at it
  // here, on its own thread, and tells the panel only of a change.
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&] {
    const QString now = tool_tip_text(status.summary());
    if (now != shown) {
      shown = now;
      if (notifier) notifier->set_tool_tip_text(shown);
      if (embedded) embedded->setToolTip(embedded_tool_tip(shown));
    }
    if (embedded) name_embedded_icon(shown);
  });
  look.start(tooltip_interval);
  QApplication::exec();
  return true;
}

}  // namespace tarnwick
