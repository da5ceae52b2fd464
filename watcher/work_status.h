#pragma once
// What tarnwick is doing, for the tray to show: the conversion writes it as
// the engine reports each step, the tray reads it on a timer of its own. A
// write takes a lock for a few assignments and never waits on the reader.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace tarnwick {

class WorkStatus {
 public:
  // A PDF's creation was queued behind whatever is in hand.
  void pdf_queued();
  // What was queued will never have its turn: the folder's notifier is gone.
  void nothing_waits();
  // That PDF's turn came: it is the one in hand, and it no longer waits. The
  // last failure is forgotten.
  void document_begins(const std::filesystem::path& pdf);
  // The engine counted `pages` pages and has written `written` of them.
  void pages_written(int written, int pages);
  // The document in hand was converted, or went before it could be.
  void document_ends();
  // The document in hand failed, with `line` (its "Error: " line) as said
  // on standard output.
  void document_failed(const std::filesystem::path& pdf, std::string_view line);

  // One line about the work, in UTF-8: the document being converted, its
  // pages and how many PDFs wait; else the last failure, if no document has
  // started since; else how many wait, if any; else nothing. Never breaks a line, whatever a document's
  // name or message holds.
  std::string summary() const;

 private:
  mutable std::mutex mutex_;
  std::string document_;  // the file name of the document in hand, or empty
  int written_ = 0;
  int pages_ = 0;  // 0 until the engine has counted them
  int waiting_ = 0;
  std::string failure_;
};

// `text`, cut at a character boundary so that it takes at most `units`
// UTF-16 code units, "…" included where it is cut; as it is where it fits.
std::string shorten_to_utf16_units(std::string_view text, std::size_t units);

}  // namespace tarnwick
