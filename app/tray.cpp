/*
 * Opens the folder through the platform layer, catching std::exception here so that none unwinds
 * through the Win32 window procedure.
 */
#include "app/tray.h"

#include <cstdio>
#include <exception>

#include "app/platform.h"

namespace tarnwick {

void open_folder(const std::filesystem::path& watch_dir) {
  try {
    platform::open_folder(watch_dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
  }
}

}  // namespace tarnwick
