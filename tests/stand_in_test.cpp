// The real tarnwick with a lying engine in its engine's place (the stand-in,
// confined as the engine confines itself): whatever the engine says or
// does costs its document one line, and the program goes on as before.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support.h"
#include "tests/tarnwick_process.h"
#include "watcher/page_check.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarnwick::test;

namespace {

const std::string done_prefix = "変換完了: ";

// Where the program and the engines lie.
enum class Layout {
  // bin/tarnwick and libexec/tarnwick/tarnwick-convert, the stand-in.
  installed,
  // A build folder's tarnwick with the real engine in its own libexec/,
  // and the stand-in planted in libexec/ beside the build folder.
  planted_above_build,
  // The same, without the real engine.
  only_planted_above_build,
  // As installed, in a libexec/tarnwick/ that any account may write to.
  installed_open_to_all,
};

// Whether no engine is run at all in `layout`: every document then gets
// the same line.
bool refused(Layout layout) {
  return layout == Layout::only_planted_above_build || layout == Layout::installed_open_to_all;
}

struct Row {
  const char* name;
  // The stand-in's orders: its behaviour, then "landlock=N" or "unconfined".
  const char* orders;
  // The line for lie.pdf, "{}" standing for its path: it starts with
  // `starts` and ends with `ends`.
  std::string starts;
  std::string ends;
  // What is left in the drop folder after it.
  std::vector<std::string> left;
  Layout layout = Layout::installed;
  // What the program's standard error must show once both documents are
  // done, if anything.
  std::function<void(const std::string& pdf, const std::string& errors)> check_errors = {};
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

std::string with_path(std::string text, const std::string& path) {
  const auto at = text.find("{}");
  if (at != std::string::npos) text.replace(at, 2, path);
  return text;
}

// The process's state letter (R, S, T...), or nothing once it is gone.
std::optional<char> state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  return text[close + 2];
}

// The process's ceilings, as the kernel lists them.
std::string limits_of(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  return std::string((std::istreambuf_iterator<char>(limits)), std::istreambuf_iterator<char>());
}

// Processes that run `program`, by their command line.
std::vector<pid_t> running(const fs::path& program) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream command(entry.path() / "cmdline");
    std::string first;
    std::getline(command, first, '\0');
    if (first == program.string()) found.push_back(std::stoi(name));
  }
  return found;
}

class StandIn : public ::testing::TestWithParam<Row> {};

