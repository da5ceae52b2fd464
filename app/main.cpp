// tarnwick: renders every PDF dropped into ~/Pictures/tarnwick into one PNG
// per page beside it, then deletes the PDF.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <thread>

#include "app/platform.h"
#include "app/startup.h"
#include "app/tray.h"
#include "files/files.h"
#include "watcher/progress.h"
#include "watcher/watcher.h"
#include "watcher/work_status.h"

namespace {

// A watcher that cannot start ends its own thread only, but says why: without
// it nothing will be converted for the rest of the run.
void watcher_thread(std::filesystem::path watch_dir, tarnwick::WorkStatus& status) {
  try {
    tarnwick::run_watcher(watch_dir, status);
  } catch (const std::exception& e) {
    tarnwick::write_progress_line(std::string("Error: ") + e.what());
  }
}

// Ends the process at once when asked to: a conversion under way is
// abandoned, and its PDF stays because deletion is its last step. Nothing is
// left unwritten, as every progress line is flushed when written.
[[noreturn]] void end_when_asked() {
  tarnwick::platform::wait_for_termination_request();
  std::_Exit(EXIT_SUCCESS);
}

}  // namespace

int main() {
  std::filesystem::path watch_dir;
  try {
    tarnwick::platform::hold_termination_signals();
    tarnwick::platform::ignore_kernel_signals();
    tarnwick::platform::prepare_standard_output();
    watch_dir = tarnwick::drop_folder(tarnwick::platform::home_directory());
    tarnwick::ensure_drop_folder(watch_dir);
    // One tarnwick per drop folder: two would race for the same PDFs. The one
    // already there does what was asked, so this one ends without an error.
    // Started again, from a menu say, the user wants to see the folder: the
    // running one is asked to show it.
    if (!tarnwick::platform::lock_drop_folder(watch_dir)) {
      std::fprintf(stderr, "tarnwick: already running for %s\n", tarnwick::files::utf8(watch_dir).c_str());
      tarnwick::ask_running_instance_to_show_folder();
      return EXIT_SUCCESS;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return EXIT_FAILURE;
  }

  // Written by the conversions, read by the tray; it outlives both, as the
  // process ends without unwinding.
  static tarnwick::WorkStatus status;
  std::thread(watcher_thread, watch_dir, std::ref(status)).detach();
  std::thread(end_when_asked).detach();

  if (!tarnwick::run_tray(watch_dir, status)) {
    std::fprintf(stderr, "tarnwick: no graphical session; running without a tray icon\n");
    // The watcher works on; a request to end ends the process.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  // The background threads may be mid-conversion: end without unwinding
  // anything they might still use.
  std::_Exit(EXIT_SUCCESS);
}
