// The PDF engine's process on Windows: a fault inside it, or an engine that
// stops, costs one line and nothing of the user's. The job's ending of the
// engine with the watcher is shown end to end, with the real tarnwick.exe
// (under_wine.py).
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "files/files.h"
#include "tests/engine_mishap.h"
#include "tests/support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// The engines this process started: its children that run
// tarnwick-convert.exe.
std::vector<DWORD> engines() {
  std::vector<DWORD> found;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == ::GetCurrentProcessId() &&
        ::lstrcmpiW(entry.szExeFile, L"tarnwick-convert.exe") == 0) {
      found.push_back(entry.th32ProcessID);
    }
  }
  ::CloseHandle(snapshot);
  return found;
}

// Whether the engine has begun a page in `folder`: its file, which has only
// a hidden name yet, is there.
bool page_begun(const fs::path& folder) {
  for (const std::string& name : entries(folder)) {
    if (files::is_hidden_page_name(name)) return true;
  }
  return false;
}

// A fault inside the engine, of its own: a thread of its own that runs at an
// address where nothing is.
void fault_in(DWORD pid) {
  HANDLE process = ::OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
  ASSERT_NE(process, nullptr) << ::GetLastError();
  HANDLE thread = ::CreateRemoteThread(process, nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(std::uintptr_t{16}),
                                       nullptr, 0, nullptr);
  EXPECT_NE(thread, nullptr) << ::GetLastError();
  if (thread != nullptr) ::CloseHandle(thread);
  ::CloseHandle(process);
}

// Every thread of the engine held where it is.
void stop(DWORD pid) {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int stopped = 0;
  for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != pid) continue;
    HANDLE thread = ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
    if (thread != nullptr && ::SuspendThread(thread) != static_cast<DWORD>(-1)) ++stopped;
    if (thread != nullptr) ::CloseHandle(thread);
  }
  ::CloseHandle(snapshot);
  EXPECT_GT(stopped, 0);
}

struct Mishap {
  const char* name;
  std::function<void(DWORD)> befall;
  Limits limits;
  // The line, but for the document's name in between.
  std::string starts;
  std::string ends;
};

void PrintTo(const Mishap& c, std::ostream* os) { *os << c.name; }

class EngineMishap : public ::testing::TestWithParam<Mishap> {};

// A fault inside the engine, or an engine stopped where it is, in the
// middle of a document's pages.
TEST_P(EngineMishap, CostsOneLineAndNothingElse) {
  const Mishap& c = GetParam();
  expect_one_line_and_nothing_else(c.limits,
                                   {[] { return !engines().empty(); }, page_begun,
                                    [&] {
                                      for (const DWORD pid : engines()) c.befall(pid);
                                    }},
                                   c.starts, c.ends);
}

Limits short_pages() {
  Limits limits;
  limits.page_time = 3s;
  return limits;
}

INSTANTIATE_TEST_SUITE_P(
    Engine, EngineMishap,
    ::testing::Values(Mishap{"fault", fault_in, {}, "the PDF engine crashed on this document (",
                             "access violation, 0xC0000005)"},
                      // Ended from outside, wherever it stopped.
                      Mishap{"stopped", stop, short_pages(), "cannot render page ",
                             ": it took longer than the 3 s that a page may take"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
