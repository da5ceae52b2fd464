#pragma once

#include <filesystem>

#include "watcher/notifier.h"

namespace tarnwick {

// Converts every PDF created in the watched folder, one at a time, on the
// notifier's dispatch thread.
class PDFConverterHandler : public ChangeHandler {
 public:
  // `notifier` is asked whether a new file is still being written.
  explicit PDFConverterHandler(const ChangeNotifier& notifier) : notifier_(notifier) {}

  // A new file whose name ends in ".pdf" in any letter case is converted
  // after a settling pause, once no program is still writing it.
  void on_created(const Change& change) override;

  // Notifications were lost: says so, as PDFs among them go unconverted.
  void on_overflow(const Change& change) override;

  // The drop folder went away: says so, as nothing will be converted now.
  void on_unwatched(const Change& change) override;

  // Converts one PDF and reports the outcome as one progress line. No
  // failure leaves it.
  void process_pdf(const std::filesystem::path& pdf_path);

 private:
  void wait_until_written(const std::filesystem::path& file) const;

  const ChangeNotifier& notifier_;
};

// Whether `path` names a PDF by its ending: ".pdf" in any letter case.
bool has_pdf_suffix(const std::filesystem::path& path);

}  // namespace tarnwick
