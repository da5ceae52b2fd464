#pragma once

#include <filesystem>

namespace tarnwick {

// The watcher thread's body: converts every PDF created in `watch_dir` from
// now on. Returns only by throwing, when the folder cannot be watched.
[[noreturn]] void run_watcher(const std::filesystem::path& watch_dir);

}  // namespace tarnwick
