// What converting one PDF promises: every page as an RGB PNG beside it, named
// after the document, pixels as MuPDF draws them, and the PDF deleted only
// once all of that exists.
#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "converter/allocator.h"
#include "converter/band_plan.h"
#include "converter/banded_png.h"
#include "converter/converter.h"
#include "converter/document_input.h"
#include "converter/mupdf_context.h"
#include "converter/workers.h"
#include "tests/support.h"

namespace fs = std::filesystem;
using tarnwick::convert_pdf;
using tarnwick::files::SourceFile;
using tarnwick::output_base;
using tarnwick::band_rows;
using tarnwick::page_image_path;
using tarnwick::render_scale;
namespace mupdf = tarnwick::mupdf;
using namespace tarnwick::test;

namespace {

struct NamingCase {
  const char* pdf;
  const char* base;
};

void PrintTo(const NamingCase& c, std::ostream* os) { *os << c.pdf; }

class OutputNaming : public ::testing::TestWithParam<NamingCase> {};

TEST_P(OutputNaming, StripsOnlyTheExtension) {
  EXPECT_EQ(output_base(GetParam().pdf), fs::path(GetParam().base));
}

INSTANTIATE_TEST_SUITE_P(Names, OutputNaming,
                         ::testing::Values(NamingCase{"/d/report.pdf", "/d/report"},
                                           NamingCase{"/d/Scan.PDF", "/d/Scan"},
                                           NamingCase{"/d/notes.old.pdf", "/d/notes.old"},
                                           NamingCase{"/d/a..pdf", "/d/a."},
                                           NamingCase{"/d/.pdf", "/d/.pdf"},
                                           NamingCase{"/d/..pdf", "/d/..pdf"},
                                           NamingCase{"/d.x/file", "/d.x/file"},
                                           NamingCase{"/d/日本 語.pdf", "/d/日本 語"}));

TEST(OutputNaming, NumbersPagesFromOneWithoutLeadingZeros) {
  EXPECT_EQ(page_image_path("/d/report", 1), fs::path("/d/report_1.png"));
  EXPECT_EQ(page_image_path("/d/report", 9), fs::path("/d/report_9.png"));
  EXPECT_EQ(page_image_path("/d/report", 10), fs::path("/d/report_10.png"));
  EXPECT_EQ(page_image_path("/d/.pdf", 1), fs::path("/d/.pdf_1.png"));
}

TEST(Convert, WritesOnePngPerPageThenDeletesThePdf) {
  ScratchDir dir;
  place_copy(fixture("three_pages.pdf"), dir / "report.pdf");
  convert_pdf(dir / "report.pdf");
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{"report_1.png", "report_2.png", "report_3.png"}));
}

// Pages drawn band by band must equal MuPDF's whole-page render pixel for
// pixel, and the bands must join into one valid PNG stream.
struct PixelCase {
  const char* pdf;
  int page;  // from 0
  uint32_t width;
  uint32_t height;
  const char* shows;
};

void PrintTo(const PixelCase& c, std::ostream* os) { *os << c.pdf << " page " << c.page + 1; }

class ConvertPixels : public ::testing::TestWithParam<PixelCase> {};

TEST_P(ConvertPixels, EqualMupdfsWholePageRender) {
  const PixelCase& c = GetParam();
  SCOPED_TRACE(c.shows);
  // The last band is a short one: where a fault in joining bands would show.
  ASSERT_NE(c.height % tarnwick::band_rows(static_cast<int>(c.width)), 0u) << "bands divide the page's height";
  ScratchDir dir;
  place_copy(fixture(c.pdf), dir / "doc.pdf");
  convert_pdf(dir / "doc.pdf");
  const fs::path png = page_image_path(dir / "doc", c.page + 1);
  EXPECT_EQ(png_stream_fault(png), "");
  const PngHeader header = read_png_header(png);
  EXPECT_EQ(header.bit_depth, 8);
  EXPECT_EQ(header.colour_type, 2) << "expected RGB without alpha";
  EXPECT_EQ(header.width, c.width);
  EXPECT_EQ(header.height, c.height);

  const Raster written = decode_png(png);
  const Raster reference = render_reference(fixture(c.pdf), c.page, 2.0f);
  ASSERT_EQ(written.width, reference.width);
  ASSERT_EQ(written.height, reference.height);
  ASSERT_EQ(written.components, 3);
  EXPECT_TRUE(written.samples == reference.samples) << "pixels differ from MuPDF's own render";
}

