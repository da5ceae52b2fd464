// What the change notifier promises its handler: each direct entry's change,
// once, in order, on one thread, and nothing lost while the handler is busy.
#include <gtest/gtest.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support.h"
#include "watcher/notifier.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// Records what it is told; can be made to hold the dispatch thread.
class Recorder : public ChangeHandler {
 public:
  void on_created(const Change& c) override { record('+', c); }
  void on_deleted(const Change& c) override { record('-', c); }
  void on_moved(const Change& c) override { record('>', c); }
  void on_unwatched(const Change& c) override { record('~', c); }

  // Each entry: kind mark, 'd' for a folder or 'f', then the entry's name.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                std::chrono::milliseconds timeout = hang_after) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(seen_); });
  }

  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }

  std::thread::id thread() {
    std::lock_guard lock(mutex_);
    return thread_;
  }
  bool single_thread() {
    std::lock_guard lock(mutex_);
    return single_thread_;
  }

 private:
  void record(char mark, const Change& c) {
    std::unique_lock lock(mutex_);
    if (seen_.empty()) thread_ = std::this_thread::get_id();
    single_thread_ = single_thread_ && thread_ == std::this_thread::get_id();
    seen_.push_back(std::string{mark, c.is_directory ? 'd' : 'f'} + c.path.filename().string());
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
  bool held_ = false;
  std::thread::id thread_;
  bool single_thread_ = true;
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class Notifier : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(watched);
    notifier = ChangeNotifier::create();
    notifier->subscribe(watched, recorder);
    notifier->start();
  }
  void TearDown() override {
    recorder.release();
    notifier.reset();
  }

  ScratchDir scratch;
  fs::path watched = scratch / "Pictures" / "drop";
  Recorder recorder;
  std::unique_ptr<ChangeNotifier> notifier;
};

TEST_F(Notifier, ReportsNewFilesAndFoldersWithTheirFullPath) {
  std::ofstream(watched / "a.pdf") << "x";
  fs::create_directory(watched / "old.pdf");
  ASSERT_TRUE(recorder.wait_for([](auto& s) { return contains(s, "+dold.pdf"); }));
  EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"+fa.pdf", "+dold.pdf"}));
}

TEST_F(Notifier, EntriesOfSubfoldersAreNotReported) {
  fs::create_directory(watched / "sub");
  std::ofstream(watched / "sub" / "inner.pdf") << "x";
  std::ofstream(watched / "after.pdf") << "x";
  ASSERT_TRUE(recorder.wait_for([](auto& s) { return contains(s, "+fafter.pdf"); }));
  EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"+dsub", "+fafter.pdf"}));
}

TEST_F(Notifier, MoveFromElsewhereIsACreationButARenameInsideIsNot) {
  std::ofstream(scratch / "outside.pdf") << "x";
  std::ofstream(watched / "scan.tmp") << "x";
  ASSERT_TRUE(recorder.wait_for([](auto& s) { return contains(s, "+fscan.tmp"); }));
  fs::rename(watched / "scan.tmp", watched / "scan.pdf");
  fs::rename(scratch / "outside.pdf", watched / "dragged.pdf");
  ASSERT_TRUE(recorder.wait_for([](auto& s) { return contains(s, "+fdragged.pdf"); }));
  EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"+fscan.tmp", "-fscan.tmp", ">fscan.pdf", "+fdragged.pdf"}));
}

TEST_F(Notifier, DeliversInOrderOnOneThreadWhileTheHandlerIsBusy) {
  recorder.hold();
  std::ofstream(watched / "first.pdf") << "x";
  ASSERT_TRUE(recorder.wait_for([](auto& s) { return !s.empty(); }));
  for (int i = 0; i < 50; ++i) std::ofstream(watched / ("n" + std::to_string(i))) << "x";
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorder.seen().size(), 1u) << "a second change was delivered while the first was handled";
  recorder.release();
  ASSERT_TRUE(recorder.wait_for([](auto& s) { return s.size() == 51; }));
  const auto seen = recorder.seen();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i + 1], "+fn" + std::to_string(i));
  EXPECT_TRUE(recorder.single_thread());
  EXPECT_NE(recorder.thread(), std::this_thread::get_id());
}

