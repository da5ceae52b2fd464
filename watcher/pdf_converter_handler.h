#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "converter/limits.h"
#include "files/files.h"
#include "watcher/engine.h"
#include "watcher/notifier.h"
#include "watcher/work_status.h"

namespace tarnwick {

// How long a PDF that a program is still writing is waited for.
struct WriterWait {
  // Given up once the file has not changed for this long while still open
  // for writing: its writer has stalled.
  std::chrono::milliseconds idle = std::chrono::minutes(2);
  // Given up after this long in all, however it changes.
  std::chrono::milliseconds total = std::chrono::minutes(30);
};

// Converts every PDF created in the watched folder, one at a time, on the
// notifier's dispatch thread.
class PDFConverterHandler : public ChangeHandler {
 public:
  // `notifier` is asked whether a new file is still being written; `status`,
  // if given, is kept up to date with the PDFs waiting and the one in hand.
  explicit PDFConverterHandler(const ChangeNotifier& notifier, WriterWait writer_wait = {}, Limits limits = {},
                               WorkStatus* status = nullptr)
      : notifier_(notifier), writer_wait_(writer_wait), limits_(limits), status_(status) {}

  // Counts a new PDF as waiting, as soon as it is queued.
  void on_queued(const Change& change) override;

  // A new entry whose name ends in ".pdf" in any letter case is converted
  // after a settling pause.
  void on_created(const Change& change) override;

  // Claims the PDF, waits until no program is still writing it, converts it
  // in `engine` (one started now, if none is given) and reports the outcome
  // as one progress line, which starts with the PDF's name. A PDF gone
  // before it could be claimed has no line. No failure leaves it.
  void process_pdf(const std::filesystem::path& pdf_path, std::unique_ptr<Engine> engine = nullptr);

 private:
  void wait_until_written(const files::SourceFile& source) const;
  // Writes the document's "Error: " line, and keeps it for the tray.
  void report_failure(const std::filesystem::path& pdf_path, const std::string& message) const;

  const ChangeNotifier& notifier_;
  const WriterWait writer_wait_;
  const Limits limits_;
  WorkStatus* const status_;
};

// Whether `path` names a PDF by its ending: ".pdf" in any letter case.
bool has_pdf_suffix(const std::filesystem::path& path);

}  // namespace tarnwick
