#include "watcher/pdf_converter_handler.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "watcher/engine.h"
#include "watcher/progress.h"
#include "watcher/watcher.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;

// How long a new PDF is left alone before it is opened, so that the program
// writing it can finish.
constexpr auto settling_pause = 1500ms;
// How often a file still being written is looked at again.
constexpr auto recheck_interval = 250ms;

// The document under way, if any, so that an end that may wait lets it
// finish; once the end has begun, no new one starts.
struct DocumentGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool converting = false;
  bool ending = false;
};

DocumentGate& gate() {
  static DocumentGate the_gate;
  return the_gate;
}

}  // namespace

bool finish_current_document(std::chrono::steady_clock::duration bound) {
  DocumentGate& g = gate();
  std::unique_lock lock(g.mutex);
  g.ending = true;
  return g.changed.wait_for(lock, bound, [&] { return !g.converting; });
}

bool has_pdf_suffix(const fs::path& path) {
  const std::string text = files::utf8(path);
  if (text.size() < 4) return false;
  std::string suffix = text.substr(text.size() - 4);
  for (char& c : suffix) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return suffix == ".pdf";
}

namespace {

bool names_new_pdf(const Change& change) {
  return change.kind == ChangeKind::created && !change.is_directory && has_pdf_suffix(change.path);
}

}  // namespace

void PDFConverterHandler::on_queued(const Change& change) {
  if (status_ != nullptr && names_new_pdf(change)) status_->pdf_queued();
}

void PDFConverterHandler::on_created(const Change& change) {
  if (!names_new_pdf(change)) return;
  // Its settling pause is part of its turn: the tray names it from now on.
  if (status_ != nullptr) status_->document_begins(change.path);
  // The engine starts while the PDF settles, so that its start costs
  // nothing the user waits for.
  std::unique_ptr<Engine> engine;
  std::string engine_failure;
  try {
    engine = Engine::start(limits_);
  } catch (const std::exception& e) {
    engine_failure = e.what();
  }
  std::this_thread::sleep_for(settling_pause);
  if (!engine) {
    report_failure(change.path, engine_failure);
    return;
  }
  process_pdf(change.path, std::move(engine));
}

// A PDF still being written must not be converted: MuPDF would repair the
// truncated file, render what it has, and the document would be deleted with
// pages missing. So wait until no program has the file open for writing: the
// kernel says so where it can; elsewhere, until nothing has been written to
// it since we last looked. A writer that stalls is not waited for forever.
void PDFConverterHandler::wait_until_written(const files::SourceFile& source) const {
  const Clock::time_point started = Clock::now();
  Clock::time_point changed = started;
  files::FileState before = source.state();
  bool still = false;  // unchanged between the last two looks
  for (;;) {
    const std::optional<bool> by_kernel = source.open_for_writing();
    if (by_kernel == false) return;
    if (!by_kernel && still && !notifier_.is_being_written(source.path())) return;

    const std::string name = files::utf8(source.path());
    if (Clock::now() - changed >= writer_wait_.idle) {
      throw std::runtime_error(name + " is still open for writing, but nothing has been written to it for " +
                               duration_text(writer_wait_.idle) + "; it is left as it is");
    }
    if (Clock::now() - started >= writer_wait_.total) {
      throw std::runtime_error(name + " is still being written after " + duration_text(writer_wait_.total) +
                               "; it is left as it is");
    }
    std::this_thread::sleep_for(recheck_interval);
    const files::FileState now = source.state();
    still = now == before;
    if (!still) changed = Clock::now();
    before = now;
  }
}

void PDFConverterHandler::process_pdf(const fs::path& pdf_path, std::unique_ptr<Engine> engine) {
  DocumentGate& g = gate();
  {
    const std::lock_guard lock(g.mutex);
    if (g.ending) {
      // The program is ending; the PDF stays as it is.
      if (status_ != nullptr) status_->document_ends();
      return;
    }
    g.converting = true;
  }
  struct Done {
    DocumentGate& g;
    ~Done() {
      {
        const std::lock_guard lock(g.mutex);
        g.converting = false;
      }
      g.changed.notify_all();
    }
  } done{g};
  try {
    const files::SourceFile source = files::SourceFile::claim(pdf_path);
    wait_until_written(source);
    if (!engine) engine = Engine::start(limits_);
    if (status_ != nullptr) {
      engine->report_progress_to([status = status_](int written, int pages) { status->pages_written(written, pages); });
    }
    engine->convert(source);
    write_progress_line("変換完了: " + files::utf8(pdf_path));
    if (status_ != nullptr) status_->document_ends();
  } catch (const files::Vanished&) {
    // Removed or moved away before its turn came: nothing was lost.
    if (status_ != nullptr) status_->document_ends();
  } catch (const std::exception& e) {
    report_failure(pdf_path, e.what());
  }
}

void PDFConverterHandler::report_failure(const fs::path& pdf_path, const std::string& message) const {
  const std::string line = error_line(files::utf8(pdf_path), message);
  write_progress_line(line);
  if (status_ != nullptr) status_->document_failed(pdf_path, line);
}

}  // namespace tarnwick
