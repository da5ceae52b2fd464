#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include "app/platform.h"

extern char** environ;

namespace tarnwick::platform {
namespace {

#ifdef __APPLE__
constexpr const char* folder_opener = "open";
#else
constexpr const char* folder_opener = "xdg-open";
#endif

// A folder of this account's that no other account can write to or list.
bool private_folder(const std::filesystem::path& folder) {
  struct stat found {};
  return ::lstat(folder.c_str(), &found) == 0 && S_ISDIR(found.st_mode) && found.st_uid == ::geteuid() &&
         (found.st_mode & 077) == 0;
}

// Where the instance lock lives: the session's runtime folder, which only
// this account can reach; without one, a private folder of ours in the
// account's cache.
std::filesystem::path private_lock_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    if (private_folder(runtime)) return runtime;
  }
  std::filesystem::path cache;
  if (const char* configured = std::getenv("XDG_CACHE_HOME"); configured != nullptr && configured[0] == '/') {
    cache = configured;
  } else {
    cache = home_directory() / ".cache";
  }
  std::filesystem::create_directories(cache);
  const std::filesystem::path ours = cache / "tarnwick";
  if (::mkdir(ours.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "cannot create " + ours.string());
  }
  if (!private_folder(ours)) {
    throw std::runtime_error(ours.string() + " is not a folder that only this account can use");
  }
  return ours;
}

// A name for each drop folder that stays the same from one version to the
// next, unlike std::hash's.
std::uint64_t fnv1a(const std::string& text) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ull;
  return hash;
}

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

std::filesystem::path home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return home;
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    if (error != 0) {
      throw std::system_error(error, std::generic_category(), "cannot find the home directory");
    }
    throw std::runtime_error("cannot find the home directory: HOME is not set and the account has none");
  }
  return found->pw_dir;
}

void hold_termination_signals() {
  const sigset_t set = termination_signals();
  const int error = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (error != 0) {
    throw std::system_error(error, std::generic_category(), "cannot set up signal handling");
  }
}

void wait_for_termination_request() {
  const sigset_t set = termination_signals();
  int signal_number = 0;
  while (::sigwait(&set, &signal_number) != 0) {
  }
}

bool lock_drop_folder(const std::filesystem::path& watch_dir) {
  // The lock is a file only this account can reach, in its runtime folder
  // (or a private folder of ours in its cache): a lock on the drop folder
  // itself could be taken by any account that can open it, and keep
  // tarnwick from starting. Named after the folder, so that each drop folder
  // has its own. The descriptor stays open, and locked, until the end.
  const std::filesystem::path folder = private_lock_folder();
  char name[48];
  std::snprintf(name, sizeof name, "tarnwick-%016llx.lock", static_cast<unsigned long long>(fnv1a(watch_dir.string())));
  const std::filesystem::path path = folder / name;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot lock " + path.string());
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  const int error = errno;
  ::close(fd);
  if (error == EWOULDBLOCK) return false;
  throw std::system_error(error, std::generic_category(), "cannot lock " + path.string());
}

void prepare_standard_output() {}

void ignore_kernel_signals() {
  for (const int number : {SIGIO, SIGPIPE, SIGXFSZ}) {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    if (::sigaction(number, &action, nullptr) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot set up signal handling");
    }
  }
}

void open_folder(const std::filesystem::path& folder) {
  std::string command = folder_opener;
  std::string argument = folder.string();
  char* argv[] = {command.data(), argument.data(), nullptr};
  // The child must not inherit our blocked termination signals nor the
  // signals we ignore: the opener should behave as any program does.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int number : {SIGIO, SIGPIPE, SIGXFSZ}) sigaddset(&defaults, number);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  const int error = ::posix_spawnp(&child, command.c_str(), nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    throw std::system_error(error, std::generic_category(), "cannot run " + command);
  }
  std::thread([child] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace tarnwick::platform
