/*
 * Offers the tray icon and its menu on the session bus as two objects, whose data a panel reads to
 * draw them. StatusNotifier exports the objects, takes a bus name and gives that name to the
 * panel's watcher, again whenever the watcher appears. Calls from the panel land in the slots of
 * two adaptors, which run the activate callback or work on the QMenu. The structures at the top
 * give those calls their wire form, so they are registered with Qt before the objects are
 * exported.
 */
#include "app/status_notifier.h"

#include <QAction>
#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QImage>
#include <QtEndian>
#include <cstdio>

#include "app/icon/icon.h"
#include "app/tray.h"
#include "app/tray_qt.h"

// What the two protocols carry beyond D-Bus's own types.
namespace tarnwick::sni {

// One picture of the icon: ARGB32 pixels in network byte order, a(iiay).
struct Pixmap {
  int width = 0;
  int height = 0;
  // Width times height times 4 bytes, row after row without padding, each pixel as A, R, G, B.
  QByteArray pixels;
};
using Pixmaps = QList<Pixmap>;

// (sa(iiay)ss): an icon name, its pictures, a title and a text.
struct ToolTip {
  QString icon_name;
  Pixmaps icon;
  QString title;
  QString text;
};

// A menu entry and those under it, (ia{sv}av).
struct Layout {
  int id = 0;
  QVariantMap properties;
  QVariantList children;  // each a Layout
};

// An entry's properties, (ia{sv}).
struct Properties {
  int id = 0;
  QVariantMap properties;
};
using PropertiesList = QList<Properties>;

// (isvu): what happened to which entry, and when.
struct Event {
  int id = 0;
  QString kind;
  QDBusVariant data;
  uint timestamp = 0;
};
using Events = QList<Event>;

// (ia{s}): the properties an entry no longer has.
struct Removed {
  int id = 0;
  QStringList names;
};
using RemovedList = QList<Removed>;

// Qt derives a type's D-Bus signature from what its << writes, so the order and types of the
// fields are the wire format, and >> must read them in the same order. The same goes for each pair
// of operators below.
QDBusArgument& operator<<(QDBusArgument& out, const Pixmap& pixmap) {
  out.beginStructure();
  out << pixmap.width << pixmap.height << pixmap.pixels;
  out.endStructure();
  return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, Pixmap& pixmap) {
  in.beginStructure();
  in >> pixmap.width >> pixmap.height >> pixmap.pixels;
  in.endStructure();
  return in;
}
QDBusArgument& operator<<(QDBusArgument& out, const ToolTip& tip) {
  out.beginStructure();
  out << tip.icon_name << tip.icon << tip.title << tip.text;
  out.endStructure();
  return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, ToolTip& tip) {
  in.beginStructure();
  in >> tip.icon_name >> tip.icon >> tip.title >> tip.text;
  in.endStructure();
  return in;
}
QDBusArgument& operator<<(QDBusArgument& out, const Layout& layout) {
  out.beginStructure();
  out << layout.id << layout.properties;
  // D-Bus has no recursive types, so each child travels inside a variant. Naming the element type
  // gives even an empty array its signature, av.
  out.beginArray(qMetaTypeId<QDBusVariant>());
  for (const QVariant& child : layout.children) out << QDBusVariant(child);
  out.endArray();
  out.endStructure();
  return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, Layout& layout) {
  in.beginStructure();
  in >> layout.id >> layout.properties;
  in.beginArray();
  while (!in.atEnd()) {
    QDBusVariant child;
    in >> child;
    // Children are added to those already there, so `layout` should come in empty. Qt leaves a
    // structure inside a variant as a QDBusArgument, still to be read into a Layout.
    layout.children.append(child.variant());
  }
  in.endArray();
  in.endStructure();
  return in;
}
QDBusArgument& operator<<(QDBusArgument& out, const Properties& item) {
  out.beginStructure();
  out << item.id << item.properties;
  out.endStructure();
  return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, Properties& item) {
  in.beginStructure();
  in >> item.id >> item.properties;
  in.endStructure();
  return in;
}
QDBusArgument& operator<<(QDBusArgument& out, const Event& event) {
  out.beginStructure();
  out << event.id << event.kind << event.data << event.timestamp;
  out.endStructure();
  return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, Event& event) {
  in.beginStructure();
  in >> event.id >> event.kind >> event.data >> event.timestamp;
  in.endStructure();
  return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const Removed& item) {
  out.beginStructure();
  out << item.id << item.names;
  out.endStructure();
  return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, Removed& item) {
  in.beginStructure();
  in >> item.id >> item.names;
  in.endStructure();
  return in;
}

}  // namespace tarnwick::sni

