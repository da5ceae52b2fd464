// The program as a user meets it: started with a home folder, PDFs dropped
// into ~/Pictures/tarnwick, pictures and one line per document coming back.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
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
    EXPECT_TRUE(app->wait_until_watching(drop, hang_after)) << app->errors();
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
  ASSERT_TRUE(app->wait_until_watching(drop, hang_after)) << app->errors();
  place_copy(fixture("three_pages.pdf"), drop / "report.pdf");
  EXPECT_EQ(texts(app->wait_for_lines(1, hang_after)), std::vector<std::string>{done_prefix + (drop / "report.pdf").string()});
  const std::string errors = app->errors();
  const std::string notice = "running without a tray icon";
  const auto first = errors.find(notice);
  EXPECT_NE(first, std::string::npos) << errors;
  EXPECT_EQ(errors.find(notice, first + 1), std::string::npos) << errors;
  app->signal(SIGTERM);
  const auto status = app->wait_for_exit(hang_after);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
}

// No DISPLAY at all, and one that names no running X server.
INSTANTIATE_TEST_SUITE_P(Sessions, AppWithoutDesktop, ::testing::Values("", ":7391"),
                         [](const auto& info) { return std::string(*info.param ? "UnreachableDisplay" : "NoDisplay"); });

TEST_F(App, ConvertsAPdfCopiedInAndSaysSo) {
  TarnwickProcess& run = start();
  place_copy(fixture("three_pages.pdf"), drop / "report.PDF");
  const auto lines = run.wait_for_lines(1, hang_after);
  EXPECT_EQ(texts(lines), std::vector<std::string>{done_prefix + (drop / "report.PDF").string()});
  EXPECT_EQ(entries(drop), (std::vector<std::string>{"report_1.png", "report_2.png", "report_3.png"}));
}

TEST_F(App, APdfDraggedInFromAnotherFolderIsConverted) {
  TarnwickProcess& run = start();
  place_copy(fixture("three_pages.pdf"), home / "Downloads.pdf");
  fs::rename(home / "Downloads.pdf", drop / "moved.pdf");
  EXPECT_EQ(texts(run.wait_for_lines(1, hang_after)), std::vector<std::string>{done_prefix + (drop / "moved.pdf").string()});
}

TEST_F(App, LeavesWhatWasThereAtStartAlone) {
  fs::create_directories(drop);
  place_copy(fixture("three_pages.pdf"), drop / "old.pdf");
  std::ofstream(drop / "picture.png") << "mine";
  const auto before = fs::last_write_time(drop / "old.pdf");
  TarnwickProcess& run = start();
  place_copy(fixture("three_pages.pdf"), drop / "new.pdf");
  ASSERT_EQ(run.wait_for_lines(1, hang_after).size(), 1u);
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
  const auto lines = run.wait_for_lines(1, hang_after);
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
  const auto lines = run.wait_for_lines(3, hang_after);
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
  const auto lines = run.wait_for_lines(1, hang_after);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(texts(run.lines()), std::vector<std::string>{done_prefix + (drop / "slow.pdf").string()});
  EXPECT_EQ(entries(drop), (std::vector<std::string>{"slow_1.png", "slow_2.png", "slow_3.png", "slow_4.png",
                                                     "slow_5.png"}));
}

TEST_F(App, ABadFileGetsOneErrorLineAndStays) {
  TarnwickProcess& run = start();
  std::ofstream(drop / "x.pdf");
  const auto lines = run.wait_for_lines(1, hang_after);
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
  const auto lines = run.wait_for_lines(expected.size(), hang_after);
  EXPECT_EQ(texts(lines), expected);
}

class AppEnds : public App, public ::testing::WithParamInterface<int> {};