INSTANTIATE_TEST_SUITE_P(
    Pages, ConvertPixels,
    ::testing::Values(
        PixelCase{"annotated.pdf", 0, 1224, 1584, "an annotation and a filled-in form field"},
        PixelCase{"annotated.pdf", 1, 600, 800, "rotated, not letter-sized"},
        PixelCase{"tall.pdf", 0, 600, 6002, "taller than twenty bands; shading, image, annotation across them"},
        PixelCase{"tall.pdf", 1, 6002, 600, "the same turned by 90 degrees: wide, shorter bands"},
        PixelCase{"ten_pages.pdf", 0, 600, 400, "two bands"},
        PixelCase{"progressive_jpeg.pdf", 0, 1224, 1584, "a progressive JPEG, decoded within the memory budget"},
        PixelCase{"large_page.pdf", 0, 4000, 6002, "too large to draw whole: drawn in bands"},
        PixelCase{"large_inexact.pdf", 0, 6000, 6002, "too large to draw whole, and not exact in bands: tall bands"},
        PixelCase{"dense_text.pdf", 0, 1224, 1402,
                  "small text from edge to edge: each band, the short last one too, deflated in pieces"},
        PixelCase{"band_kinds.pdf", 0, 1224, 1584, "images scaled down, drawn in bands from one decoding"},
        PixelCase{"band_kinds.pdf", 1, 1224, 1584, "an image mostly clipped away"},
        PixelCase{"band_kinds.pdf", 2, 1224, 1584, "an image enlarged"},
        PixelCase{"band_kinds.pdf", 3, 1224, 1584, "long curves and diagonals crossing bands"},
        PixelCase{"band_kinds.pdf", 4, 1224, 1584, "a diagonal inside a clip"},
        PixelCase{"band_kinds.pdf", 5, 1224, 1584, "a glyph too large to cache"},
        PixelCase{"band_kinds.pdf", 6, 1224, 1584, "text and rules"},
        PixelCase{"band_kinds.pdf", 7, 1224, 1584, "small marks and short diagonals all over"},
        PixelCase{"band_kinds.pdf", 8, 1224, 1584, "an image enlarged and turned"},
        PixelCase{"band_kinds.pdf", 9, 1224, 1584, "diagonals across the borders of bands"},
        PixelCase{"band_kinds.pdf", 10, 1224, 1584, "images enlarged by factors not whole, across bands"},
        PixelCase{"band_kinds.pdf", 11, 1224, 1584, "images scaled down by factors not whole, across bands"},
        PixelCase{"band_kinds.pdf", 12, 1224, 1584, "dashed lines along the axes across bands"},
        PixelCase{"band_kinds.pdf", 13, 1224, 1584, "thousands of small shapes: taller bands, encoded in pieces"}),
    [](const auto& info) {
      std::string name = std::string(info.param.pdf) + "_" + std::to_string(info.param.page + 1);
      std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
      return name;
    });

// Which pages may be drawn in bands: those whose bands, each drawn with its
// margin and with the page's images decoded whole beforehand, equal the page
// drawn whole. Where the fixture shows it, the others are shown to differ
// when drawn in bands all the same, so that a check letting them through
// would fail here and in the table above; the rest are left to the whole
// page because nothing shows them to be the same.
struct BandPlanCase {
  int page;  // of band_kinds.pdf, from 0
  bool exact;
  // In bands drawn all the same, where not exact; where exact, drawn
  // without its images decoded beforehand.
  bool differs;
  const char* shows;
};

void PrintTo(const BandPlanCase& c, std::ostream* os) { *os << c.shows; }

class BandPlan : public ::testing::TestWithParam<BandPlanCase> {};

// Draws the page in bands over `spans` (one per band of band_rows rows) and
// joins the rows each band shows.
std::vector<unsigned char> draw_in_bands(fz_context* ctx, fz_display_list* list, fz_irect area, int rows,
                                         const std::function<mupdf::RowSpan(int, int, int)>& spans) {
  std::vector<unsigned char> joined;
  for (int top = area.y0, index = 0; top < area.y1; top += rows, ++index) {
    const int bottom = std::min(top + rows, area.y1);
    const mupdf::RowSpan span = spans(index, top, bottom);
    const mupdf::Pixmap band = mupdf::render_band(ctx, list, render_scale, {area.x0, span.top, area.x1, span.bottom});
    const size_t stride = static_cast<size_t>(fz_pixmap_stride(ctx, band.get()));
    const unsigned char* first = fz_pixmap_samples(ctx, band.get()) + static_cast<size_t>(top - span.top) * stride;
    for (int y = top; y < bottom; ++y) {
      const unsigned char* row = first + static_cast<size_t>(y - top) * stride;
      joined.insert(joined.end(), row, row + 3 * (area.x1 - area.x0));
    }
  }
  return joined;
}

