#pragma once
// tarnwick's own name on the session bus (its application ID), offering
// org.freedesktop.Application: a second start activates the running one,
// which shows its drop folder.

#include <QDBusConnection>
#include <QObject>
#include <functional>

namespace tarnwick {

class ApplicationService : public QObject {
  Q_OBJECT

 public:
  // Takes the name on `bus` and runs `activate` whenever it is activated.
  ApplicationService(QDBusConnection bus, std::function<void()> activate);
  ~ApplicationService() override;

 private:
  QDBusConnection bus_;
};

// Activates the tarnwick that holds the name on `bus`; false if none
// answered.
bool activate_running_instance(QDBusConnection bus);

}  // namespace tarnwick
