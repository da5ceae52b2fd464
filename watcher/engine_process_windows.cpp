// The engine's process on Windows: started suspended with only its end of
// the pipe and a restricted token, put in a job of its own before it runs a
// single instruction of its own, then let go.
#include <windows.h>

#include <cstdio>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "files/files.h"
#include "watcher/engine_process.h"

namespace fs = std::filesystem;

namespace tarnwick {
namespace {

[[noreturn]] void throw_last_error(const std::string& what, DWORD error = ::GetLastError()) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

// The status of a process that a fault ended is the fault's code.
std::string fault_name(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
      return "access violation";
    case EXCEPTION_STACK_OVERFLOW:
      return "stack overflow";
    case 0xC0000409:  // STATUS_STACK_BUFFER_OVERRUN, also what a fail-fast says
      return "stack buffer overrun";
    case 0xC0000374:  // STATUS_HEAP_CORRUPTION
      return "heap corruption";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
      return "illegal instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      return "division by zero";
    case EXCEPTION_IN_PAGE_ERROR:
      return "in-page error";
    case EXCEPTION_BREAKPOINT:
      return "breakpoint";
    default:
      return "fault";
  }
}

// Whether `code` is a fault's (an NTSTATUS of error or warning severity)
// rather than a status the program chose.
bool is_fault(DWORD code) { return code >= 0xC0000000u || code == EXCEPTION_BREAKPOINT; }

// A command line that the C runtime splits back into `arguments`: none of
// ours needs quoting but the program's path.
std::wstring command_line(const fs::path& program, const std::vector<std::string>& arguments) {
  std::wstring line = L"\"" + program.wstring() + L"\"";
  for (const std::string& argument : arguments) line += L" " + fs::path(argument).wstring();
  return line;
}

class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
  }
  Handle(Handle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Handle& operator=(Handle&&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

class WindowsEngineProcess : public EngineProcess {
 public:
  WindowsEngineProcess(Handle job, Handle process) : job_(std::move(job)), process_(std::move(process)) {}
  // Closing the job ends it too, should this ever be skipped.
  ~WindowsEngineProcess() override { kill(); }

  // The whole job, should anything have joined the engine in it.
  void kill() override {
    if (!killed_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
      if (!::TerminateJobObject(job_.get(), ERROR_PROCESS_ABORTED)) {
        ::TerminateProcess(process_.get(), ERROR_PROCESS_ABORTED);
      }
      killed_ = true;
    }
  }

  bool ended() override {
    if (::WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) return false;
    ::TerminateJobObject(job_.get(), ERROR_PROCESS_ABORTED);
    return true;
  }

  std::intptr_t receiver() const override { return reinterpret_cast<std::intptr_t>(process_.get()); }

  // A job cannot bound the size of a file: the watcher's checks of each
  // page's size do.
  void limit_file_size(std::uint64_t) override {}

  Ending end(std::chrono::milliseconds wait) override {
    if (::WaitForSingleObject(process_.get(), static_cast<DWORD>(wait.count())) == WAIT_TIMEOUT) kill();
    ::WaitForSingleObject(process_.get(), INFINITE);
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) return {false, "an unknown end"};
    if (code == 0) return {};
    if (is_fault(code)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
      return {true, fault_name(code) + ", " + hex};
    }
    return {false, "status " + std::to_string(code)};
  }

 private:
  Handle job_;
  Handle process_;
  bool killed_ = false;
};

// A job that holds the engine alone: ended when the watcher lets go of it
// (or dies), ended on a fault rather than showing a dialog, one process,
// a memory ceiling, and nothing of the user's desktop.
Handle make_job(std::uint64_t memory) {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (job.get() == nullptr) throw_last_error("cannot make a job for the PDF engine");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
                                            JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION |
                                            JOB_OBJECT_LIMIT_ACTIVE_PROCESS | JOB_OBJECT_LIMIT_PROCESS_MEMORY;
  limits.BasicLimitInformation.ActiveProcessLimit = 1;
  limits.ProcessMemoryLimit = static_cast<SIZE_T>(memory);
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    throw_last_error("cannot limit the PDF engine's job");
  }
  JOBOBJECT_BASIC_UI_RESTRICTIONS ui{};
  ui.UIRestrictionsClass = JOB_OBJECT_UILIMIT_DESKTOP | JOB_OBJECT_UILIMIT_DISPLAYSETTINGS |
                           JOB_OBJECT_UILIMIT_EXITWINDOWS | JOB_OBJECT_UILIMIT_GLOBALATOMS |
                           JOB_OBJECT_UILIMIT_HANDLES | JOB_OBJECT_UILIMIT_READCLIPBOARD |
                           JOB_OBJECT_UILIMIT_SYSTEMPARAMETERS | JOB_OBJECT_UILIMIT_WRITECLIPBOARD;
  if (!::SetInformationJobObject(job.get(), JobObjectBasicUIRestrictions, &ui, sizeof ui)) {
    throw_last_error("cannot limit the PDF engine's job");
  }
  return job;
}

