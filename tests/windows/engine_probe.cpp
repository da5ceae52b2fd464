// Started as the PDF engine is, in its place: says what it was given (its
// token, its job, its handles) and what it can do to the process that
// started it, one line each, on the handle it was handed as its channel.
// Arguments: that process's id, then the handle.
#include <windows.h>
#include <sddl.h>
#include <winternl.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Asks twice: the first call has no buffer and only reports the size needed, the second fills it.
// An empty result means failure, which the callers report as "unreadable". The SID pointers inside
// the structures lead into this same buffer, so a caller must keep the vector alive, and must not
// read from a copy, while it uses them.
std::vector<unsigned char> token_information(TOKEN_INFORMATION_CLASS which) {
  DWORD size = 0;
  ::GetTokenInformation(::GetCurrentProcessToken(), which, nullptr, 0, &size);
  std::vector<unsigned char> bytes(size);
  if (size == 0 || !::GetTokenInformation(::GetCurrentProcessToken(), which, bytes.data(), size, &size)) bytes.clear();
  return bytes;
}

// Anything outside ASCII becomes one '?' per UTF-16 code unit, which keeps the report plain text.
std::string narrow(const wchar_t* text) {
  std::string out;
  for (; *text != 0; ++text) out += static_cast<char>(*text < 128 ? *text : '?');
  return out;
}

std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = narrow(text);
  ::LocalFree(text);
  return out;
}

// The groups whose attributes `wanted` picks, as SIDs, the integrity level
// left out.
std::string groups(TOKEN_INFORMATION_CLASS which, bool (*wanted)(DWORD)) {
  std::vector<unsigned char> bytes = token_information(which);
  if (bytes.empty()) return "unreadable";
  std::string out;
  const auto* list = reinterpret_cast<TOKEN_GROUPS*>(bytes.data());
  for (DWORD i = 0; i < list->GroupCount; ++i) {
    const DWORD attributes = list->Groups[i].Attributes;
    // The token lists its integrity label among the groups; integrity() reports that one.
    if ((attributes & SE_GROUP_INTEGRITY) != 0 || !wanted(attributes)) continue;
    out += (out.empty() ? "" : ",") + sid_text(list->Groups[i].Sid);
  }
  return out;
}

// Lists the privileges the token holds whether or not they are enabled, since a process can enable
// those it holds.
std::string privileges() {
  std::vector<unsigned char> bytes = token_information(TokenPrivileges);
  if (bytes.empty()) return "unreadable";
  std::string out;
  const auto* list = reinterpret_cast<TOKEN_PRIVILEGES*>(bytes.data());
  for (DWORD i = 0; i < list->PrivilegeCount; ++i) {
    wchar_t name[128];
    // The call takes the buffer's length in and writes a length back, so size is set anew in each
    // round.
    DWORD size = 128;
    LUID luid = list->Privileges[i].Luid;
    out += (out.empty() ? "" : ",") + (::LookupPrivilegeNameW(nullptr, &luid, name, &size) ? narrow(name) : "?");
  }
  return out;
}

std::string user() {
  std::vector<unsigned char> bytes = token_information(TokenUser);
  if (bytes.empty()) return "unreadable";
  const SID_AND_ATTRIBUTES& user = reinterpret_cast<TOKEN_USER*>(bytes.data())->User;
  // A deny-only SID still matches entries that refuse access, but no longer those that allow it.
  return sid_text(user.Sid) + ((user.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) != 0 ? " deny-only" : " granting");
}

std::string integrity() {
  std::vector<unsigned char> bytes = token_information(TokenIntegrityLevel);
  if (bytes.empty()) return "unreadable";
  // The level is the last part of the label's SID: low integrity reads S-1-16-4096.
  return sid_text(reinterpret_cast<TOKEN_MANDATORY_LABEL*>(bytes.data())->Label.Sid);
}

std::string job() {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  JOBOBJECT_BASIC_UI_RESTRICTIONS ui{};
  // A null job handle stands for the job this process runs in. With a limit of one process and 3
  // GiB the text has processes=1 memory=3221225472.
  if (!::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits, sizeof limits, nullptr)) {
    return "none";
  }
  if (!::QueryInformationJobObject(nullptr, JobObjectBasicUIRestrictions, &ui, sizeof ui, nullptr)) return "unreadable";
  char text[160];
  std::snprintf(text, sizeof text, "flags=0x%lx processes=%lu memory=%llu ui=0x%lx",
                static_cast<unsigned long>(limits.BasicLimitInformation.LimitFlags),
                static_cast<unsigned long>(limits.BasicLimitInformation.ActiveProcessLimit),
                static_cast<unsigned long long>(limits.ProcessMemoryLimit),
                static_cast<unsigned long>(ui.UIRestrictionsClass));
  return text;
}

