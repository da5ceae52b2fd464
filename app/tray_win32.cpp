// The tray on Windows: a notification-area icon owned by a hidden window,
// its menu shown with TrackPopupMenu, the icon decoded with the system's own
// Base64 and PNG decoders (CryptStringToBinary, WIC).
#include <windows.h>
#include <shellapi.h>
#include <wincodec.h>
#include <wincrypt.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/icon/icon.h"
#include "app/tray.h"
#include "app/tray_win32.h"
#include "watcher/watcher.h"
#include "watcher/work_status.h"

namespace tarnwick {
namespace {

constexpr UINT tray_message = WM_APP + 1;
// From a second start: show the drop folder.
constexpr UINT show_folder_message = WM_APP + 2;
// The document under way is done: the loop may end.
constexpr UINT may_end_message = WM_APP + 3;
// An installer's or the system's request to end lets the document under
// way finish first, for at most this long, so that an upgrade never leaves
// one half converted: the new program would not take it up again.
constexpr auto polite_end_bound = std::chrono::seconds(30);
constexpr UINT icon_id = 1;
// The timer on which the tray looks at what tarnwick is doing.
constexpr UINT_PTR look_timer = 1;
constexpr wchar_t window_class[] = L"tarnwick-tray";

std::wstring wide(const char* utf8) {
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  std::wstring text(static_cast<size_t>(length > 0 ? length - 1 : 0), L'\0');
  if (length > 1) ::MultiByteToWideChar(CP_UTF8, 0, utf8, -1, text.data(), length);
  return text;
}

template <typename T>
struct Released {
  T* p = nullptr;
  ~Released() {
    if (p != nullptr) p->Release();
  }
};

// The compiled-in picture that the notification area draws without
// scaling: the smallest at least as large as its icons (16 pixels at 100 %,
// 24 at 150 %, 32 at 200 %), else the largest.
const char* picture_for_notification_area() {
  const int wanted = ::GetSystemMetrics(SM_CXSMICON);
  for (std::size_t i = 0; i < icon_picture_count; ++i) {
    if (icon_pictures[i].size >= wanted) return icon_pictures[i].base64;
  }
  return icon_pictures[icon_picture_count - 1].base64;
}

// A compiled-in picture as an icon: Base64 to PNG bytes, PNG to 32-bit BGRA
// pixels, pixels to an icon. Null if any step fails; the tray then shows
// the system's default application icon.
HICON get_icon_image() {
  const char* base64 = picture_for_notification_area();
  DWORD size = 0;
  if (!::CryptStringToBinaryA(base64, 0, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr)) return nullptr;
  std::vector<BYTE> png(size);
  if (!::CryptStringToBinaryA(base64, 0, CRYPT_STRING_BASE64, png.data(), &size, nullptr, nullptr)) {
    return nullptr;
  }
  Released<IWICImagingFactory> factory;
  Released<IWICStream> stream;
  Released<IWICBitmapDecoder> decoder;
  Released<IWICBitmapFrameDecode> frame;
  Released<IWICFormatConverter> converter;
  UINT width = 0, height = 0;
  if (FAILED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory.p))) ||
      FAILED(factory.p->CreateStream(&stream.p)) || FAILED(stream.p->InitializeFromMemory(png.data(), size)) ||
      FAILED(factory.p->CreateDecoderFromStream(stream.p, nullptr, WICDecodeMetadataCacheOnDemand, &decoder.p)) ||
      FAILED(decoder.p->GetFrame(0, &frame.p)) || FAILED(factory.p->CreateFormatConverter(&converter.p)) ||
      FAILED(converter.p->Initialize(frame.p, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                     WICBitmapPaletteTypeCustom)) ||
      FAILED(converter.p->GetSize(&width, &height))) {
    return nullptr;
  }
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = static_cast<LONG>(width);
  header.bV5Height = -static_cast<LONG>(height);  // top row first
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  HBITMAP colour = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (colour == nullptr) return nullptr;
  HICON icon = nullptr;
  if (SUCCEEDED(converter.p->CopyPixels(nullptr, width * 4, width * height * 4, static_cast<BYTE*>(bits)))) {
    HBITMAP mask = ::CreateBitmap(static_cast<int>(width), static_cast<int>(height), 1, 1, nullptr);
    ICONINFO info{TRUE, 0, 0, mask, colour};
    icon = ::CreateIconIndirect(&info);
    ::DeleteObject(mask);
  }
  ::DeleteObject(colour);
  return icon;
}

struct Tray {
  std::filesystem::path watch_dir;
  const WorkStatus& status;
  std::string shown{};  // what the tooltip says below its title
  HWND window = nullptr;
  HICON icon = nullptr;
  UINT taskbar_created = 0;
  bool ending = false;