mupdf::RowSpan with_margin(fz_irect area, int top, int bottom) {
  return {std::max(area.y0, top - mupdf::band_margin_rows), std::min(area.y1, bottom + mupdf::band_margin_rows)};
}

struct RecordedPage {
  explicit RecordedPage(int index)
      : context(mupdf::new_context()),
        doc(mupdf::open_document(context.get(), fixture("band_kinds.pdf"))),
        page(mupdf::load_page(context.get(), doc.get(), index)),
        area(mupdf::page_pixel_area(context.get(), page.get(), render_scale)),
        list(mupdf::record_page(context.get(), page.get())) {}
  fz_context* ctx() const { return context.get(); }

  mupdf::Context context;
  mupdf::Document doc;
  mupdf::Page page;
  fz_irect area;
  mupdf::DisplayList list;
};

TEST_P(BandPlan, AllowsBandsExactlyWhereTheyEqualTheWholePage) {
  const BandPlanCase& c = GetParam();
  const Raster whole = render_reference(fixture("band_kinds.pdf"), c.page, render_scale);
  const RecordedPage recorded(c.page);
  const fz_irect area = recorded.area;
  const mupdf::ExactBands plan = mupdf::plan_exact_bands(recorded.ctx(), recorded.list.get(), render_scale, area,
                                                         band_rows(area.x1 - area.x0));
  EXPECT_EQ(plan.possible, c.exact);
  // Drawn as planned, or where there is no plan with a margin all the same.
  const auto draw = [&](const RecordedPage& from) {
    return draw_in_bands(from.ctx(), from.list.get(), area,
                         plan.possible ? plan.band_rows : band_rows(area.x1 - area.x0), [&](int index, int top, int bottom) {
                           return plan.possible ? plan.drawn.at(static_cast<size_t>(index)) : with_margin(area, top, bottom);
                         });
  };
  if (c.exact && c.differs) {
    // In a store of its own, which holds only what the bands decode.
    EXPECT_FALSE(draw(RecordedPage(c.page)) == whole.samples)
        << "bands equal the whole page with its images not decoded beforehand: the fixture shows nothing";
  }
  std::vector<mupdf::Pixmap> decoded;
  for (const mupdf::WholeImage& image : plan.images) decoded.push_back(mupdf::decode_whole(recorded.ctx(), image));
  const std::vector<unsigned char> banded = draw(recorded);
  ASSERT_EQ(banded.size(), whole.samples.size());
  if (c.exact) {
    EXPECT_TRUE(banded == whole.samples) << "bands differ from the whole page";
  } else if (c.differs) {
    EXPECT_FALSE(banded == whole.samples) << "bands equal the whole page: the fixture shows nothing";
  }
}

// Bands are drawn beyond their own rows and margin exactly where the margin
// alone would differ from the whole page (the page's images decoded whole
// either way): to hold whole the shapes with sloped edges or dashes they cut, and from
// the first row of an image painted straight from its pixels. An image scaled
// down needs no more than the margin.
struct ReachCase {
  int page;  // of band_kinds.pdf, from 0
  bool reaches;
  const char* shows;
};

void PrintTo(const ReachCase& c, std::ostream* os) { *os << c.shows; }

class BandReach : public ::testing::TestWithParam<ReachCase> {};

