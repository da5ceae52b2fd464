/*
 * Starts a program as a child process for a test and gives access to its output, signals and exit.
 * The constructor builds the environment, ties the child's standard output and error to two pipes
 * and starts one reader thread for each. The readers fill lines_ and errors_ under mutex_, and the
 * accessors return copies taken under the same lock. exit_status_ has no lock, so the calls that
 * wait for the child belong on one thread. The free functions lay out a runnable copy of the
 * program and look in /proc for an inotify watch.
 */
#include "tests/tarnwick_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

using namespace std::chrono_literals;

namespace tarnwick::test {

TarnwickProcess::TarnwickProcess(const std::filesystem::path& home,
                                 const std::map<std::string, std::string>& environment,
                                 const std::vector<std::string>& launcher,
                                 const std::filesystem::path& program) {
  std::map<std::string, std::string> variables;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* equals = std::strchr(*e, '=');
    if (equals != nullptr) variables[std::string(static_cast<const char*>(*e), equals)] = equals + 1;
  }
  // These go before the caller's entries are laid over, so a test can still set a display, or
  // another HOME, through environment.
  variables.erase("DISPLAY");
  variables.erase("WAYLAND_DISPLAY");
  variables.erase("QT_QPA_PLATFORM");
  variables["HOME"] = home.string();
  for (const auto& [name, value] : environment) {
    if (value.empty()) {
      variables.erase(name);
    } else {
      variables[name] = value;
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [name, value] : variables) env_text.push_back(name + "=" + value);
  std::vector<char*> env;
  // The pointers lead into env_text, so they are taken once it is complete: a later push_back
  // could move its strings.
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);

  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<std::string> command = launcher;
  command.push_back(program.string());
  std::vector<char*> argv;
  for (auto& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int error = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (error != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + program.string());
  }
  // The readers start last, since a constructor that throws runs no destructor to join them. They
  // stop at end of file, which can come only because the parent's own write ends are closed above.
  out_reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  err_reader_ = std::thread([this, fd = err[0]] { read_errors(fd); });
}

TarnwickProcess::~TarnwickProcess() {
  // A recorded status means the child has been reaped and its number may by now belong to another
  // process, so it is not signalled.
  if (!exit_status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Joined after the kill, as the readers block in read while the child holds the pipes open.
  out_reader_.join();
  err_reader_.join();
}

std::vector<Line> TarnwickProcess::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<Line> TarnwickProcess::wait_for_lines(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  arrived_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
  return lines_;
}

std::string TarnwickProcess::errors() {
  std::lock_guard lock(mutex_);
  return errors_;
}

void TarnwickProcess::signal(int number) { ::kill(pid_, number); }

bool TarnwickProcess::wait_until_watching(const std::filesystem::path& folder, std::chrono::milliseconds timeout) {
  // An exit also ends the wait, so a program that dies early does not use up the timeout; the
  // check of exit_status_ turns that case into false.
  return wait_until([&] { return watches(pid_, folder) || wait_for_exit(0ms).has_value(); }, timeout) &&
         !exit_status_;
}

std::optional<int> TarnwickProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    if (exit_status_) return exit_status_;
    int status = 0;
    // The child is looked at before the clock, so a timeout of 0ms still makes one check and
    // returns without sleeping. The status is kept as waitpid gives it: an exit with code 2 is
    // stored as 512.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = status;
      return status;
    }
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void TarnwickProcess::read_lines(int fd) {
  // Holds an unfinished line between reads: after "ab\ncd" the line ab is added and cd waits for
  // its newline.
  std::string pending;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::lock_guard lock(mutex_);
      lines_.push_back({Clock::now(), pending.substr(0, end)});
      pending.erase(0, end + 1);
      arrived_.notify_all();
    }
  }
  ::close(fd);
}

void TarnwickProcess::read_errors(int fd) {
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    std::lock_guard lock(mutex_);
    errors_.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
}

std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> result;
  for (const auto& line : lines) result.push_back(line.text);
  return result;
}

std::filesystem::path reachable_copy(const std::filesystem::path& folder, const std::filesystem::path& engine_program) {
  namespace fs = std::filesystem;
  const fs::path built = TARNWICK_BINARY;
  const fs::path engine = fs::path("libexec") / "tarnwick" / "tarnwick-convert";
  const fs::path program = folder / "bin" / "tarnwick";
  fs::create_directories(program.parent_path());
  fs::create_directories((folder / engine).parent_path());
  fs::copy_file(built, program, fs::copy_options::overwrite_existing);
  // The build has libexec beside the binary itself, while the copy has it beside bin.
  fs::copy_file(engine_program.empty() ? built.parent_path() / engine : engine_program, folder / engine,
                fs::copy_options::overwrite_existing);
  const auto everyone = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  // Other accounts need the execute bit at each level to pass through, so folder itself becomes
  // 0755 too; the folders above it are left as they are.
  for (const fs::path& made : {folder, folder / "bin", folder / "libexec", folder / "libexec" / "tarnwick", program,
                               folder / engine}) {
    fs::permissions(made, everyone);
  }
  return program;
}

bool watches(pid_t pid, const std::filesystem::path& folder) {
  struct stat folder_stat {};
  if (::stat(folder.c_str(), &folder_stat) != 0) return false;
  // The kernel's own device number, as inotify's fdinfo shows it.
  const unsigned long device = (static_cast<unsigned long>(major(folder_stat.st_dev)) << 20) | minor(folder_stat.st_dev);
  std::error_code ec;
  // With ec, a process that has gone gives an empty loop and so false, not an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo", ec)) {
    std::ifstream info(entry.path());
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("inotify wd:", 0) != 0) continue;
      unsigned long inode = 0;
      unsigned long watched_device = 0;
      const size_t at = line.find(" ino:");
      if (at == std::string::npos) continue;
      // Both fields are hexadecimal. A folder on device 8:1 has device 0x800001 (8 << 20 | 1),
      // which matches sdev:800001.
      if (std::sscanf(line.c_str() + at, " ino:%lx sdev:%lx", &inode, &watched_device) == 2 &&
          inode == folder_stat.st_ino && watched_device == device) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace tarnwick::test
