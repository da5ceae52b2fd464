// The tray as a desktop sees it: the real binary in a virtual X display with
// a private D-Bus session, where a minimal status-notifier watcher stands in
// for the desktop's tray and the checks go over D-Bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/support.h"
#include "tests/tarnwick_process.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarnwick::test;

// Answers what an application asks of the desktop's tray: it takes the
// registration of status-notifier items and remembers their service names.
class FakeTrayWatcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ host_registered)
  Q_PROPERTY(int ProtocolVersion READ protocol_version)

 public:
  QStringList items() const { return items_; }
  // As a panel that has restarted: nothing registered yet.
  void forget() { items_.clear(); }
  bool host_registered() const { return true; }
  int protocol_version() const { return 0; }

 public slots:
  void RegisterStatusNotifierItem(const QString& service) {
    items_.append(service);
    emit StatusNotifierItemRegistered(service);
  }
  void RegisterStatusNotifierHost(const QString&) {}

 signals:
  void StatusNotifierItemRegistered(const QString& service);

 private:
  QStringList items_;
};

// Answers as the desktop's file manager does on the session bus: records
// the folders it is asked to show.
class FakeFileManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

 public:
  QStringList shown;

 public slots:
  void ShowFolders(const QStringList& uris, const QString&) { shown += uris; }
  void ShowItems(const QStringList&, const QString&) {}
  void ShowItemProperties(const QStringList&, const QString&) {}
};

// Counts the signals it is connected to.
class SignalCounter : public QObject {
  Q_OBJECT

 public:
  int count = 0;

 public slots:
  void arrived() { ++count; }
};

namespace {

// The pages of tests/fixtures/slow.pdf, and how the tooltip counts them
// while it converts as long.pdf.
constexpr int slow_pdf_pages = 36;
const std::string counting = "変換中: long.pdf (%d / " + std::to_string(slow_pdf_pages) + ")";

// Stands in for an XEmbed tray, the older notification area: owns the tray
// selection of the display's first screen, as such a tray does, says so to
// the display's clients, and takes note of the icon windows that ask to dock.
class FakeXEmbedTray {
 public:
  explicit FakeXEmbedTray(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(connection_)) throw std::runtime_error("cannot open display " + display);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    const xcb_atom_t selection = atom("_NET_SYSTEM_TRAY_S0");
    xcb_set_selection_owner(connection_, window_, selection, XCB_CURRENT_TIME);
    xcb_client_message_event_t manager{};
    manager.response_type = XCB_CLIENT_MESSAGE;
    manager.format = 32;
    manager.window = screen->root;
    manager.type = atom("MANAGER");
    manager.data.data32[0] = XCB_CURRENT_TIME;
    manager.data.data32[1] = selection;
    manager.data.data32[2] = window_;
    xcb_send_event(connection_, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&manager));
    opcode_ = atom("_NET_SYSTEM_TRAY_OPCODE");
    xcb_flush(connection_);
  }
  ~FakeXEmbedTray() { xcb_disconnect(connection_); }

  // The icon window that asked to dock, or 0 while none has.
  xcb_window_t docked() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
        const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
        constexpr uint32_t request_dock = 0;
        if (message->type == opcode_ && message->data.data32[1] == request_dock) icon_ = message->data.data32[2];
      }
      std::free(event);
    }
    return icon_;
  }

  // The title that `window` gives itself, as a panel reads it.
  std::string title(xcb_window_t window) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 0, 4096),
        nullptr);
    if (reply == nullptr) return {};
    std::string text(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
    std::free(reply);
    return text;
  }

 private:
  xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t found = reply != nullptr ? reply->atom : XCB_NONE;
    std::free(reply);
    return found;
  }

  xcb_connection_t* connection_;
  xcb_window_t window_ = 0;
  xcb_atom_t opcode_ = XCB_NONE;
  xcb_window_t icon_ = 0;
};

const QString item_interface = "org.kde.StatusNotifierItem";
const QString menu_interface = "com.canonical.dbusmenu";