// Asked apart from job(), as membership can be known even where the limits cannot be read.
std::string in_job() {
  BOOL in = FALSE;
  return ::IsProcessInJob(::GetCurrentProcess(), nullptr, &in) ? std::to_string(in ? 1 : 0) : "unknown";
}

// Every handle in its table, by number and kind of object: a pipe told
// from other files, a process by its id.
std::string handles() {
  std::string out;
  // Handle values are multiples of 4, so the loop tries 4, 8 and so on up to 0xFFFC; larger values
  // are not looked at.
  for (std::uintptr_t value = 4; value < 0x10000; value += 4) {
    HANDLE handle = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    // Fails for a number that is no open handle, which is how the gaps in the table are passed
    // over.
    if (!::GetHandleInformation(handle, &flags)) continue;
    std::vector<unsigned char> type(1024);
    ULONG size = 0;
    std::string kind = "?";
    if (NT_SUCCESS(::NtQueryObject(handle, ObjectTypeInformation, type.data(), static_cast<ULONG>(type.size()), &size))) {
      const UNICODE_STRING& name = reinterpret_cast<PUBLIC_OBJECT_TYPE_INFORMATION*>(type.data())->TypeName;
      // Length counts bytes, so "File" has 8 and gives 4 characters. The wstring supplies the
      // terminating null that narrow() stops at.
      kind = narrow(std::wstring(name.Buffer, name.Length / sizeof(wchar_t)).c_str());
    }
    // Pipes and disk files share the object type File; only GetFileType separates them.
    if (kind == "File" && ::GetFileType(handle) == FILE_TYPE_PIPE) kind = "Pipe";
    if (kind == "Process") kind += "(" + std::to_string(::GetProcessId(handle)) + ")";
    out += (out.empty() ? "" : ",") + std::to_string(value) + ":" + kind;
  }
  return out;
}

// What of the starting process it could open, each right alone.
std::string reach(DWORD pid) {
  struct Right {
    DWORD access;
    const char* name;
  };
  // Writing to another process's memory takes both VM rights, so they are asked for as one.
  const Right rights[] = {{PROCESS_TERMINATE, "terminate"},
                          {PROCESS_DUP_HANDLE, "duplicate"},
                          {PROCESS_VM_WRITE | PROCESS_VM_OPERATION, "write"},
                          {PROCESS_VM_READ, "read"},
                          {PROCESS_SET_INFORMATION, "set"},
                          {PROCESS_SUSPEND_RESUME, "suspend"}};
  std::string out;
  for (const Right& right : rights) {
    // OpenProcess grants the whole mask or nothing, so a combined request would hide which right
    // was refused.
    HANDLE process = ::OpenProcess(right.access, FALSE, pid);
    if (process == nullptr) continue;
    ::CloseHandle(process);
    out += (out.empty() ? "" : ",") + std::string(right.name);
  }
  return out.empty() ? "nothing" : out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  // An inherited handle has the same value in the child as in its parent, so the number passed as
  // text can be used directly.
  HANDLE out = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(std::stoll(argv[2])));
  // The report is complete before anything is written. The channel is open while handles() runs,
  // so its number should appear there as a Pipe, to be compared with the channel line.
  const std::string report =
      "restricted=" + std::to_string(::IsTokenRestricted(::GetCurrentProcessToken()) ? 1 : 0) + "\n" +
      "privileges=" + privileges() + "\n" + "user=" + user() + "\n" +
      "granting=" + groups(TokenGroups, [](DWORD a) { return (a & SE_GROUP_ENABLED) != 0; }) + "\n" +
      "restricting=" + groups(TokenRestrictedSids, [](DWORD) { return true; }) + "\n" + "integrity=" + integrity() +
      "\n" + "job=" + job() + "\n" + "in-job=" + in_job() + "\n" + "handles=" + handles() + "\n" + "channel=" + argv[2] + "\n" +
      "parent=" + reach(static_cast<DWORD>(std::stoul(argv[1]))) + "\n";
  DWORD written = 0;
  // The exit code tells the failures apart: 2 for a wrong number of arguments, 1 for a report that
  // could not be written.
  return ::WriteFile(out, report.data(), static_cast<DWORD>(report.size()), &written, nullptr) ? 0 : 1;
}