// These stand outside the namespace because the macro specialises a Qt template.
Q_DECLARE_METATYPE(tarnwick::sni::Removed)
Q_DECLARE_METATYPE(tarnwick::sni::Pixmap)
Q_DECLARE_METATYPE(tarnwick::sni::ToolTip)
Q_DECLARE_METATYPE(tarnwick::sni::Layout)
Q_DECLARE_METATYPE(tarnwick::sni::Properties)
Q_DECLARE_METATYPE(tarnwick::sni::Event)

namespace tarnwick {
namespace {

const QString watcher_service = QStringLiteral("org.kde.StatusNotifierWatcher");
// Registration sends the bus name alone, so this has to be the path where panels look for an item
// by convention.
const QString item_path = QStringLiteral("/StatusNotifierItem");
// Panels learn this path from the item's Menu property, so the two must agree.
const QString menu_path = QStringLiteral("/MenuBar");

// Every compiled-in picture of the icon, as the protocol carries pictures.
sni::Pixmaps icon_pixmaps() {
  sni::Pixmaps pixmaps;
  for (std::size_t i = 0; i < icon_picture_count; ++i) {
    // ARGB32 makes each pixel one 32-bit word in the machine's byte order, which the loop below
    // relies on.
    const QImage image = get_icon_image(icon_pictures[i].size).convertToFormat(QImage::Format_ARGB32);
    sni::Pixmap pixmap{image.width(), image.height(), {}};
    // Sized before the pointer into it is taken, as resizing may move the bytes. A 16-pixel
    // picture takes 16 * 16 * 4 = 1024 bytes.
    pixmap.pixels.resize(static_cast<qsizetype>(image.width()) * image.height() * 4);
    auto* out = reinterpret_cast<uchar*>(pixmap.pixels.data());
    for (int y = 0; y < image.height(); ++y) {
      const auto* row = reinterpret_cast<const quint32*>(image.constScanLine(y));
      // The word 0xff142244 goes out as the bytes ff 14 22 44 on any machine. `out` runs on from
      // row to row, while `row` is fetched afresh for each line.
      for (int x = 0; x < image.width(); ++x, out += 4) qToBigEndian(row[x], out);
    }
    pixmaps.append(pixmap);
  }
  return pixmaps;
}

}  // namespace

// org.kde.StatusNotifierItem, on /StatusNotifierItem.
class ItemAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
  Q_PROPERTY(QString Category READ category)
  Q_PROPERTY(QString Id READ id)
  Q_PROPERTY(QString Title READ id)
  Q_PROPERTY(QString Status READ status)
  Q_PROPERTY(int WindowId READ window_id)
  Q_PROPERTY(QString IconThemePath READ empty)
  Q_PROPERTY(QString IconName READ empty)
  Q_PROPERTY(QList<tarnwick::sni::Pixmap> IconPixmap READ icon)
  Q_PROPERTY(QString OverlayIconName READ empty)
  Q_PROPERTY(QList<tarnwick::sni::Pixmap> OverlayIconPixmap READ no_icon)
  Q_PROPERTY(QString AttentionIconName READ empty)
  Q_PROPERTY(QList<tarnwick::sni::Pixmap> AttentionIconPixmap READ no_icon)
  Q_PROPERTY(QString AttentionMovieName READ empty)
  Q_PROPERTY(tarnwick::sni::ToolTip ToolTip READ tool_tip)
  Q_PROPERTY(bool ItemIsMenu READ item_is_menu)
  Q_PROPERTY(QDBusObjectPath Menu READ menu)

