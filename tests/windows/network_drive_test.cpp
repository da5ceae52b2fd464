// A drop folder on a network drive or share, where what other machines
// write may never be reported: the notifier says why it lists the folder,
// and finds by listing what another machine wrote, even while this machine
// keeps the folder busy.
//
// Run by under_wine.py (network-drive) in a Wine prefix of its own, where
// drive Y: is marked as a network drive and shows a folder through a
// user-space file system (bindfs), and \\server\share is a plain folder:
//   TARNWICK_NETWORK_DRIVE   a folder on Y:
//   TARNWICK_BEHIND_DRIVE    the same folder reached without the mount, as
//                            another machine writes to a share: no
//                            notification of it reaches Y:
//   TARNWICK_NETWORK_SHARE   a folder on \\server\share
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support.h"
#include "watcher/notifier.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// Where under_wine.py put the folders; the tests run nowhere else.
struct Places {
  fs::path drive, behind, share;
};

Places given() {
  const auto get = [](const wchar_t* name) {
    const wchar_t* value = ::_wgetenv(name);
    return value == nullptr ? fs::path() : fs::path(value);
  };
  return {get(L"TARNWICK_NETWORK_DRIVE"), get(L"TARNWICK_BEHIND_DRIVE"), get(L"TARNWICK_NETWORK_SHARE")};
}

class NetworkFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(places.drive.empty() || places.behind.empty() || places.share.empty())
        << "no folders to test in: run by under_wine.py network-drive";
  }
  const Places places = given();
};

class Recorder : public ChangeHandler {
 public:
  void on_created(const Change& c) override { record("+" + c.path.filename().string()); }
  void on_deleted(const Change& c) override { record("-" + c.path.filename().string()); }

  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  bool wait_for(const std::string& entry) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, hang_after,
                             [&] { return std::find(seen_.begin(), seen_.end(), entry) != seen_.end(); });
  }

 private:
  void record(const std::string& entry) {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(entry);
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

// A fresh, empty folder at `path`, removed afterwards.
struct Folder {
  explicit Folder(fs::path at) : path(std::move(at)) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

struct Place {
  const char* what;
  fs::path folder;
  std::string listed_because;
};

TEST_F(NetworkFolder, SaysWhyItIsListedOnANetworkDriveOrShareOnly) {
  const fs::path& drive = places.drive;
  const fs::path& share = places.share;
  const ScratchDir local;
  const Place cases[] = {
      {"a mapped network drive", drive, "a network drive (Y:)"},
      {"a network share", share, R"(a network share (\\server\share))"},
      {"a network share in the long form", LR"(\\?\UNC\)" + share.native().substr(2),
       R"(a network share (\\server\share))"},
      {"a local disk", local.path(), ""},
  };
  for (const Place& place : cases) {
    SCOPED_TRACE(place.what);
    Recorder recorder;
    auto notifier = ChangeNotifier::create();
    notifier->subscribe(place.folder, recorder);
    EXPECT_EQ(notifier->listed_because(), place.listed_because);
  }
}

// What the other tests rest on: Wine does not report a file written behind
// the drive's mount, as a server may not pass on another machine's writes.
TEST_F(NetworkFolder, WindowsDoesNotReportAFileWrittenBehindTheDrive) {
  const Folder drop(places.drive / "unreported");
  const fs::path behind = places.behind / "unreported";
  HANDLE folder = ::CreateFileW(drop.path.c_str(), FILE_LIST_DIRECTORY,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE);
  HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<DWORD> buffer(16 * 1024);
  OVERLAPPED overlapped{};
  const auto arm = [&] {
    ::ResetEvent(ready);
    overlapped = OVERLAPPED{};
    overlapped.hEvent = ready;
    return ::ReadDirectoryChangesW(folder, buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(DWORD)), FALSE,
                                   FILE_NOTIFY_CHANGE_FILE_NAME, nullptr, &overlapped, nullptr) != 0;
  };
  ASSERT_TRUE(arm());
  std::ofstream(behind / "elsewhere.pdf") << "another machine's";
  std::ofstream(drop.path / "here.pdf") << "this machine's";
  std::vector<std::wstring> reported;
  const auto until = std::chrono::steady_clock::now() + hang_after;
  while (std::find(reported.begin(), reported.end(), L"here.pdf") == reported.end() &&
         std::chrono::steady_clock::now() < until) {
    if (::WaitForSingleObject(ready, 1000) != WAIT_OBJECT_0) continue;
    DWORD length = 0;
    ASSERT_TRUE(::GetOverlappedResult(folder, &overlapped, &length, FALSE));
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    for (DWORD offset = 0; offset < length;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(bytes + offset);
      reported.emplace_back(info->FileName, info->FileNameLength / sizeof(wchar_t));
      if (info->NextEntryOffset == 0) break;
      offset += info->NextEntryOffset;
    }
    ASSERT_TRUE(arm());
  }
  ::CancelIoEx(folder, &overlapped);
  DWORD ignored = 0;
  ::GetOverlappedResult(folder, &overlapped, &ignored, TRUE);
  ::CloseHandle(ready);
  ::CloseHandle(folder);
  EXPECT_NE(std::find(reported.begin(), reported.end(), L"here.pdf"), reported.end()) << "this machine's file";
  EXPECT_EQ(std::find(reported.begin(), reported.end(), L"elsewhere.pdf"), reported.end())
      << "Wine reported the file written behind the drive: the other tests here show nothing";
  EXPECT_TRUE(fs::exists(drop.path / "elsewhere.pdf")) << "yet it is there";
}

// While this machine keeps writing into the folder, the burst never falls
// quiet: only a listing on a clock of its own finds another machine's file.
// What this machine adds meanwhile is both reported and listed, and comes
// once.
TEST_F(NetworkFolder, FindsAnotherMachinesFileWhileThisOneKeepsTheFolderBusy) {
  const Folder drop(places.drive / "busy");
  const fs::path behind = places.behind / "busy";
  Recorder recorder;
  auto notifier = ChangeNotifier::create();
  notifier->subscribe(drop.path, recorder);
  notifier->start();

  std::atomic<bool> busy = true;
  std::vector<std::string> expected = {"+log.txt", "+elsewhere.pdf"};
  std::thread writer([&] {
    for (int n = 0; busy; ++n) {
      std::ofstream(drop.path / "log.txt", std::ios::app) << n << '\n';
      if (n % 5 == 0) {
        const std::string name = "here" + std::to_string(n) + ".pdf";
        std::ofstream(drop.path / name) << "this machine's";
        expected.push_back("+" + name);
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  const bool began = recorder.wait_for("+log.txt");
  std::ofstream(behind / "elsewhere.pdf") << "another machine's";
  const bool found = began && recorder.wait_for("+elsewhere.pdf");
  busy = false;
  writer.join();
  ASSERT_TRUE(began) << "this machine's writes were not reported";
  ASSERT_TRUE(found) << "another machine's file was not found while the folder was busy";
  // Listed again since, and each still reported once.
  std::this_thread::sleep_for(2 * folder_look_interval + 500ms);
  std::vector<std::string> seen = recorder.seen();
  std::sort(seen.begin(), seen.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
}

}  // namespace
