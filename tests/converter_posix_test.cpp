// What converting one PDF promises on a POSIX system, where accounts, links,
// mounts and processes let a test arrange what Windows would not: a name too
// long for its pages, a PDF that cannot be deleted, links, a full disk, and
// memory measured from outside.
#include <gtest/gtest.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "converter/converter.h"
#include "converter/cpus.h"
#include "files/files.h"
#include "tests/support.h"

namespace fs = std::filesystem;
using tarnwick::convert_pdf;
using namespace tarnwick::test;
using std::chrono::hours;
using std::chrono::seconds;

namespace {

std::string file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

tarnwick::Limits limits(std::chrono::milliseconds page, std::chrono::milliseconds document,
                        std::size_t memory = tarnwick::Limits{}.memory) {
  return {page, document, memory};
}

// Runs `work` in a child process, so that it can become another account or
// be measured on its own, and returns what it returned; "" if the child did
// not end normally.
std::string in_child(const std::function<std::string()>& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const std::string said = work();
    [[maybe_unused]] auto written = ::write(pipe_fds[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    ADD_FAILURE() << "the child process did not end normally";
    return "";
  }
  return said;
}

// A document whose page names would not all fit the file system's limit is
// refused before any page is written: none left behind to orphan, however
// far its names would have fitted.
struct LongName {
  const char* what;
  const char* fixture;
  std::size_t longer_than_limit;  // the PDF's name, less the room "_N.png" needs
};
void PrintTo(const LongName& c, std::ostream* os) { *os << c.what; }

class ConvertLongName : public ::testing::TestWithParam<LongName> {};

TEST_P(ConvertLongName, IsRefusedBeforeAnyPageIsWritten) {
  ScratchDir dir;
  const long name_max = ::pathconf(dir.path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(name_max, 16);
  // The page names are the PDF's name less ".pdf", then "_N.png".
  const std::size_t base = static_cast<std::size_t>(name_max) - GetParam().longer_than_limit;
  const std::string name = std::string(base, 'n') + ".pdf";
  place_copy(fixture(GetParam().fixture), dir / name);
  try {
    convert_pdf(dir / name);
    FAIL() << "converted without an error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("the names of its pages are too long for this file system"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{name});
}

INSTANTIATE_TEST_SUITE_P(
    Names, ConvertLongName,
    ::testing::Values(
        // "_1.png" in place of ".pdf" is two bytes longer: page 1 does not fit.
        LongName{"NoPageFits", "three_pages.pdf", 4},
        // Pages 1 to 9 fit exactly; page 10's name is one byte too long.
        LongName{"PagesOneToNineWouldFit", "ten_pages.pdf", 6}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(Convert, PdfThatCannotBeDeletedStaysAfterAllPagesAreWritten) {
  // A sticky folder where the PDF belongs to someone else: the pages can be
  // created, the PDF cannot be removed. Needs a second account to be someone
  // else, so the conversion runs as "nobody" in a child process.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to convert as another account";
  ScratchDir scratch;
  const fs::path dir = scratch / "shared";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit);
  place_copy(fixture("three_pages.pdf"), dir / "report.pdf");

  const std::string message = in_child([&]() -> std::string {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return "cannot become nobody";
    try {
      convert_pdf(dir / "report.pdf");
    } catch (const std::exception& e) {
      return e.what();
    }
    return "converted without an error";
  });
  EXPECT_NE(message.find("cannot delete"), std::string::npos) << message;
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"report.pdf", "report_1.png", "report_2.png", "report_3.png"}));
}

// A link the user made into the folder converts what it points to, beside
// the link; only the link goes, and the document it names is untouched.
TEST(Convert, ASymbolicLinkToAPdfConvertsItsTargetAndRemovesOnlyTheLink) {
  ScratchDir dir;
  ScratchDir elsewhere;
  place_copy(fixture("three_pages.pdf"), elsewhere / "original.pdf");
  fs::create_symlink(elsewhere / "original.pdf", dir / "link.pdf");
  convert_pdf(dir / "link.pdf");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"link_1.png", "link_2.png", "link_3.png"}));
  EXPECT_EQ(file_bytes(elsewhere / "original.pdf"), file_bytes(fixture("three_pages.pdf")));
}

TEST(Convert, ASymbolicLinkMadeByAnotherAccountIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a link that belongs to another account";
  ScratchDir dir;
  ScratchDir elsewhere;
  place_copy(fixture("three_pages.pdf"), elsewhere / "private.pdf");
  fs::create_symlink(elsewhere / "private.pdf", dir / "link.pdf");
  ASSERT_EQ(::lchown((dir / "link.pdf").c_str(), 65534, 65534), 0);
  try {
    convert_pdf(dir / "link.pdf");
    FAIL() << "followed the link";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("made by another account"), std::string::npos) << e.what();
  }
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"link.pdf"});
}