// A well-known SID, such as Everyone.
std::vector<unsigned char> well_known_sid(WELL_KNOWN_SID_TYPE type) {
  DWORD size = SECURITY_MAX_SID_SIZE;
  std::vector<unsigned char> sid(size);
  if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size)) throw_last_error("cannot name a group for the PDF engine");
  return sid;
}

// One class of what a token says of itself.
std::vector<unsigned char> token_information(HANDLE token, TOKEN_INFORMATION_CLASS which) {
  DWORD size = 0;
  ::GetTokenInformation(token, which, nullptr, 0, &size);
  std::vector<unsigned char> bytes(size);
  if (!::GetTokenInformation(token, which, bytes.data(), size, &size)) {
    throw_last_error("cannot read tarnwick's token");
  }
  return bytes;
}

// The groups that still grant the engine anything: what every account's
// programs may read (Windows' own files), and nothing of the user's alone.
bool keeps_group(PSID group, const std::vector<unsigned char>& everyone, const std::vector<unsigned char>& users) {
  return ::EqualSid(group, const_cast<unsigned char*>(everyone.data())) ||
         ::EqualSid(group, const_cast<unsigned char*>(users.data()));
}

// The engine's token: tarnwick's own with no privilege but traversing
// folders, the user and every group but Everyone and Users left only to
// deny it, and every access checked a second time against Everyone, Users
// and RESTRICTED alone; at low integrity. What is granted to the user only,
// tarnwick's process and threads and the user's files, is refused it even
// where its integrity level is not looked at: it cannot open tarnwick, so
// it can neither end it nor copy handles into it.
Handle engine_token() {
  HANDLE own = nullptr;
  // The restricted token is handed the same rights as this handle: to be
  // lowered, and to start a process.
  if (!::OpenProcessToken(::GetCurrentProcess(),
                          TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT, &own)) {
    throw_last_error("cannot read tarnwick's token");
  }
  const Handle source(own);
  const std::vector<unsigned char> everyone = well_known_sid(WinWorldSid);
  const std::vector<unsigned char> users = well_known_sid(WinBuiltinUsersSid);
  std::vector<unsigned char> restricted_code = well_known_sid(WinRestrictedCodeSid);

  std::vector<unsigned char> user = token_information(own, TokenUser);
  std::vector<unsigned char> group_bytes = token_information(own, TokenGroups);
  std::vector<SID_AND_ATTRIBUTES> deny_only{reinterpret_cast<TOKEN_USER*>(user.data())->User};
  deny_only.back().Attributes = 0;
  const auto* groups = reinterpret_cast<TOKEN_GROUPS*>(group_bytes.data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    const SID_AND_ATTRIBUTES& group = groups->Groups[i];
    // The integrity level is a group of the token's too, set below.
    if ((group.Attributes & SE_GROUP_INTEGRITY) != 0 || keeps_group(group.Sid, everyone, users)) continue;
    deny_only.push_back({group.Sid, 0});
  }
  SID_AND_ATTRIBUTES restricting[] = {{const_cast<unsigned char*>(everyone.data()), 0},
                                      {const_cast<unsigned char*>(users.data()), 0},
                                      {restricted_code.data(), 0}};

  // Named one by one as well: a system that does not know the flag (Wine)
  // still drops them.
  std::vector<unsigned char> privilege_bytes = token_information(own, TokenPrivileges);
  const auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(privilege_bytes.data());
  LUID traverse{};
  ::LookupPrivilegeValueW(nullptr, L"SeChangeNotifyPrivilege", &traverse);
  std::vector<LUID_AND_ATTRIBUTES> dropped;
  for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
    const LUID& luid = privileges->Privileges[i].Luid;
    if (luid.LowPart != traverse.LowPart || luid.HighPart != traverse.HighPart) dropped.push_back({luid, 0});
  }

  HANDLE made = nullptr;
  if (!::CreateRestrictedToken(own, DISABLE_MAX_PRIVILEGE, static_cast<DWORD>(deny_only.size()), deny_only.data(),
                               static_cast<DWORD>(dropped.size()), dropped.data(),
                               static_cast<DWORD>(std::size(restricting)), restricting, &made)) {
    throw_last_error("cannot make a restricted token for the PDF engine");
  }
  Handle token(made);
  std::vector<unsigned char> low = well_known_sid(WinLowLabelSid);
  TOKEN_MANDATORY_LABEL label{};
  label.Label.Sid = low.data();
  label.Label.Attributes = SE_GROUP_INTEGRITY;
  if (!::SetTokenInformation(token.get(), TokenIntegrityLevel, &label,
                             static_cast<DWORD>(sizeof label + ::GetLengthSid(low.data())))) {
    throw_last_error("cannot lower the PDF engine's integrity level");
  }
  return token;
}

}  // namespace