TEST_P(StandIn, CostsOneLineAndTheProgramGoesOn) {
  const Row& row = GetParam();
  ScratchDir root;
  fs::path program;
  fs::path stand_in;
  if (row.layout == Layout::installed || row.layout == Layout::installed_open_to_all) {
    program = reachable_copy(root.path(), TARNWICK_STAND_IN);
    stand_in = root / "libexec/tarnwick/tarnwick-convert";
    if (row.layout == Layout::installed_open_to_all) {
      fs::permissions(stand_in.parent_path(), fs::perms::others_write, fs::perm_options::add);
    }
  } else {
    const fs::path built = TARNWICK_BINARY;
    fs::create_directories(root / "build/libexec/tarnwick");
    fs::create_directories(root / "libexec/tarnwick");
    program = root / "build/tarnwick";
    fs::copy_file(built, program);
    stand_in = root / "libexec/tarnwick/tarnwick-convert";
    fs::copy_file(TARNWICK_STAND_IN, stand_in);
    if (row.layout == Layout::planted_above_build) {
      fs::copy_file(built.parent_path() / "libexec/tarnwick/tarnwick-convert",
                    root / "build/libexec/tarnwick/tarnwick-convert");
    }
  }
  std::ofstream(stand_in.parent_path() / "stand-in") << row.orders << "\n";
  fs::create_directories(root / "home");
  const fs::path drop = root / "home/Pictures/tarnwick";
  TarnwickProcess app(root / "home", {}, {}, program);
  ASSERT_TRUE(app.wait_until_watching(drop, hang_after)) << app.errors();
  const std::string limits_before = limits_of(app.pid());

  place_copy(fixture("three_pages.pdf"), drop / "lie.pdf");
  const std::string lie = (drop / "lie.pdf").string();
  const std::vector<std::string> first = texts(app.wait_for_lines(1, hang_after));
  ASSERT_EQ(first.size(), 1u) << "no line; the program is " << state(app.pid()).value_or('-') << "\n" << app.errors();
  const std::string starts = with_path(row.starts, lie);
  const std::string ends = with_path(row.ends, lie);
  EXPECT_TRUE(first[0].rfind(starts, 0) == 0 && first[0].size() >= starts.size() + ends.size() &&
              first[0].compare(first[0].size() - ends.size(), std::string::npos, ends) == 0)
      << first[0];
  EXPECT_EQ(entries(drop), row.left);
  // Whatever is named is a whole page.
  for (const std::string& name : entries(drop)) {
    if (!name.ends_with(".png")) continue;
    std::ifstream in(drop / name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 24u) << name;
    const auto be32 = [&](std::size_t at) {
      return std::uint32_t{static_cast<unsigned char>(bytes[at])} << 24 |
             std::uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 16 |
             std::uint32_t{static_cast<unsigned char>(bytes[at + 2])} << 8 | static_cast<unsigned char>(bytes[at + 3]);
    };
    EXPECT_EQ(tarnwick::page_fault(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), be32(16),
                                   be32(20)),
              "")
        << name;
  }
  EXPECT_TRUE(wait_until([&] { return running(stand_in).empty(); }, hang_after)) << "an engine still runs";

  // Still there, neither stopped nor hobbled, and converting.
  EXPECT_NE(state(app.pid()).value_or('-'), 'T');
  place_copy(fixture("three_pages.pdf"), drop / "next.pdf");
  const std::vector<std::string> lines = texts(app.wait_for_lines(2, hang_after));
  ASSERT_EQ(lines.size(), 2u) << app.errors();
  if (refused(row.layout)) {
    EXPECT_EQ(lines[1].rfind("Error: " + (drop / "next.pdf").string() + ": ", 0), 0u) << lines[1];
  } else {
    EXPECT_EQ(lines[1], done_prefix + (drop / "next.pdf").string());
    EXPECT_TRUE(fs::exists(drop / "next_3.png"));
  }
  EXPECT_EQ(limits_of(app.pid()), limits_before);
  EXPECT_FALSE(app.wait_for_exit(0ms).has_value()) << app.errors();
  if (row.check_errors) row.check_errors(lie, app.errors());
}

const std::vector<std::string> lie_kept{"lie.pdf"};
const std::vector<std::string> lie_converted{"lie_1.png", "lie_2.png", "lie_3.png"};
const std::string killed = "Error: {}: the PDF engine crashed on this document (SIGSYS)";

// What the engine wrote reaches the program's standard error only as lines
// of its own, each naming the document, with nothing in them that a
// terminal would act on.
void shown_escaped(const std::string& pdf, const std::string& errors) {
  EXPECT_EQ(errors.find('\x1b'), std::string::npos) << errors;
  EXPECT_EQ(errors.find('\r'), std::string::npos) << errors;
  EXPECT_EQ(errors.find('\a'), std::string::npos) << errors;
  std::istringstream lines(errors);
  int engine_lines = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("forged") == std::string::npos && line.find("line over line") == std::string::npos) continue;
    EXPECT_EQ(line.rfind("tarnwick: " + pdf + ": the PDF engine said: ", 0), 0u) << line;
    ++engine_lines;
  }
  EXPECT_EQ(engine_lines, 2) << errors;
  EXPECT_NE(errors.find("\\x1B[2J"), std::string::npos) << errors;
}