// The link that was checked is the one followed: another account that
// swaps in a link of its own, to a file only we may read, right after the
// check, gets nothing of that file.
fs::path swap_target;

void swap_in_another_link(const fs::path& link) {
  const fs::path swapped = link.parent_path() / "swapped.lnk";
  fs::create_symlink(swap_target, swapped);
  if (::geteuid() == 0) (void)!::lchown(swapped.c_str(), 65534, 65534);
  fs::rename(swapped, link);
}

TEST(Convert, ALinkSwappedAfterItsCheckIsNotFollowed) {
  ScratchDir dir;
  ScratchDir elsewhere;
  place_copy(fixture("three_pages.pdf"), elsewhere / "mine.pdf");
  place_copy(fixture("ten_pages.pdf"), elsewhere / "private.pdf");
  fs::permissions(elsewhere / "private.pdf", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(elsewhere / "mine.pdf", dir / "link.pdf");
  swap_target = elsewhere / "private.pdf";
  tarnwick::files::testing::before_opening = swap_in_another_link;
  struct Unset {
    ~Unset() { tarnwick::files::testing::before_opening = nullptr; }
  } unset;
  try {
    convert_pdf(dir / "link.pdf");
    FAIL() << "the swapped-in link was removed as if it were the one converted";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("replaced while being converted"), std::string::npos) << e.what();
  }
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"link.pdf", "link_1.png", "link_2.png", "link_3.png"}))
      << "the checked link's three pages, not the ten of the swapped-in link's file";
  EXPECT_EQ(fs::read_symlink(dir / "link.pdf"), elsewhere / "private.pdf") << "the swapped-in link stays";
  EXPECT_EQ(file_bytes(elsewhere / "private.pdf"), file_bytes(fixture("ten_pages.pdf")));
}

// A full disk stops the conversion with the system's own words; the PDF and
// every page written before stay whole, and no page appears cut short.
TEST(Convert, AFullDiskKeepsThePdfAndNoPageIsCutShort) {
  ScratchDir scratch;
  const fs::path disk = scratch / "disk";
  fs::create_directory(disk);
  // Room for the PDF and its first page (450 KB), not its second (520 KB).
  const SmallDisk small_disk(disk, "700k");
  if (!small_disk.mounted()) GTEST_SKIP() << small_disk.error();
  place_copy(fixture("tall.pdf"), disk / "report.pdf");
  try {
    convert_pdf(disk / "report.pdf");
    FAIL() << "converted without an error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("cannot write " + (disk / "report_2.png").string() +
                                         ": No space left on device"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(file_bytes(disk / "report.pdf"), file_bytes(fixture("tall.pdf")));
  for (const std::string& name : entries(disk)) {
    if (name == "report.pdf") continue;
    EXPECT_EQ(name.rfind("report_", 0), 0u) << name << " left behind";
    EXPECT_EQ(png_stream_fault(disk / name), "") << name;
  }
}

// A document that lists one page five thousand times stops at the disk's
// floor (2 % of this 8 MiB disk) with a line that says so, not once the
// disk is full: the PDF and every page before stay whole.
TEST(Convert, APageCountBombStopsAtTheDiskFloor) {
  ScratchDir scratch;
  const fs::path disk = scratch / "disk";
  fs::create_directory(disk);
  const SmallDisk small_disk(disk, "8m");
  if (!small_disk.mounted()) GTEST_SKIP() << small_disk.error();
  place_copy(fixture("page_bomb.pdf"), disk / "bomb.pdf");
  try {
    convert_pdf(disk / "bomb.pdf");
    FAIL() << "converted without an error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("less than the 164 KiB that a document must leave for everything else"),
              std::string::npos)
        << e.what();
  }
  struct statvfs left {};
  ASSERT_EQ(::statvfs(disk.c_str(), &left), 0);
  EXPECT_GT(std::uint64_t{left.f_bavail} * left.f_frsize, 100u << 10) << "the disk was filled";
  EXPECT_EQ(file_bytes(disk / "bomb.pdf"), file_bytes(fixture("page_bomb.pdf")));
  const std::vector<std::string> names = entries(disk);
  EXPECT_GT(names.size(), 100u) << "pages before the floor are written";
  for (const std::string& name : names) {
    if (name == "bomb.pdf") continue;
    EXPECT_EQ(name.rfind("bomb_", 0), 0u) << name << " left behind";
  }
  EXPECT_EQ(png_stream_fault(disk / "bomb_1.png"), "");
}