 public:
  // The pictures are converted once, here, and each read of IconPixmap hands out that list.
  ItemAdaptor(QObject* parent, QMenu* menu, std::function<void()> activate)
      : QDBusAbstractAdaptor(parent), menu_(menu), activate_(std::move(activate)), icon_(icon_pixmaps()) {}

  QString category() const { return QStringLiteral("ApplicationStatus"); }
  QString id() const { return QString::fromUtf8(tray_identifier); }
  QString status() const { return QStringLiteral("Active"); }
  int window_id() const { return 0; }
  // With every icon name empty, a panel is left with the pictures in IconPixmap.
  QString empty() const { return {}; }
  sni::Pixmaps icon() const { return icon_; }
  sni::Pixmaps no_icon() const { return {}; }
  sni::ToolTip tool_tip() const { return {QString(), {}, QString::fromUtf8(tray_title), tool_tip_text_}; }
  // False tells the panel that a plain click means Activate, not opening the menu.
  bool item_is_menu() const { return false; }
  QDBusObjectPath menu() const { return QDBusObjectPath(menu_path); }

  // NewToolTip carries no text: the panel reads the ToolTip property again, so the text is stored
  // before the signal goes out. An unchanged text sends nothing, which spares the bus.
  void set_tool_tip_text(const QString& text) {
    if (text == tool_tip_text_) return;
    tool_tip_text_ = text;
    emit NewToolTip();
  }

 public slots:
  void Activate(int, int) { activate_(); }
  void SecondaryActivate(int, int) {}
  void Scroll(int, const QString&) {}
  // For hosts that ask the item to show its own menu.
  void ContextMenu(int x, int y) { menu_->popup(QPoint(x, y)); }

 signals:
  void NewTitle();
  void NewIcon();
  void NewAttentionIcon();
  void NewOverlayIcon();
  void NewToolTip();
  void NewStatus(const QString& status);

 private:
  // Borrowed, not owned: the menu must outlive this adaptor.
  QMenu* menu_;
  std::function<void()> activate_;
  sni::Pixmaps icon_;
  QString tool_tip_text_;
};

