// What the handler promises around a conversion: it waits for a program still
// writing a PDF, but not forever.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support.h"
#include "watcher/notifier.h"
#include "watcher/pdf_converter_handler.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// Runs process_pdf and returns what it printed, and how long it took.
std::pair<std::string, std::chrono::steady_clock::duration> process(PDFConverterHandler& handler,
                                                                    const fs::path& pdf) {
  // The clock is started before the capture and read last, so the time covers the whole call.
  const auto started = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStdout();
  handler.process_pdf(pdf);
  // A braced list is evaluated left to right, so the output is taken first and the time after it.
  return {::testing::internal::GetCapturedStdout(), std::chrono::steady_clock::now() - started};
}

TEST(WriterWait, GivesUpOnAWriterThatHasStalled) {
  ScratchDir dir;
  const auto notifier = ChangeNotifier::create();
  // The first limit is how long the file may go unwritten, the second how long the whole wait may
  // last; a full minute keeps the second out of play here.
  PDFConverterHandler handler(*notifier, WriterWait{1s, 1min});
  std::ofstream writer(dir / "report.pdf");
  // The flush gets the bytes into the file, and `writer` stays open until the test ends, so only
  // its silence can end the wait.
  writer << "%PDF-1.7 and then nothing more" << std::flush;
  const auto [printed, took] = process(handler, dir / "report.pdf");
  EXPECT_EQ(printed, "Error: " + (dir / "report.pdf").string() +
                         " is still open for writing, but nothing has been written to it for 1 s; it is left as it is\n");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 30s) << "not given up on when it stalled, but at the end of the whole minute";
  EXPECT_TRUE(fs::exists(dir / "report.pdf"));
}

TEST(WriterWait, GivesUpOnAWriterThatNeverFinishes) {
  ScratchDir dir;
  const auto notifier = ChangeNotifier::create();
  // The roles are swapped: a write about every 50 ms keeps the file from ever being quiet for a
  // minute, so only the 2 s total can end the wait.
  PDFConverterHandler handler(*notifier, WriterWait{1min, 2s});
  std::atomic<bool> done = false;
  std::ofstream out(dir / "report.pdf");
  std::thread writer([&] {
    while (!done) {
      out << "more " << std::flush;
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto [printed, took] = process(handler, dir / "report.pdf");
  // This must come before the join, which would otherwise wait for ever on a loop that nothing
  // stops.
  done = true;
  writer.join();
  EXPECT_EQ(printed, "Error: " + (dir / "report.pdf").string() +
                         " is still being written after 2 s; it is left as it is\n");
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 30s) << "not given up on in time";
  EXPECT_TRUE(fs::exists(dir / "report.pdf"));
}

// Removed or moved away before its turn came (as a listing of a network
// folder may find it): nothing was lost, and nothing is said.
TEST(Handler, APdfGoneBeforeItsTurnCameHasNoLine) {
  ScratchDir dir;
  const auto notifier = ChangeNotifier::create();
  PDFConverterHandler handler(*notifier);
  EXPECT_EQ(process(handler, dir / "gone.pdf").first, "");
}

}  // namespace
