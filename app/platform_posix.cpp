#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
  // The folder itself is locked, so that nothing needs to be written into
  // it or beside it. The descriptor stays open, and locked, until the end.
  const int fd = ::open(watch_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot lock " + watch_dir.string());
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  const int error = errno;
  ::close(fd);
  if (error == EWOULDBLOCK) return false;
  throw std::system_error(error, std::generic_category(), "cannot lock " + watch_dir.string());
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
