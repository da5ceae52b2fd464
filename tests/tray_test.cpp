// The tray's menu and icon, without a desktop (Qt's offscreen platform).
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QByteArray>
#include <QTimer>

#include <algorithm>
#include <vector>

#include "app/icon/icon.h"
#include "app/tray_qt.h"

namespace {

using namespace tarnwick;

// Checks the menu's order and wording, then triggers both entries and counts the callbacks, so
// that swapped handlers would show up as well as missing ones.
TEST(TrayMenu, OpenFolderIsTheDefaultThenASeparatorThenQuit) {
  int opened = 0;
  int quit = 0;
  const auto menu = build_tray_menu([&] { ++opened; }, [&] { ++quit; });
  const QList<QAction*> actions = menu->actions();
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(actions[0]->text(), QString::fromUtf8("フォルダを開く"));
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_EQ(actions[2]->text(), QString::fromUtf8("終了"));
  EXPECT_EQ(menu->defaultAction(), actions[0]);

  actions[0]->trigger();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(quit, 0);
  actions[2]->trigger();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(quit, 1);
}

// Each size a panel draws has a picture of its own, small and exact.
TEST(TrayIcon, EmbeddedPicturesAreIndexedColourPngsAtEachSizePanelsDraw) {
  // Keeps the table's order and any repeats, so the comparison after the loop also demands
  // ascending, unique sizes.
  std::vector<int> sizes;
  for (std::size_t i = 0; i < icon_picture_count; ++i) {
    const IconPicture& picture = icon_pictures[i];
    SCOPED_TRACE(picture.size);
    sizes.push_back(picture.size);
    const QByteArray png = QByteArray::fromBase64(QByteArray(picture.base64));
    // 33 bytes are the signature (8) and a whole IHDR chunk (4 length, 4 type, 13 data, 4 CRC).
    // More than that makes the fixed offsets below valid: type at 12, width at 16, height at 20,
    // bit depth at 24, colour type at 25.
    ASSERT_GT(png.size(), 33);
    ASSERT_TRUE(png.startsWith("\x89PNG\r\n\x1a\n"));
    const auto byte = [&](int at) { return static_cast<unsigned char>(png[at]); };
    EXPECT_EQ(png.mid(12, 4), QByteArray("IHDR"));
    EXPECT_EQ(byte(24), 8) << "bit depth";
    EXPECT_EQ(byte(25), 3) << "colour type: indexed";
    const int plte = png.indexOf("PLTE");
    ASSERT_GT(plte, 4);
    // A chunk's length is the big-endian number just before its type. At three bytes a colour, a
    // full palette of 256 has length 768, stored as 00 00 03 00.
    const int palette_bytes = (byte(plte - 4) << 24) | (byte(plte - 3) << 16) | (byte(plte - 2) << 8) | byte(plte - 1);
    EXPECT_EQ(palette_bytes % 3, 0);
    EXPECT_LE(palette_bytes / 3, 256);

    const QImage image = get_icon_image(picture.size);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), picture.size);
    EXPECT_EQ(image.height(), picture.size);
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 22, 24, 32, 48, 64}));

  // The tray's icon offers them all, none made by scaling another.
  QList<QSize> offered = get_tray_icon().availableSizes();
  // Sorted by width because the order in which the icon lists its sizes is not under test.
  std::sort(offered.begin(), offered.end(), [](QSize a, QSize b) { return a.width() < b.width(); });
  QList<QSize> expected;
  for (const int size : sizes) expected.append(QSize(size, size));
  EXPECT_EQ(offered, expected);
}

TEST(TrayIcon, QuitHidesTheIconAndEndsTheLoop) {
  QSystemTrayIcon icon(get_tray_icon());
  icon.show();
  bool loop_ended = false;
  // A zero timer fires only once exec() is running, so on_quit has a loop to end. Exit code 0 then
  // tells its ending from the guard's 1.
  QTimer::singleShot(0, [&] { on_quit(icon); });
  QTimer::singleShot(5000, [&] { QCoreApplication::exit(1); });  // guards the test from hanging
  loop_ended = QApplication::exec() == 0;
  EXPECT_TRUE(loop_ended);
  EXPECT_FALSE(icon.isVisible());
}

}  // namespace

int main(int argc, char** argv) {
  // Must precede QApplication, whose constructor picks the platform plugin.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