TEST_P(AppEnds, AtOnceOnSignalEvenMidConversionAndKeepsThePdf) {
  TarnwickProcess& run = start();
  place_copy(fixture("slow.pdf"), drop / "long.pdf");
  ASSERT_TRUE(wait_until([&] { return fs::exists(drop / "long_1.png"); }, hang_after));
  run.signal(GetParam());
  // Ended at once: not after the conversion, which would have deleted the
  // PDF and said so.
  const auto status = run.wait_for_exit(hang_after);
  ASSERT_TRUE(status.has_value()) << "still running after the signal";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  EXPECT_TRUE(fs::exists(drop / "long.pdf"));
  EXPECT_TRUE(run.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, AppEnds, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT"); });

std::string file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whatever a folder entry named like a PDF turns out to be, it gets one line
// at once and holds up nothing: the PDF dropped after it converts as usual.
struct EntryCase {
  const char* what;
  // Makes `entry` in the drop folder; `elsewhere` is a folder outside it.
  std::function<void(const fs::path& entry, const fs::path& elsewhere)> make;
  const char* says;  // in the entry's "Error: " line; nullptr when it converts
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.what; }

class AppEntry : public App, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(AppEntry, GetsOneLineAndHoldsUpNothing) {
  TarnwickProcess& run = start();
  ScratchDir elsewhere;
  place_copy(fixture("three_pages.pdf"), elsewhere / "original.pdf");
  const fs::path entry = drop / "x.pdf";
  GetParam().make(entry, elsewhere.path());
  const auto kind = fs::symlink_status(entry).type();
  place_copy(fixture("three_pages.pdf"), drop / "next.pdf");

  const auto lines = run.wait_for_lines(2, hang_after);
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(texts(lines));
  if (GetParam().says == nullptr) {
    EXPECT_EQ(lines[0].text, done_prefix + entry.string());
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
    EXPECT_TRUE(fs::exists(drop / "x_3.png"));
  } else {
    EXPECT_EQ(lines[0].text.rfind(error_prefix + entry.string() + " " + GetParam().says, 0), 0u) << lines[0].text;
    EXPECT_EQ(fs::symlink_status(entry).type(), kind) << "the entry was changed";
    EXPECT_FALSE(fs::exists(drop / "x_1.png"));
  }
  EXPECT_EQ(lines[1].text, done_prefix + (drop / "next.pdf").string());
  EXPECT_EQ(file_bytes(elsewhere / "original.pdf"), file_bytes(fixture("three_pages.pdf")));
}

void make_fifo(const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0) << std::strerror(errno); }

INSTANTIATE_TEST_SUITE_P(
    Kinds, AppEntry,
    ::testing::Values(
        EntryCase{"FIFO", [](const fs::path& e, const fs::path&) { make_fifo(e); }, "is a FIFO"},
        EntryCase{"socket",
                  [](const fs::path& e, const fs::path&) {
                    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                    sockaddr_un address{};
                    address.sun_family = AF_UNIX;
                    std::strncpy(address.sun_path, e.c_str(), sizeof address.sun_path - 1);
                    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
                    ::close(fd);
                  },
                  "is a socket"},
        EntryCase{"dangling link",
                  [](const fs::path& e, const fs::path& elsewhere) { fs::create_symlink(elsewhere / "gone.pdf", e); },
                  "is a symbolic link to nothing"},
        EntryCase{"link to a folder",
                  [](const fs::path& e, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, e); },
                  "is a symbolic link to a folder"},
        EntryCase{"link to a FIFO",
                  [](const fs::path& e, const fs::path& elsewhere) {
                    make_fifo(elsewhere / "pipe");
                    fs::create_symlink(elsewhere / "pipe", e);
                  },
                  "is a symbolic link to a FIFO"},
        EntryCase{"link to a PDF",
                  [](const fs::path& e, const fs::path& elsewhere) {
                    fs::create_symlink(elsewhere / "original.pdf", e);
                  },
                  nullptr}),
    [](const auto& info) {
      std::string name = info.param.what;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

// tarnwick run as "nobody", with a home of its own, from a copy that account
// can reach: the build tree may lie where it cannot go.
class AppAsNobody : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another account";
    fs::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    program = reachable_copy(scratch / "installed");
  }

  TarnwickProcess& start() {
    run.emplace(home, std::map<std::string, std::string>{},
                std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}, program);
    EXPECT_TRUE(run->wait_until_watching(drop, hang_after)) << run->errors();
    return *run;
  }

  ScratchDir scratch;
  fs::path home = scratch / "home";
  fs::path drop = home / "Pictures" / "tarnwick";
  fs::path program;
  std::optional<TarnwickProcess> run;
};