TEST_F(Notifier, NothingIsLostWhenMoreArriveThanTheKernelQueues) {
  // The kernel drops notifications beyond its queue's length while nobody
  // reads them. The handler is held busy throughout, so only the notifier's
  // own reading keeps them.
#ifdef _WIN32
  // Windows's buffer of changes overflows far sooner, and Wine has been seen
  // to lose a few in bursts of 2,000.
  const long flood = 4000;
#else
  long kernel_queue = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> kernel_queue;
  const long flood = kernel_queue + 2000;
#endif
  recorder.hold();
  std::ofstream(watched / "busy.pdf") << "x";
  ASSERT_TRUE(recorder.wait_for([](auto& s) { return !s.empty(); }));
  for (long i = 0; i < flood; ++i) {
    std::ofstream(watched / ("f" + std::to_string(i))) << "";
    if (i % (flood / 4) == 0) std::ofstream(watched / ("during" + std::to_string(i) + ".pdf")) << "x";
  }
  recorder.release();
  ASSERT_TRUE(recorder.wait_for([&](auto& s) { return static_cast<long>(s.size()) >= flood + 5; }))
      << recorder.seen().size() << " of " << flood + 5 << " delivered";
  const auto seen = recorder.seen();
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size()) << "a change came twice";
  for (long i = 0; i < flood; i += flood / 4) {
    EXPECT_TRUE(contains(seen, "+fduring" + std::to_string(i) + ".pdf")) << i;
  }
}

#ifndef _WIN32
// On Windows a writer at work is told by its file's share mode instead; see
// the handler's tests.
TEST_F(Notifier, KnowsWhileAFileIsStillOpenForWriting) {
  const fs::path file = watched / "slow.pdf";
  {
    std::ofstream out(file);
    out << "part one" << std::flush;
    // The write reaches the notifier through the kernel's queue too.
    EXPECT_TRUE(wait_until([&] { return notifier->is_being_written(file); }, hang_after));
  }
  // So does the close.
  EXPECT_TRUE(wait_until([&] { return !notifier->is_being_written(file); }, hang_after));
}

// A link made into the folder was never written there, and no close after
// writing will ever come for it: it must not be taken for a file in progress.
TEST_F(Notifier, ALinkMadeIntoTheFolderIsNotBeingWritten) {
  std::ofstream(scratch / "outside.pdf") << "written elsewhere";
  fs::create_hard_link(scratch / "outside.pdf", watched / "hard.pdf");
  fs::create_symlink(scratch / "outside.pdf", watched / "soft.pdf");
  ASSERT_TRUE(recorder.wait_for([](auto& s) { return s.size() == 2; }));
  EXPECT_FALSE(notifier->is_being_written(watched / "hard.pdf"));
  EXPECT_FALSE(notifier->is_being_written(watched / "soft.pdf"));
}

#endif

TEST_F(Notifier, TrustsWhatALocalFileSystemReports) { EXPECT_EQ(notifier->listed_because(), ""); }

// However the folder leaves its place, it is said once, and nothing more
// comes: a folder moved along with its parent would otherwise go on being
// watched where no one drops anything.
struct GoingAway {
  const char* how;
  void (*go)(const fs::path& scratch, const fs::path& watched);
};
void PrintTo(const GoingAway& g, std::ostream* os) { *os << g.how; }

class NotifierGoingAway : public Notifier, public ::testing::WithParamInterface<GoingAway> {};

TEST_P(NotifierGoingAway, SaysSoOnce) {
#ifdef _WIN32
  // Wine keeps a removed folder on its disk, openable as ever, until the
  // last handle to it closes (the notifier's own); Windows marks it as being
  // deleted, which the notifier's look at it finds.
  if (std::string(GetParam().how) == "Removed" &&
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "Wine cannot show a watched folder removed";
  }
#endif
  GetParam().go(scratch.path(), watched);
  ASSERT_TRUE(recorder.wait_for([](auto& s) { return !s.empty(); }));
  // Nothing further, not even once the folder is back where it was.
  fs::create_directories(watched);
  std::ofstream(watched / "later.pdf") << "x";
  std::this_thread::sleep_for(2 * folder_look_interval + 500ms);
  EXPECT_EQ(recorder.seen(), std::vector<std::string>{"~ddrop"});
}

INSTANTIATE_TEST_SUITE_P(
    Ways, NotifierGoingAway,
    ::testing::Values(GoingAway{"Moved", [](const fs::path& s, const fs::path& w) { fs::rename(w, s / "elsewhere"); }},
                      GoingAway{"Removed", [](const fs::path&, const fs::path& w) { fs::remove_all(w); }}
#ifndef _WIN32
                      // Windows keeps a folder's parent from being renamed while it is watched.
                      ,
                      GoingAway{"MovedWithItsParent",
                                [](const fs::path& s, const fs::path&) {
                                  fs::rename(s / "Pictures", s / "Pictures.old");
                                }}
#endif
                      ),
    [](const auto& info) { return std::string(info.param.how); });

