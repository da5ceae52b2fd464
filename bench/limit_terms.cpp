// Prints, for the PDFs given, two of the terms of the least time a
// conversion can take (see docs/testing.md): the processor seconds that
// opening the document, loading and recording its pages take on one thread,
// which no number of cores shares; and the processor seconds that encoding
// every page takes on one thread with the settings the converter picks for
// it. Pages are drawn whole first, uncounted: drawing is MuPDF's own cost,
// measured with mutool.
// Usage: limit_terms PDF...  prints "SERIAL_SECONDS ENCODE_SECONDS" for all of them.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>

#include "converter/band_plan.h"
#include "converter/banded_png.h"
#include "converter/converter.h"
#include "converter/mupdf.h"
#include "converter/png_encoder.h"

namespace mupdf = tarnwick::mupdf;
namespace png = tarnwick::png;

namespace {

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// As the converter chooses: pages of text without images get the text
// settings.
const png::Settings& settings_for(const mupdf::ExactBands& plan) {
  constexpr int many_glyphs = 1000;
  return plan.glyphs >= many_glyphs && !plan.shows_images ? png::text_settings : png::default_settings;
}

double encode(fz_context* ctx, fz_pixmap* page, const png::Settings& settings) {
  const int width = fz_pixmap_width(ctx, page);
  const int height = fz_pixmap_height(ctx, page);
  const size_t stride = static_cast<size_t>(fz_pixmap_stride(ctx, page));
  const unsigned char* samples = fz_pixmap_samples(ctx, page);
  const int rows = tarnwick::band_rows(width);
  const double start = cpu_seconds();
  for (int top = 0; top < height; top += rows) {
    const int band = std::min(rows, height - top);
    const unsigned char* first = samples + static_cast<size_t>(top) * stride;
    png::encode_band(settings, first, stride, width, band, top == 0 ? nullptr : first - stride, top + band == height);
  }
  return cpu_seconds() - start;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PDF...\n", argv[0]);
    return 2;
  }
  double serial = 0;
  double encoding = 0;
  try {
    for (int i = 1; i < argc; ++i) {
      const mupdf::Context context = mupdf::new_context();
      fz_context* ctx = context.get();
      double start = cpu_seconds();
      const mupdf::Document doc = mupdf::open_document(ctx, argv[i]);
      const int pages = mupdf::count_pages(ctx, doc.get());
      serial += cpu_seconds() - start;
      for (int index = 0; index < pages; ++index) {
        start = cpu_seconds();
        const mupdf::Page page = mupdf::load_page(ctx, doc.get(), index);
        const fz_irect area = mupdf::page_pixel_area(ctx, page.get(), tarnwick::render_scale);
        const mupdf::DisplayList list = mupdf::record_page(ctx, page.get());
        serial += cpu_seconds() - start;
        const mupdf::ExactBands plan = mupdf::plan_exact_bands(ctx, list.get(), tarnwick::render_scale, area,
                                                               tarnwick::band_rows(area.x1 - area.x0));
        const mupdf::Pixmap whole = mupdf::render_band(ctx, list.get(), tarnwick::render_scale, area);
        encoding += encode(ctx, whole.get(), settings_for(plan));
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
  std::printf("%.4f %.4f\n", serial, encoding);
  return 0;
}