// Another account's PDF, hard-linked into the folder: it can neither be
// leased nor was it written here, yet it converts, and only our name for it
// goes. The PDF is root's, so that the file is someone else's.
TEST_F(AppAsNobody, AHardLinkToSomeoneElsesPdfConvertsAndHoldsUpNothing) {
  place_copy(fixture("three_pages.pdf"), scratch / "shared.pdf");  // root's, readable by all
  TarnwickProcess& app = start();
  fs::create_hard_link(scratch / "shared.pdf", drop / "linked.pdf");
  place_copy(fixture("three_pages.pdf"), drop / "next.pdf");
  ASSERT_EQ(::chown((drop / "next.pdf").c_str(), 65534, 65534), 0);
  const auto lines = app.wait_for_lines(2, hang_after);
  EXPECT_EQ(texts(lines), (std::vector<std::string>{done_prefix + (drop / "linked.pdf").string(),
                                                    done_prefix + (drop / "next.pdf").string()}))
      << app.errors();
  EXPECT_EQ(file_bytes(scratch / "shared.pdf"), file_bytes(fixture("three_pages.pdf")));
}

// An engine that is there but that this account may not reach is said to
// be so, not to be missing: the document gets the line, and stays.
TEST_F(AppAsNobody, AnEngineItCannotReachIsSaidToBeUnreachable) {
  fs::permissions(scratch / "installed" / "libexec", fs::perms::owner_all);  // root's alone
  TarnwickProcess& app = start();
  place_copy(fixture("three_pages.pdf"), drop / "report.pdf");
  ASSERT_EQ(::chown((drop / "report.pdf").c_str(), 65534, 65534), 0);
  const auto lines = app.wait_for_lines(1, hang_after);
  ASSERT_EQ(lines.size(), 1u) << app.errors();
  EXPECT_EQ(lines[0].text, error_prefix + (drop / "report.pdf").string() + ": cannot reach the PDF engine " +
                               (scratch / "installed" / "libexec" / "tarnwick" / "tarnwick-convert").string() +
                               ": Permission denied");
  EXPECT_TRUE(fs::exists(drop / "report.pdf"));
}

// A new document moved over the one being converted is not deleted in its
// place: the first conversion says so, and the new one converts in turn.
TEST_F(App, APdfReplacedWhileBeingConvertedSurvivesAndConverts) {
  TarnwickProcess& run = start();
  place_copy(fixture("slow.pdf"), drop / "report.pdf");
  ASSERT_TRUE(wait_until([&] { return fs::exists(drop / "report_1.png"); }, hang_after));
  place_copy(fixture("three_pages.pdf"), home / "newer.pdf");
  fs::rename(home / "newer.pdf", drop / "report.pdf");
  const auto lines = run.wait_for_lines(2, hang_after);
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(texts(lines));
  EXPECT_EQ(lines[0].text, error_prefix + (drop / "report.pdf").string() +
                               " was replaced while being converted; the new file is left as it is");
  EXPECT_EQ(lines[1].text, done_prefix + (drop / "report.pdf").string());
  EXPECT_EQ(read_png_header(drop / "report_1.png").width, 1224u) << "the new document's first page";
  EXPECT_EQ(read_png_header(drop / "report_36.png").width, 5760u) << "the old document's last page";
}