std::unique_ptr<EngineProcess> EngineProcess::spawn(const fs::path& program, std::vector<std::string> arguments,
                                                    std::intptr_t channel_end, std::uint64_t memory) {
  HANDLE channel = reinterpret_cast<HANDLE>(channel_end);
  arguments.push_back(std::to_string(channel_end));
  Handle job = make_job(memory);
  const Handle token = engine_token();

  // It inherits its end of the pipe and nothing else: not our standard
  // streams, not whatever else of ours happens to be inheritable.
  if (!::SetHandleInformation(channel, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    throw_last_error("cannot hand the PDF engine its pipe");
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> list_bytes(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_bytes.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) throw_last_error("cannot start the PDF engine");
  HANDLE inherited[] = {channel};
  const bool listed = ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                  sizeof inherited, nullptr, nullptr);
  const DWORD list_error = ::GetLastError();
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;  // none: its output is not ours
  startup.lpAttributeList = list;

  // No environment of the session's: only where Windows itself lives.
  std::wstring environment;
  if (const wchar_t* root = ::_wgetenv(L"SystemRoot")) environment += std::wstring(L"SystemRoot=") + root + L'\0';
  environment += L'\0';
  environment += L'\0';

  // Detached: a console program with no console at all, so no console host
  // process beside it either (the job allows one process). It opens no
  // file by name, and its token may not open the program's folder: it
  // starts in Windows' own, which every account may read.
  std::wstring line = command_line(program, arguments);
  std::vector<wchar_t> folder(MAX_PATH + 1);
  if (::GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size())) == 0) {
    throw_last_error("cannot find Windows' folder");
  }
  PROCESS_INFORMATION started{};
  const BOOL made =
      listed && ::CreateProcessAsUserW(token.get(), program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                       CREATE_SUSPENDED | DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT |
                                           EXTENDED_STARTUPINFO_PRESENT,
                                       environment.data(), folder.data(), &startup.StartupInfo, &started);
  const DWORD error = listed ? ::GetLastError() : list_error;
  ::DeleteProcThreadAttributeList(list);
  ::SetHandleInformation(channel, HANDLE_FLAG_INHERIT, 0);
  if (!made) throw_last_error("cannot start the PDF engine " + files::utf8(program), error);
  Handle process(started.hProcess);
  const Handle thread(started.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    const DWORD failed = ::GetLastError();
    ::TerminateProcess(process.get(), ERROR_PROCESS_ABORTED);
    throw_last_error("cannot put the PDF engine in its job", failed);
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const DWORD failed = ::GetLastError();
    ::TerminateProcess(process.get(), ERROR_PROCESS_ABORTED);
    throw_last_error("cannot start the PDF engine", failed);
  }
  return std::make_unique<WindowsEngineProcess>(std::move(job), std::move(process));
}

void keep_descriptor_limit() {}

fs::path running_program() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD got = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (got == 0) throw_last_error("cannot find the running program");
    if (got < path.size()) return fs::path(std::wstring(path.data(), got));
    path.resize(path.size() * 2);
  }
}

// Beside the running program (tarnwick.exe, as installed and as built), or
// for the tests' own programs, in the build folder above theirs, which its
// CMakeCache.txt tells. Never any other folder above the program's.
fs::path engine_program() {
  const fs::path folder = running_program().parent_path();
  std::vector<fs::path> places{folder / "tarnwick-convert.exe"};
  std::error_code ignored;
  if (!fs::exists(folder / "CMakeCache.txt", ignored) && fs::exists(folder.parent_path() / "CMakeCache.txt", ignored)) {
    places.push_back(folder.parent_path() / "tarnwick-convert.exe");
  }
  std::string looked;
  for (const fs::path& candidate : places) {
    std::error_code failed;
    if (fs::is_regular_file(candidate, failed)) return candidate;
    looked += (looked.empty() ? "" : " or ") + files::utf8(candidate);
  }
  throw std::runtime_error("cannot find the PDF engine: no " + looked);
}

}  // namespace tarnwick
