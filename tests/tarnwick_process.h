#pragma once
// The real tarnwick binary, run in a test: its own home folder and
// environment, standard output read line by line as it comes.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support.h"

namespace tarnwick::test {

using Clock = std::chrono::steady_clock;

struct Line {
  Clock::time_point at;
  std::string text;
};

class TarnwickProcess {
 public:
  // Runs with `home` as its home folder and without a graphical session,
  // unless `environment` says otherwise (an empty value removes a variable).
  // `launcher`, if given, is a command that runs the program in its turn
  // (for instance as another account), replacing itself with it. `program`
  // is the build's tarnwick unless given (a copy, say; see reachable_copy).
  explicit TarnwickProcess(const std::filesystem::path& home,
                           const std::map<std::string, std::string>& environment = {},
                           const std::vector<std::string>& launcher = {},
                           const std::filesystem::path& program = TARNWICK_BINARY);
  TarnwickProcess(const TarnwickProcess&) = delete;
  TarnwickProcess& operator=(const TarnwickProcess&) = delete;
  ~TarnwickProcess();

  std::vector<Line> lines();
  // Waits until `count` lines have come, or `timeout` has passed.
  std::vector<Line> wait_for_lines(size_t count, std::chrono::milliseconds timeout);
  // Everything written to standard error so far.
  std::string errors();

  pid_t pid() const { return pid_; }
  // Waits until the program watches `folder` for changes, or `timeout` has
  // passed: from then on, whatever is dropped there is seen.
  bool wait_until_watching(const std::filesystem::path& folder, std::chrono::milliseconds timeout);
  void signal(int number);
  // The exit status, or nothing if it is still running after `timeout`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

 private:
  void read_lines(int fd);
  void read_errors(int fd);

  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::thread out_reader_;
  std::thread err_reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Line> lines_;
  std::string errors_;
};

std::vector<std::string> texts(const std::vector<Line>& lines);

// A copy of the built tarnwick and its PDF engine, laid out as installed
// (bin/tarnwick, libexec/tarnwick/tarnwick-convert) in `folder`, that any
// account can run: the build tree may lie where only its owner can go (a
// clone in root's home, say). `engine`, if given, is copied in the
// engine's place instead. Returns the copy of tarnwick.
std::filesystem::path reachable_copy(const std::filesystem::path& folder, const std::filesystem::path& engine = {});

// Whether process `pid` has an inotify watch on `folder` (the kernel lists
// each watch's inode and device in /proc/PID/fdinfo).
bool watches(pid_t pid, const std::filesystem::path& folder);

}  // namespace tarnwick::test