// A name can hold any byte but "/" and NUL; none of them may split the line
// or start one that others would read as ours.
TEST_F(App, AFileNameCannotSplitOrForgeAProgressLine) {
  TarnwickProcess& run = start();
  place_copy(fixture("three_pages.pdf"), drop / "ok\nError: injected\r\x1b[2K.pdf");
  run.wait_for_lines(1, hang_after);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(texts(run.lines()),
            std::vector<std::string>{done_prefix + drop.string() + "/ok\\x0AError: injected\\x0D\\x1B[2K.pdf"});
  EXPECT_EQ(entries(drop).size(), 3u) << "three pages, and the PDF gone";
}

// Signals the kernel sends on its own, to a lease holder or a writer whose
// reader has gone, must not end the program.
TEST_F(App, SignalsFromTheKernelDoNotEndIt) {
  TarnwickProcess& run = start();
  for (const int number : {SIGIO, SIGPIPE, SIGXFSZ}) run.signal(number);
  place_copy(fixture("three_pages.pdf"), drop / "after.pdf");
  EXPECT_EQ(texts(run.wait_for_lines(1, hang_after)), std::vector<std::string>{done_prefix + (drop / "after.pdf").string()});
  EXPECT_FALSE(run.wait_for_exit(100ms).has_value());
}

// Killed outright in the middle of a page: the PDF is whole, every page
// under its own name is a complete PNG, and nothing hidden is left behind.
TEST_F(App, KilledMidConversionLeavesThePdfAndOnlyWholePages) {
  TarnwickProcess& run = start();
  place_copy(fixture("slow.pdf"), drop / "long.pdf");
  ASSERT_TRUE(wait_until([&] { return fs::exists(drop / "long_2.png"); }, hang_after));
  std::this_thread::sleep_for(150ms);  // well into a later page
  run.signal(SIGKILL);
  ASSERT_TRUE(run.wait_for_exit(hang_after).has_value());
  EXPECT_EQ(file_bytes(drop / "long.pdf"), file_bytes(fixture("slow.pdf")));
  for (const std::string& name : entries(drop)) {
    if (name == "long.pdf") continue;
    EXPECT_EQ(name.rfind("long_", 0), 0u) << name << " left behind";
    EXPECT_EQ(png_stream_fault(drop / name), "") << name;
  }
}

// A drop folder on a network share or a user-space file system: what
// another machine writes there is never announced, yet converts; what was
// there at start does not.
TEST_F(App, APdfWrittenByAnotherMachineIntoAFuseFolderConverts) {
  ScratchDir share;
  place_copy(fixture("three_pages.pdf"), share / "old.pdf");
  fs::create_directories(drop);
  const FuseMirror mirror(share.path(), drop);
  if (!mirror.mounted()) GTEST_SKIP() << mirror.error();
  TarnwickProcess& run = start();
  place_copy(fixture("three_pages.pdf"), share / "remote.pdf");
  const auto lines = run.wait_for_lines(1, hang_after);
  ASSERT_EQ(texts(lines), std::vector<std::string>{done_prefix + (drop / "remote.pdf").string()}) << run.errors();
  // FUSE keeps a removed file under a hidden name while it is still open,
  // for the moment until the document is let go of.
  const std::vector<std::string> left{"old.pdf", "remote_1.png", "remote_2.png", "remote_3.png"};
  EXPECT_TRUE(wait_until([&] { return entries(share.path()) == left; }, hang_after))
      << ::testing::PrintToString(entries(share.path()));
  std::this_thread::sleep_for(2500ms);  // another look at the folder
  EXPECT_EQ(run.lines().size(), 1u);
  const std::string errors = run.errors();
  const std::string notice = "is on a user-space file system (FUSE), whose changes made elsewhere are not reported: "
                             "it is looked at every 2 s for new PDFs";
  const auto first = errors.find(notice);
  EXPECT_NE(first, std::string::npos) << errors;
  EXPECT_EQ(errors.find(notice, first + 1), std::string::npos) << errors;
}