// com.canonical.dbusmenu, on /MenuBar: the menu's entries numbered from 1
// in their order; 0 is the menu itself.
class MenuAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
  Q_PROPERTY(uint Version READ version)
  Q_PROPERTY(QString TextDirection READ text_direction)
  Q_PROPERTY(QString Status READ status)
  Q_PROPERTY(QStringList IconThemePath READ icon_theme_path)

 public:
  MenuAdaptor(QObject* parent, QMenu* menu) : QDBusAbstractAdaptor(parent), menu_(menu) {}

  uint version() const { return 3; }
  QString text_direction() const { return QStringLiteral("ltr"); }
  QString status() const { return QStringLiteral("normal"); }
  QStringList icon_theme_path() const { return {}; }

 public slots:
  // The reply holds the revision first, then `layout`, as Qt sends reference parameters after the
  // return value. The menu has one level, so any depth but 0, including -1 for no limit, gives the
  // same children. With three entries, parent 0 yields children 1, 2 and 3; any other parent comes
  // back without children.
  uint GetLayout(int parent, int depth, const QStringList& names, tarnwick::sni::Layout& layout) {
    layout = {parent, properties(parent, names), {}};
    if (parent == 0 && depth != 0) {
      for (int id = 1; id <= menu_->actions().size(); ++id) {
        layout.children.append(QVariant::fromValue(sni::Layout{id, properties(id, names), {}}));
      }
    }
    return revision;
  }

  // An ID outside the menu is left out instead of failing the call: with four entries, the IDs 0,
  // 2 and 9 give properties for 0 and 2.
  QList<tarnwick::sni::Properties> GetGroupProperties(const QList<int>& ids, const QStringList& names) {
    sni::PropertiesList found;
    for (const int id : ids) {
      if (id >= 0 && id <= menu_->actions().size()) found.append({id, properties(id, names)});
    }
    return found;
  }

  QDBusVariant GetProperty(int id, const QString& name) {
    return QDBusVariant(properties(id, {name}).value(name));
  }

  // Panels also report events such as hovering, which need no action. Neither the menu itself (0)
  // nor an unknown ID has an action, so clicks on them are dropped.
  void Event(int id, const QString& kind, const QDBusVariant&, uint) {
    if (kind != QLatin1String("clicked")) return;
    if (QAction* action = action_of(id); action != nullptr && !action->isSeparator()) {
      // After the reply: the action may end the program.
      QMetaObject::invokeMethod(action, &QAction::trigger, Qt::QueuedConnection);
    }
  }

  // Each event goes through the same checks as a single one, in the order given. The list returned
  // is empty whatever the IDs were.
  QList<int> EventGroup(const QList<tarnwick::sni::Event>& events) {
    for (const sni::Event& event : events) Event(event.id, event.kind, event.data, event.timestamp);
    return {};
  }

  // False tells the panel that the layout it has already read still holds, in keeping with the
  // constant revision.
  bool AboutToShow(int) { return false; }

  QList<int> AboutToShowGroup(const QList<int>&, QList<int>& errors) {
    errors.clear();
    return {};
  }

 signals:
  void ItemsPropertiesUpdated(const QList<tarnwick::sni::Properties>& updated,
                              const QList<tarnwick::sni::Removed>& removed);
  void LayoutUpdated(uint revision, int parent);
  void ItemActivationRequested(int id, uint timestamp);

 private:
  // Suits a menu whose entries stay as they are. If entries came to change at run time, this would
  // have to rise and LayoutUpdated be emitted, or a panel could keep showing the old ones.
  static constexpr uint revision = 1;

  // With three actions, 1 gives actions[0] and 3 gives actions[2], while 0 and 4 give null.
  // Separators count too. An ID is only a position, so inserting an entry renumbers those after
  // it.
  QAction* action_of(int id) const {
    const QList<QAction*> actions = menu_->actions();
    return id >= 1 && id <= actions.size() ? actions[id - 1] : nullptr;
  }

  // An entry's properties, only those in `names` if any are named.
  QVariantMap properties(int id, const QStringList& names) const {
    QVariantMap all;
    if (id == 0) {
      all.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
    } else if (const QAction* action = action_of(id); action != nullptr) {
      if (action->isSeparator()) {
        all.insert(QStringLiteral("type"), QStringLiteral("separator"));
      } else {
        // The protocol marks access keys with "_": a literal one is doubled.
        all.insert(QStringLiteral("label"), action->text().replace(QLatin1Char('_'), QStringLiteral("__")));
        all.insert(QStringLiteral("enabled"), action->isEnabled());
      }
      all.insert(QStringLiteral("visible"), action->isVisible());
    }
    // An empty list of names asks for everything. Otherwise a name the entry lacks is simply
    // missing from the answer.
    if (names.isEmpty()) return all;
    QVariantMap wanted;
    for (const QString& name : names) {
      if (all.contains(name)) wanted.insert(name, all.value(name));
    }
    return wanted;
  }

  QMenu* menu_;
};

