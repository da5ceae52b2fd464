// Converts each PDF given on the command line the way tarnwick does, into
// OUT_DIR: each PDF is linked there first, since conversion deletes it, or
// copied where it cannot be linked. A link costs nothing, where a copy
// would count the reading and writing of the file, which a user dropping a
// file into the folder does and a peer that reads the file in place skips.
// With --engine, each PDF is converted as the watcher converts it: by the PDF
// engine in a process of its own, started for it ahead of time (the watcher
// starts it as the PDF settles; here, as the PDF before it converts: only
// the first PDF's engine start is counted).
// With --settle MS as well, each PDF's engine is started, then MS
// milliseconds pass, as the watcher's settling pause does, before the PDF
// is handed over; the tool then prints the seconds spent converting, the
// pauses left out: what the engine's process costs a document once its
// start is hidden, as it is in tarnwick.
// In either engine mode each page is reported to a WorkStatus as the
// watcher reports it for the tray, and read four times a second as the
// tray reads it, so that what that costs is counted.
// Usage: tarnwick-convert-files [--engine [--settle MS]] OUT_DIR PDF...
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "converter/converter.h"
#include "watcher/engine.h"
#include "watcher/work_status.h"

int main(int argc, char** argv) {
  const bool engine = argc > 1 && std::string(argv[1]) == "--engine";
  int first = engine ? 2 : 1;
  std::optional<std::chrono::milliseconds> settle;
  if (engine && argc > 3 && std::string(argv[2]) == "--settle") {
    settle = std::chrono::milliseconds(std::stoi(argv[3]));
    first = 4;
  }
  if (argc < first + 2) {
    std::fprintf(stderr, "usage: %s [--engine [--settle MS]] OUT_DIR PDF...\n", argv[0]);
    return 2;
  }
  std::chrono::steady_clock::duration converting{};
  const std::filesystem::path out_dir = argv[first];
  int failures = 0;
  std::unique_ptr<tarnwick::Engine> next;
  tarnwick::WorkStatus status;
  const auto reported = [&](tarnwick::Engine& engine, const std::filesystem::path& pdf) -> tarnwick::Engine& {
    status.document_begins(pdf);
    engine.report_progress_to([&](int written, int pages) { status.pages_written(written, pages); });
    return engine;
  };
  // Ends at once when asked, so that the process ends when the last PDF is
  // done, as it would without it.
  std::mutex tray_mutex;
  std::condition_variable_any tray_wakes;
  const std::jthread tray([&](std::stop_token stop) {
    std::unique_lock lock(tray_mutex);
    while (!tray_wakes.wait_for(lock, stop, std::chrono::milliseconds(250), [] { return false; })) {
      if (stop.stop_requested()) return;
      (void)status.summary();
    }
  });
  for (int i = first + 1; i < argc; ++i) {
    const std::filesystem::path source = argv[i];
    const std::filesystem::path copy = out_dir / source.filename();
    try {
      if (std::filesystem::exists(copy) && std::filesystem::equivalent(source, copy)) {
        throw std::runtime_error(source.string() + " is in OUT_DIR already, where converting it would delete it");
      }
      std::filesystem::remove(copy);
      std::error_code linked;
      std::filesystem::create_hard_link(source, copy, linked);
      if (linked) std::filesystem::copy_file(source, copy);
      if (settle) {
        const std::unique_ptr<tarnwick::Engine> current = tarnwick::Engine::start({});
        std::this_thread::sleep_for(*settle);
        const auto start = std::chrono::steady_clock::now();
        reported(*current, copy).convert(tarnwick::files::SourceFile::claim(copy));
        converting += std::chrono::steady_clock::now() - start;
      } else if (engine) {
        std::unique_ptr<tarnwick::Engine> current = next ? std::move(next) : tarnwick::Engine::start({});
        if (i + 1 < argc) next = tarnwick::Engine::start({});
        reported(*current, copy).convert(tarnwick::files::SourceFile::claim(copy));
      } else {
        tarnwick::convert_pdf(copy);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Error: %s\n", e.what());
      ++failures;
    }
  }
  if (settle) std::printf("%.6f\n", std::chrono::duration<double>(converting).count());
  return failures == 0 ? 0 : 1;
}
