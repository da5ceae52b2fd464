// A progress line is one line whatever it quotes: names and messages keep
// their text, but nothing in them can break the line or pass for another.
#include <gtest/gtest.h>

#include <string>

#include "watcher/progress.h"

namespace {

struct EscapeCase {
  const char* what;
  // A std::string rather than a C string, so that a text can hold a NUL; that case passes its
  // length, 3, because the literal alone would be read only up to the NUL.
  std::string text;
  std::string printed;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.what; }

class ProgressLine : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(ProgressLine, ShowsEveryByteOnOneLine) { EXPECT_EQ(tarnwick::printable_line(GetParam().text), GetParam().printed); }

// Where a `b` follows a hex escape the literal is split, since the `b` would otherwise be read as
// one more hex digit. Being well-formed UTF-8 is not enough to be kept: U+2028, the valid bytes E2
// 80 A8, must come out as three escapes, one for each byte.
INSTANTIATE_TEST_SUITE_P(
    Texts, ProgressLine,
    ::testing::Values(
        EscapeCase{"plain", "Error: cannot open /d/report.pdf", "Error: cannot open /d/report.pdf"},
        EscapeCase{"Japanese, spaces, an emoji", "変換完了: /d/請求書 2024 \xF0\x9F\x93\x84.pdf",
                   "変換完了: /d/請求書 2024 \xF0\x9F\x93\x84.pdf"},
        EscapeCase{"line breaks and tabs", "ok\nError: x\r\t.pdf", "ok\\x0AError: x\\x0D\\x09.pdf"},
        EscapeCase{"escape sequence and DEL", "\x1b[2K\x7f", "\\x1B[2K\\x7F"},
        EscapeCase{"C1 next-line", "a\xC2\x85" "b", "a\\xC2\\x85b"},
        EscapeCase{"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "a\\xE2\\x80\\xA8b\\xE2\\x80\\xA9"},
        EscapeCase{"a byte that is never UTF-8", "a\xFF" "b", "a\\xFFb"},
        EscapeCase{"a sequence cut short", "\xE3\x81", "\\xE3\\x81"},
        EscapeCase{"an overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
        EscapeCase{"a surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        EscapeCase{"NUL", std::string("a\0b", 3), "a\\x00b"}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "C1 next-line" becomes
      // C1_next_line; two cases that come out alike would clash.
      std::string name = info.param.what;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

// Every line about a document starts with the document, whatever failed.
struct ErrorCase {
  const char* what;
  std::string message;
  std::string line;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.what; }

class ErrorLine : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorLine, StartsWithTheDocument) {
  EXPECT_EQ(tarnwick::error_line("/d/report.pdf", GetParam().message), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ErrorLine,
    ::testing::Values(
        ErrorCase{"one about its folder", "cannot create a file in /d: Permission denied",
                  "Error: /d/report.pdf: cannot create a file in /d: Permission denied"},
        ErrorCase{"one that names it first already", "/d/report.pdf is a folder, not a PDF file",
                  "Error: /d/report.pdf is a folder, not a PDF file"},
        ErrorCase{"one that names another file that starts alike", "/d/report.pdf.bak is in the way",
                  "Error: /d/report.pdf: /d/report.pdf.bak is in the way"},
        ErrorCase{"the engine's own", "the PDF engine crashed on this document (SIGSEGV)",
                  "Error: /d/report.pdf: the PDF engine crashed on this document (SIGSEGV)"}),
    [](const auto& info) {
      std::string name = info.param.what;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

}  // namespace
