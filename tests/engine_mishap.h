#pragma once
// What the tests of the PDF engine's process check on every system: a
// mishap of the engine's in the middle of a document costs that document
// one line and nothing else.

#include <filesystem>
#include <functional>
#include <string>

#include "converter/limits.h"

namespace tarnwick::test {

// How a test sees and touches the engines that this process starts.
struct EngineHooks {
  // Whether an engine of this process runs.
  std::function<bool()> running;
  // Whether the engine has begun a page in `folder`.
  std::function<bool(const std::filesystem::path& folder)> page_begun;
  // The mishap, done to every engine of this process.
  std::function<void()> befall;
};

// Converts slow.pdf within `limits` and has the mishap befall the engine
// once it has begun a page; then expects one line that starts with
// "Error: " + `starts` and ends with `ends`, the PDF as it was, no hidden
// file, no engine left, and a PDF dropped next converted.
void expect_one_line_and_nothing_else(const Limits& limits, const EngineHooks& hooks, const std::string& starts,
                                      const std::string& ends);

}  // namespace tarnwick::test
