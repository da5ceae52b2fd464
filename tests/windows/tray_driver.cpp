// Drives tarnwick's tray icon from outside, the way the notification area
// would: run under the same Wine as tarnwick.exe.
//   tray_driver click        clicks the icon
//   tray_driver menu         opens the menu, prints its entries, closes it
//   tray_driver choose N     opens the menu and chooses its N-th entry (from 1)
//   tray_driver close        asks its window to close, as taskkill without /F
// Prints what it saw, one line each, as UTF-8; exits 1 when something is
// not there in time.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr UINT tray_message = WM_APP + 1;  // as the tray registers its icon
constexpr UINT icon_id = 1;

std::string utf8(const wchar_t* text) {
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(length > 0 ? length - 1 : 0), '\0');
  if (length > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
  return out;
}

HWND wait_for_window(const wchar_t* window_class, DWORD timeout_ms) {
  for (DWORD waited = 0; waited < timeout_ms; waited += 50) {
    if (HWND found = ::FindWindowW(window_class, nullptr)) return found;
    ::Sleep(50);
  }
  return nullptr;
}

void send_key(HWND window, WPARAM key) {
  ::PostMessageW(window, WM_KEYDOWN, key, 0);
  ::PostMessageW(window, WM_KEYUP, key, 0);
  ::Sleep(100);
}

int fail(const char* what) {
  std::fprintf(stderr, "tray_driver: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: tray_driver click | menu | choose N | close");
  const std::string command = argv[1];
  HWND tray = wait_for_window(L"tarnwick-tray", 120000);
  if (tray == nullptr) return fail("no tray window");
  if (command == "click") {
    ::PostMessageW(tray, tray_message, icon_id, WM_LBUTTONUP);
    std::printf("clicked\n");
    return 0;
  }
  if (command == "close") {
    ::PostMessageW(tray, WM_CLOSE, 0, 0);
    std::printf("closed\n");
    return 0;
  }
  // A right click: the button goes down and up over the icon.
  ::PostMessageW(tray, tray_message, icon_id, WM_RBUTTONDOWN);
  ::PostMessageW(tray, tray_message, icon_id, WM_RBUTTONUP);
  HWND menu_window = wait_for_window(L"#32768", 120000);
  if (menu_window == nullptr) return fail("no menu opened");
  ::Sleep(200);
  const auto menu = reinterpret_cast<HMENU>(::SendMessageW(menu_window, MN_GETHMENU, 0, 0));
  if (command == "menu") {
    const int count = ::GetMenuItemCount(menu);
    const UINT default_item = ::GetMenuDefaultItem(menu, TRUE, 0);
    for (int i = 0; i < count; ++i) {
      MENUITEMINFOW info{};
      info.cbSize = sizeof info;
      wchar_t text[128] = {};
      info.fMask = MIIM_FTYPE | MIIM_STRING;
      info.dwTypeData = text;
      info.cch = 127;
      ::GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info);
      if (info.fType & MFT_SEPARATOR) {
        std::printf("separator\n");
      } else {
        std::printf("%s%s\n", utf8(text).c_str(), static_cast<UINT>(i) == default_item ? " (default)" : "");
      }
    }
    send_key(menu_window, VK_ESCAPE);
    return 0;
  }
  if (command == "choose" && argc == 3) {
    // The menu opens with nothing selected; the arrow passes separators.
    const int entry = std::atoi(argv[2]);
    for (int i = 0; i < entry; ++i) send_key(menu_window, VK_DOWN);
    send_key(menu_window, VK_RETURN);
    std::printf("chose %d\n", entry);
    return 0;
  }
  return fail("usage: tray_driver click | menu | choose N | close");
}