// 64 MB from the engine come to a few KiB, and one line for the rest.
void capped(const std::string& pdf, const std::string& errors) {
  EXPECT_LT(errors.size(), 16u << 10);
  const std::string rest = "tarnwick: " + pdf + ": the PDF engine said ";
  const auto at = errors.find(rest);
  ASSERT_NE(at, std::string::npos) << errors.substr(0, 200);
  EXPECT_NE(errors.find("bytes more, left out", at), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, StandIn,
    ::testing::Values(
        // The stand-in itself, honest: the harness sees what the engine does.
        Row{"honest", "honest", done_prefix + "{}", "", lie_converted},
        Row{"unknown_kind", "unknown_kind", "Error: {}: the PDF engine said something out of turn", "", lie_kept},
        // A page is named only once nothing can write it: one the engine
        // still holds costs the document its line, before the engine spoils
        // it, and no page is left.
        Row{"spoil_after_written", "spoil_after_written",
            "Error: {}: the PDF engine still holds page 1 open for writing", "", lie_kept},
        // A file sent and not yet received can still be written by whoever
        // receives it.
        Row{"written_unreceived", "written_unreceived",
            "Error: {}: the PDF engine still holds page 1 open for writing", "", lie_kept},
        // A page's file is handed over for writing only, which cannot be
        // mapped: with no mapping left to spoil them, the pages are named
        // whole.
        Row{"spoil_mapped_after_written", "spoil_mapped_after_written", done_prefix + "{}", "", lie_converted},
        Row{"empty_pages", "empty_pages", "Error: {}: the PDF engine did not write page 1 whole: it is empty", "",
            lie_kept},
        Row{"endless_pages", "endless_pages",
            "Error: {}: it has 2147483647 pages, more than the disk has room for", "", lie_kept},
        // Stopped at the page's ceiling as it writes, not at 64 MiB: what it
        // wrote is then only its page's worth of bytes, and no PNG.
        Row{"fill_disk", "fill_disk",
            "Error: {}: the PDF engine did not write page 1 whole: it does not begin as a PNG file does", "",
            lie_kept},
        // Whole pages before something out of turn stay, as pages before a
        // failure do; the PDF stays.
        Row{"page_twice", "page_twice", "Error: {}: the PDF engine said something out of turn", "",
            {"lie.pdf", "lie_1.png"}},
        Row{"page_beyond_count", "page_beyond_count", "Error: {}: the PDF engine said something out of turn", "",
            {"lie.pdf", "lie_1.png", "lie_2.png", "lie_3.png"}},
        Row{"second_count", "second_count", "Error: {}: the PDF engine said something out of turn", "",
            {"lie.pdf", "lie_1.png"}},
        // Other processes are out of its reach, whatever Landlock offers.
        Row{"prlimit_watcher", "prlimit_watcher", killed, "", lie_kept},
        Row{"lower_watcher_limit_unconfined", "lower_watcher_limit unconfined", done_prefix + "{}", "", lie_converted,
            Layout::installed,
            [](const std::string&, const std::string& errors) {
              EXPECT_NE(errors.find("tarnwick: another program lowered the limit on open files from "),
                        std::string::npos)
                  << errors;
            }},
        Row{"signal_watcher", "signal_watcher", killed, "", lie_kept},
        Row{"signal_watcher_landlock_2", "signal_watcher landlock=2", killed, "", lie_kept},
        Row{"signal_watcher_without_landlock", "signal_watcher landlock=0", killed, "", lie_kept},
        // Asking for page after page and reading none of their files: the
        // watcher hands over no more than the engine could be writing, and
        // is kept waiting by none (its sends' deadlines: channel_test).
        Row{"stop_reading", "stop_reading", "Error: {}: the PDF engine said something out of turn", "", lie_kept},
        Row{"stderr_escapes", "stderr_escapes", done_prefix + "{}", "", lie_converted, Layout::installed,
            shown_escaped},
        Row{"stderr_flood", "stderr_flood", done_prefix + "{}", "", lie_converted, Layout::installed, capped},
        // Unconfined, for a flaw in the confinement: its child ends with it.
        // Unconfined, for a flaw in the confinement: the pages get their
        // document's read and write bits when they are named, whatever mode
        // the engine gave them.
        Row{"pages_made_setuid_unconfined", "pages_made_setuid unconfined", done_prefix + "{}", "", lie_converted,
            Layout::installed,
            [](const std::string& pdf, const std::string&) {
              const fs::path folder = fs::path(pdf).parent_path();
              const fs::perms read_write = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                           fs::perms::group_write | fs::perms::others_read | fs::perms::others_write;
              for (const char* page : {"lie_1.png", "lie_2.png", "lie_3.png"}) {
                const fs::perms mode = fs::symlink_status(folder / page).permissions();
                EXPECT_EQ(mode & ~read_write, fs::perms::none) << page;
                EXPECT_EQ(mode, fs::symlink_status(folder / "next_1.png").permissions()) << page;
              }
            }},
        Row{"fork_child_unconfined", "fork_child unconfined",
            "Error: {}: the PDF engine ended without finishing this document (status 3)", "", lie_kept},
        // Only the build's own engine is run, never one above its folder.
        Row{"planted_above_build", "planted", done_prefix + "{}", "", lie_converted, Layout::planted_above_build},
        Row{"only_planted_above_build", "planted", "Error: {}: cannot find the PDF engine", "", lie_kept,
            Layout::only_planted_above_build},
        Row{"engine_folder_open_to_all", "honest", "Error: {}: refuses the PDF engine ",
            "/libexec/tarnwick may be written by any account", lie_kept, Layout::installed_open_to_all}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
