#include "watcher/watcher.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "files/files.h"
#include "watcher/notifier.h"
#include "watcher/pdf_converter_handler.h"
#include "watcher/progress.h"

namespace fs = std::filesystem;

namespace tarnwick {
namespace {

// Converts as PDFConverterHandler does, and tells the watcher thread when
// the folder itself has gone.
class DropFolderHandler final : public PDFConverterHandler {
 public:
  using PDFConverterHandler::PDFConverterHandler;

  void on_unwatched(const Change&) override {
    {
      const std::lock_guard lock(mutex_);
      gone_ = true;
    }
    changed_.notify_all();
  }

  void wait_until_gone() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return gone_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool gone_ = false;
};

// Watches `watch_dir` until it is removed or moved away; `watching` is
// called once it is watched. Throws if it cannot be watched.
template <typename Watching>
void watch_until_gone(const fs::path& watch_dir, WorkStatus& status, std::string& listed_because,
                      const Watching& watching) {
  auto notifier = ChangeNotifier::create();
  DropFolderHandler handler(*notifier, WriterWait{}, Limits{}, &status);
  notifier->subscribe(watch_dir, handler);
  notifier->start();
  // Said once, not again each time the folder is made again.
  if (const std::string why = notifier->listed_because(); why != listed_because) {
    listed_because = why;
    if (!why.empty()) {
      write_notice(files::utf8(watch_dir) + " is on " + why + ", whose changes made elsewhere are not reported: " +
                   "it is looked at every " + std::to_string(folder_look_interval.count()) + " s for new PDFs");
    }
  }
  watching();
  handler.wait_until_gone();
  notifier.reset();  // before the handler it delivers to
  status.nothing_waits();  // what it had queued went with it
}

// The nearest folder on the way to `folder` that is there, and when its
// entries last changed: what a removal still under way keeps changing.
std::pair<fs::path, fs::file_time_type> surroundings(const fs::path& folder) {
  for (fs::path at = folder.parent_path();; at = at.parent_path()) {
    std::error_code error;
    const fs::file_time_type changed = fs::last_write_time(at, error);
    if (!error || at == at.parent_path()) return {at, changed};
  }
}

// A folder removed with what holds it (`rm -r ~/Pictures`) is not made again
// while that removal is still under way, or the removal would fail: waits
// until its surroundings have been still for one look, a few looks at most.
void wait_until_still(const fs::path& folder) {
  auto before = surroundings(folder);
  for (int look = 0; look < 5; ++look) {
    std::this_thread::sleep_for(folder_look_interval);
    auto now = surroundings(folder);
    if (now == before) return;
    before = std::move(now);
  }
}

}  // namespace

void run_watcher(const fs::path& watch_dir, WorkStatus& status) {
  const std::string name = files::utf8(watch_dir);
  std::string listed_because;
  // Said once what was there at start is known: from then on, whatever
  // comes is converted.
  watch_until_gone(watch_dir, status, listed_because, [&] { write_notice("watching " + name + " for new PDFs"); });
  // From here on nothing ends the watcher: the folder is made again, as at
  // start, and what a folder moved back in its place holds is left alone.
  for (;;) {
    bool made = false;
    bool said = false;
    wait_until_still(watch_dir);
    for (;;) {
      try {
        made = files::make_folder(watch_dir) || made;
        watch_until_gone(watch_dir, status, listed_because, [&] {
          write_notice("the drop folder " + name + " was removed or moved away; " +
                       (made ? "it was made again" : "it is back") + " and is watched again");
        });
        break;
      } catch (const std::exception& e) {
        if (!said) {
          write_notice("the drop folder " + name + " was removed or moved away and cannot be made again yet (" +
                       e.what() + "); trying again every " + std::to_string(folder_look_interval.count()) + " s");
          said = true;
        }
        std::this_thread::sleep_for(folder_look_interval);
      }
    }
  }
}

}  // namespace tarnwick