TEST_P(BandReach, GoesBeyondTheMarginExactlyWhereTheMarginAloneDiffers) {
  const ReachCase& c = GetParam();
  const RecordedPage recorded(c.page);
  const fz_irect area = recorded.area;
  const mupdf::ExactBands plan = mupdf::plan_exact_bands(recorded.ctx(), recorded.list.get(), render_scale, area,
                                                         band_rows(area.x1 - area.x0));
  ASSERT_TRUE(plan.possible);
  std::vector<mupdf::Pixmap> decoded;
  for (const mupdf::WholeImage& image : plan.images) decoded.push_back(mupdf::decode_whole(recorded.ctx(), image));
  const Raster whole = render_reference(fixture("band_kinds.pdf"), c.page, render_scale);
  const std::vector<unsigned char> margins_only =
      draw_in_bands(recorded.ctx(), recorded.list.get(), area, plan.band_rows,
                    [&](int, int top, int bottom) { return with_margin(area, top, bottom); });
  int reaching = 0;
  for (size_t band = 0; band < plan.drawn.size(); ++band) {
    const mupdf::RowSpan own = with_margin(area, area.y0 + static_cast<int>(band) * plan.band_rows,
                                           area.y0 + static_cast<int>(band + 1) * plan.band_rows);
    reaching += plan.drawn[band].top < own.top || plan.drawn[band].bottom > std::min(own.bottom, area.y1);
  }
  if (c.reaches) {
    EXPECT_FALSE(margins_only == whole.samples) << "the fixture needs no more than the margin";
    EXPECT_GT(reaching, 0);
  } else {
    EXPECT_TRUE(margins_only == whole.samples) << "the margin alone differs from the whole page";
    EXPECT_EQ(reaching, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BandReach,
    ::testing::Values(ReachCase{9, true, "diagonals across the borders of bands"},
                      ReachCase{10, true, "images enlarged by factors not whole, across bands"},
                      ReachCase{11, false, "images scaled down by factors not whole, across bands"}),
    [](const auto& info) { return "page_" + std::to_string(info.param.page + 1); });

// The images that bands need held decoded are counted as MuPDF decodes them
// (band_kinds page 1: a 400 x 300 RGB image twice, each drawn too large for
// MuPDF to decode it at half size); beyond what the plan may hold, the page
// is left to the whole page's draw, which may drop each image once drawn.
TEST(BandPlan, HoldsDecodedImagesOnlyUpToItsLimit) {
  const RecordedPage recorded(0);
  const fz_irect area = recorded.area;
  const auto plan = [&](size_t most_image_bytes) {
    return mupdf::plan_exact_bands(recorded.ctx(), recorded.list.get(), render_scale, area,
                                   band_rows(area.x1 - area.x0), nullptr, most_image_bytes);
  };
  const size_t held = 2 * 400 * 300 * 3;
  const mupdf::ExactBands within = plan(held);
  EXPECT_TRUE(within.possible);
  EXPECT_EQ(within.images.size(), 2u);
  const mupdf::ExactBands beyond = plan(held - 1);
  EXPECT_FALSE(beyond.possible);
  EXPECT_TRUE(beyond.images.empty());
  EXPECT_TRUE(beyond.drawn.empty());
}

// Every band's drawing goes through all of the page's paths, each under a
// lock that all threads share: a page of many paths is drawn in bands tall
// enough that they go through few in all, and a page of few paths in bands
// of the rows asked for.
TEST(BandPlan, DrawsAPageOfManyPathsInFewerBands) {
  for (const int index : {6, 13}) {
    SCOPED_TRACE("band_kinds.pdf page " + std::to_string(index + 1));
    const RecordedPage recorded(index);
    const fz_irect area = recorded.area;
    const int asked = band_rows(area.x1 - area.x0);
    const mupdf::ExactBands plan =
        mupdf::plan_exact_bands(recorded.ctx(), recorded.list.get(), render_scale, area, asked);
    ASSERT_TRUE(plan.possible);
    const int64_t asked_bands = (area.y1 - area.y0 + asked - 1) / asked;
    const bool many = asked_bands * plan.paths > tarnwick::most_path_replays;
    EXPECT_EQ(many, index == 13) << plan.paths << " paths";
    if (many) {
      EXPECT_GT(plan.band_rows, asked);
      EXPECT_LE(static_cast<int64_t>(plan.drawn.size()) * plan.paths, tarnwick::most_path_replays);
    } else {
      EXPECT_EQ(plan.band_rows, asked);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BandPlan,
    ::testing::Values(BandPlanCase{0, true, true, "images scaled down, whole on the page"},
                      BandPlanCase{1, false, false, "an image mostly clipped away"},
                      BandPlanCase{2, true, false, "an image enlarged"},
                      BandPlanCase{3, false, true, "long curves and diagonals"},
                      BandPlanCase{4, false, true, "a diagonal inside a clip"},
                      BandPlanCase{5, false, false, "a glyph too large to cache"},
                      BandPlanCase{6, true, false, "text and rules"},
                      BandPlanCase{7, true, false, "small marks and short diagonals"},
                      BandPlanCase{8, false, true, "an image enlarged and turned"},
                      BandPlanCase{9, true, false, "diagonals across borders, drawn whole in each band"},
                      BandPlanCase{10, true, false, "images enlarged by factors not whole"},
                      BandPlanCase{11, true, true, "images scaled down by factors not whole"},
                      BandPlanCase{12, false, true, "long dashed lines along the axes"},
                      BandPlanCase{13, true, false, "thousands of small shapes, in taller bands"}),
    [](const auto& info) { return "page_" + std::to_string(info.param.page + 1); });

// Pages that use overprint or spot colours look as MuPDF's own tool shows
// them by default, drawn through the press's colours; the others as before.
TEST(ConvertPixels, PagesWithOverprintOrSpotColoursEqualMutoolsDefault) {
#ifdef _WIN32
  GTEST_SKIP() << "compared with Debian's mutool, on Linux";
#endif
  ScratchDir dir;
  place_copy(fixture("overprint.pdf"), dir / "doc.pdf");
  convert_pdf(dir / "doc.pdf");
  for (int index = 0; index < 5; ++index) {
    SCOPED_TRACE("page " + std::to_string(index + 1));
    const fs::path png = page_image_path(dir / "doc", index + 1);
    EXPECT_EQ(png_stream_fault(png), "");
    const Raster written = decode_png(png);
    const Raster expected = render_with_mutool(fixture("overprint.pdf"), index);
    ASSERT_EQ(written.width, expected.width);
    ASSERT_EQ(written.height, expected.height);
    EXPECT_TRUE(written.samples == expected.samples) << "pixels differ from mutool draw's";
  }
  // The overlap is what overprint changes: drawn straight to RGB, it differs.
  EXPECT_FALSE(decode_png(page_image_path(dir / "doc", 1)).samples ==
               render_reference(fixture("overprint.pdf"), 0, 2.0f).samples);
}

struct NameCase {
  const char* pdf;
  std::vector<std::string> images;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.pdf)); }

class ConvertNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ConvertNames, ImagesAreNamedAfterTheDocument) {
  ScratchDir dir;
  const fs::path source = GetParam().images.size() == 10 ? fixture("ten_pages.pdf") : fixture("three_pages.pdf");
  place_copy(source, dir.path() / utf8_path(GetParam().pdf));
  convert_pdf(dir.path() / utf8_path(GetParam().pdf));
  auto expected = GetParam().images;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(dir.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ConvertNames,
    ::testing::Values(
        NameCase{"Scan.PDF", {"Scan_1.png", "Scan_2.png", "Scan_3.png"}},
        NameCase{"notes.old.pdf", {"notes.old_1.png", "notes.old_2.png", "notes.old_3.png"}},
        NameCase{".pdf", {".pdf_1.png", ".pdf_2.png", ".pdf_3.png"}},
        NameCase{"a..pdf", {"a._1.png", "a._2.png", "a._3.png"}},
        NameCase{"請求書 2024.pdf", {"請求書 2024_1.png", "請求書 2024_2.png", "請求書 2024_3.png"}},
#ifndef _WIN32  // a line break is no part of a Windows name
        NameCase{"two\nlines.pdf", {"two\nlines_1.png", "two\nlines_2.png", "two\nlines_3.png"}},
#endif
        NameCase{"ten.pdf",
                 {"ten_1.png", "ten_2.png", "ten_3.png", "ten_4.png", "ten_5.png", "ten_6.png", "ten_7.png",
                  "ten_8.png", "ten_9.png", "ten_10.png"}}));

TEST(Convert, ReplacesAnImageOfTheSameName) {
  ScratchDir dir;
  std::ofstream(dir / "report_1.png") << "an older picture";
  place_copy(fixture("three_pages.pdf"), dir / "report.pdf");
  convert_pdf(dir / "report.pdf");
  EXPECT_EQ(read_png_header(dir / "report_1.png").width, 1224u);
}

TEST(Convert, OwnerOnlyPasswordConvertsNormally) {
  ScratchDir dir;
  place_copy(fixture("owner_password.pdf"), dir / "locked.pdf");
  convert_pdf(dir / "locked.pdf");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"locked_1.png", "locked_2.png", "locked_3.png"}));
}