// However the drop folder goes away while tarnwick runs, it is made again
// (with Pictures, where that went too), said once, and PDFs dropped into
// it convert as before.
struct FolderGoing {
  const char* how;
  void (*go)(const fs::path& home, const fs::path& drop);
};

void PrintTo(const FolderGoing& c, std::ostream* os) { *os << c.how; }

class AppFolderGoing : public App, public ::testing::WithParamInterface<FolderGoing> {};

TEST_P(AppFolderGoing, ItIsMadeAgainAndConvertsAsBefore) {
  TarnwickProcess& run = start();
  GetParam().go(home.path(), drop);
  const std::string notice = "the drop folder " + drop.string() +
                             " was removed or moved away; it was made again and is watched again";
  ASSERT_TRUE(wait_until([&] { return run.errors().find(notice) != std::string::npos; }, hang_after))
      << run.errors();
  ASSERT_TRUE(run.wait_until_watching(drop, hang_after)) << run.errors();
  place_copy(fixture("three_pages.pdf"), drop / "report.pdf");
  EXPECT_EQ(texts(run.wait_for_lines(1, hang_after)), std::vector<std::string>{done_prefix + (drop / "report.pdf").string()});
  EXPECT_EQ(entries(drop), (std::vector<std::string>{"report_1.png", "report_2.png", "report_3.png"}));
  const std::string errors = run.errors();
  EXPECT_EQ(errors.find(notice, errors.find(notice) + 1), std::string::npos) << errors;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, AppFolderGoing,
    ::testing::Values(FolderGoing{"Removed", [](const fs::path&, const fs::path& d) { fs::remove_all(d); }},
                      FolderGoing{"MovedAway", [](const fs::path& h, const fs::path& d) { fs::rename(d, h / "kept"); }},
                      FolderGoing{"PicturesMovedAway",
                                  [](const fs::path& h, const fs::path&) { fs::rename(h / "Pictures", h / "Old"); }},
                      // As `rm -r` goes: the drop folder first, what else
                      // Pictures holds a moment later, Pictures last.
                      FolderGoing{"PicturesRemoved",
                                  [](const fs::path& h, const fs::path& d) {
                                    std::ofstream(h / "Pictures" / "holiday.jpg") << "a photo";
                                    fs::remove_all(d);
                                    std::this_thread::sleep_for(500ms);
                                    fs::remove(h / "Pictures" / "holiday.jpg");
                                    fs::remove(h / "Pictures");
                                  }}),
    [](const auto& info) { return std::string(info.param.how); });

// Where the folder cannot be made again yet, tarnwick says so once and
// keeps trying; PDFs in a folder moved back in its place stay, as at start.
TEST_F(App, AFolderThatCannotBeMadeAgainYetIsTriedAgainAndOneMovedBackKeepsItsPdfs) {
  TarnwickProcess& run = start();
  std::ofstream(home / "Pictures.file") << "in the way";
  fs::rename(home / "Pictures", home / "Pictures.moved");
  fs::rename(home / "Pictures.file", home / "Pictures");
  const std::string waiting = "the drop folder " + drop.string() +
                              " was removed or moved away and cannot be made again yet (";
  ASSERT_TRUE(wait_until([&] { return run.errors().find(waiting) != std::string::npos; }, hang_after))
      << run.errors();
  std::this_thread::sleep_for(4500ms);  // two more tries
  // The folder comes back as it was, with a PDF that arrived while away.
  place_copy(fixture("three_pages.pdf"), home / "Pictures.moved" / "tarnwick" / "while_away.pdf");
  fs::remove(home / "Pictures");
  fs::rename(home / "Pictures.moved", home / "Pictures");
  const std::string back = "the drop folder " + drop.string() + " was removed or moved away; it is back and is watched again";
  ASSERT_TRUE(wait_until([&] { return run.errors().find(back) != std::string::npos; }, hang_after)) << run.errors();
  ASSERT_TRUE(run.wait_until_watching(drop, hang_after)) << run.errors();
  place_copy(fixture("three_pages.pdf"), drop / "new.pdf");
  EXPECT_EQ(texts(run.wait_for_lines(1, hang_after)), std::vector<std::string>{done_prefix + (drop / "new.pdf").string()});
  EXPECT_EQ(entries(drop), (std::vector<std::string>{"new_1.png", "new_2.png", "new_3.png", "while_away.pdf"}));
  const std::string errors = run.errors();
  EXPECT_EQ(errors.find(waiting, errors.find(waiting) + 1), std::string::npos) << errors;
}

