#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <shlobj.h>

#include <condition_variable>
#include <cstdio>
#include <cwctype>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "app/platform.h"
#include "files/files.h"

namespace tarnwick::platform {
namespace {

std::mutex termination_mutex;
std::condition_variable termination_requested;
bool terminating = false;

BOOL WINAPI on_console_event(DWORD) {
  {
    std::lock_guard lock(termination_mutex);
    terminating = true;
  }
  termination_requested.notify_all();
  return TRUE;
}

}  // namespace

std::filesystem::path home_directory() {
  PWSTR folder = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &folder);
  if (FAILED(result)) {
    ::CoTaskMemFree(folder);
    throw std::system_error(result, std::system_category(), "cannot find the home directory");
  }
  std::filesystem::path home(folder);
  ::CoTaskMemFree(folder);
  return home;
}

void hold_termination_signals() {
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "cannot set up console events");
  }
}

void wait_for_termination_request() {
  std::unique_lock lock(termination_mutex);
  termination_requested.wait(lock, [] { return terminating; });
}

bool lock_drop_folder(const std::filesystem::path& watch_dir) {
  // A named mutex per folder, in this session's namespace, named by a hash
  // of the folder's path (Windows ignores the case of paths); its handle
  // stays open until the end.
  std::wstring folder = std::filesystem::absolute(watch_dir).lexically_normal().wstring();
  for (wchar_t& c : folder) c = static_cast<wchar_t>(std::towlower(c));
  wchar_t name[64];
  std::swprintf(name, 64, L"Local\\tarnwick-%016llx",
                static_cast<unsigned long long>(std::hash<std::wstring>{}(folder)));
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name);
  if (mutex == nullptr) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "cannot lock " + files::utf8(watch_dir));
  }
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return false;
  }
  return true;
}

void prepare_standard_output() {
  // UTF-8 bytes and "\n", as on Linux, into a pipe or a file.
  ::_setmode(::_fileno(stdout), _O_BINARY);
}

void ignore_kernel_signals() {}

void open_folder(const std::filesystem::path& folder) {
  // Values above 32 mean success; the shell shows the folder and returns.
  const auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, nullptr, folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) {
    throw std::runtime_error("cannot show " + files::utf8(folder));
  }
}

}  // namespace tarnwick::platform
