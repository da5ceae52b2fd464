#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include <utility>

#include "watcher/engine_process.h"

#include "engine/channel.h"
#include "watcher/progress.h"

extern char** environ;

namespace fs = std::filesystem;

namespace tarnwick {
namespace {

// With glibc, 11 gives "SIGSEGV"; a number without an abbreviation, or another C library, gives
// "signal 11".
std::string signal_name(int number) {
#if defined(__GLIBC__)
  if (const char* abbreviation = ::sigabbrev_np(number)) return std::string("SIG") + abbreviation;
#endif
  return "signal " + std::to_string(number);
}

// Reads the engine's standard error as it comes, so that the engine never
// waits on it: the first error_output_cap bytes kept, the rest counted.
class ErrorPipe {
 public:
  explicit ErrorPipe(int fd) : fd_(fd), reader_([this] { read(); }) {}
  ~ErrorPipe() { finish(); }
  ErrorPipe(const ErrorPipe&) = delete;
  ErrorPipe& operator=(const ErrorPipe&) = delete;

  // Once the engine has ended: what it wrote. A process that escaped the
  // engine's group could hold the pipe open; it is not waited for.
  EngineProcess::ErrorOutput finish() {
    if (reader_.joinable()) {
      stop_ = true;
      reader_.join();
      ::close(fd_);
    }
    return output_;
  }

 private:
  void read() {
    char buffer[16384];
    for (bool stopping = false;;) {
      pollfd ready{fd_, POLLIN, 0};
      const int polled = ::poll(&ready, 1, stopping ? 0 : 50);
      if (polled == 0) {
        if (stopping) return;
        stopping = stop_;
        continue;
      }
      if (polled < 0) {
        if (errno == EINTR) continue;
        return;
      }
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      const std::size_t kept = std::min(static_cast<std::size_t>(got), error_output_cap - output_.text.size());
      output_.text.append(buffer, kept);
      output_.left_out += static_cast<std::size_t>(got) - kept;
    }
  }

  const int fd_;
  std::atomic<bool> stop_ = false;
  EngineProcess::ErrorOutput output_;
  std::thread reader_;
};

// The engine runs in a process group of its own, ended as a whole: what it
// might leave behind (a child, were its confinement ever to let it make
// one) ends with it.
class PosixEngineProcess : public EngineProcess {
 public:
  PosixEngineProcess(pid_t pid, int error_pipe) : pid_(pid), errors_(error_pipe) {
#if defined(SYS_pidfd_open)
    // Ours to wait on: the child is not yet collected, so its number is
    // still its own. Without one (an old kernel), its end is polled for.
    ended_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
  }
  ~PosixEngineProcess() override {
    kill();
    reap(true);
    if (ended_fd_ >= 0) ::close(ended_fd_);
  }

  void kill() override {
    if (pid_ > 0 && !status_) ::kill(-pid_, SIGKILL);
  }

  bool ended() override { return reap(false); }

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
    while (!reap(false)) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      if (ended_fd_ >= 0) {
        // Woken the moment it ends.
        pollfd ending{ended_fd_, POLLIN, 0};
        ::poll(&ending, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        continue;
      }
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

  ErrorOutput error_output() override {
    kill();
    reap(true);
    return errors_.finish();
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
      // Whatever is left of its group: the group's number stays the
      // engine's while any of it runs, so this reaches nothing else.
      ::kill(-pid_, SIGKILL);
      return true;
    }
    if (got < 0) pid_ = -1;  // not ours to wait for: nothing more to learn
    return got < 0;
  }

