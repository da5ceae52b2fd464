// The PDF engine's process on Windows: what it is started with (its token,
// its job, its handles), and a fault inside it, or an engine that stops,
// costs one line and nothing of the user's. The job's ending of the
// engine with the watcher is shown end to end, with the real tarnwick.exe
// (under_wine.py).
#include <windows.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "files/files.h"
#include "watcher/engine_process.h"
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

// What engine_probe.exe, started as the engine is, says of itself: one
// value a name.
std::map<std::string, std::string> probe() {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  EXPECT_TRUE(::CreatePipe(&read, &write, nullptr, 0));
  auto engine = EngineProcess::spawn(running_program().parent_path() / "engine_probe.exe",
                                     {std::to_string(::GetCurrentProcessId())}, reinterpret_cast<std::intptr_t>(write),
                                     std::uint64_t{3} << 30);
  ::CloseHandle(write);
  std::string report;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(read, buffer, sizeof buffer, &got, nullptr) && got > 0) report.append(buffer, got);
  ::CloseHandle(read);
  const EngineProcess::Ending ending = engine->end(10s);
  EXPECT_FALSE(ending.crashed) << ending.how;
  EXPECT_EQ(ending.how, "");
  std::map<std::string, std::string> values;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::istringstream list(text);
  for (std::string part; std::getline(list, part, ',');) parts.push_back(part);
  return parts;
}

std::string sid_text(WELL_KNOWN_SID_TYPE type) {
  DWORD size = SECURITY_MAX_SID_SIZE;
  std::vector<unsigned char> sid(size);
  EXPECT_TRUE(::CreateWellKnownSid(type, nullptr, sid.data(), &size));
  wchar_t* text = nullptr;
  EXPECT_TRUE(::ConvertSidToStringSidW(sid.data(), &text));
  std::string out = files::utf8(fs::path(text));
  ::LocalFree(text);
  return out;
}

bool is_wine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Its token, as far as Wine keeps what it is asked: no privilege but
// traversing folders, and no group of the user's that grants it anything
// but Everyone and Users.
TEST(EngineStart, CutsDownItsToken) {
  auto values = probe();
  EXPECT_EQ(values["privileges"], "SeChangeNotifyPrivilege");
  const std::vector<std::string> granting = split(values["granting"]);
  EXPECT_FALSE(granting.empty());
  for (const std::string& sid : granting) {
    EXPECT_TRUE(sid == sid_text(WinWorldSid) || sid == sid_text(WinBuiltinUsersSid)) << sid << " still grants";
  }
}

// Its job: ended with tarnwick and on a fault, one process, the memory
// asked for, none of the desktop's handles, clipboard or settings. Wine
// tells a process it is in a job, but answers a query of the job's limits
// with nothing set.
TEST(EngineStart, PutsItInItsJob) {
  auto values = probe();
  EXPECT_EQ(values["in-job"], "1");
  if (is_wine()) GTEST_SKIP() << "Wine does not tell a job's limits back: " << values["job"];
  constexpr DWORD flags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION |
                          JOB_OBJECT_LIMIT_ACTIVE_PROCESS | JOB_OBJECT_LIMIT_PROCESS_MEMORY;
  constexpr DWORD ui = JOB_OBJECT_UILIMIT_DESKTOP | JOB_OBJECT_UILIMIT_DISPLAYSETTINGS |
                       JOB_OBJECT_UILIMIT_EXITWINDOWS | JOB_OBJECT_UILIMIT_GLOBALATOMS | JOB_OBJECT_UILIMIT_HANDLES |
                       JOB_OBJECT_UILIMIT_READCLIPBOARD | JOB_OBJECT_UILIMIT_SYSTEMPARAMETERS |
                       JOB_OBJECT_UILIMIT_WRITECLIPBOARD;
  char expected[160];
  std::snprintf(expected, sizeof expected, "flags=0x%lx processes=1 memory=%llu ui=0x%lx",
                static_cast<unsigned long>(flags), static_cast<unsigned long long>(std::uint64_t{3} << 30),
                static_cast<unsigned long>(ui));
  EXPECT_EQ(values["job"], expected);
}

// Of tarnwick's handles it holds its channel alone, even while tarnwick
// has others that any child could inherit: a handle to tarnwick itself and
// an event.
TEST(EngineStart, InheritsOnlyItsChannel) {
  HANDLE itself = nullptr;
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(), &itself, 0, TRUE,
                                DUPLICATE_SAME_ACCESS));
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  ASSERT_TRUE(::SetHandleInformation(event, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  auto values = probe();
  ::CloseHandle(event);
  ::CloseHandle(itself);
  std::vector<std::string> pipes;
  for (const std::string& handle : split(values["handles"])) {
    const std::string value = handle.substr(0, handle.find(':'));
    const std::string kind = handle.substr(handle.find(':') + 1);
    if (kind == "Pipe") pipes.push_back(value);
    EXPECT_NE(kind, "Process(" + std::to_string(::GetCurrentProcessId()) + ")") << "a handle to tarnwick: " << value;
    if (value == std::to_string(reinterpret_cast<std::uintptr_t>(event))) {
      EXPECT_NE(kind, "Event");
    }
    if (value == std::to_string(reinterpret_cast<std::uintptr_t>(itself))) {
      EXPECT_NE(kind.substr(0, 7), "Process");
    }
  }
  EXPECT_EQ(pipes, std::vector<std::string>{values["channel"]}) << values["handles"];
}

// What only Windows does with the token it was asked for: restricted (the
// user only to deny, a second check against Everyone, Users and
// RESTRICTED), low integrity, and so no way to open tarnwick to end it,
// write to it or copy a handle into it. Wine keeps none of these.
TEST(EngineStart, CannotOpenTarnwick) {
  auto values = probe();
  if (is_wine()) {
    GTEST_SKIP() << "Wine keeps neither restricting SIDs nor integrity levels: restricted=" << values["restricted"]
                 << " user=" << values["user"] << " integrity=" << values["integrity"]
                 << "; the engine could open tarnwick for: " << values["parent"];
  }
  EXPECT_EQ(values["restricted"], "1");
  EXPECT_TRUE(values["user"].ends_with(" deny-only")) << values["user"];
  EXPECT_EQ(values["restricting"],
            sid_text(WinWorldSid) + "," + sid_text(WinBuiltinUsersSid) + "," + sid_text(WinRestrictedCodeSid));
  EXPECT_EQ(values["integrity"], sid_text(WinLowLabelSid));
  EXPECT_EQ(values["parent"], "nothing");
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
