// The PDF engine's confinement on Linux: killed with its parent; no new
// privileges, no core file, not open to other processes of the account;
// ceilings on memory, files and file size; Landlock, where the kernel has
// it, with no rights to any file or network port; and a seccomp allow-list
// of the system calls that drawing into files already open needs.
#include <fcntl.h>
#include <seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/confine.h"

namespace tarnwick::engine {
namespace {

[[noreturn]] void fail(const std::string& what, int error) {
  throw std::runtime_error("the PDF engine cannot confine itself: " + what + ": " + std::strerror(error));
}

void set_ceiling(int resource, std::uint64_t value, const char* what) {
  const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
  if (::setrlimit(resource, &limit) != 0) fail(what, errno);
}

// Landlock as the kernel defines it: a ruleset handles kinds of access, and
// every access of a handled kind that no rule allows is refused. A ruleset
// without rules refuses them all. Each ABI version handles more kinds.
struct LandlockRuleset {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;  // from ABI 4
  std::uint64_t scoped = 0;              // from ABI 6
};
constexpr unsigned landlock_version_query = 1;
constexpr std::uint64_t fs_v1 = (1u << 13) - 1;  // execute ... make_sym
constexpr std::uint64_t fs_refer = 1u << 13;     // ABI 2
constexpr std::uint64_t fs_truncate = 1u << 14;  // ABI 3
constexpr std::uint64_t fs_ioctl_dev = 1u << 15; // ABI 5
constexpr std::uint64_t net_bind_tcp = 1u << 0;  // ABI 4
constexpr std::uint64_t net_connect_tcp = 1u << 1;
constexpr std::uint64_t scope_abstract_unix_socket = 1u << 0;  // ABI 6
constexpr std::uint64_t scope_signal = 1u << 1;

std::string apply_landlock(unsigned newest) {
#ifdef SYS_landlock_create_ruleset
  const long abi = std::min<long>(::syscall(SYS_landlock_create_ruleset, nullptr, 0, landlock_version_query),
                                  static_cast<long>(std::min(newest, 1000u)));
  if (abi < 1) return "no Landlock";  // an older kernel, or turned off
  LandlockRuleset ruleset;
  ruleset.handled_access_fs = fs_v1;
  if (abi >= 2) ruleset.handled_access_fs |= fs_refer;
  if (abi >= 3) ruleset.handled_access_fs |= fs_truncate;
  if (abi >= 5) ruleset.handled_access_fs |= fs_ioctl_dev;
  if (abi >= 4) ruleset.handled_access_net = net_bind_tcp | net_connect_tcp;
  if (abi >= 6) ruleset.scoped = scope_abstract_unix_socket | scope_signal;
  const long fd = ::syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0);
  if (fd < 0) fail("Landlock", errno);
  const long restricted = ::syscall(SYS_landlock_restrict_self, fd, 0);
  const int error = errno;
  ::close(static_cast<int>(fd));
  if (restricted != 0) fail("Landlock", error);
  return "Landlock ABI " + std::to_string(abi);
#else
  return "no Landlock";
#endif
}

// A call that this architecture does not have (a negative number) is left out.
void allow(scmp_filter_ctx filter, int call) {
  if (call < 0) return;
  const int added = ::seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0);
  if (added != 0) fail("seccomp", -added);
}

void answer(scmp_filter_ctx filter, int call, int error) {
  if (call < 0) return;
  const int added = ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(static_cast<unsigned>(error)), call, 0);
  if (added != 0) fail("seccomp", -added);
}

