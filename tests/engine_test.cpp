// The PDF engine in a process of its own: what it may still do once
// confined, and what a crashed or stuck engine costs (one line, nothing of
// the user's).
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <linux/sockios.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/confine.h"
#include "tests/engine_mishap.h"
#include "tests/support.h"
#include "watcher/notifier.h"
#include "watcher/pdf_converter_handler.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// Runs `body` in a child process once it is confined as the engine confines
// itself; returns the child's wait status. What `body` returns is its exit
// status.
int run_confined(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    try {
      engine::confine({std::uint64_t{8} << 30, std::uint64_t{1} << 20, 64});
    } catch (...) {
      ::_exit(100);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(Confinement, RefusesEveryFileAndSocketButKeepsWhatWasOpen) {
  ScratchDir dir;
  const fs::path readable = dir / "readable.txt";
  std::ofstream(readable) << "text";
  const int kept = ::open((dir / "kept.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(kept, 0);
  const int status = run_confined([&] {
    if (::open(readable.c_str(), O_RDONLY) >= 0 || errno != EACCES) return 1;
    if (::open((dir / "new.txt").c_str(), O_WRONLY | O_CREAT, 0600) >= 0 || errno != EACCES) return 2;
    if (::socket(AF_INET, SOCK_STREAM, 0) >= 0 || errno != EACCES) return 3;
    if (::socket(AF_UNIX, SOCK_STREAM, 0) >= 0 || errno != EACCES) return 4;
    if (::write(kept, "page", 4) != 4) return 5;
    // Threads still start, and share its memory.
    std::atomic<int> seen = 0;
    std::thread([&] { seen = 7; }).join();
    if (seen != 7) return 6;
    // What it needs of a file's flags and its own ceilings, still there.
    const int flags = ::fcntl(kept, F_GETFL);
    if (flags < 0 || ::fcntl(kept, F_SETFL, flags | O_NONBLOCK) != 0) return 7;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur != 64) return 8;
    return 0;
  });
  ::close(kept);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1, 2: a file opened; 3, 4: a socket made; 5: a file it held not written; "
                                       "6: no thread; 7: no file flags; 8: no ceilings; 100: not confined";
  EXPECT_FALSE(fs::exists(dir / "new.txt"));
  EXPECT_EQ(fs::file_size(dir / "kept.txt"), 4u);
}

struct EndingCase {
  const char* name;
  std::function<void(pid_t parent)> attempt;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class ConfinementEnds : public ::testing::TestWithParam<EndingCase> {};

// What the engine never needs ends it on the spot.
TEST_P(ConfinementEnds, TheProcessOnAnythingElse) {
  const pid_t parent = ::getpid();
  const int status = run_confined([&] {
    GetParam().attempt(parent);
    return 0;
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "it went on: exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGSYS);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ConfinementEnds,
    ::testing::Values(EndingCase{"fork", [](pid_t) { ::fork(); }},
                      EndingCase{"exec", [](pid_t) {
                                   char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
                                   ::execv("/bin/true", argv);
                                 }},
                      EndingCase{"ptrace", [](pid_t parent) { ::syscall(SYS_ptrace, PTRACE_ATTACH, parent, 0, 0); }},
                      EndingCase{"signal_another", [](pid_t parent) { ::kill(parent, 0); }},
                      // Nothing that reaches another process, whatever Landlock scopes.
                      EndingCase{"signal_another_thread", [](pid_t parent) { ::syscall(SYS_tgkill, parent, parent, 0); }},
                      EndingCase{"pidfd", [](pid_t parent) { ::syscall(SYS_pidfd_open, parent, 0); }},
                      EndingCase{"read_another_memory",
                                 [](pid_t parent) { ::syscall(SYS_process_vm_readv, parent, nullptr, 0, nullptr, 0, 0); }},
                      EndingCase{"limit_another",
                                 [](pid_t parent) {
                                   rlimit limit{};
                                   ::syscall(SYS_prlimit64, parent, RLIMIT_NOFILE, nullptr, &limit);
                                 }},
                      EndingCase{"set_own_limit",
                                 [](pid_t) {
                                   const rlimit limit{3, 3};
                                   ::setrlimit(RLIMIT_NOFILE, &limit);
                                 }},
                      EndingCase{"owner", [](pid_t parent) { ::fcntl(0, F_SETOWN, parent); }},
                      EndingCase{"owner_ex",
                                 [](pid_t parent) {
                                   f_owner_ex owner{F_OWNER_PID, parent};
                                   ::fcntl(0, F_SETOWN_EX, &owner);
                                 }},
                      EndingCase{"signal_on_input", [](pid_t) { ::fcntl(0, F_SETSIG, SIGSTOP); }},
                      EndingCase{"async", [](pid_t) { ::fcntl(0, F_SETFL, O_ASYNC); }},
                      EndingCase{"lease", [](pid_t) { ::fcntl(0, F_SETLEASE, F_RDLCK); }},
                      EndingCase{"notify", [](pid_t) { ::fcntl(0, F_NOTIFY, DN_MODIFY); }},
                      EndingCase{"owner_by_ioctl",
                                 [](pid_t parent) {
                                   int owner = parent;
                                   ::ioctl(0, FIOSETOWN, &owner);
                                 }},
                      EndingCase{"group_by_ioctl",
                                 [](pid_t parent) {
                                   int owner = parent;
                                   ::ioctl(0, SIOCSPGRP, &owner);
                                 }},
                      EndingCase{"vfork", [](pid_t) { ::syscall(SYS_vfork); }},
                      EndingCase{"clone_process", [](pid_t) { ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The engine processes the test's handler starts: the children of this
// process that run tarnwick-convert, by their command line. Their /exe is
// closed to all but root: an engine makes itself not dumpable.
std::vector<pid_t> engines() {
  std::vector<pid_t> found;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    pid_t pid = 0;
    while (children >> pid) {
      std::ifstream command("/proc/" + std::to_string(pid) + "/cmdline");
      std::string program;
      std::getline(command, program, '\0');
      if (fs::path(program).filename() == "tarnwick-convert") found.push_back(pid);
    }
  }
  return found;
}

// Whether this process holds a page file with no name yet in `folder`: the
// engine has begun a page.
bool page_begun(const fs::path& folder) {
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code failed;
    const std::string target = fs::read_symlink(fd.path(), failed).string();
    if (!failed && target.rfind(folder.string() + "/#", 0) == 0) return true;
  }
  return false;
}

struct Mishap {
  const char* name;
  int signal;
  Limits limits;
  // The line, but for the document's name in between.
  std::string starts;
  std::string ends;
};

void PrintTo(const Mishap& c, std::ostream* os) { *os << c.name; }

class EngineMishap : public ::testing::TestWithParam<Mishap> {};

// The engine crashes, or stops, in the middle of a document's pages.
TEST_P(EngineMishap, CostsOneLineAndNothingElse) {
  const Mishap& c = GetParam();
  expect_one_line_and_nothing_else(c.limits,
                                   {[] { return !engines().empty(); }, page_begun,
                                    [&] {
                                      for (const pid_t pid : engines()) ::kill(pid, c.signal);
                                    }},
                                   c.starts, c.ends);
}

// Each page's file is let go of once the page is named: a document of more
// pages than the engine may hold files converts whole.
TEST(Engine, ConvertsMorePagesThanItMayHoldFiles) {
  ScratchDir dir;
  place_copy(fixture("hundred_pages.pdf"), dir / "long.pdf");
  const auto notifier = ChangeNotifier::create();
  PDFConverterHandler handler(*notifier);
  ::testing::internal::CaptureStdout();
  handler.process_pdf(dir / "long.pdf");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "変換完了: " + (dir / "long.pdf").string() + "\n");
  EXPECT_TRUE(fs::exists(dir / "long_100.png"));
  EXPECT_FALSE(fs::exists(dir / "long.pdf"));
}

// A JPEG whose decoding would need more than the budget, in libjpeg's own
// buffer: one line for it, and the next document converts.
TEST(Engine, FailsAJpegPastTheBudgetAndConvertsTheNext) {
  ScratchDir dir;
  place_copy(fixture("jpeg_coefficients.pdf"), dir / "scan.pdf");
  place_copy(fixture("three_pages.pdf"), dir / "letter.pdf");
  const auto notifier = ChangeNotifier::create();
  Limits limits;
  limits.memory = std::size_t{256} << 20;
  PDFConverterHandler handler(*notifier, {}, limits);
  ::testing::internal::CaptureStdout();
  handler.process_pdf(dir / "scan.pdf");
  handler.process_pdf(dir / "letter.pdf");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Error: " + (dir / "scan.pdf").string() +
                ": cannot render page 1: it needs more memory than a document may take (256 MB)\n"
                "変換完了: " + (dir / "letter.pdf").string() + "\n");
  EXPECT_TRUE(fs::exists(dir / "scan.pdf"));
  EXPECT_FALSE(fs::exists(dir / "scan_1.png"));
  EXPECT_TRUE(fs::exists(dir / "letter_3.png"));
}

struct PermissionCase {
  unsigned document;
  unsigned umask;
  unsigned pages;
};

void PrintTo(const PermissionCase& c, std::ostream* os) {
  *os << std::oct << c.document << " under umask " << c.umask;
}

class PagePermissions : public ::testing::TestWithParam<PermissionCase> {};

// No page is readable by more accounts than its document was, and none by
// more than the umask allows.
TEST_P(PagePermissions, AreTheDocumentsLessTheUmask) {
  const PermissionCase& c = GetParam();
  ScratchDir dir;
  place_copy(fixture("three_pages.pdf"), dir / "statement.pdf");
  ASSERT_EQ(::chmod((dir / "statement.pdf").c_str(), c.document), 0);
  const auto notifier = ChangeNotifier::create();
  PDFConverterHandler handler(*notifier);
  const mode_t before = ::umask(c.umask);
  ::testing::internal::CaptureStdout();
  handler.process_pdf(dir / "statement.pdf");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ::umask(before);
  ASSERT_EQ(printed, "変換完了: " + (dir / "statement.pdf").string() + "\n");
  for (int page = 1; page <= 3; ++page) {
    struct stat written {};
    ASSERT_EQ(::stat((dir / ("statement_" + std::to_string(page) + ".png")).c_str(), &written), 0);
    EXPECT_EQ(written.st_mode & 0777, c.pages) << "page " << page << ": " << std::oct << (written.st_mode & 0777);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PagePermissions,
                         ::testing::Values(PermissionCase{0600, 022, 0600}, PermissionCase{0640, 022, 0640},
                                           PermissionCase{0666, 022, 0644}, PermissionCase{0644, 077, 0600},
                                           PermissionCase{0755, 022, 0644}));

// AddressSanitizer reports a fault and then aborts.
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* segv_ends_as = "SIGABRT";
#else
constexpr const char* segv_ends_as = "SIGSEGV";
#endif

Limits short_pages() {
  Limits limits;
  limits.page_time = 3s;
  return limits;
}

INSTANTIATE_TEST_SUITE_P(
    Engine, EngineMishap,
    ::testing::Values(Mishap{"crash", SIGSEGV, {}, "the PDF engine crashed on this document (",
                             std::string(segv_ends_as) + ")"},
                      Mishap{"abort", SIGABRT, {}, "the PDF engine crashed on this document (", "SIGABRT)"},
                      // Ended from outside, wherever it stopped.
                      Mishap{"stopped", SIGSTOP, short_pages(), "cannot render page ",
                             ": it took longer than the 3 s that a page may take"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
