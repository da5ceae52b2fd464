#pragma once
// The PDF engine as the watcher sees it: a program of our own, started for
// one document, which draws the pages into files that the watcher makes,
// then names and flushes. The watcher keeps every decision about the user's
// files, and keeps the time; a crash, a hang or a takeover inside the engine
// costs that one document.

#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

#include "converter/limits.h"
#include "engine/channel.h"
#include "files/files.h"
#include "watcher/engine_process.h"

namespace tarnwick {

class Engine {
 public:
  // Starts the engine, ready for a document within `limits`: started and
  // confined ahead of it, the engine costs nothing the user waits for.
  // Throws if it cannot.
  static std::unique_ptr<Engine> start(const Limits& limits);

  // An engine already running as `process`, reached on `channel`: for a
  // test or a fuzzer that plays the engine's part itself.
  static std::unique_ptr<Engine> over(engine::Channel channel, std::unique_ptr<EngineProcess> process,
                                      const Limits& limits);

  // Ends the engine if it still runs.
  virtual ~Engine() = default;

  // Converts the claimed PDF as convert_pdf does, within the limits it was
  // started with, and throws as it does. The engine is used up either way.
  virtual void convert(const files::SourceFile& source) = 0;

  // Has `progress` told, on the converting thread, of each page written,
  // and of the page count before any: pages written, pages in all, as the
  // engine reports them. It must return at once.
  void report_progress_to(std::function<void(int written, int pages)> progress) { progress_ = std::move(progress); }

 protected:
  void report_progress(int written, int pages) const {
    if (progress_) progress_(written, pages);
  }

 private:
  std::function<void(int, int)> progress_;
};

}  // namespace tarnwick