// Starts `argv`, which writes one line to the file descriptor whose number
// replaces "FD" in its arguments once it is ready; returns that line.
std::string start_reporting(std::vector<std::string> argv, pid_t& pid) {
  int report[2];
  if (::pipe(report) != 0) throw std::runtime_error("pipe");
  for (auto& arg : argv) {
    if (arg.find("FD") != std::string::npos) arg.replace(arg.find("FD"), 2, std::to_string(report[1]));
  }
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  const int error = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  ::close(report[1]);
  if (error != 0) {
    ::close(report[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  std::string line;
  char c;
  while (::read(report[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(report[0]);
  return line;
}

void stop(pid_t pid) {
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
}

struct MenuItem {
  int id = 0;
  QVariantMap properties;
  std::vector<MenuItem> children;
};

MenuItem read_menu(const QDBusArgument& arg) {
  MenuItem item;
  arg.beginStructure();
  arg >> item.id >> item.properties;
  arg.beginArray();
  while (!arg.atEnd()) {
    QDBusVariant child;
    arg >> child;
    item.children.push_back(read_menu(child.variant().value<QDBusArgument>()));
  }
  arg.endArray();
  arg.endStructure();
  return item;
}

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    display = ":" + start_reporting({"Xvfb", "-displayfd", "FD", "-screen", "0", "640x480x24", "-nolisten", "tcp"},
                                    xvfb);
    ASSERT_NE(display, ":");
    bus_address = start_reporting({"dbus-daemon", "--session", "--nofork", "--print-address=FD"}, dbus);
    ASSERT_FALSE(bus_address.empty());
    bus = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QString::fromStdString(bus_address), "desktop-test"));
    ASSERT_TRUE(bus->isConnected());
    ASSERT_TRUE(bus->registerObject("/StatusNotifierWatcher", &watcher,
                                    QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties |
                                        QDBusConnection::ExportAllSignals));
    ASSERT_TRUE(bus->registerService("org.kde.StatusNotifierWatcher"));

    // Stands in for the desktop's xdg-open: records its arguments.
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } >> \""
                                    << opened_log.string() << "\"\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  }

  void TearDown() override {
    // File managers that our stand-in for xdg-open left open: they hold
    // the program's output open too.
    std::ifstream listed(file_manager_pids);
    for (pid_t pid; listed >> pid;) ::kill(pid, SIGKILL);
    app.reset();
    bus.reset();
    QDBusConnection::disconnectFromBus("desktop-test");
    stop(dbus);
    stop(xvfb);
  }

  // Starts the program in the session and waits until it watches its
  // folder and, unless `registers` is false, until its icon registered.
  void start(const std::string& path = "", bool registers = true) {
    app.emplace(home.path(), std::map<std::string, std::string>{
                                 {"DISPLAY", display},
                                 {"DBUS_SESSION_BUS_ADDRESS", bus_address},
                                 {"PATH", path.empty() ? bin.string() + ":" + std::getenv("PATH") : path}});
    if (registers) wait_for_registration();
    ASSERT_TRUE(app->wait_until_watching(drop, hang_after)) << app->errors();
  }

  void wait_for_registration() {
    ASSERT_TRUE(wait([&] { return !watcher.items().isEmpty(); }, hang_after)) << "no item registered\n" << app->errors();
    service = watcher.items().first();
  }

  QString tooltip_title() { return tooltip().first; }

  // The ToolTip property's title and the text below it.
  std::pair<QString, QString> tooltip() {
    const QDBusArgument tooltip = item_property("ToolTip").value<QDBusArgument>();
    QString icon_name, title, text;
    tooltip.beginStructure();
    tooltip >> icon_name;
    tooltip.beginArray();
    while (!tooltip.atEnd()) {
      int width, height;
      QByteArray pixels;
      tooltip.beginStructure();
      tooltip >> width >> height >> pixels;
      tooltip.endStructure();
    }
    tooltip.endArray();
    tooltip >> title >> text;
    tooltip.endStructure();
    return {title, text};
  }

  // The texts below the tooltip's title, each once in the order they came,
  // until `done` holds (false if it never did).
  bool follow_tooltip(std::vector<std::string>& seen, const std::function<bool()>& done) {
    return wait(
        [&] {
          const std::string now = tooltip().second.toStdString();
          if (seen.empty() || seen.back() != now) seen.push_back(now);
          return done();
        },
        hang_after);
  }

  // The sizes of the icon's pictures, each checked to be whole.
  std::set<int> icon_sizes() {
    const QDBusArgument pixmaps = item_property("IconPixmap").value<QDBusArgument>();
    std::set<int> sizes;
    pixmaps.beginArray();
    while (!pixmaps.atEnd()) {
      int width, height;
      QByteArray pixels;
      pixmaps.beginStructure();
      pixmaps >> width >> height >> pixels;
      pixmaps.endStructure();
      EXPECT_EQ(width, height);
      EXPECT_EQ(pixels.size(), 4 * width * height);
      sizes.insert(width);
    }
    pixmaps.endArray();
    return sizes;
  }

  // Waits while serving the fake watcher's D-Bus calls.
  bool wait(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return wait_until(
        [&] {
          QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
          return condition();
        },
        timeout);
  }

  QDBusMessage call(const QString& path, const QString& interface, const QString& method,
                    const QVariantList& arguments = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    return bus->call(message, QDBus::Block, static_cast<int>(std::chrono::milliseconds(hang_after).count()));
  }

  QVariant item_property(const QString& name) {
    const QDBusMessage reply =
        call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get", {item_interface, name});
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    return reply.arguments().value(0).value<QDBusVariant>().variant();
  }

  MenuItem menu() {
    const QVariant path = item_property("Menu");
    const QDBusMessage reply = call(path.value<QDBusObjectPath>().path(), menu_interface, "GetLayout",
                                    {0, -1, QStringList()});
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    return read_menu(reply.arguments().value(1).value<QDBusArgument>());
  }

  void click(const QString& label) {
    const QString path = item_property("Menu").value<QDBusObjectPath>().path();
    for (const MenuItem& entry : menu().children) {
      if (entry.properties.value("label").toString() == label) {
        const QDBusMessage reply =
            call(path, menu_interface, "Event",
                 {entry.id, QString("clicked"), QVariant::fromValue(QDBusVariant(QVariant(0))), 0u});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        return;
      }
    }
    ADD_FAILURE() << "no menu entry " << label.toStdString();
  }

  // Chooses "終了": the program must end with status 0, waiting for nothing
  // (each caller has it busy with what would never end, or not for long).
  void quit_and_expect_it_to_end_at_once() {
    click(QString::fromUtf8("終了"));
    const auto status = app->wait_for_exit(hang_after);
    ASSERT_TRUE(status.has_value()) << "still running after quit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  }

  std::string opened() {
    std::ifstream in(opened_log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  pid_t xvfb = -1;
  pid_t dbus = -1;
  std::string display;
  std::string bus_address;
  std::unique_ptr<QDBusConnection> bus;
  FakeTrayWatcher watcher;
  ScratchDir scratch;
  ScratchDir home;
  fs::path bin = scratch / "bin";
  fs::path opened_log = scratch / "opened.log";
  fs::path file_manager_pids = scratch / "pids";
  fs::path drop = home / "Pictures" / "tarnwick";
  std::optional<TarnwickProcess> app;
  QString service;
};

TEST_F(Desktop, IconRegistersWithItsNameTooltipAndMenu) {
  start();
  EXPECT_EQ(item_property("Id").toString(), QString("tarnwick"));
  EXPECT_EQ(item_property("Title").toString(), QString("tarnwick"));

  EXPECT_EQ(tooltip_title(), QString::fromUtf8("PDF変換監視中"));

  // Every size a panel draws, each its own picture: none has to scale.
  const std::set<int> sizes = icon_sizes();
  for (const int size : {16, 22, 24, 32, 48, 64}) EXPECT_EQ(sizes.count(size), 1u) << size << " px missing";

  const MenuItem root = menu();
  ASSERT_EQ(root.children.size(), 3u);
  EXPECT_EQ(root.children[0].properties.value("label").toString(), QString::fromUtf8("フォルダを開く"));
  EXPECT_EQ(root.children[1].properties.value("type").toString(), QString("separator"));
  EXPECT_EQ(root.children[2].properties.value("label").toString(), QString::fromUtf8("終了"));
}

// At login the panel often starts after tarnwick, and a panel may restart:
// each time its watcher appears, the icon registers with it, whole.
TEST_F(Desktop, IconRegistersWithAWatcherThatComesLaterAndAgainAfterARestart) {
  const QString watcher_service = "org.kde.StatusNotifierWatcher";
  ASSERT_TRUE(bus->unregisterService(watcher_service));
  start("", false);
  wait([] { return false; }, 1000ms);
  ASSERT_TRUE(watcher.items().isEmpty());

  for (const char* moment : {"the panel starts", "the panel restarts"}) {
    SCOPED_TRACE(moment);
    watcher.forget();
    ASSERT_TRUE(bus->registerService(watcher_service));
    wait_for_registration();
    EXPECT_EQ(watcher.items().size(), 1) << watcher.items().join(' ').toStdString();
    EXPECT_EQ(tooltip_title(), QString::fromUtf8("PDF変換監視中"));
    EXPECT_EQ(icon_sizes().count(22), 1u);
    EXPECT_EQ(menu().children.size(), 3u);
    ASSERT_TRUE(bus->unregisterService(watcher_service));
  }
  EXPECT_EQ(app->errors().find("Error"), std::string::npos) << app->errors();
}

TEST_F(Desktop, MenuEntryAndClickingTheIconEachShowTheDropFolder) {
  start();
  const std::string once = "1\n" + drop.string() + "\n";
  click(QString::fromUtf8("フォルダを開く"));
  EXPECT_TRUE(wait([&] { return opened() == once; }, hang_after)) << opened();

  const QDBusMessage reply = call("/StatusNotifierItem", item_interface, "Activate", {0, 0});
  EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
  EXPECT_TRUE(wait([&] { return opened() == once + once; }, hang_after)) << opened();
}

// A Wayland-only desktop, where Qt may have no platform plugin for Wayland
// (Debian's Qt brings none unless qt6-wayland is installed): the icon needs
// only the session bus, and its menu works there as anywhere.
TEST_F(Desktop, IconRegistersOnAWaylandOnlyDesktop) {
  app.emplace(home.path(), std::map<std::string, std::string>{
                               {"WAYLAND_DISPLAY", "wayland-tarnwick-test"},
                               {"DBUS_SESSION_BUS_ADDRESS", bus_address},
                               {"PATH", bin.string() + ":" + std::getenv("PATH")}});
  wait_for_registration();
  ASSERT_TRUE(app->wait_until_watching(drop, hang_after)) << app->errors();
  EXPECT_EQ(tooltip_title(), QString::fromUtf8("PDF変換監視中"));
  click(QString::fromUtf8("フォルダを開く"));
  EXPECT_TRUE(wait([&] { return opened() == "1\n" + drop.string() + "\n"; }, hang_after)) << opened();
  EXPECT_EQ(app->errors().find("without a tray icon"), std::string::npos) << app->errors();
  quit_and_expect_it_to_end_at_once();
}

// Started again (from the menu, say) while it runs: the second start ends
// with status 0, and the running one shows the drop folder.
TEST_F(Desktop, ASecondStartShowsTheDropFolder) {
  start();
  TarnwickProcess second(home.path(), {{"DISPLAY", display},
                                       {"DBUS_SESSION_BUS_ADDRESS", bus_address},
                                       {"PATH", bin.string() + ":" + std::getenv("PATH")}});
  const auto status = second.wait_for_exit(hang_after);
  ASSERT_TRUE(status.has_value()) << "a second tarnwick kept running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  EXPECT_TRUE(wait([&] { return opened() == "1\n" + drop.string() + "\n"; }, hang_after)) << opened();
  EXPECT_FALSE(app->wait_for_exit(100ms).has_value()) << "the first one ended";
}

// Without xdg-utils the file manager is asked over the session bus, and
// what is missing is said on standard error.
TEST_F(Desktop, WithoutXdgOpenTheFileManagerIsAskedOverDBus) {
  FakeFileManager file_manager;
  ASSERT_TRUE(bus->registerObject("/org/freedesktop/FileManager1", &file_manager, QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(bus->registerService("org.freedesktop.FileManager1"));
  start("/nonexistent");
  click(QString::fromUtf8("フォルダを開く"));
  const QString uri = QUrl::fromLocalFile(QString::fromStdString(drop.string())).toString(QUrl::FullyEncoded);
  EXPECT_TRUE(wait([&] { return file_manager.shown == QStringList{uri}; }, hang_after))
      << file_manager.shown.join(' ').toStdString();
  EXPECT_NE(app->errors().find("Error: cannot run xdg-open"), std::string::npos) << app->errors();
  quit_and_expect_it_to_end_at_once();
}

// With neither an opener nor a file manager, clicking says so and changes
// nothing else.
TEST_F(Desktop, WithoutAnyOpenerShowingTheFolderChangesNothingAndQuitStillWorks) {
  start("/nonexistent");
  click(QString::fromUtf8("フォルダを開く"));
  EXPECT_TRUE(wait([&] { return app->errors().find("install xdg-utils") != std::string::npos; }, hang_after))
      << app->errors();
  EXPECT_NE(app->errors().find("Error: cannot run xdg-open"), std::string::npos) << app->errors();
  EXPECT_FALSE(app->wait_for_exit(200ms).has_value()) << "ended after a failed open";
  click(QString::fromUtf8("終了"));
  const auto status = app->wait_for_exit(hang_after);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
}

// Some desktops' xdg-open runs the file manager in the foreground until its
// window is closed; meanwhile the icon and its menu must keep working.
TEST_F(Desktop, AFileManagerThatStaysOpenHoldsNothingUp) {
  std::ofstream(bin / "xdg-open", std::ios::trunc) << "#!/bin/sh\necho \"$1\" >> \"" << opened_log.string()
                                                   << "\"\necho $$ >> \"" << file_manager_pids.string()
                                                   << "\"\nexec sleep 3600\n";
  start();
  const std::string once = drop.string() + "\n";
  click(QString::fromUtf8("フォルダを開く"));
  EXPECT_TRUE(wait([&] { return opened() == once; }, hang_after)) << opened();
  click(QString::fromUtf8("フォルダを開く"));
  EXPECT_TRUE(wait([&] { return opened() == once + once; }, hang_after)) << opened();
  quit_and_expect_it_to_end_at_once();
}

TEST_F(Desktop, QuitEndsAtOnceInTheMiddleOfAConversionAndKeepsThePdf) {
  start();
  place_copy(fixture("slow.pdf"), drop / "long.pdf");
  ASSERT_TRUE(wait_until([&] { return fs::exists(drop / "long_1.png"); }, hang_after));
  quit_and_expect_it_to_end_at_once();
  EXPECT_TRUE(fs::exists(drop / "long.pdf"));
  EXPECT_TRUE(app->lines().empty());
}

std::string joined(const std::vector<std::string>& texts) {
  std::string all;
  for (const std::string& text : texts) all += "[" + text + "] ";
  return all;
}

// While a long document converts, the tooltip names it and counts its pages
// as they are written, and the PDF queued behind it; once both are done it
// says nothing more, and each change was announced to the panel.
TEST_F(Desktop, TooltipCountsTheDocumentsPagesAndWhatWaits) {
  start();
  SignalCounter announced;
  ASSERT_TRUE(bus->connect(service, "/StatusNotifierItem", item_interface, "NewToolTip", &announced, SLOT(arrived())));
  EXPECT_EQ(tooltip().second, QString());
  place_copy(fixture("slow.pdf"), drop / "long.pdf");
  place_copy(fixture("three_pages.pdf"), drop / "next.pdf");
  std::vector<std::string> seen;
  ASSERT_TRUE(follow_tooltip(seen, [&] { return app->lines().size() == 2 && seen.back().empty(); }))
      << joined(seen) << app->errors();
  EXPECT_EQ(texts(app->lines()), (std::vector<std::string>{"変換完了: " + (drop / "long.pdf").string(),
                                                            "変換完了: " + (drop / "next.pdf").string()}));

  // The pages of long.pdf as the tooltip counted them, the second PDF
  // waiting meanwhile: never fewer than before, some of them seen between
  // the first and the last.
  std::vector<int> counted;
  for (const std::string& text : seen) {
    int written = 0;
    char rest[64] = {};
    if (std::sscanf(text.c_str(), (counting + " %63[^\n]").c_str(), &written, rest) == 2) {
      EXPECT_EQ(std::string(rest), "· 待機中 1 件") << text;
      counted.push_back(written);
    }
  }
  EXPECT_TRUE(std::is_sorted(counted.begin(), counted.end())) << joined(seen);
  EXPECT_TRUE(std::any_of(counted.begin(), counted.end(), [](int n) { return n > 0 && n < slow_pdf_pages; })) << joined(seen);
  EXPECT_NE(std::find_if(seen.begin(), seen.end(), [](const std::string& t) { return t.starts_with("変換中: next.pdf"); }),
            seen.end())
      << joined(seen);
  EXPECT_EQ(std::find_if(seen.begin(), seen.end(),
                         [](const std::string& t) { return t.starts_with("変換中: next.pdf") && t.find("待機中") != std::string::npos; }),
            seen.end())
      << joined(seen);
  wait([] { return false; }, 300ms);  // the last signal's delivery
  EXPECT_GE(announced.count, static_cast<int>(seen.size()) - 1) << joined(seen);
}

// Where only an XEmbed tray is there, the icon docks into it, and its
// tooltip, which its window's title repeats on one line for panels that read
// that ("変換中: … — PDF変換監視中"), counts the pages as the icon of a
// StatusNotifierItem does; nothing is said about a missing notification
// area.
TEST_F(Desktop, XEmbedIconsTooltipCountsTheDocumentsPages) {
  ASSERT_TRUE(bus->unregisterService("org.kde.StatusNotifierWatcher"));
  FakeXEmbedTray tray(display);
  start("", false);
  const auto started = Clock::now();
  const std::string title = "PDF変換監視中";
  ASSERT_TRUE(wait([&] { return tray.docked() != 0 && tray.title(tray.docked()) == title; }, hang_after))
      << "docked " << tray.docked() << ", titled " << tray.title(tray.docked()) << "\n" << app->errors();
  place_copy(fixture("slow.pdf"), drop / "long.pdf");
  std::vector<std::string> seen;
  ASSERT_TRUE(wait(
      [&] {
        const std::string now = tray.title(tray.docked());
        if (seen.empty() || seen.back() != now) seen.push_back(now);
        return !app->lines().empty() && now == title;
      },
      hang_after))
      << joined(seen);
  EXPECT_EQ(texts(app->lines()), std::vector<std::string>{"変換完了: " + (drop / "long.pdf").string()});
  std::vector<int> counted;
  for (const std::string& text : seen) {
    int written = 0;
    if (std::sscanf(text.c_str(), (counting + " — PDF変換監視中").c_str(), &written) == 1) counted.push_back(written);
  }
  EXPECT_TRUE(std::is_sorted(counted.begin(), counted.end())) << joined(seen);
  EXPECT_TRUE(std::any_of(counted.begin(), counted.end(), [](int n) { return n > 0 && n < slow_pdf_pages; })) << joined(seen);
  wait([&] { return Clock::now() - started > 11s; }, hang_after);
  EXPECT_EQ(app->errors().find("no notification area"), std::string::npos) << app->errors();
}

// A PDF that cannot be converted: the tooltip gives its "Error: " line, by
// the file's name, until the next document starts.
TEST_F(Desktop, TooltipGivesTheLastFailureUntilTheNextDocumentStarts) {
  start();
  place_copy(fixture("garbage.pdf"), drop / "bad.pdf");
  const auto lines = app->wait_for_lines(1, hang_after);
  ASSERT_EQ(lines.size(), 1u);
  const std::string full = "Error: " + (drop / "bad.pdf").string();
  ASSERT_TRUE(lines[0].text.starts_with(full + ": ")) << lines[0].text;
  const std::string expected = "Error: bad.pdf" + lines[0].text.substr(full.size());
  std::vector<std::string> seen;
  EXPECT_TRUE(follow_tooltip(seen, [&] { return seen.back() == expected; })) << joined(seen);
  // It stays while nothing else happens.
  wait([] { return false; }, 1000ms);
  EXPECT_EQ(tooltip().second.toStdString(), expected);

  place_copy(fixture("three_pages.pdf"), drop / "good.pdf");
  seen.clear();
  ASSERT_TRUE(follow_tooltip(seen, [&] { return app->lines().size() == 2 && seen.back().empty(); })) << joined(seen);
  EXPECT_EQ(seen.front(), expected) << joined(seen);
  ASSERT_GE(seen.size(), 3u) << joined(seen);
  EXPECT_TRUE(seen[1].starts_with("変換中: good.pdf")) << joined(seen);
}

const char no_area[] = "tarnwick: no notification area was found";

size_t occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Neither a status-notifier watcher nor an XEmbed tray (GNOME without its
// extension): one line on standard error says so, and PDFs are converted.
TEST_F(Desktop, WithoutANotificationAreaOneLineSaysSoAndPdfsAreStillConverted) {
  ASSERT_TRUE(bus->unregisterService("org.kde.StatusNotifierWatcher"));
  start("", false);
  const auto started = Clock::now();
  place_copy(fixture("three_pages.pdf"), drop / "report.pdf");
  ASSERT_TRUE(wait([&] { return app->errors().find(no_area) != std::string::npos; }, hang_after)) << app->errors();
  EXPECT_GE(Clock::now() - started, 9s) << "said before the desktop had its time";
  EXPECT_NE(app->errors().find("gnome-shell-extension-appindicator"), std::string::npos) << app->errors();
  EXPECT_EQ(texts(app->wait_for_lines(1, hang_after)),
            std::vector<std::string>{"変換完了: " + (drop / "report.pdf").string()});
  // Once; and a panel that comes later takes the icon without a word more.
  ASSERT_TRUE(bus->registerService("org.kde.StatusNotifierWatcher"));
  wait_for_registration();
  wait([] { return false; }, 2000ms);
  EXPECT_EQ(occurrences(app->errors(), no_area), 1u) << app->errors();
  EXPECT_EQ(app->errors().find("Error"), std::string::npos) << app->errors();
}

// A panel that starts some seconds after tarnwick, as at login: nothing is
// said.
TEST_F(Desktop, APanelThatComesWithinTheWaitMeansNothingIsSaid) {
  ASSERT_TRUE(bus->unregisterService("org.kde.StatusNotifierWatcher"));
  start("", false);
  const auto started = Clock::now();
  wait([] { return false; }, 3000ms);
  ASSERT_TRUE(bus->registerService("org.kde.StatusNotifierWatcher"));
  wait_for_registration();
  wait([&] { return Clock::now() - started > 13s; }, hang_after);
  EXPECT_EQ(app->errors().find(no_area), std::string::npos) << app->errors();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#include "desktop_test.moc"
