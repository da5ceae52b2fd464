#include "watcher/work_status.h"

#include <algorithm>

#include "files/files.h"
#include "watcher/progress.h"

namespace tarnwick {

void WorkStatus::pdf_queued() {
  const std::lock_guard lock(mutex_);
  ++waiting_;
}

void WorkStatus::nothing_waits() {
  const std::lock_guard lock(mutex_);
  waiting_ = 0;
}

void WorkStatus::document_begins(const std::filesystem::path& pdf) {
  const std::lock_guard lock(mutex_);
  if (waiting_ > 0) --waiting_;
  document_ = files::utf8(pdf.filename());
  written_ = 0;
  pages_ = 0;
  failure_.clear();
}

void WorkStatus::pages_written(int written, int pages) {
  const std::lock_guard lock(mutex_);
  written_ = written;
  pages_ = pages;
}

void WorkStatus::document_ends() {
  const std::lock_guard lock(mutex_);
  document_.clear();
}

void WorkStatus::document_failed(const std::filesystem::path& pdf, std::string_view line) {
  // The tray has room for the file's name, not for the folder it is in.
  const std::string full = "Error: " + files::utf8(pdf);
  std::string failure(line);
  if (failure.starts_with(full)) failure = "Error: " + files::utf8(pdf.filename()) + failure.substr(full.size());
  const std::lock_guard lock(mutex_);
  document_.clear();
  failure_ = std::move(failure);
}

std::string WorkStatus::summary() const {
  std::string text;
  {
    const std::lock_guard lock(mutex_);
    // A failure is said until the next document starts, even while that one
    // waits its turn.
    if (document_.empty() && (waiting_ == 0 || !failure_.empty())) return printable_line(failure_);
    if (!document_.empty()) {
      text = "変換中: " + document_;
      if (pages_ > 0) text += " (" + std::to_string(written_) + " / " + std::to_string(pages_) + ")";
    }
    if (waiting_ > 0) text += (text.empty() ? "" : " · ") + std::string("待機中 ") + std::to_string(waiting_) + " 件";
  }
  return printable_line(text);
}

namespace {

// The length of the UTF-8 sequence that `lead` starts; 1 for a stray byte,
// which printable_line has already escaped where it came from a document.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::string shorten_to_utf16_units(std::string_view text, std::size_t units) {
  constexpr std::string_view ellipsis = "…";  // one UTF-16 unit
  std::size_t used = 0;
  std::size_t fits = 0;  // bytes that fit with room left for the ellipsis
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = std::min(sequence_length(static_cast<unsigned char>(text[at])), text.size() - at);
    used += length == 4 ? 2 : 1;  // beyond the BMP: a surrogate pair
    if (used > units) {
      if (units == 0) return {};
      return std::string(text.substr(0, fits)) + std::string(ellipsis);
    }
    at += length;
    if (used + 1 <= units) fits = at;
  }
  return std::string(text);
}

}  // namespace tarnwick
