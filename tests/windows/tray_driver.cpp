// Drives tarnwick's tray icon from outside, the way the notification area
// would: run under the same Wine as tarnwick.exe.
//   tray_driver click        clicks the icon
//   tray_driver menu         opens the menu, prints its entries, closes it
//   tray_driver choose N     opens the menu and chooses its N-th entry (from 1)
//   tray_driver close        asks its window to close, as taskkill without /F
//   tray_driver tooltip      prints the tooltip of each icon in the
//                            notification area, its line breaks as "\n"
// Prints what it saw, one line each, as UTF-8; exits 1 when something is
// not there in time.
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// The notification area keeps a tooltip window for each icon, and each
// tooltip its tool and text in the memory of the process that draws the
// area: they are asked for into a buffer made there, then read out.
int print_tooltips() {
  HWND area = nullptr;
  for (DWORD waited = 0; waited < 120000 && area == nullptr; waited += 50) {
    area = ::FindWindowW(L"Shell_TrayWnd", nullptr);
    if (area == nullptr) ::Sleep(50);
  }
  if (area == nullptr) return fail("no notification area");
  struct Search {
    DWORD process_id = 0;
    std::vector<HWND> tips;
  } search;
  ::GetWindowThreadProcessId(area, &search.process_id);
  HANDLE process = ::OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, search.process_id);
  if (process == nullptr) return fail("cannot reach the notification area's process");
  ::EnumWindows(
      [](HWND window, LPARAM found) -> BOOL {
        auto* s = reinterpret_cast<Search*>(found);
        wchar_t name[64] = {};
        ::GetClassNameW(window, name, 63);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        if (std::wcscmp(name, TOOLTIPS_CLASSW) == 0 && owner == s->process_id) s->tips.push_back(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  constexpr size_t text_units = 512;
  void* remote = ::VirtualAllocEx(process, nullptr, sizeof(TTTOOLINFOW) + text_units * sizeof(wchar_t), MEM_COMMIT,
                                  PAGE_READWRITE);
  if (remote == nullptr) return fail("cannot make a buffer in the notification area's process");
  auto* remote_text = reinterpret_cast<wchar_t*>(static_cast<char*>(remote) + sizeof(TTTOOLINFOW));
  for (HWND tip : search.tips) {
    // Its one tool, then that tool's text.
    TTTOOLINFOW info{};
    info.cbSize = sizeof info;
    ::WriteProcessMemory(process, remote, &info, sizeof info, nullptr);
    if (!::SendMessageW(tip, TTM_ENUMTOOLSW, 0, reinterpret_cast<LPARAM>(remote))) continue;
    ::ReadProcessMemory(process, remote, &info, sizeof info, nullptr);
    info.cbSize = sizeof info;
    info.lpszText = remote_text;
    std::vector<wchar_t> text(text_units, L'\0');
    ::WriteProcessMemory(process, remote, &info, sizeof info, nullptr);
    ::WriteProcessMemory(process, remote_text, text.data(), text.size() * sizeof(wchar_t), nullptr);
    ::SendMessageW(tip, TTM_GETTEXTW, text_units, reinterpret_cast<LPARAM>(remote));
    ::ReadProcessMemory(process, remote_text, text.data(), text.size() * sizeof(wchar_t), nullptr);
    text.back() = L'\0';
    std::string line = utf8(text.data());
    for (size_t at = line.find('\n'); at != std::string::npos; at = line.find('\n', at)) line.replace(at, 1, "\\n");
    if (!line.empty()) std::printf("%s\n", line.c_str());
  }
  ::VirtualFreeEx(process, remote, 0, MEM_RELEASE);
  ::CloseHandle(process);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: tray_driver click | menu | choose N | close | tooltip");
  const std::string command = argv[1];
  if (command == "tooltip") return print_tooltips();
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
  return fail("usage: tray_driver click | menu | choose N | close | tooltip");
}