TEST(NotifierSetup, RefusesAFolderThatIsNotThere) {
  ScratchDir scratch;
  Recorder recorder;
  auto notifier = ChangeNotifier::create();
  EXPECT_THROW(notifier->subscribe(scratch / "missing", recorder), std::system_error);
}

// What is there when the folder is subscribed to is never reported; what
// comes before the notifier starts is.
TEST(NotifierSetup, ReportsWhatCameBetweenSubscribingAndStarting) {
  ScratchDir scratch;
  Recorder recorder;
  std::ofstream(scratch / "before.pdf") << "x";
  auto notifier = ChangeNotifier::create();
  notifier->subscribe(scratch.path(), recorder);
  std::ofstream(scratch / "between.pdf") << "x";
  notifier->start();
  std::ofstream(scratch / "after.pdf") << "x";
  EXPECT_TRUE(recorder.wait_for([](auto& s) { return contains(s, "+fafter.pdf"); }));
  EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"+fbetween.pdf", "+fafter.pdf"}));
}

#ifdef __linux__
// The kernel keeps at most max_queued_events notifications for a reader
// that has not read them, and then drops the rest, saying only that it did.
// The length is taken when the notifier is made: a short one, for this
// notifier alone, and no reading until a hundred files have come.
TEST(NotifierOverflow, WhatTheKernelDroppedIsFoundByListingTheFolder) {
  const fs::path setting = "/proc/sys/fs/inotify/max_queued_events";
  if (::geteuid() != 0) GTEST_SKIP() << "shortening the kernel's queue needs root";
  long saved = 0;
  std::ifstream(setting) >> saved;
  ASSERT_GT(saved, 0);
  std::unique_ptr<ChangeNotifier> notifier;
  {
    std::ofstream(setting) << 16;
    struct Restore {
      const fs::path& setting;
      long saved;
      ~Restore() { std::ofstream(setting) << saved; }
    } restore{setting, saved};
    notifier = ChangeNotifier::create();
  }
  ScratchDir scratch;
  Recorder recorder;
  notifier->subscribe(scratch.path(), recorder);
  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i) {
    const std::string name = "f" + std::to_string(i) + (i % 10 == 0 ? ".pdf" : ".png");
    std::ofstream(scratch / name) << "x";
    expected.push_back("+f" + name);
  }
  notifier->start();
  ASSERT_TRUE(recorder.wait_for([](auto& s) { return s.size() >= 100; })) << recorder.seen().size() << " of 100";
  std::this_thread::sleep_for(500ms);
  std::vector<std::string> seen = recorder.seen();
  std::sort(seen.begin(), seen.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
  recorder.release();
  notifier.reset();
}

// On a user-space file system, as on a network share, what another client
// writes is never reported: it is found by listing the folder. What this
// machine writes is reported and listed both, and comes once.
TEST(NotifierOnAUserSpaceFileSystem, FindsWhatIsWrittenElsewhereAndReportsEachEntryOnce) {
  ScratchDir scratch;
  const fs::path share = scratch / "share", drop = scratch / "drop";
  fs::create_directories(share);
  fs::create_directories(drop);
  std::ofstream(share / "old.pdf") << "there before";
  const FuseMirror mirror(share, drop);
  if (!mirror.mounted()) GTEST_SKIP() << mirror.error();
  Recorder recorder;
  auto notifier = ChangeNotifier::create();
  notifier->subscribe(drop, recorder);
  EXPECT_NE(notifier->listed_because().find("FUSE"), std::string::npos) << notifier->listed_because();
  notifier->start();

  std::ofstream(share / "remote.pdf") << "written by another client";
  ASSERT_TRUE(recorder.wait_for([](auto& s) { return contains(s, "+fremote.pdf"); }));
  std::ofstream(drop / "local.pdf") << "written here";
  ASSERT_TRUE(recorder.wait_for([](auto& s) { return contains(s, "+flocal.pdf"); }));
  fs::remove(share / "remote.pdf");
  // Found by a listing after local.pdf was both reported and listed.
  ASSERT_TRUE(recorder.wait_for([](auto& s) { return contains(s, "-fremote.pdf"); }));
  EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"+fremote.pdf", "+flocal.pdf", "-fremote.pdf"}));
  recorder.release();
  notifier.reset();
}
#endif

}  // namespace