  NOTIFYICONDATAW data() const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = window;
    nid.uID = icon_id;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = tray_message;
    nid.hIcon = icon != nullptr ? icon : ::LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    const std::wstring tip = wide(tool_tip(shown, sizeof nid.szTip / sizeof nid.szTip[0]).c_str());
    std::wcsncpy(nid.szTip, tip.c_str(), sizeof nid.szTip / sizeof nid.szTip[0] - 1);
    return nid;
  }

  // The tooltip again, if what tarnwick is doing has changed.
  void look() {
    std::string now = status.summary();
    if (now == shown) return;
    shown = std::move(now);
    NOTIFYICONDATAW nid = data();
    nid.uFlags = NIF_TIP;
    ::Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  bool add() {
    NOTIFYICONDATAW nid = data();
    return ::Shell_NotifyIconW(NIM_ADD, &nid) != 0;
  }

  void remove() {
    NOTIFYICONDATAW nid = data();
    ::Shell_NotifyIconW(NIM_DELETE, &nid);
  }

  void show_menu() {
    HMENU menu = build_tray_menu();
    POINT at{};
    ::GetCursorPos(&at);
    // The menu closes when clicked elsewhere only if its window is in front.
    ::SetForegroundWindow(window);
    const UINT chosen = static_cast<UINT>(
        ::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0, window, nullptr));
    ::PostMessageW(window, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
    if (chosen == open_command) open_folder(watch_dir);
    if (chosen == quit_command) on_quit();
  }

  // "終了": the icon goes and the loop returns.
  void on_quit() {
    remove();
    ::PostQuitMessage(0);
  }
};

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* tray = reinterpret_cast<Tray*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (tray != nullptr) {
    if (message == tray_message) {
      // Version 0 of the protocol: the mouse message itself. A right click
      // also sends WM_CONTEXTMENU after WM_RBUTTONUP: the menu opens once.
      if (LOWORD(lparam) == WM_LBUTTONUP) open_folder(tray->watch_dir);
      if (LOWORD(lparam) == WM_RBUTTONUP) tray->show_menu();
      return 0;
    }
    if (message == tray->taskbar_created) {
      // The notification area came, late at login or after Explorer
      // restarted: the icon goes (back) into it.
      if (tray->add()) std::fprintf(stderr, "tarnwick: the notification area is here; the icon is in it\n");
      return 0;
    }
    if (message == WM_TIMER && wparam == look_timer) {
      if (!tray->ending) tray->look();
      return 0;
    }
    if (message == show_folder_message) {
      open_folder(tray->watch_dir);
      return 0;
    }
    if (message == WM_CLOSE) {
      // What taskkill without /F and installers send: the program ends, once
      // the document under way is done. The window keeps answering meanwhile.
      if (!tray->ending) {
        tray->ending = true;
        tray->remove();
        std::thread([window] {
          finish_current_document(polite_end_bound);
          ::PostMessageW(window, may_end_message, 0, 0);
        }).detach();
      }
      return 0;
    }
    if (message == may_end_message) {
      ::PostQuitMessage(0);
      return 0;
    }
    if (message == WM_ENDSESSION && wparam) {
      // Logging off: the document under way finishes first, as Windows
      // waits for this answer.
      tray->remove();
      finish_current_document(polite_end_bound);
      ::ExitProcess(0);
    }
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

HMENU build_tray_menu() {
  HMENU menu = ::CreatePopupMenu();
  ::AppendMenuW(menu, MF_STRING, open_command, wide(open_folder_label).c_str());
  ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  ::AppendMenuW(menu, MF_STRING, quit_command, wide(quit_label).c_str());
  ::SetMenuDefaultItem(menu, open_command, FALSE);  // shown bold, and run by a click on the icon
  return menu;
}

bool ask_running_instance_to_show_folder() {
  // The running one may still be making its window.
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (HWND running = ::FindWindowW(window_class, nullptr)) {
      // Started by the user, this process may hand the foreground on, so
      // that the folder's window comes up in front.
      DWORD process = 0;
      ::GetWindowThreadProcessId(running, &process);
      ::AllowSetForegroundWindow(process);
      return ::PostMessageW(running, show_folder_message, 0, 0) != 0;
    }
    ::Sleep(50);
  }
  return false;
}

std::string tool_tip(const std::string& summary, std::size_t units) {
  // The title whole, and on a line below it as much of the rest as fits,
  // the terminating null included.
  const std::string title = tray_title;
  if (summary.empty()) return title;
  return title + "\n" + shorten_to_utf16_units(summary, units - 1 - wide(tray_title).size() - 1);
}

bool run_tray(const std::filesystem::path& watch_dir, const WorkStatus& status) {
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  Tray tray{watch_dir, status};
  tray.taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
  WNDCLASSEXW kind{};
  kind.cbSize = sizeof kind;
  kind.lpfnWndProc = window_procedure;
  kind.hInstance = ::GetModuleHandleW(nullptr);
  kind.lpszClassName = window_class;
  if (::RegisterClassExW(&kind) == 0) return false;
  // A top-level window that is never shown: message-only windows do not
  // hear that the taskbar came back.
  tray.window = ::CreateWindowExW(0, window_class, wide(tray_identifier).c_str(), WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                  nullptr, kind.hInstance, nullptr);
  if (tray.window == nullptr) return false;
  ::SetWindowLongPtrW(tray.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&tray));
  tray.icon = get_icon_image();
  if (!tray.add()) {
    // At login the notification area may not be there yet: the window
    // stays, and the icon is added when the taskbar says it has come.
    std::fprintf(stderr, "tarnwick: no notification area yet; the icon appears when it does\n");
  }
  ::SetTimer(tray.window, look_timer, static_cast<UINT>(tooltip_interval.count()), nullptr);
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  ::DestroyWindow(tray.window);
  if (tray.icon != nullptr) ::DestroyIcon(tray.icon);
  return true;
}

}  // namespace tarnwick