// Process 4321 takes the name org.kde.StatusNotifierItem-4321-1, so instances do not collide. A
// failure to export is printed, not thrown, and the object lives on.
StatusNotifier::StatusNotifier(QDBusConnection bus, QMenu* menu, std::function<void()> activate)
    : bus_(std::move(bus)),
      service_(QStringLiteral("org.kde.StatusNotifierItem-%1-1").arg(QCoreApplication::applicationPid())) {
  // Qt can only carry types it knows, so this comes before registerObject. The lists need
  // registering as well as their elements.
  qDBusRegisterMetaType<sni::Pixmap>();
  qDBusRegisterMetaType<sni::Pixmaps>();
  qDBusRegisterMetaType<sni::ToolTip>();
  qDBusRegisterMetaType<sni::Layout>();
  qDBusRegisterMetaType<sni::Properties>();
  qDBusRegisterMetaType<sni::PropertiesList>();
  qDBusRegisterMetaType<sni::Event>();
  qDBusRegisterMetaType<sni::Events>();
  qDBusRegisterMetaType<sni::Removed>();
  qDBusRegisterMetaType<sni::RemovedList>();

  // ExportAdaptors finds adaptors among an object's children, so each adaptor gets a plain object
  // of its own and each path shows just its own interface. Both objects belong to this one and go
  // with it.
  auto* item = new QObject(this);
  item_ = new ItemAdaptor(item, menu, std::move(activate));
  auto* menu_object = new QObject(this);
  new MenuAdaptor(menu_object, menu);
  // The name is taken last, so that whoever sees it finds both objects in place. The first failure
  // skips the rest.
  if (!bus_.registerObject(item_path, item, QDBusConnection::ExportAdaptors) ||
      !bus_.registerObject(menu_path, menu_object, QDBusConnection::ExportAdaptors) ||
      !bus_.registerService(service_)) {
    std::fprintf(stderr, "Error: cannot offer the tray icon on the session bus: %s\n",
                 bus_.lastError().message().toUtf8().constData());
  }
  // A panel that starts later, or again, is told about the icon then.
  auto* watcher = new QDBusServiceWatcher(watcher_service, bus_, QDBusServiceWatcher::WatchForRegistration, this);
  // Connected before the check below, so that a watcher appearing between the two is not missed.
  connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, &StatusNotifier::register_with_watcher);
  if (watcher_present()) register_with_watcher();
}

// The name goes first, so that nobody can reach it once the objects are gone.
StatusNotifier::~StatusNotifier() {
  bus_.unregisterService(service_);
  bus_.unregisterObject(item_path);
  bus_.unregisterObject(menu_path);
}

// There is no interface without a connection. The question blocks until the bus answers, and a
// failed answer counts as false, the default value.
bool StatusNotifier::watcher_present() const {
  const QDBusConnectionInterface* names = bus_.interface();
  return names != nullptr && names->isServiceRegistered(watcher_service).value();
}

void StatusNotifier::set_tool_tip_text(const QString& text) { item_->set_tool_tip_text(text); }

// Runs from the constructor and again each time the watcher's name appears, so `registered` may be
// emitted more than once. The answer arrives through the event loop, which leaves the creator time
// to connect to that signal after construction.
void StatusNotifier::register_with_watcher() {
  QDBusMessage message = QDBusMessage::createMethodCall(watcher_service, QStringLiteral("/StatusNotifierWatcher"),
                                                        watcher_service, QStringLiteral("RegisterStatusNotifierItem"));
  message << service_;
  // Asynchronous, so a slow panel does not hold up the interface. As a child of this object, the
  // pending answer is dropped if the notifier goes first.
  auto* answer = new QDBusPendingCallWatcher(bus_.asyncCall(message), this);
  connect(answer, &QDBusPendingCallWatcher::finished, this, [this, answer] {
    if (answer->isError()) {
      std::fprintf(stderr, "Error: the panel did not take the tray icon: %s\n",
                   answer->error().message().toUtf8().constData());
    } else {
      emit registered();
    }
    // Deleted later because this runs inside the watcher's own signal.
    answer->deleteLater();
  });
}

}  // namespace tarnwick

#include "status_notifier.moc"
