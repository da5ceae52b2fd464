#include "tests/engine_mishap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include "files/files.h"
#include "tests/support.h"
#include "watcher/notifier.h"
#include "watcher/pdf_converter_handler.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tarnwick::test {
namespace {

// Binary mode keeps newline translation out of the before-and-after comparison; a file that cannot
// be opened reads as empty.
std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Lines as the program means them, whatever the C runtime makes of "\n".
std::string captured_lines() {
  std::string text = ::testing::internal::GetCapturedStdout();
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

}  // namespace

void expect_one_line_and_nothing_else(const Limits& limits, const EngineHooks& hooks, const std::string& starts,
                                      const std::string& ends) {
  ScratchDir dir;
  place_copy(fixture("slow.pdf"), dir / "slow.pdf");
  place_copy(fixture("three_pages.pdf"), dir / "next.pdf");
  const std::string before = read_all(dir / "slow.pdf");
  const auto notifier = ChangeNotifier::create();
  PDFConverterHandler handler(*notifier, WriterWait{}, limits);

  // Wine, loaded by the tests that run beside this one, at times cannot
  // start a process at all ("Internal error"). That tells nothing of what
  // is tested here, so the document, which stays, is converted again.
  bool begun = false;
  bool ended = false;
  std::string printed;
  for (int attempt = 0; attempt < 3; ++attempt) {
    ::testing::internal::CaptureStdout();
    auto converting = std::async(std::launch::async, [&] { handler.process_pdf(dir / "slow.pdf"); });
    const auto finished = [&] { return converting.wait_for(0s) == std::future_status::ready; };
    begun = wait_until([&] { return (hooks.page_begun(dir.path()) && hooks.running()) || finished(); }, hang_after) &&
            !finished();
    if (begun) hooks.befall();
    ended = converting.wait_for(hang_after) == std::future_status::ready;
    printed = captured_lines();
    if (begun || printed.find(": cannot start the PDF engine ") == std::string::npos) break;
  }
  ASSERT_TRUE(begun) << "no page begun: " << printed;
  ASSERT_TRUE(ended);

  // Named first, as every line about a document is.
  EXPECT_EQ(printed.rfind("Error: " + files::utf8(dir / "slow.pdf") + ": " + starts, 0), 0u) << printed;
  EXPECT_TRUE(printed.size() > ends.size() + 1 &&
              printed.compare(printed.size() - ends.size() - 1, std::string::npos, ends + "\n") == 0)
      << printed;
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  EXPECT_EQ(read_all(dir / "slow.pdf"), before) << "the PDF changed";
  for (const std::string& name : entries(dir.path())) {
    EXPECT_NE(name[0], '.') << "a hidden file is left: " << name;
  }
  EXPECT_TRUE(wait_until([&] { return !hooks.running(); }, hang_after)) << "the engine still runs";

  ::testing::internal::CaptureStdout();
  handler.process_pdf(dir / "next.pdf");
  EXPECT_EQ(captured_lines(), "変換完了: " + files::utf8(dir / "next.pdf") + "\n");
  EXPECT_TRUE(fs::exists(dir / "next_3.png"));
}

}  // namespace tarnwick::test
