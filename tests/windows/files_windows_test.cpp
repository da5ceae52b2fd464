// What the file layer does on Windows beyond what every system shares: an
// entry that went away is told from one that cannot be opened, page names
// are measured as Windows measures them, and paths past 260 characters are
// handed to the system in the form it takes at any length.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "files/files.h"
#include "tests/support.h"

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::test;

namespace {

enum class Outcome { vanished, cannot_open };

struct ClaimCase {
  const char* what;
  // Readies `dir` and returns the path to claim.
  std::function<fs::path(const fs::path& dir)> prepare;
  Outcome outcome;
};

void PrintTo(const ClaimCase& c, std::ostream* os) { *os << c.what; }

class Claim : public ::testing::TestWithParam<ClaimCase> {};

// Gone is nothing to report; an entry still there that cannot be opened is.
TEST_P(Claim, SaysWhetherTheEntryWentAwayOrCannotBeOpened) {
  ScratchDir dir;
  const fs::path path = GetParam().prepare(dir.path());
  HANDLE writer = INVALID_HANDLE_VALUE;
  if (GetParam().outcome == Outcome::cannot_open) {
    // A writer that shares nothing with anyone.
    writer = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  }
  try {
    files::SourceFile::claim(path);
    ADD_FAILURE() << "claimed";
  } catch (const files::Vanished& e) {
    EXPECT_EQ(GetParam().outcome, Outcome::vanished) << e.what();
    EXPECT_EQ(std::string(e.what()), files::utf8(path) + " is no longer there");
  } catch (const std::system_error& e) {
    EXPECT_EQ(GetParam().outcome, Outcome::cannot_open) << e.what();
    EXPECT_EQ(e.code().value(), ERROR_SHARING_VIOLATION) << e.what();
  }
  files::testing::before_opening = nullptr;
  if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, Claim,
    ::testing::Values(
        ClaimCase{"its folder gone too", [](const fs::path& dir) { return dir / "gone" / "report.pdf"; },
                  Outcome::vanished},
        ClaimCase{"removed between the look at it and its opening",
                  [](const fs::path& dir) {
                    std::ofstream(dir / "report.pdf") << "%PDF";
                    files::testing::before_opening = [](const fs::path& document) { fs::remove(document); };
                    return dir / "report.pdf";
                  },
                  Outcome::vanished},
        ClaimCase{"held by a writer that shares nothing",
                  [](const fs::path& dir) {
                    std::ofstream(dir / "report.pdf") << "%PDF";
                    return dir / "report.pdf";
                  },
                  Outcome::cannot_open}),
    [](const auto& info) { return std::to_string(info.index); });

struct NameCase {
  const char* what;
  std::wstring name;
  int length;  // in UTF-16 code units, as Windows counts a name; 0 where it fits
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.what; }

class PageName : public ::testing::TestWithParam<NameCase> {};

// Windows' volumes hold names of up to 255 UTF-16 code units, however many
// bytes they would take in UTF-8.
TEST_P(PageName, IsMeasuredInTheUnitsWindowsCountsIn) {
  ScratchDir dir;
  const files::OutputFolder folder(dir.path());
  const fs::path page = dir.path() / GetParam().name;
  if (GetParam().length == 0) {
    EXPECT_NO_THROW(folder.check_page_name(page));
    return;
  }
  try {
    folder.check_page_name(page);
    ADD_FAILURE() << "a name of " << GetParam().length << " was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "the names of its pages are too long for this file system: " +
                                         files::utf8(GetParam().name) + " would be " +
                                         std::to_string(GetParam().length) +
                                         " characters long, and names here may have at most 255");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, PageName,
    ::testing::Values(NameCase{"255 letters", std::wstring(249, L'a') + L"_1.png", 0},
                      NameCase{"256 letters", std::wstring(250, L'a') + L"_1.png", 256},
                      NameCase{"249 kanji, 753 bytes in UTF-8", std::wstring(249, L'\u8acb') + L"_1.png", 0},
                      NameCase{"125 characters beyond the BMP, 250 code units",
                               [] {
                                 std::wstring name;
                                 for (int i = 0; i < 125; ++i) name += L"\U0001F4C4";
                                 return name + L"_1.png";
                               }(),
                               256}),
    [](const auto& info) { return std::to_string(info.index); });

// The form that Windows' file calls take at any length: the whole path
// behind \\?\, whose parts they then take as they are.
TEST(LongPaths, AreHandedToTheSystemWhole) {
  wchar_t current[MAX_PATH * 4];
  ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH * 4, current), 0u);
  const std::wstring here = current;
  const struct {
    std::wstring given, expected;
  } cases[] = {
      {LR"(C:\users\me\Pictures\tarnwick\a.pdf)", LR"(\\?\C:\users\me\Pictures\tarnwick\a.pdf)"},
      {LR"(C:/users/me/Documents/../Pictures/tarnwick/a.pdf)", LR"(\\?\C:\users\me\Pictures\tarnwick\a.pdf)"},
      {LR"(\\server\share\tarnwick\a.pdf)", LR"(\\?\UNC\server\share\tarnwick\a.pdf)"},
      {LR"(\\?\C:\users\me\a.pdf)", LR"(\\?\C:\users\me\a.pdf)"},
      {L"a.pdf", LR"(\\?\)" + here + (here.ends_with(L'\\') ? L"" : L"\\") + L"a.pdf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(files::extended_length_path(c.given).native(), c.expected) << files::utf8(c.given);
  }
  // And a path past 260 characters, so handed, names the file.
  ScratchDir dir;
  const fs::path long_path = dir.path() / (std::wstring(250, L'n') + L".pdf");
  ASSERT_GT(long_path.native().size(), 260u);
  std::ofstream(files::extended_length_path(long_path)) << "%PDF";
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{std::string(250, 'n') + ".pdf"});
}

}  // namespace
