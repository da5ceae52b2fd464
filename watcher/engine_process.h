#pragma once
// Starting and ending the PDF engine's process: one file per operating
// system.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick {

class EngineProcess {
 public:
  // Starts `program` with `arguments` and `channel_end` as its channel to
  // us (its number the last argument), and nothing else of ours: no other
  // open file, no session, our signal dispositions reset. Where a parent
  // can bound a child's memory (Windows), the child may commit at most
  // `memory` bytes; elsewhere the engine sets its own ceiling.
  static std::unique_ptr<EngineProcess> spawn(const std::filesystem::path& program,
                                              std::vector<std::string> arguments, std::intptr_t channel_end,
                                              std::uint64_t memory);

  // Ends it at once if it still runs.
  virtual ~EngineProcess() = default;

  // Ends it at once, if it still runs.
  virtual void kill() = 0;

  // No file it writes may grow beyond `bytes` from now on, where the
  // system lets a parent say so (Linux: its file-size limit, which it may
  // not raise itself once confined); elsewhere the watcher's own checks of
  // each page's size bound it.
  virtual void limit_file_size(std::uint64_t bytes) = 0;

  // Whether it has ended, by itself or not; anything it left behind (a
  // child) is ended with it then.
  virtual bool ended() = 0;

  // The process, as a handle that the channel can copy files into; -1
  // where files go with the messages (POSIX systems).
  virtual std::intptr_t receiver() const = 0;

  struct Ending {
    bool crashed = false;  // a fault or a signal, not an exit of its own
    std::string how;       // empty for a plain exit, else for instance "SIGSEGV" or "status 3"
  };

  // Waits up to `wait` for it to end by itself, then ends it. Says how it
  // ended.
  virtual Ending end(std::chrono::milliseconds wait) = 0;

  // What it wrote to its standard error, which is a pipe of ours and never
  // our own: the first `error_output_cap` bytes, and how many more were
  // left out. Ends it first. Where the engine is given no standard error
  // at all (Windows), nothing.
  struct ErrorOutput {
    std::string text;
    std::uint64_t left_out = 0;
  };
  virtual ErrorOutput error_output() { return {}; }
};

inline constexpr std::size_t error_output_cap = 4096;

// Sets this process's limit on open files back to what it was at the first
// call, if another process of the account has lowered it since (prlimit),
// and says so once: every document would otherwise fail for want of a
// descriptor. Nothing to do on Windows.
void keep_descriptor_limit();

// The running program's own file.
std::filesystem::path running_program();

// Where the engine's program is, relative to the running program.
std::filesystem::path engine_program();

}  // namespace tarnwick