// Every other system call ends the process. Opening files and sockets is
// refused instead: libraries look for optional files, and the refusal is
// what they expect.
void apply_seccomp() {
  scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (filter == nullptr) fail("seccomp", ENOMEM);
  try {
    for (const int call : {
             // reading the document, writing pages, talking to the watcher
             SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(readv), SCMP_SYS(writev), SCMP_SYS(pread64),
             SCMP_SYS(pwrite64), SCMP_SYS(lseek), SCMP_SYS(close), SCMP_SYS(fstat),
             SCMP_SYS(ftruncate), SCMP_SYS(sendmsg), SCMP_SYS(recvmsg), SCMP_SYS(poll), SCMP_SYS(ppoll),
             // memory
             SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect),
             SCMP_SYS(madvise),
             // threads, and waiting on them
             SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(sched_yield),
             SCMP_SYS(sched_getaffinity), SCMP_SYS(gettid), SCMP_SYS(getpid), SCMP_SYS(exit),
             SCMP_SYS(exit_group),
             // signals and time
             SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack),
             SCMP_SYS(restart_syscall), SCMP_SYS(clock_gettime), SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep),
             SCMP_SYS(gettimeofday), SCMP_SYS(getrandom), SCMP_SYS(getrusage),
             // the C library's qsort asks how much memory there is
             SCMP_SYS(sysinfo)}) {
      allow(filter, call);
    }
    // glibc's fstat, and stdio's look at a stream's file.
    int added = ::seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(newfstatat), 1,
                                   SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH));
    if (added != 0) fail("seccomp", -added);
    added = ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOTTY), SCMP_SYS(ioctl), 1, SCMP_A1(SCMP_CMP_EQ, TCGETS));
    if (added != 0) fail("seccomp", -added);
    // Its own ceilings, read only (threads ask for their stack's): a
    // ceiling set on another process of the account (the watcher's open
    // files, say) would hobble it.
    added = ::seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 2, SCMP_A0(SCMP_CMP_EQ, 0),
                               SCMP_A2(SCMP_CMP_EQ, 0));
    if (added != 0) fail("seccomp", -added);
    // Looking at a file's flags (stdio does), and no more: an owner, a
    // signal or O_ASYNC on a file shared with the watcher would have the
    // kernel signal it, as would a lease or a notification, and Landlock
    // scopes signals only on newer kernels.
    for (const scmp_datum_t command : {F_GETFD, F_SETFD, F_GETFL}) {
      added = ::seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(fcntl), 1, SCMP_A1(SCMP_CMP_EQ, command));
      if (added != 0) fail("seccomp", -added);
    }
    added = ::seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(fcntl), 2, SCMP_A1(SCMP_CMP_EQ, F_SETFL),
                               SCMP_A2(SCMP_CMP_MASKED_EQ, O_ASYNC, 0));
    if (added != 0) fail("seccomp", -added);
    // Raising a signal at itself: abort().
    added = ::seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1,
                               SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid())));
    if (added != 0) fail("seccomp", -added);
    // Threads, but no new process: a clone must share the address space as
    // a thread. clone3 passes its flags where a filter cannot look, so it
    // is refused, and glibc falls back to clone.
    added = ::seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                               SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD | CLONE_VM, CLONE_THREAD | CLONE_VM));
    if (added != 0) fail("seccomp", -added);
    answer(filter, SCMP_SYS(clone3), ENOSYS);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer checks whether memory is readable through a pipe.
    allow(filter, SCMP_SYS(pipe2));
#endif
    for (const int call : {SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(openat2), SCMP_SYS(creat),
                           SCMP_SYS(socket), SCMP_SYS(socketpair)}) {
      answer(filter, call, EACCES);
    }
    const int loaded = ::seccomp_load(filter);
    if (loaded != 0) fail("seccomp", -loaded);
  } catch (...) {
    ::seccomp_release(filter);
    throw;
  }
  ::seccomp_release(filter);
}

}  // namespace

std::string confine(const Ceilings& ceilings) {
  // Ended with the watcher, whatever it is doing.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail("parent death signal", errno);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("no_new_privs", errno);
  // Neither a core file nor another process of the account reading it.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) fail("dumpable", errno);
  set_ceiling(RLIMIT_CORE, 0, "core files");
  if (ceilings.open_files != 0) set_ceiling(RLIMIT_NOFILE, ceilings.open_files, "open files");
  if (ceilings.file_size != 0) set_ceiling(RLIMIT_FSIZE, ceilings.file_size, "file size");
  // AddressSanitizer maps terabytes of shadow memory up front.
#if !defined(__SANITIZE_ADDRESS__)
  if (ceilings.address_space != 0) set_ceiling(RLIMIT_AS, ceilings.address_space, "address space");
#endif
  std::string applied = apply_landlock(ceilings.landlock_abi);
  apply_seccomp();
  return applied + ", seccomp";
}

}  // namespace tarnwick::engine
