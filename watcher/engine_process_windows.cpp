// The engine's process on Windows: started suspended with only its end of
// the pipe, put in a job of its own before it runs a single instruction of
// its own, then let go.
#include <windows.h>

#include <cstdio>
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

}  // namespace

std::unique_ptr<EngineProcess> EngineProcess::spawn(const fs::path& program, std::vector<std::string> arguments,
                                                    std::intptr_t channel_end, std::uint64_t memory) {
  HANDLE channel = reinterpret_cast<HANDLE>(channel_end);
  arguments.push_back(std::to_string(channel_end));
  Handle job = make_job(memory);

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
  // process beside it either (the job allows one process).
  std::wstring line = command_line(program, arguments);
  const std::wstring folder = program.parent_path().wstring();
  PROCESS_INFORMATION started{};
  const BOOL made =
      listed && ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                 CREATE_SUSPENDED | DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT |
                                     EXTENDED_STARTUPINFO_PRESENT,
                                 environment.data(), folder.c_str(), &startup.StartupInfo, &started);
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
