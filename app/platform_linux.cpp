/*
 * Finds the user's home directory and turns requests to end the program into something one thread
 * can wait for. hold_termination_signals must run before other threads start, since they inherit
 * its blocked mask; wait_for_termination_request then collects the blocked signal.
 */
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "app/platform.h"

namespace tarnwick::platform {
namespace {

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
  // sysconf gives -1 when it knows no limit; 16384 bytes serve then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  // getpwuid_r returns 0 with a null result for an unknown user, so the error code alone cannot
  // tell.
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

}  // namespace tarnwick::platform
