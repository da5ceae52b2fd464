#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include <system_error>
#include <thread>

#include "watcher/engine_process.h"

#include "engine/channel.h"

extern char** environ;

namespace fs = std::filesystem;

namespace tarnwick {
namespace {

std::string signal_name(int number) {
#if defined(__GLIBC__)
  if (const char* abbreviation = ::sigabbrev_np(number)) return std::string("SIG") + abbreviation;
#endif
  return "signal " + std::to_string(number);
}

class PosixEngineProcess : public EngineProcess {
 public:
  explicit PosixEngineProcess(pid_t pid) : pid_(pid) {}
  ~PosixEngineProcess() override {
    kill();
    reap(true);
  }

  void kill() override {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
  }

  std::intptr_t receiver() const override { return -1; }

  void limit_file_size(std::uint64_t bytes) override {
#if defined(__linux__)
    if (pid_ <= 0 || status_) return;
    rlimit now{};
    if (::prlimit(pid_, RLIMIT_FSIZE, nullptr, &now) != 0) return;
    const rlimit wanted{static_cast<rlim_t>(std::min<std::uint64_t>(bytes, now.rlim_max)), now.rlim_max};
    // Gone meanwhile, or never ours to limit: the size checks still hold.
    ::prlimit(pid_, RLIMIT_FSIZE, &wanted, nullptr);
#else
    (void)bytes;
#endif
  }

  Ending end(std::chrono::milliseconds wait) override {
    const auto until = std::chrono::steady_clock::now() + wait;
    // Looked at often at first: an engine that said it is done ends within
    // a few milliseconds, which every document waits for.
    std::chrono::microseconds step(100);
    while (!reap(false) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(step);
      step = std::min<std::chrono::microseconds>(step * 2, std::chrono::milliseconds(2));
    }
    kill();
    reap(true);
    if (!status_) return {false, "an unknown end"};
    if (WIFSIGNALED(*status_)) return {true, signal_name(WTERMSIG(*status_))};
    if (WIFEXITED(*status_) && WEXITSTATUS(*status_) != 0) {
      return {false, "status " + std::to_string(WEXITSTATUS(*status_))};
    }
    return {};
  }

 private:
  // Whether it has ended; collects its status once it has.
  bool reap(bool block) {
    if (status_ || pid_ <= 0) return true;
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) {
      status_ = status;
      return true;
    }
    if (got < 0) pid_ = -1;  // not ours to wait for: nothing more to learn
    return got < 0;
  }

  pid_t pid_;
  std::optional<int> status_;
};

}  // namespace

std::unique_ptr<EngineProcess> EngineProcess::spawn(const fs::path& program, std::vector<std::string> arguments,
                                                    std::intptr_t channel_end, std::uint64_t /*memory*/) {
  arguments.push_back(std::to_string(engine::engine_channel_descriptor));
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Its standard output is not ours, where progress lines go; its standard
  // error is, for what a sanitizer or the C library may say.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, static_cast<int>(channel_end), engine::engine_channel_descriptor);
#if defined(__GLIBC__)
  posix_spawn_file_actions_addclosefrom_np(&actions, engine::engine_channel_descriptor + 1);
#endif
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int number : {SIGPIPE, SIGIO, SIGXFSZ, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, number);
  }
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const std::string path = program.string();
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // None of the session's addresses (display, D-Bus) or paths: only what
  // tells a sanitizer build's runtime how to report.
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto name_end = text.find('=');
    if (name_end != std::string_view::npos && text.substr(0, name_end).ends_with("SAN_OPTIONS")) {
      environment.push_back(*entry);
    }
  }
  environment.push_back(nullptr);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) throw std::system_error(error, std::generic_category(), "cannot start the PDF engine " + path);
  return std::make_unique<PosixEngineProcess>(pid);
}

fs::path running_program() {
  std::error_code failed;
  fs::path self = fs::read_symlink("/proc/self/exe", failed);
  if (failed) throw std::system_error(failed, "cannot find the running program");
  return self;
}

// libexec/tarnwick beside the folder of the running program (bin/ in an
// install), or below that folder itself (the build tree).
fs::path engine_program() {
  const fs::path folder = running_program().parent_path();
  const fs::path name = fs::path("libexec") / "tarnwick" / "tarnwick-convert";
  std::error_code unreachable;
  fs::path where;
  for (const fs::path& candidate : {folder.parent_path() / name, folder / name}) {
    std::error_code failed;
    if (fs::is_regular_file(candidate, failed)) return candidate;
    // Not being let in differs from its not being there: say which.
    if (failed && failed != std::errc::no_such_file_or_directory && !unreachable) {
      unreachable = failed;
      where = candidate;
    }
  }
  if (unreachable) throw std::system_error(unreachable, "cannot reach the PDF engine " + where.string());
  throw std::runtime_error("cannot find the PDF engine: no " + (folder.parent_path() / name).string());
}

}  // namespace tarnwick