// A failure must leave the PDF and every page written before it, and no
// half-written or temporary file.
struct FailureCase {
  const char* what;
  std::function<void(const fs::path& dir)> prepare;  // leaves the PDF as dir/report.pdf
  const char* message;
  std::vector<std::string> left;
  tarnwick::Limits limits = {};
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }

class ConvertFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ConvertFailure, KeepsThePdfAndWhatWasWritten) {
  ScratchDir dir;
  GetParam().prepare(dir.path());
  try {
    convert_pdf(dir / "report.pdf", GetParam().limits);
    FAIL() << "converted without an error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
  EXPECT_EQ(entries(dir.path()), GetParam().left);
}

// Time limits short enough for a test; the memory one well below what the
// image claims, yet far above what any fixture needs.
tarnwick::Limits limits(std::chrono::milliseconds page, std::chrono::milliseconds document,
                        std::size_t memory = tarnwick::Limits{}.memory) {
  return {page, document, memory};
}
using std::chrono::hours;
using std::chrono::seconds;

void place(const fs::path& dir, const char* name) { place_copy(fixture(name), dir / "report.pdf"); }

INSTANTIATE_TEST_SUITE_P(
    BadInput, ConvertFailure,
    ::testing::Values(
        FailureCase{"empty file", [](const fs::path& d) { std::ofstream(d / "report.pdf"); },
                    "cannot open", {"report.pdf"}},
        FailureCase{"not a PDF", [](const fs::path& d) { place(d, "garbage.pdf"); }, "cannot open",
                    {"report.pdf"}},
        FailureCase{"user password", [](const fs::path& d) { place(d, "user_password.pdf"); }, "password",
                    {"report.pdf"}},
        FailureCase{"no pages", [](const fs::path& d) { place(d, "no_pages.pdf"); }, "no pages",
                    {"report.pdf"}},
        FailureCase{"page 3 of 5 broken", [](const fs::path& d) { place(d, "five_pages_broken_third.pdf"); },
                    "cannot render page 3", {"report.pdf", "report_1.png", "report_2.png"}},
        FailureCase{"page 2 absurdly large", [](const fs::path& d) { place(d, "huge_second_page.pdf"); },
                    "cannot render page 2: the page is too large", {"report.pdf", "report_1.png"}},
        // 16,777,216 pixels wide: one row alone would be 48 MB.
        FailureCase{"a page absurdly wide", [](const fs::path& d) { place(d, "wide_page.pdf"); },
                    "the page is too large (16777216 x 64 pixels)", {"report.pdf"}},
        FailureCase{"a page absurdly wide, through a soft mask",
                    [](const fs::path& d) { place(d, "wide_soft_mask.pdf"); }, "the page is too large",
                    {"report.pdf"}},
        FailureCase{"an image that claims 60,000 pixels square", [](const fs::path& d) { place(d, "jpx_bomb.pdf"); },
                    "it needs more memory than a document may take (256 MB)", {"report.pdf"},
                    limits(seconds(60), hours(1), std::size_t{256} << 20)},
        // MuPDF would take the failed decoding for the end of the image and
        // draw the page without it.
        FailureCase{"a JPEG that claims 60,000 pixels square", [](const fs::path& d) { place(d, "jpeg_bomb.pdf"); },
                    "it needs more memory than a document may take", {"report.pdf"}},
        // libjpeg's own buffer of 430 MB, past a budget of 256 MB.
        FailureCase{"a JPEG whose decoding needs more than the budget",
                    [](const fs::path& d) { place(d, "jpeg_coefficients.pdf"); },
                    "it needs more memory than a document may take (256 MB)", {"report.pdf"},
                    limits(seconds(60), hours(1), std::size_t{256} << 20)},
        FailureCase{"a page that never finishes drawing", [](const fs::path& d) { place(d, "runaway.pdf"); },
                    "drawing it took longer than the 1 s that a page may take", {"report.pdf"}, limits(seconds(1), hours(1))},
        FailureCase{"a document that runs out of time", [](const fs::path& d) { place(d, "runaway.pdf"); },
                    "the document took longer than the 1 s that a document may take", {"report.pdf"},
                    limits(seconds(60), seconds(1))},
        FailureCase{"a folder in the way of page 2",
                    [](const fs::path& d) {
                      place(d, "three_pages.pdf");
                      fs::create_directory(d / "report_2.png");
                    },
                    "cannot write", {"report.pdf", "report_1.png", "report_2.png"}},
        // Page 3 fails to draw while page 2 fails to be written: page 2's
        // error came first, so it is the one reported.
        FailureCase{"page 2 unwritable while page 3 is broken",
                    [](const fs::path& d) {
                      place(d, "five_pages_broken_third.pdf");
                      fs::create_directory(d / "report_2.png");
                    },
                    "cannot write", {"report.pdf", "report_1.png", "report_2.png"}}),
    [](const auto& info) {
      std::string name = info.param.what;
      std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
      return name;
    });

std::string file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each page's bytes, kept in memory once the converter has written them
// into a file of `folder`.
class KeptOutput : public tarnwick::PageOutput {
 public:
  explicit KeptOutput(fs::path folder) : folder_(std::move(folder)) {}
  void page_count(int count) override { pages_.resize(static_cast<size_t>(count)); }
  void page_started(int) override {}
  std::unique_ptr<File> page_file(int index, std::uint32_t, std::uint32_t) override {
    return std::make_unique<Page>(folder_ / ("page_" + std::to_string(index + 1)), pages_[static_cast<size_t>(index)]);
  }
  const std::vector<std::string>& pages() const { return pages_; }

