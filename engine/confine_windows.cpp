// Confinement on Windows, from inside: the watcher has already put the
// engine in a job (killed with the watcher, one process, no UI, a memory
// ceiling) and started it with a restricted token at low integrity; here it
// makes sure of its privileges and its integrity level, ends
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

// A token's information of one class, read through the pseudo-handle that
// any process has to its own token for querying: a restricted token may
// not open itself.
std::vector<unsigned char> own_token_information(TOKEN_INFORMATION_CLASS which) {
  DWORD size = 0;
  ::GetTokenInformation(::GetCurrentProcessToken(), which, nullptr, 0, &size);
  std::vector<unsigned char> bytes(size);
  if (!::GetTokenInformation(::GetCurrentProcessToken(), which, bytes.data(), size, &size)) {
    throw_last_error("cannot read the engine's token");
  }
  return bytes;
}

// The one privilege that a restricted token keeps: traversing folders
// without the right to list them.
bool only_traversing(const TOKEN_PRIVILEGES& privileges) {
  LUID traverse{};
  if (!::LookupPrivilegeValueW(nullptr, L"SeChangeNotifyPrivilege", &traverse)) return privileges.PrivilegeCount == 0;
  for (DWORD i = 0; i < privileges.PrivilegeCount; ++i) {
    const LUID& luid = privileges.Privileges[i].Luid;
    if (luid.LowPart != traverse.LowPart || luid.HighPart != traverse.HighPart) return false;
  }
  return true;
}

// The token as tarnwick made it (restricted, its privileges gone, low
// integrity) is left as it is; any other, an engine started some other
// way, is cut down here.
class Token {
 public:
  Token() = default;
  ~Token() {
    if (token_ != nullptr) ::CloseHandle(token_);
  }
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  bool restricted() const { return ::IsTokenRestricted(::GetCurrentProcessToken()) != FALSE; }

  // Every privilege the token holds, removed for good, but traversing
  // folders, which every token has and a restricted one keeps.
  void remove_privileges() {
    std::vector<unsigned char> bytes = own_token_information(TokenPrivileges);
    auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(bytes.data());
    if (only_traversing(*privileges)) return;
    for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) privileges->Privileges[i].Attributes = SE_PRIVILEGE_REMOVED;
    HANDLE token = adjustable();
    if (token == nullptr) throw_last_error("cannot open the engine's token", ERROR_ACCESS_DENIED);
    if (!::AdjustTokenPrivileges(token, FALSE, privileges, 0, nullptr, nullptr) ||
        ::GetLastError() == ERROR_NOT_ALL_ASSIGNED) {
      throw_last_error("cannot give up the engine's privileges");
    }
  }

  // Low integrity: it may no longer write to, or signal, what runs at the
  // user's level. One way only: it cannot be raised again. A token that its
  // starter restricted so far that it may not change it keeps the level it
  // was given (Windows: low already; Wine: its own, which it does not
  // enforce).
  bool lower_integrity() {
    if (integrity() <= SECURITY_MANDATORY_LOW_RID) return true;
    HANDLE token = adjustable();
    if (token == nullptr) return false;
    DWORD sid_size = SECURITY_MAX_SID_SIZE;
    std::vector<unsigned char> sid(sid_size);
    if (!::CreateWellKnownSid(WinLowLabelSid, nullptr, sid.data(), &sid_size)) {
      throw_last_error("cannot name low integrity");
    }
    TOKEN_MANDATORY_LABEL label{};
    label.Label.Sid = sid.data();
    label.Label.Attributes = SE_GROUP_INTEGRITY;
    if (!::SetTokenInformation(token, TokenIntegrityLevel, &label,
                               static_cast<DWORD>(sizeof label + ::GetLengthSid(sid.data())))) {
      const DWORD error = ::GetLastError();
      if (not_offered(error)) return false;
      throw_last_error("cannot lower the engine's integrity level", error);
    }
    return true;
  }

 private:
  // The level's RID: the last part of its SID.
  static DWORD integrity() {
    std::vector<unsigned char> bytes = own_token_information(TokenIntegrityLevel);
    PSID level = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(bytes.data())->Label.Sid;
    return *::GetSidSubAuthority(level, *::GetSidSubAuthorityCount(level) - 1);
  }

  // The token opened for changing it; none where it may not be.
  HANDLE adjustable() {
    if (token_ == nullptr &&
        !::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES | TOKEN_ADJUST_DEFAULT,
                            &token_)) {
      const DWORD error = ::GetLastError();
      token_ = nullptr;
      if (error == ERROR_ACCESS_DENIED) return nullptr;
      throw_last_error("cannot open the engine's token", error);
    }
    return token_;
  }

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
  if (token.restricted()) applied.emplace_back("a restricted token");
  token.remove_privileges();
  applied.emplace_back("no privilege but traversing folders");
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
