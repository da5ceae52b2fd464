// What the tray says tarnwick is doing, from the steps a conversion reports:
// the document, its pages and what waits; a failure until the next document
// starts; nothing when idle. And the cut to what a notification area holds.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "watcher/work_status.h"

namespace {

using tarnwick::WorkStatus;

// Checks two things by table: the line WorkStatus gives after a sequence of reported steps, and
// the shortening of a text to a number of UTF-16 units. Each Summary case runs its steps on a
// fresh WorkStatus and reads summary() once at the end, so cases share no state and the order of
// steps within a case is what is tested. Shorten cases are plain input and expected output. To
// cover a new situation, add a row to a table; the test bodies stay as they are.
struct SummaryCase {
  const char* what;
  std::function<void(WorkStatus&)> steps;
  std::string summary;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SummaryCase. Without it, a failing case would be shown as raw bytes instead of its description.
void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.what; }

class Summary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(Summary, SaysWhatTheStepsLeft) {
  WorkStatus status;
  GetParam().steps(status);
  EXPECT_EQ(status.summary(), GetParam().summary);
}

// Holds the very path that the cases pass to document_failed, since the summary is expected to
// show that path cut down to bad.pdf within the line.
const char failed_line[] = "Error: /home/u/Pictures/tarnwick/bad.pdf: cannot open document";

INSTANTIATE_TEST_SUITE_P(
    Steps, Summary,
    ::testing::Values(
        SummaryCase{"idle", [](WorkStatus&) {}, ""},
        SummaryCase{"settling, its pages not yet counted",
                    [](WorkStatus& s) {
                      s.pdf_queued();
                      // Beginning takes the document off the queue: one queued, one begun, so no
                      // waiting count is shown.
                      s.document_begins("/home/u/Pictures/tarnwick/manual.pdf");
                    },
                    "変換中: manual.pdf"},
        SummaryCase{"pages counted, none written",
                    [](WorkStatus& s) {
                      // Begun without having been queued; the summary must still show no waiting
                      // count.
                      s.document_begins("/d/manual.pdf");
                      s.pages_written(0, 500);
                    },
                    "変換中: manual.pdf (0 / 500)"},
        SummaryCase{"two more PDFs queued behind it",
                    [](WorkStatus& s) {
                      // Three are queued and one of them begins, which leaves 3 - 1 = 2 waiting.
                      for (int i = 0; i < 3; ++i) s.pdf_queued();
                      s.document_begins("/d/a.pdf");
                      s.pages_written(7, 12);
                    },
                    "変換中: a.pdf (7 / 12) · 待機中 2 件"},
        SummaryCase{"done",
                    [](WorkStatus& s) {
                      s.document_begins("/d/a.pdf");
                      s.pages_written(12, 12);
                      // Even with all 12 pages written, it is this step that the empty summary is
                      // expected after.
                      s.document_ends();
                    },
                    ""},
        SummaryCase{"failed: its name, not its folder",
                    [](WorkStatus& s) {
                      s.document_begins("/home/u/Pictures/tarnwick/bad.pdf");
                      s.document_failed("/home/u/Pictures/tarnwick/bad.pdf", failed_line);
                    },
                    "Error: bad.pdf: cannot open document"},
        SummaryCase{"a failure stays once the next is queued, until it starts",
                    [](WorkStatus& s) {
                      s.document_begins("/home/u/Pictures/tarnwick/bad.pdf");
                      s.document_failed("/home/u/Pictures/tarnwick/bad.pdf", failed_line);
                      // One PDF waits now, yet the failure is shown alone, without the waiting
                      // count.
                      s.pdf_queued();
                    },
                    "Error: bad.pdf: cannot open document"},
        SummaryCase{"queued while nothing is in hand", [](WorkStatus& s) { s.pdf_queued(); }, "待機中 1 件"},
        SummaryCase{"the next one starting forgets the failure",
                    [](WorkStatus& s) {
                      s.document_begins("/home/u/Pictures/tarnwick/bad.pdf");
                      s.document_failed("/home/u/Pictures/tarnwick/bad.pdf", failed_line);
                      s.pdf_queued();
                      // Takes the one queued PDF and replaces the failure, so neither a count nor
                      // the error is left.
                      s.document_begins("/home/u/Pictures/tarnwick/good.pdf");
                    },
                    "変換中: good.pdf"},
        SummaryCase{"a folder's notifier gone with PDFs queued",
                    [](WorkStatus& s) {
                      s.pdf_queued();
                      s.pdf_queued();
                      // Drops both queued PDFs at once, without any document having begun.
                      s.nothing_waits();
                    },
                    ""},
        SummaryCase{"a name that would break the line",
                    [](WorkStatus& s) { s.document_begins("/d/a\nError: b.pdf"); },
                    "変換中: a\\x0AError: b.pdf"}));

// units counts UTF-16 units, while text and cut are UTF-8, so a byte length says nothing about
// whether a text fits.
struct CutCase {
  const char* what;
  std::string text;
  std::size_t units;
  std::string cut;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.what; }

class Shorten : public ::testing::TestWithParam<CutCase> {};

TEST_P(Shorten, CutsAtACharacterBoundaryWithinTheUnits) {
  EXPECT_EQ(tarnwick::shorten_to_utf16_units(GetParam().text, GetParam().units), GetParam().cut);
}

// The ellipsis takes one unit of the limit. With 4 units, 3 are left for text: a, b and half of
// the pair, so the pair goes and the result is only 3 units long. With 5, a, b and the pair fill 4
// and the ellipsis the fifth. With 0 not even the ellipsis fits. The literals are split before
// "cd" because c and d are hex digits and would be read as part of the \x84 escape.
INSTANTIATE_TEST_SUITE_P(
    Texts, Shorten,
    ::testing::Values(CutCase{"fits exactly", "abcde", 5, "abcde"},
                      CutCase{"one too many", "abcdef", 5, "abcd…"},
                      CutCase{"Japanese: one unit each", "変換中: 請求書", 6, "変換中: …"},
                      // U+1F4C4 takes two units: never half of it.
                      CutCase{"a pair that would be split", "ab\xF0\x9F\x93\x84" "cd", 4, "ab…"},
                      CutCase{"a pair that fits", "ab\xF0\x9F\x93\x84" "cd", 5, "ab\xF0\x9F\x93\x84…"},
                      CutCase{"no room at all", "abc", 0, ""}));

}  // namespace
