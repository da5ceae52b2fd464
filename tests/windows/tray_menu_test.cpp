// The Windows tray's menu, built in this process (Wine cannot read another
// process's menu): its entries, their order and its default entry.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "app/tray_win32.h"

namespace {

std::wstring label(HMENU menu, UINT position) {
  wchar_t text[128] = {};
  MENUITEMINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = MIIM_STRING;
  info.dwTypeData = text;
  info.cch = 127;
  ::GetMenuItemInfoW(menu, position, TRUE, &info);
  return text;
}

bool separator(HMENU menu, UINT position) {
  MENUITEMINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = MIIM_FTYPE;
  ::GetMenuItemInfoW(menu, position, TRUE, &info);
  return (info.fType & MFT_SEPARATOR) != 0;
}

TEST(TrayMenu, OpenFolderIsTheDefaultThenASeparatorThenQuit) {
  HMENU menu = tarnwick::build_tray_menu();
  ASSERT_EQ(::GetMenuItemCount(menu), 3);
  EXPECT_EQ(label(menu, 0), L"フォルダを開く");
  EXPECT_TRUE(separator(menu, 1));
  EXPECT_EQ(label(menu, 2), L"終了");
  EXPECT_EQ(::GetMenuItemID(menu, 0), tarnwick::open_command);
  EXPECT_EQ(::GetMenuItemID(menu, 2), tarnwick::quit_command);
  EXPECT_EQ(::GetMenuDefaultItem(menu, TRUE, 0), 0u) << "the first entry is the default";
  ::DestroyMenu(menu);
}

}  // namespace
