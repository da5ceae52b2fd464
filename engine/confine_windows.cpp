// Confinement on Windows, from inside: the watcher has already put the
// engine in a job (killed with the watcher, one process, no UI, a memory
// ceiling); here it gives up its privileges and its integrity level, ends
// on its first unhandled fault, and turns on the mitigations the system
// has. Windows has no way for a process to refuse itself files by name:
// low integrity keeps it from writing what the user's programs write, and
// the files it needs come as handles.
#include <windows.h>

#include <string>
#include <system_error>
#include <vector>

#include "engine/confine.h"

namespace tarnwick::engine {
namespace {

[[noreturn]] void throw_last_error(const char* what, DWORD error = ::GetLastError()) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

// What a system says of a request it does not know: less confinement there,
// not a failure.
bool not_offered(DWORD error) {
  return error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_PARAMETER;
}

// The first fault ends the process, with the fault's code as its status for
// the watcher to name: no error dialog, no debugger, nothing else run.
LONG WINAPI end_on_fault(EXCEPTION_POINTERS* fault) {
  ::TerminateProcess(::GetCurrentProcess(), fault->ExceptionRecord->ExceptionCode);
  return EXCEPTION_CONTINUE_SEARCH;
}

class Token {
 public:
  Token() {
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES | TOKEN_ADJUST_DEFAULT,
                            &token_)) {
      throw_last_error("cannot open the engine's token");
    }
  }
  ~Token() { ::CloseHandle(token_); }
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  // Every privilege the token holds, removed for good.
  void remove_privileges() {
    DWORD size = 0;
    ::GetTokenInformation(token_, TokenPrivileges, nullptr, 0, &size);
    std::vector<unsigned char> bytes(size + sizeof(TOKEN_PRIVILEGES));
    if (!::GetTokenInformation(token_, TokenPrivileges, bytes.data(), static_cast<DWORD>(bytes.size()), &size)) {
      throw_last_error("cannot list the engine's privileges");
    }
    auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(bytes.data());
    if (privileges->PrivilegeCount == 0) return;
    for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) privileges->Privileges[i].Attributes = SE_PRIVILEGE_REMOVED;
    if (!::AdjustTokenPrivileges(token_, FALSE, privileges, 0, nullptr, nullptr) ||
        ::GetLastError() == ERROR_NOT_ALL_ASSIGNED) {
      throw_last_error("cannot give up the engine's privileges");
    }
  }

  // Low integrity: it may no longer write to, or signal, what runs at the
  // user's level. One way only: it cannot be raised again.
  bool lower_integrity() {
    DWORD sid_size = SECURITY_MAX_SID_SIZE;
    std::vector<unsigned char> sid(sid_size);
    if (!::CreateWellKnownSid(WinLowLabelSid, nullptr, sid.data(), &sid_size)) {
      throw_last_error("cannot name low integrity");
    }
    TOKEN_MANDATORY_LABEL label{};
    label.Label.Sid = sid.data();
    label.Label.Attributes = SE_GROUP_INTEGRITY;
    if (!::SetTokenInformation(token_, TokenIntegrityLevel, &label,
                               static_cast<DWORD>(sizeof label + ::GetLengthSid(sid.data())))) {
      const DWORD error = ::GetLastError();
      if (not_offered(error)) return false;
      throw_last_error("cannot lower the engine's integrity level", error);
    }
    return true;
  }

 private:
  HANDLE token_ = nullptr;
};

// Mitigations of Windows 8 and 10, where the system has them. Asked for by
// name: Windows 7 has no such call.
using SetPolicy = BOOL(WINAPI*)(PROCESS_MITIGATION_POLICY, PVOID, SIZE_T);

template <typename Policy>
void mitigate(SetPolicy set, PROCESS_MITIGATION_POLICY which, Policy policy, const char* name,
              std::vector<std::string>& applied) {
  if (set(which, &policy, sizeof policy)) {
    applied.emplace_back(name);
    return;
  }
  const DWORD error = ::GetLastError();
  if (!not_offered(error)) throw_last_error((std::string("cannot turn on ") + name).c_str(), error);
}

}  // namespace

std::string confine(const Ceilings&) {
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  ::SetUnhandledExceptionFilter(end_on_fault);
  std::vector<std::string> applied{"faults end it"};
  BOOL in_job = FALSE;
  if (::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job) && in_job) applied.emplace_back("in a job");

  Token token;
  token.remove_privileges();
  applied.emplace_back("no privileges");
  if (token.lower_integrity()) applied.emplace_back("low integrity");

  const auto set = reinterpret_cast<SetPolicy>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetProcessMitigationPolicy")));
  if (set != nullptr) {
    PROCESS_MITIGATION_DYNAMIC_CODE_POLICY no_code{};
    no_code.ProhibitDynamicCode = 1;
    mitigate(set, ProcessDynamicCodePolicy, no_code, "no code made at run time", applied);
    PROCESS_MITIGATION_EXTENSION_POINT_DISABLE_POLICY no_extensions{};
    no_extensions.DisableExtensionPoints = 1;
    mitigate(set, ProcessExtensionPointDisablePolicy, no_extensions, "no extension DLLs", applied);
    PROCESS_MITIGATION_IMAGE_LOAD_POLICY images{};
    images.NoRemoteImages = 1;
    images.NoLowMandatoryLabelImages = 1;
    images.PreferSystem32Images = 1;
    mitigate(set, ProcessImageLoadPolicy, images, "DLLs from the system only", applied);
    PROCESS_MITIGATION_CHILD_PROCESS_POLICY no_children{};
    no_children.NoChildProcessCreation = 1;
    mitigate(set, ProcessChildProcessPolicy, no_children, "no child process", applied);
    // It has neither windows nor drawing of the system's: the system calls
    // behind them are closed.
    PROCESS_MITIGATION_SYSTEM_CALL_DISABLE_POLICY no_win32k{};
    no_win32k.DisallowWin32kSystemCalls = 1;
    mitigate(set, ProcessSystemCallDisablePolicy, no_win32k, "no window system calls", applied);
  }

  std::string record;
  for (const std::string& item : applied) record += (record.empty() ? "" : ", ") + item;
  return record;
}

}  // namespace tarnwick::engine
