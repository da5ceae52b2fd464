#include "watcher/watcher.h"

#include <chrono>
#include <thread>

#include "watcher/notifier.h"
#include "watcher/pdf_converter_handler.h"

namespace tarnwick {

void run_watcher(const std::filesystem::path& watch_dir) {
  const auto notifier = ChangeNotifier::create();
  PDFConverterHandler handler(*notifier);
  notifier->subscribe(watch_dir, handler);
  notifier->start();
  // The notifier's threads do the work; this one only keeps them alive until
  // the process ends around it.
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace tarnwick