  pid_t pid_;
  int ended_fd_ = -1;  // readable once the engine has ended, where the system has them
  std::optional<int> status_;
  ErrorPipe errors_;
};

}  // namespace

std::unique_ptr<EngineProcess> EngineProcess::spawn(const fs::path& program, std::vector<std::string> arguments,
                                                    std::intptr_t channel_end, std::uint64_t /*memory*/) {
  arguments.push_back(std::to_string(engine::engine_channel_descriptor));
  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot make a pipe for the PDF engine");
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Neither its standard output nor its standard error is ours: what it
  // writes there reaches no terminal or journal as it is. Its standard
  // error, for what a sanitizer or the C library may say, is read here.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, error_pipe[1], 2);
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
  // A process group of its own (its number the engine's), ended whole.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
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
  ::close(error_pipe[1]);
  if (error != 0) {
    ::close(error_pipe[0]);
    throw std::system_error(error, std::generic_category(), "cannot start the PDF engine " + path);
  }
  return std::make_unique<PosixEngineProcess>(pid, error_pipe[0]);
}

void keep_descriptor_limit() {
  static const std::optional<rlimit> first = [] {
    rlimit limit{};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::optional<rlimit>(limit) : std::nullopt;
  }();
  static std::atomic<bool> said = false;
  rlimit now{};
  if (!first || ::getrlimit(RLIMIT_NOFILE, &now) != 0) return;
  if (now.rlim_cur >= first->rlim_cur && now.rlim_max >= first->rlim_max) return;
  rlimit back = *first;
  // A lowered hard limit comes back only for a privileged process.
  if (::setrlimit(RLIMIT_NOFILE, &back) != 0) {
    back.rlim_max = now.rlim_max;
    back.rlim_cur = std::min(first->rlim_cur, now.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &back);
  }
  if (!said.exchange(true)) {
    write_notice("another program lowered the limit on open files from " + std::to_string(first->rlim_cur) + " to " +
                 std::to_string(now.rlim_cur) + "; it is set back to " + std::to_string(back.rlim_cur));
  }
}

fs::path running_program() {
  std::error_code failed;
  fs::path self = fs::read_symlink("/proc/self/exe", failed);
  if (failed) throw std::system_error(failed, "cannot find the running program");
  return self;
}

namespace {

// Why `path` may not hold a program we run, or empty if it may: each
// folder from `top` down to it must be this account's or root's, and
// writable by no other account, or another account could put its own
// program there.
std::string untrusted(const fs::path& top, const fs::path& path) {
  fs::path at = top;
  std::vector<fs::path> chain{top};
  for (const fs::path& part : path.lexically_relative(top)) chain.push_back(at /= part);
  for (const fs::path& link : chain) {
    struct stat status {};
    if (::lstat(link.c_str(), &status) != 0) return std::strerror(errno);
    if (status.st_uid != 0 && status.st_uid != ::geteuid()) return link.string() + " belongs to another account";
    if ((status.st_mode & S_IWOTH) != 0 && !S_ISLNK(status.st_mode)) {
      return link.string() + " may be written by any account";
    }
  }
  return {};
}

}  // namespace

// Where it was installed, beside the program: <prefix>/libexec/tarnwick for
// <prefix>/bin/tarnwick. Else the build tree's own place, libexec/tarnwick
// in the build folder, which holds the program (or, for the tests' own
// programs, the folder they are in). Never a folder above that: for a build
// folder made in a shared folder such as /tmp, any account could make one.
fs::path engine_program() {
  const fs::path folder = running_program().parent_path();
  const fs::path name = fs::path("libexec") / "tarnwick" / "tarnwick-convert";
  std::vector<std::pair<fs::path, fs::path>> places;  // the folder trusted, and the program in it
  if (folder.filename() == "bin") places.emplace_back(folder.parent_path(), folder.parent_path() / name);
  places.emplace_back(folder, folder / name);
  std::error_code ignored;
  if (!fs::exists(folder / "CMakeCache.txt", ignored) && fs::exists(folder.parent_path() / "CMakeCache.txt", ignored)) {
    places.emplace_back(folder.parent_path(), folder.parent_path() / name);
  }
  std::error_code unreachable;
  fs::path where;
  std::string looked;
  for (const auto& [top, candidate] : places) {
    std::error_code failed;
    if (fs::is_regular_file(candidate, failed)) {
      const std::string why = untrusted(top, candidate);
      if (!why.empty()) throw std::runtime_error("refuses the PDF engine " + candidate.string() + ": " + why);
      return candidate;
    }
    // Not being let in differs from its not being there: say which.
    if (failed && failed != std::errc::no_such_file_or_directory && !unreachable) {
      unreachable = failed;
      where = candidate;
    }
    looked += (looked.empty() ? "" : " or ") + candidate.string();
  }
  if (unreachable) throw std::system_error(unreachable, "cannot reach the PDF engine " + where.string());
  throw std::runtime_error("cannot find the PDF engine: no " + looked);
}

}  // namespace tarnwick
