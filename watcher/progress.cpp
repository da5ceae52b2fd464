#include "watcher/progress.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace tarnwick {

void write_progress_line(std::string_view line) {
  static std::mutex one_line_at_a_time;
  std::string text(line);
  text += '\n';
  std::lock_guard lock(one_line_at_a_time);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tarnwick
