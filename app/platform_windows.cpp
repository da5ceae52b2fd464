#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <mutex>
#include <condition_variable>
#include <stdexcept>
#include <string>
#include <system_error>

#include "app/platform.h"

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

void ignore_kernel_signals() {}

void open_folder(const std::filesystem::path& folder) {
  // Values above 32 mean success; the shell shows the folder and returns.
  const auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, nullptr, folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) {
    throw std::runtime_error("cannot show " + folder.string());
  }
}

}  // namespace tarnwick::platform