// Memory stays near that of an ordinary page whatever a small file claims.
// Measured in a child process: how far its resident memory rose above what
// it started with, by the kernel's own high-water mark.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool measures_memory = false;  // the sanitizer's shadow memory swamps the figure
#else
constexpr bool measures_memory = true;
#endif

long status_kilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

struct BombCase {
  const char* pdf;
  long max_megabytes;
};

void PrintTo(const BombCase& c, std::ostream* os) { *os << c.pdf; }

class MemoryCeiling : public ::testing::TestWithParam<BombCase> {};

TEST_P(MemoryCeiling, HoldsWhateverTheDocumentClaims) {
  if (!measures_memory) GTEST_SKIP() << "peak memory is not meaningful under AddressSanitizer";
  ScratchDir dir;
  place_copy(fixture(GetParam().pdf), dir / "bomb.pdf");
  // The most memory it held above what it started with: "<KB> <outcome>".
  const std::string report = in_child([&] {
    std::ofstream("/proc/self/clear_refs") << "5";  // restarts the high-water mark
    const long before = status_kilobytes("VmRSS:");
    std::string outcome = "converted without an error";
    try {
      convert_pdf(dir / "bomb.pdf", limits(seconds(60), hours(1), std::size_t{256} << 20));
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    return std::to_string(status_kilobytes("VmHWM:") - before) + " " + outcome;
  });
  const auto space = report.find(' ');
  ASSERT_NE(space, std::string::npos) << report;
  EXPECT_LT(std::stol(report.substr(0, space)) / 1024, GetParam().max_megabytes) << "MB more at most";
  EXPECT_EQ(report.find("converted without an error"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "bomb.pdf"));
}

// The ceiling is 256 MB here; the image gets that far before it fails.
INSTANTIATE_TEST_SUITE_P(Bombs, MemoryCeiling,
                         ::testing::Values(BombCase{"wide_page.pdf", 100}, BombCase{"wide_soft_mask.pdf", 100},
                                           BombCase{"jpx_bomb.pdf", 350}, BombCase{"jpeg_bomb.pdf", 100},
                                           BombCase{"jpeg_coefficients.pdf", 100}),
                         [](const auto& info) {
                           std::string name = info.param.pdf;
                           return name.substr(0, name.find('.'));
                         });

// A cgroup's cpu.max as whole CPUs: a share of one is one, and no quota or
// text that is none leaves the count to the affinity mask.
TEST(UsableCpus, ACgroupQuotaIsReadAsWholeCpusRoundedUp) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2}, {"150000 100000\n", 2}, {"50000 100000\n", 1},
      {"1000 100000", 1},              {"100000 100000", 1},    {"", std::nullopt},      {"-1 100000", std::nullopt},
      {"200000", std::nullopt},        {"2e5 100000", std::nullopt}, {"200000 0", std::nullopt}};
  for (const auto& [text, cpus] : cases) EXPECT_EQ(tarnwick::cpus_of_quota(text), cpus) << '"' << text << '"';
}

// A group is held to its own quota and to those of the groups above it,
// its hierarchy's top one included; /proc/self/cgroup names it.
TEST(UsableCpus, TheFewestCpusOfAGroupAndThoseAboveItCount) {
  ScratchDir root;
  fs::create_directories(root / "user.slice" / "session.scope");
  const auto quota = [&](const fs::path& folder, const std::string& text) { std::ofstream(folder / "cpu.max") << text; };
  const std::string self = "1:name=systemd:/user.slice/session.scope\n0::/user.slice/session.scope\n";
  EXPECT_EQ(tarnwick::cgroup_cpus(root.path(), self), std::nullopt) << "no quota anywhere";
  quota(root / "user.slice" / "session.scope", "max 100000\n");
  quota(root / "user.slice", "250000 100000\n");
  EXPECT_EQ(tarnwick::cgroup_cpus(root.path(), self), 3);
  quota(root / "user.slice" / "session.scope", "50000 100000\n");
  EXPECT_EQ(tarnwick::cgroup_cpus(root.path(), self), 1);
  quota(root.path(), "max 100000\n");
  EXPECT_EQ(tarnwick::cgroup_cpus(root.path(), "0::/\n"), std::nullopt);
  quota(root.path(), "400000 100000\n");
  EXPECT_EQ(tarnwick::cgroup_cpus(root.path(), "0::/\n"), 4) << "a container's own group";
  EXPECT_EQ(tarnwick::cgroup_cpus(root.path(), "1:cpu:/user.slice\n"), std::nullopt) << "cgroup v1 only";
  EXPECT_EQ(tarnwick::cgroup_cpus(root.path(), "0::/../../etc\n"), std::nullopt);
}

