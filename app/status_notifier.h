#pragma once
// The tray icon as the panels of Linux desktops take it: a
// StatusNotifierItem on the session bus, its menu offered over
// com.canonical.dbusmenu. Registers with the panel's watcher whenever one
// appears on the bus, so that a panel that starts after tarnwick, or starts
// again, shows the icon, its tooltip and its menu in its own way.

#include <QDBusConnection>
#include <QMenu>
#include <QObject>
#include <QString>
#include <functional>

namespace tarnwick {

class ItemAdaptor;

class StatusNotifier : public QObject {
  Q_OBJECT

 public:
  // Offers `menu`'s entries as the item's menu, and runs `activate` when the
  // icon itself is clicked. Registers with the watcher if one is on `bus`
  // already, and again each time one appears.
  StatusNotifier(QDBusConnection bus, QMenu* menu, std::function<void()> activate);
  ~StatusNotifier() override;

  // Whether a watcher is on the bus now, to take the icon.
  bool watcher_present() const;

  // The tooltip's text below its title, and the panel told that it changed.
  void set_tool_tip_text(const QString& text);

 signals:
  // A watcher took the item: the panel shows it from now on.
  void registered();

 private:
  void register_with_watcher();

  QDBusConnection bus_;
  QString service_;
  ItemAdaptor* item_ = nullptr;
};

}  // namespace tarnwick