// A document whose page names would outgrow the file system's limit at page
// 10 is refused whole, with one line, before page 1 is written.
TEST_F(App, APdfWhosePageNamesWouldNotFitGetsOneLineAndNoPages) {
  TarnwickProcess& run = start();
  const long name_max = ::pathconf(drop.c_str(), _PC_NAME_MAX);
  ASSERT_GT(name_max, 16);
  const fs::path pdf = drop / (std::string(static_cast<std::size_t>(name_max) - 6, 'n') + ".pdf");
  place_copy(fixture("ten_pages.pdf"), pdf);
  const auto lines = run.wait_for_lines(1, hang_after);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text.rfind(error_prefix + pdf.string() +
                                    ": the names of its pages are too long for this file system: ",
                                0),
            0u)
      << lines[0].text;
  EXPECT_EQ(entries(drop), std::vector<std::string>{pdf.filename().string()});
}

// A folder where nothing can be written any more: the line names the
// document first, as every line does.
TEST_F(App, AnErrorAboutTheFolderStartsWithTheDocument) {
  fs::create_directories(drop);
  SmallDisk disk(drop, "8m");
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  TarnwickProcess& run = start();
  place_copy(fixture("three_pages.pdf"), drop / "report.pdf");
  ASSERT_TRUE(disk.make_read_only());  // well within the settling pause
  const auto lines = run.wait_for_lines(1, hang_after);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, error_prefix + (drop / "report.pdf").string() + ": cannot create a file in " +
                               drop.string() + ": Read-only file system");
  EXPECT_EQ(entries(drop), std::vector<std::string>{"report.pdf"});
}

// A page-count bomb dropped into a small disk: one line saying the disk's
// floor was reached, the PDF kept whole, nothing hidden left behind, and
// the next document still converts.
struct DiskCase {
  const char* name;
  const char* fixture;
  const char* disk;
  // What the line says after the document's name, and what after that.
  std::string starts;
  std::string says;
  // Whether pages it wrote before the disk's floor stay.
  bool pages_stay;
};

void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class AppDisk : public App, public ::testing::WithParamInterface<DiskCase> {};

// One document never fills the disk: a page count beyond its room is
// refused before any page, and pages that reach its floor stop there.
TEST_P(AppDisk, StaysAboveItsFloorWithOneLine) {
  const DiskCase& c = GetParam();
  fs::create_directories(drop);
  const SmallDisk small_disk(drop, c.disk);
  if (!small_disk.mounted()) GTEST_SKIP() << small_disk.error();
  TarnwickProcess& run = start();
  place_copy(fixture(c.fixture), drop / "bomb.pdf");
  const auto lines = run.wait_for_lines(1, hang_after);
  ASSERT_EQ(lines.size(), 1u) << run.errors();
  const std::string named = error_prefix + (drop / "bomb.pdf").string() + ": ";
  EXPECT_EQ(lines[0].text.rfind(named + c.starts, 0), 0u) << lines[0].text;
  EXPECT_NE(lines[0].text.find(c.says), std::string::npos) << lines[0].text;
  EXPECT_TRUE(file_bytes(drop / "bomb.pdf") == file_bytes(fixture(c.fixture))) << "the PDF changed";
  int pages = 0;
  for (const std::string& name : entries(drop)) {
    EXPECT_NE(name.rfind(".tarnwick-", 0), 0u) << name << " left behind";
    if (name.rfind("bomb_", 0) == 0) {
      ++pages;
      fs::remove(drop / name);
    }
  }
  EXPECT_EQ(pages > 0, c.pages_stay) << pages << " pages";
  place_copy(fixture("three_pages.pdf"), drop / "next.pdf");
  const auto after = run.wait_for_lines(2, hang_after);
  ASSERT_EQ(after.size(), 2u) << run.errors();
  EXPECT_EQ(after[1].text, done_prefix + (drop / "next.pdf").string());
}

