#include "watcher/pdf_converter_handler.h"

#include <chrono>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "converter/converter.h"
#include "watcher/progress.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tarnwick {
namespace {

// How long a new PDF is left alone before it is opened, so that the program
// writing it can finish; split so that the last part also shows whether the
// file is still growing.
constexpr auto settling_pause = 1500ms;
constexpr auto growth_probe = 500ms;
// How often a file still being written is looked at again.
constexpr auto recheck_interval = 250ms;

struct FileState {
  bool exists = false;
  std::uintmax_t size = 0;
  fs::file_time_type modified{};
  bool operator==(const FileState&) const = default;
};

FileState look_at(const fs::path& file) {
  std::error_code ec;
  FileState state;
  state.size = fs::file_size(file, ec);
  if (ec) return {};
  state.modified = fs::last_write_time(file, ec);
  if (ec) return {};
  state.exists = true;
  return state;
}

}  // namespace

bool has_pdf_suffix(const fs::path& path) {
  const std::string text = path.string();
  if (text.size() < 4) return false;
  std::string suffix = text.substr(text.size() - 4);
  for (char& c : suffix) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return suffix == ".pdf";
}

void PDFConverterHandler::on_created(const Change& change) {
  if (change.is_directory || !has_pdf_suffix(change.path)) return;
  wait_until_written(change.path);
  process_pdf(change.path);
}

void PDFConverterHandler::on_overflow(const Change& change) {
  write_progress_line("Error: too many changes at once in " + change.path.string() +
                      "; PDFs added meanwhile may not be converted");
}

void PDFConverterHandler::on_unwatched(const Change& change) {
  write_progress_line("Error: the drop folder " + change.path.string() +
                      " was removed or moved away; restart tarnwick to watch it again");
}

// A PDF still being written must not be converted: MuPDF would repair the
// truncated file, render what it has, and the document would be deleted with
// pages missing. So after the pause, wait until no program has the file open
// for writing and its size and time stay the same between two looks.
void PDFConverterHandler::wait_until_written(const fs::path& file) const {
  std::this_thread::sleep_for(settling_pause - growth_probe);
  FileState before = look_at(file);
  std::this_thread::sleep_for(growth_probe);
  for (;;) {
    const FileState now = look_at(file);
    if (!now.exists) return;  // gone: the conversion says so
    if (now == before && !notifier_.is_being_written(file)) return;
    before = now;
    std::this_thread::sleep_for(recheck_interval);
  }
}

void PDFConverterHandler::process_pdf(const fs::path& pdf_path) {
  try {
    convert_pdf(pdf_path);
    write_progress_line("変換完了: " + pdf_path.string());
  } catch (const std::exception& e) {
    write_progress_line(std::string("Error: ") + e.what());
  }
}

}  // namespace tarnwick
