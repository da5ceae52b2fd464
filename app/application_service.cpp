#include "app/application_service.h"

#include <QDBusAbstractAdaptor>
#include <QDBusMessage>
#include <QString>
#include <QVariantMap>
#include <cstdio>

namespace tarnwick {
namespace {

const QString service = QStringLiteral(TARNWICK_APP_ID);
const QString interface = QStringLiteral("org.freedesktop.Application");

// The interface's object path: the ID with its dots as slashes.
QString object_path() { return QLatin1Char('/') + QString(service).replace(QLatin1Char('.'), QLatin1Char('/')); }

}  // namespace

// Every way of activating the application shows the drop folder: it has
// no window of its own, and no files to open or actions to run by name.
class ApplicationAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

 public:
  ApplicationAdaptor(QObject* parent, std::function<void()> activate)
      : QDBusAbstractAdaptor(parent), activate_(std::move(activate)) {}

 public slots:
  void Activate(const QVariantMap&) { activate_(); }
  void Open(const QStringList&, const QVariantMap&) { activate_(); }
  void ActivateAction(const QString&, const QVariantList&, const QVariantMap&) { activate_(); }

 private:
  std::function<void()> activate_;
};

ApplicationService::ApplicationService(QDBusConnection bus, std::function<void()> activate) : bus_(std::move(bus)) {
  auto* object = new QObject(this);
  new ApplicationAdaptor(object, std::move(activate));
  if (!bus_.registerObject(object_path(), object, QDBusConnection::ExportAdaptors) || !bus_.registerService(service)) {
    std::fprintf(stderr, "Error: cannot take the name %s on the session bus: %s\n", TARNWICK_APP_ID,
                 bus_.lastError().message().toUtf8().constData());
  }
}

ApplicationService::~ApplicationService() {
  bus_.unregisterService(service);
  bus_.unregisterObject(object_path());
}

bool activate_running_instance(QDBusConnection bus) {
  if (!bus.isConnected()) return false;
  QDBusMessage call = QDBusMessage::createMethodCall(service, object_path(), interface, QStringLiteral("Activate"));
  call << QVariantMap();
  return bus.call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
}

}  // namespace tarnwick

#include "application_service.moc"