// What taskset leaves a process, whatever the machine has.
TEST(UsableCpus, FollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
  }
  ASSERT_FALSE(allowed.empty());
  const int most = tarnwick::usable_cpus();
  EXPECT_GE(most, 1);
  EXPECT_LE(most, static_cast<int>(allowed.size()));
  for (std::size_t take : {std::size_t{1}, std::size_t{2}}) {
    if (take > allowed.size()) break;
    int seen = 0;
    // On a thread of its own, whose mask this is.
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < take; ++i) CPU_SET(allowed[i], &some);
      if (::sched_setaffinity(0, sizeof some, &some) == 0) seen = tarnwick::usable_cpus();
    }).join();
    EXPECT_EQ(seen, std::min(static_cast<int>(take), most)) << take << " CPUs allowed";
  }
}

// A page file handed over for writing, its writers then locked out: as
// long as anything can still write it (a descriptor, or a shared writable
// mapping whose descriptor is gone), the kernel says so, and once nothing
// can, it is named as it is, with the permissions given.
struct Writer {
  const char* name;
  // Takes hold of the file handed over as `handle`; returns how to let go.
  std::function<std::function<void()>(int handle)> hold;
};

void PrintTo(const Writer& writer, std::ostream* os) { *os << writer.name; }

class LockingOutWriters : public ::testing::TestWithParam<Writer> {};

TEST_P(LockingOutWriters, SeesEveryWriterLeftAndNamesThePageOnceThereIsNone) {
  ScratchDir dir;
  const tarnwick::files::OutputFolder folder(dir.path());
  tarnwick::files::PageFile page = folder.create_page_file(dir / "page.png", 0600);
  const int handle = static_cast<int>(page.handle());
  ASSERT_EQ(::write(handle, "a page", 6), 6);
  const std::function<void()> let_go = GetParam().hold(handle);
  page.give_up_writing();
  EXPECT_EQ(page.lock_out_writers(), tarnwick::files::PageFile::Writers::some);
  let_go();
  ASSERT_EQ(page.lock_out_writers(), tarnwick::files::PageFile::Writers::none);
  page.commit_as(dir / "page.png", 0644);
  EXPECT_EQ(file_bytes(dir / "page.png"), "a page");
  struct stat named {};
  ASSERT_EQ(::stat((dir / "page.png").c_str(), &named), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(named.st_mode & 07777, 0644 & ~mask);
}

INSTANTIATE_TEST_SUITE_P(
    Files, LockingOutWriters,
    ::testing::Values(Writer{"descriptor",
                             [](int handle) -> std::function<void()> {
                               const int kept = ::dup(handle);
                               return [kept] { ::close(kept); };
                             }},
                      Writer{"shared_writable_mapping",
                             [](int handle) -> std::function<void()> {
                               // The file is handed over for writing only;
                               // one opened anew for reading and writing can
                               // be mapped.
                               const std::string self = "/proc/self/fd/" + std::to_string(handle);
                               const int both = ::open(self.c_str(), O_RDWR);
                               void* map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, both, 0);
                               ::close(both);
                               EXPECT_NE(map, MAP_FAILED);
                               return [map] { ::munmap(map, 4096); };
                             }}),
    [](const auto& info) { return std::string(info.param.name); });

// Whoever opens the page for writing while it is checked (a lease breaking,
// even when the opener does not wait for it) keeps it from being named.
TEST(LockingOutWriters, APageOpenedForWritingOnceLockedIsNotNamed) {
  // The breaking lease signals its holder, as tarnwick ignores it.
  std::signal(SIGIO, SIG_IGN);
  ScratchDir dir;
  const tarnwick::files::OutputFolder folder(dir.path());
  tarnwick::files::PageFile page = folder.create_page_file(dir / "page.png", 0600);
  const std::string self = "/proc/self/fd/" + std::to_string(page.handle());
  const int reader = ::open(self.c_str(), O_RDONLY);  // a name for it once ours is given up
  page.give_up_writing();
  ASSERT_EQ(page.lock_out_writers(), tarnwick::files::PageFile::Writers::none);
  const std::string again = "/proc/self/fd/" + std::to_string(reader);
  const int opened = ::open(again.c_str(), O_WRONLY | O_NONBLOCK);
  EXPECT_EQ(opened, -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_THROW(page.commit_as(dir / "page.png", 0644), std::runtime_error);
  EXPECT_FALSE(fs::exists(dir / "page.png"));
  ::close(reader);
}

}  // namespace