 private:
  class Page : public File {
   public:
    Page(const fs::path& path, std::string& kept)
        : path_(path), kept_(kept), stream_(std::fopen(path.string().c_str(), "wb")), name_(path.string()) {
      if (stream_ == nullptr) throw std::runtime_error("cannot make " + name_);
    }
    ~Page() override {
      if (stream_ != nullptr) std::fclose(stream_);
    }
    std::FILE* stream() override { return stream_; }
    void commit() override {
      std::fclose(std::exchange(stream_, nullptr));
      kept_ = file_bytes(path_);
    }
    const std::string& name() const override { return name_; }

   private:
    const fs::path path_;
    std::string& kept_;
    std::FILE* stream_;
    const std::string name_;
  };
  const fs::path folder_;
  std::vector<std::string> pages_;
};

std::vector<std::string> converted_on(const fs::path& pdf, int threads) {
  const SourceFile source = SourceFile::claim(pdf);
  KeptOutput output(pdf.parent_path());
  tarnwick::render_pages(tarnwick::DescriptorInput(source.handle()), output, {}, threads);
  return output.pages();
}

// The same document gives the same bytes however many workers draw and
// encode it, and in every run: pages of text drawn whole and encoded on
// them all, pages drawn in bands, images decoded beforehand, taller bands
// encoded in pieces.
TEST(Convert, GivesTheSameBytesOnOneWorkerAndOnManyInEveryRun) {
  ScratchDir dir;
  place_copy(fixture("band_kinds.pdf"), dir / "doc.pdf");
  const std::vector<std::string> alone = converted_on(dir / "doc.pdf", 1);
  ASSERT_EQ(alone.size(), 14U);
  for (const std::string& page : alone) ASSERT_GT(page.size(), 1000U);
  for (const int threads : {2, 7, 7}) {
    const std::vector<std::string> pages = converted_on(dir / "doc.pdf", threads);
    ASSERT_EQ(pages.size(), alone.size());
    for (size_t index = 0; index < pages.size(); ++index) {
      EXPECT_TRUE(pages[index] == alone[index]) << "page " << index + 1 << " on " << threads << " workers";
    }
  }
}

TEST(Convert, ARunawayPageIsCutShortSoonAfterItsTime) {
  ScratchDir dir;
  place_copy(fixture("runaway.pdf"), dir / "report.pdf");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(convert_pdf(dir / "report.pdf", limits(seconds(2), hours(1))), std::runtime_error);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, seconds(2));
  EXPECT_LT(took, hang_after) << "the page was never cut short";
}

