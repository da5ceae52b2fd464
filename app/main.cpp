// tarnwick: renders every PDF dropped into ~/Pictures/tarnwick into one PNG
// per page beside it, then deletes the PDF.
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "app/platform.h"
#include "app/startup.h"
#include "watcher/progress.h"
#include "watcher/watcher.h"

namespace {

// A watcher that cannot start ends its own thread only, but says why: without
// it nothing will be converted for the rest of the run.
void watcher_thread(std::filesystem::path watch_dir) {
  try {
    tarnwick::run_watcher(watch_dir);
  } catch (const std::exception& e) {
    tarnwick::write_progress_line(std::string("Error: ") + e.what());
  }
}

}  // namespace

int main() {
  std::filesystem::path watch_dir;
  try {
    tarnwick::platform::hold_termination_signals();
    watch_dir = tarnwick::drop_folder(tarnwick::platform::home_directory());
    tarnwick::ensure_drop_folder(watch_dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return EXIT_FAILURE;
  }

  std::thread(watcher_thread, watch_dir).detach();

  tarnwick::platform::wait_for_termination_request();
  // End at once: a conversion under way is abandoned, and its PDF stays
  // because deletion is its last step. Nothing is buffered: every progress
  // line was flushed as it was written.
  std::_Exit(EXIT_SUCCESS);
}
