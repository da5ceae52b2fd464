#pragma once

#include <chrono>
#include <filesystem>

#include "watcher/work_status.h"

namespace tarnwick {

// The watcher thread's body: converts every PDF created in `watch_dir` from
// now on. Returns only by throwing, when the folder cannot be watched at
// start; a folder removed or moved away later is made again and watched.
// What is converted, and what waits, is kept in `status`.
[[noreturn]] void run_watcher(const std::filesystem::path& watch_dir, WorkStatus& status);

// For an end that may wait (an installer's or a logoff's request, unlike the
// user's "終了"): starts no further document, and waits until the one being
// converted, if any, has its line, for at most `bound`. True if none is left
// under way; either way the caller then ends the program.
bool finish_current_document(std::chrono::steady_clock::duration bound);

}  // namespace tarnwick