// A new document renamed over the one being converted (as programs save)
// is somebody's new document, and stays: whether it comes while the pages
// are drawn, or at the very moment the converted one is being removed.
void rename_newer_over(const fs::path& document) {
  const fs::path dir = document.parent_path();
  place_copy(fixture("ten_pages.pdf"), dir / "newer.pdf");
#ifdef _WIN32
  // Windows refuses to rename over a file held open: the old one is moved
  // away first, as programs there replace a file.
  fs::rename(document, dir / "older.pdf");
#endif
  fs::rename(dir / "newer.pdf", document);
}

class ReplacedMeanwhile : public ::testing::TestWithParam<bool> {};

TEST_P(ReplacedMeanwhile, TheNewFileIsNotDeleted) {
  const bool as_it_is_removed = GetParam();
  ScratchDir dir;
  place_copy(fixture("three_pages.pdf"), dir / "report.pdf");
  const SourceFile claimed = SourceFile::claim(dir / "report.pdf");
  struct Seam {
    explicit Seam(bool set) {
      if (set) tarnwick::files::testing::before_removing = rename_newer_over;
    }
    ~Seam() { tarnwick::files::testing::before_removing = nullptr; }
  } seam{as_it_is_removed};
  if (!as_it_is_removed) rename_newer_over(dir / "report.pdf");
  try {
    convert_pdf(claimed);
    FAIL() << "converted without an error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), tarnwick::files::utf8(dir / "report.pdf") +
                                         " was replaced while being converted; the new file is left as it is");
  }
  EXPECT_EQ(file_bytes(dir / "report.pdf"), file_bytes(fixture("ten_pages.pdf")));
  EXPECT_EQ(read_png_header(dir / "report_1.png").width, 1224u) << "pages of the document that was claimed";
  for (const std::string& name : entries(dir.path())) {
    EXPECT_NE(name.rfind(".tarnwick-", 0), 0u) << name << " left behind";
  }
}

INSTANTIATE_TEST_SUITE_P(Moments, ReplacedMeanwhile, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "AsItIsRemoved" : "WhileDrawn"); });