INSTANTIATE_TEST_SUITE_P(
    Documents, AppDisk,
    ::testing::Values(DiskCase{"PageCountBomb", "page_bomb.pdf", "8m", "it has 5000 pages",
                               "more than the disk has room for", false},
                      DiskCase{"PagesToTheFloor", "hundred_pages.pdf", "600k", "cannot write ",
                               "that a document must leave for everything else", true}),
    [](const auto& info) { return std::string(info.param.name); });

// One tarnwick per drop folder: a second start says so and ends, the first
// goes on alone; once the first is killed outright, a new one starts.
TEST_F(App, ASecondStartEndsAndTheFirstKeepsConverting) {
  TarnwickProcess& first = start();
  TarnwickProcess second(home.path());
  const auto status = second.wait_for_exit(hang_after);
  ASSERT_TRUE(status.has_value()) << "a second tarnwick kept running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  EXPECT_NE(second.errors().find("already running for " + drop.string()), std::string::npos) << second.errors();

  place_copy(fixture("three_pages.pdf"), drop / "one.pdf");
  EXPECT_EQ(texts(first.wait_for_lines(1, hang_after)), std::vector<std::string>{done_prefix + (drop / "one.pdf").string()});

  first.signal(SIGKILL);
  ASSERT_TRUE(first.wait_for_exit(hang_after).has_value());
  TarnwickProcess third(home.path());
  ASSERT_TRUE(third.wait_until_watching(drop, hang_after)) << third.errors();
  place_copy(fixture("three_pages.pdf"), drop / "two.pdf");
  EXPECT_EQ(texts(third.wait_for_lines(1, hang_after)), std::vector<std::string>{done_prefix + (drop / "two.pdf").string()});
}

// Another account that can open the drop folder holds a lock on it, as the
// old instance lock was: tarnwick starts regardless, and converts.
TEST(AppAsAnotherAccount, ALockHeldByAnotherAccountDoesNotKeepItFromStarting) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to lock as another account";
  ScratchDir home;
  const fs::path drop = home / "Pictures" / "tarnwick";
  fs::create_directories(drop);
  fs::permissions(home.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Only system calls between fork and exit: this process has threads.
    const gid_t nobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
        ::setresuid(nobody, nobody, nobody) != 0) {
      ::_exit(2);
    }
    const int fd = ::open(drop.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(3);
    (void)!::write(ready[1], "1", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char held = 0;
  const bool locked = ::read(ready[0], &held, 1) == 1;
  ::close(ready[0]);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{holder};
  ASSERT_TRUE(locked) << "the other account could not lock the drop folder";

  TarnwickProcess run(home.path());
  ASSERT_TRUE(run.wait_until_watching(drop, hang_after)) << run.errors();
  place_copy(fixture("three_pages.pdf"), drop / "report.pdf");
  EXPECT_EQ(texts(run.wait_for_lines(1, hang_after)), std::vector<std::string>{done_prefix + (drop / "report.pdf").string()})
      << run.errors();
}

TEST(AppStart, FailsClearlyWhenTheDropFolderCannotBeMade) {
  ScratchDir scratch;
  std::ofstream(scratch / "home") << "a file where the home folder should be";
  TarnwickProcess run(scratch / "home");
  const auto status = run.wait_for_exit(hang_after);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "status " << *status;
}

}  // namespace
