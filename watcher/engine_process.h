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
  // us, and nothing else of ours: no other open file, our signal
  // dispositions reset.
  static std::unique_ptr<EngineProcess> spawn(const std::filesystem::path& program,
                                              const std::vector<std::string>& arguments, std::intptr_t channel_end);

  // Ends it at once if it still runs.
  virtual ~EngineProcess() = default;

  // Ends it at once, if it still runs.
  virtual void kill() = 0;

  // Waits up to `wait` for it to end by itself, then ends it. Says how it
  // ended: empty for a plain exit, else what ended it, for instance
  // "SIGSEGV" or "status 3".
  virtual std::string end(std::chrono::milliseconds wait) = 0;
};

// The running program's own file.
std::filesystem::path running_program();

}  // namespace tarnwick