TEST(Convert, APdfMovedAwayMeanwhileIsReported) {
  ScratchDir dir;
  place_copy(fixture("three_pages.pdf"), dir / "report.pdf");
  const SourceFile claimed = SourceFile::claim(dir / "report.pdf");
  fs::rename(dir / "report.pdf", dir / "kept.pdf");
  EXPECT_THROW(convert_pdf(claimed), std::runtime_error);
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{"kept.pdf", "report_1.png", "report_2.png", "report_3.png"}));
}

// Left by a conversion that was killed on a file system without nameless
// files: removed once old enough; a live conversion's own and anything else
// of that shape stay.
TEST(Convert, RemovesHiddenPageFilesThatAKilledConversionLeft) {
  ScratchDir dir;
  for (const char* name : {".tarnwick-0123abcd.tmp", ".tarnwick-89abcdef.tmp", ".tarnwick-notes.tmp"}) {
    std::ofstream(dir / name) << "cut short";
  }
  const auto old = fs::file_time_type::clock::now() - hours(1);
  fs::last_write_time(dir / ".tarnwick-0123abcd.tmp", old);
  fs::last_write_time(dir / ".tarnwick-notes.tmp", old);
  place_copy(fixture("three_pages.pdf"), dir / "report.pdf");
  convert_pdf(dir / "report.pdf");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{".tarnwick-89abcdef.tmp", ".tarnwick-notes.tmp",
                                                           "report_1.png", "report_2.png", "report_3.png"}));
}

// A page's bands wait for its images: decoding one must not queue behind
// the bands of the pages before.
TEST(Workers, RunAJobHandedInFirstBeforeTheJobsWaiting) {
  const mupdf::Locks locks;
  const mupdf::Context context = mupdf::new_context(&locks);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::string order;
  {
    tarnwick::Workers workers(context.get(), 1);
    const auto record = [&](char job) {
      return [&, job](fz_context*) {
        const std::lock_guard lock(mutex);
        order += job;
      };
    };
    std::promise<void> busy;
    workers.submit([&](fz_context*) {
      busy.set_value();
      released.wait();
    });
    busy.get_future().wait();  // the one thread is taken: what follows waits
    workers.submit(record('a'));
    workers.submit(record('b'));
    workers.submit_first(record('D'));
    workers.submit(record('c'));
    workers.submit_first(record('E'));
    release.set_value();
  }  // the workers run what is left, then end
  EXPECT_EQ(order, "EDabc");
}

// MuPDF allocates on many threads at once, without a lock of its own, and
// retries a refused allocation on its thread once it has emptied its cache:
// a refusal fails for good only when that thread asks for something else,
// whatever the other threads ask for meanwhile.
TEST(MemoryBudget, CountsARefusalFailedOnlyWhenItsOwnThreadGivesItUp) {
  tarnwick::mupdf::MemoryBudget budget(1000);
  const fz_alloc_context* alloc = budget.get();
  void* held = alloc->malloc(alloc->user, 600);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(alloc->malloc(alloc->user, 600), nullptr);  // refused here, to be retried here
  std::thread([&] {
    void* small = alloc->malloc(alloc->user, 10);
    EXPECT_NE(small, nullptr);
    alloc->free(alloc->user, small);
  }).join();
  alloc->free(alloc->user, held);
  void* retried = alloc->malloc(alloc->user, 600);
  EXPECT_NE(retried, nullptr);
  EXPECT_EQ(budget.failures(), 0u) << "another thread's allocation counted this thread's retried one as failed";

  EXPECT_EQ(alloc->malloc(alloc->user, 900), nullptr);
  void* other = alloc->malloc(alloc->user, 20);  // this thread gave the 900 up
  EXPECT_EQ(budget.failures(), 1u);
  alloc->free(alloc->user, other);
  alloc->free(alloc->user, retried);
}

#if defined(__GLIBC__)
// A process readies memory for its first document while it waits for it,
// and only while it waits: the document is never kept waiting for it.
TEST(PrepareMemory, StopsAsSoonAsTheWaitIsOver) {
  int asked = 0;
  tarnwick::prepare_memory(std::size_t{1} << 30, [&] { return ++asked < 3; });
  EXPECT_EQ(asked, 3) << "asked again after the wait was over, or not between slices";
}

#if !defined(__SANITIZE_ADDRESS__)
// What it readies stays with the process's heap, for the document's
// drawing, rather than going back to the system when it is freed.
TEST(PrepareMemory, KeepsWhatItFaultedIn) {
  constexpr std::size_t bytes = std::size_t{24} << 20;
  tarnwick::prepare_memory(bytes, [] { return true; });
  EXPECT_GE(mallinfo2().fordblks, bytes);
}
#endif
#endif

}  // namespace
