// The program as a user meets it: started with a home folder, PDFs dropped
// into ~/Pictures/tarnwick, pictures and one line per document coming back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "tests/support.h"
#include "tests/tarnwick_process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarnwick::test;

namespace {

const std::string done_prefix = "変換完了: ";
const std::string error_prefix = "Error: ";

class App : public ::testing::Test {
 protected:
  // Starts the program and waits until it watches its folder.
  TarnwickProcess& start() {
    app.emplace(home.path());
    EXPECT_TRUE(wait_until([&] { return fs::is_directory(drop); }, 5s));
    // The folder exists before the watch is set up; give that a moment.
    std::this_thread::sleep_for(300ms);
    return *app;
  }

  ScratchDir home;
  fs::path drop = home / "Pictures" / "tarnwick";
  std::optional<TarnwickProcess> app;
};

TEST_F(App, FirstRunCreatesPicturesAndTheDropFolder) {
  ASSERT_FALSE(fs::exists(home / "Pictures"));
  start();
  EXPECT_TRUE(fs::is_directory(drop));
}

// Without a desktop to show an icon in, it says so once and goes on working.
class AppWithoutDesktop : public App, public ::testing::WithParamInterface<const char*> {};

TEST_P(AppWithoutDesktop, SaysSoOnceAndKeepsConverting) {
  app.emplace(home.path(), std::map<std::string, std::string>{{"DISPLAY", GetParam()}});
  ASSERT_TRUE(wait_until([&] { return fs::is_directory(drop); }, 5s));
  std::this_thread::sleep_for(300ms);
  place_copy(fixture("three_pages.pdf"), drop / "report.pdf");
  EXPECT_EQ(texts(app->wait_for_lines(1, 15s)), std::vector<std::string>{done_prefix + (drop / "report.pdf").string()});
  const std::string errors = app->errors();
  const std::string notice = "running without a tray icon";
  const auto first = errors.find(notice);
  EXPECT_NE(first, std::string::npos) << errors;
  EXPECT_EQ(errors.find(notice, first + 1), std::string::npos) << errors;
  app->signal(SIGTERM);
  const auto status = app->wait_for_exit(3s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
}

// No DISPLAY at all, and one that names no running X server.
INSTANTIATE_TEST_SUITE_P(Sessions, AppWithoutDesktop, ::testing::Values("", ":7391"),
                         [](const auto& info) { return std::string(*info.param ? "UnreachableDisplay" : "NoDisplay"); });

TEST_F(App, ConvertsAPdfCopiedInAndSaysSo) {
  TarnwickProcess& run = start();
  place_copy(fixture("three_pages.pdf"), drop / "report.PDF");
  const auto lines = run.wait_for_lines(1, 15s);
  EXPECT_EQ(texts(lines), std::vector<std::string>{done_prefix + (drop / "report.PDF").string()});
  EXPECT_EQ(entries(drop), (std::vector<std::string>{"report_1.png", "report_2.png", "report_3.png"}));
}

TEST_F(App, APdfDraggedInFromAnotherFolderIsConverted) {
  TarnwickProcess& run = start();
  place_copy(fixture("three_pages.pdf"), home / "Downloads.pdf");
  fs::rename(home / "Downloads.pdf", drop / "moved.pdf");
  EXPECT_EQ(texts(run.wait_for_lines(1, 15s)), std::vector<std::string>{done_prefix + (drop / "moved.pdf").string()});
}

TEST_F(App, LeavesWhatWasThereAtStartAlone) {
  fs::create_directories(drop);
  place_copy(fixture("three_pages.pdf"), drop / "old.pdf");
  std::ofstream(drop / "picture.png") << "mine";
  const auto before = fs::last_write_time(drop / "old.pdf");
  TarnwickProcess& run = start();
  place_copy(fixture("three_pages.pdf"), drop / "new.pdf");
  ASSERT_EQ(run.wait_for_lines(1, 15s).size(), 1u);
  EXPECT_EQ(entries(drop), (std::vector<std::string>{"new_1.png", "new_2.png", "new_3.png", "old.pdf", "picture.png"}));
  EXPECT_EQ(fs::last_write_time(drop / "old.pdf"), before);
  std::string content;
  std::ifstream(drop / "picture.png") >> content;
  EXPECT_EQ(content, "mine");
}

TEST_F(App, IgnoresFoldersSubfoldersAndRenames) {
  TarnwickProcess& run = start();
  fs::create_directory(drop / "old.pdf");
  fs::create_directory(drop / "sub");
  place_copy(fixture("three_pages.pdf"), drop / "sub" / "inner.pdf");
  place_copy(fixture("three_pages.pdf"), drop / "scan.tmp");
  fs::rename(drop / "scan.tmp", drop / "scan.pdf");
  // Dropped last: once it is done, everything before it has been handled.
  place_copy(fixture("three_pages.pdf"), drop / "marker.pdf");
  const auto lines = run.wait_for_lines(1, 15s);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(texts(run.lines()), std::vector<std::string>{done_prefix + (drop / "marker.pdf").string()});
  EXPECT_EQ(entries(drop), (std::vector<std::string>{"marker_1.png", "marker_2.png", "marker_3.png", "old.pdf",
                                                     "scan.pdf", "sub"}));
  EXPECT_EQ(entries(drop / "sub"), std::vector<std::string>{"inner.pdf"});
}

TEST_F(App, PdfsDroppedTogetherAreConvertedOneAfterAnotherEachAfterItsPause) {
  TarnwickProcess& run = start();
  const auto dropped = Clock::now();
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) place_copy(fixture("three_pages.pdf"), drop / name);
  const auto lines = run.wait_for_lines(3, 20s);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(texts(lines), (std::vector<std::string>{done_prefix + (drop / "a.pdf").string(),
                                                    done_prefix + (drop / "b.pdf").string(),
                                                    done_prefix + (drop / "c.pdf").string()}));
  EXPECT_GE(lines[0].at - dropped, 1500ms);
  EXPECT_GE(lines[1].at - lines[0].at, 1500ms);
  EXPECT_GE(lines[2].at - lines[1].at, 1500ms);
}

TEST_F(App, WaitsForASlowWriterToFinish) {
  // Ten seconds to write a five-page PDF, with the file open throughout:
  // converting after the pause would render a repaired fragment and delete
  // the rest of the document.
  std::ifstream in(fixture("five_pages.pdf"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  TarnwickProcess& run = start();
  {
    std::ofstream out(drop / "slow.pdf", std::ios::binary);
    const size_t chunk = bytes.size() / 10 + 1;
    for (size_t at = 0; at < bytes.size(); at += chunk) {
      out.write(bytes.data() + at, static_cast<std::streamsize>(std::min(chunk, bytes.size() - at)));
      out.flush();
      std::this_thread::sleep_for(1s);
    }
  }
  const auto lines = run.wait_for_lines(1, 15s);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(texts(run.lines()), std::vector<std::string>{done_prefix + (drop / "slow.pdf").string()});
  EXPECT_EQ(entries(drop), (std::vector<std::string>{"slow_1.png", "slow_2.png", "slow_3.png", "slow_4.png",
                                                     "slow_5.png"}));
}

TEST_F(App, ABadFileGetsOneErrorLineAndStays) {
  TarnwickProcess& run = start();
  std::ofstream(drop / "x.pdf");
  const auto lines = run.wait_for_lines(1, 15s);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text.rfind(error_prefix, 0), 0u) << lines[0].text;
  EXPECT_NE(lines[0].text.find((drop / "x.pdf").string()), std::string::npos) << lines[0].text;
  EXPECT_EQ(entries(drop), std::vector<std::string>{"x.pdf"});
}

TEST_F(App, PdfsDroppedDuringAFloodOfChangesAreAllConverted) {
  // While the first PDF waits out its pause, more changes arrive than the
  // kernel queues; the PDFs among them must not be lost.
  long kernel_queue = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> kernel_queue;
  TarnwickProcess& run = start();
  place_copy(fixture("three_pages.pdf"), drop / "first.pdf");
  std::vector<std::string> expected{done_prefix + (drop / "first.pdf").string()};
  fs::create_directory(drop / "flood");  // keeps the check of entries short
  const long flood = kernel_queue + 2000;
  for (long i = 0; i < flood; ++i) {
    std::ofstream(drop / ("note" + std::to_string(i) + ".txt"));
    if (i % (flood / 3) == flood / 6) {
      const std::string name = "during" + std::to_string(i) + ".pdf";
      place_copy(fixture("three_pages.pdf"), drop / name);
      expected.push_back(done_prefix + (drop / name).string());
    }
  }
  const auto lines = run.wait_for_lines(expected.size(), 60s);
  EXPECT_EQ(texts(lines), expected);
}

class AppEnds : public App, public ::testing::WithParamInterface<int> {};

TEST_P(AppEnds, AtOnceOnSignalEvenMidConversionAndKeepsThePdf) {
  TarnwickProcess& run = start();
  place_copy(fixture("slow.pdf"), drop / "long.pdf");
  ASSERT_TRUE(wait_until([&] { return fs::exists(drop / "long_1.png"); }, 20s));
  const auto asked = Clock::now();
  run.signal(GetParam());
  const auto status = run.wait_for_exit(3s);
  ASSERT_TRUE(status.has_value()) << "still running after the signal";
  EXPECT_LT(Clock::now() - asked, 2s);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  EXPECT_TRUE(fs::exists(drop / "long.pdf"));
  EXPECT_TRUE(run.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, AppEnds, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT"); });

TEST(AppStart, FailsClearlyWhenTheDropFolderCannotBeMade) {
  ScratchDir scratch;
  std::ofstream(scratch / "home") << "a file where the home folder should be";
  TarnwickProcess run(scratch / "home");
  const auto status = run.wait_for_exit(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "status " << *status;
}

}  // namespace
