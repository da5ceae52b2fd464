// Says for each page of each PDF given whether tarnwick's converter draws it
// in bands or whole, deciding as convert_pdf does: through separations it is
// drawn whole; else in bands where they give exactly the pixels of a
// whole-page draw, or where the page is too large to draw whole ("alone").
// Usage: tarnwick-band-plan [--rows] PDF...  prints "PDF PAGE bands|whole|alone",
// pages from 1; with --rows, then the rows of a band and the rows its bands
// draw in all, so that two plans can be told apart.
#include <cstdio>
#include <cstring>
#include <exception>

#include "converter/band_plan.h"
#include "converter/banded_png.h"
#include "converter/converter.h"
#include "converter/mupdf.h"

namespace mupdf = tarnwick::mupdf;

int main(int argc, char** argv) {
  const bool rows = argc > 1 && std::strcmp(argv[1], "--rows") == 0;
  if (argc < 2 + rows) {
    std::fprintf(stderr, "usage: %s [--rows] PDF...\n", argv[0]);
    return 2;
  }
  int failures = 0;
  for (int i = 1 + rows; i < argc; ++i) {
    try {
      const mupdf::Context context = mupdf::new_context();
      fz_context* ctx = context.get();
      const mupdf::Document doc = mupdf::open_document(ctx, argv[i]);
      fz_colorspace* intent = mupdf::output_intent(ctx, doc.get());
      const int pages = mupdf::count_pages(ctx, doc.get());
      for (int index = 0; index < pages; ++index) {
        const mupdf::Page page = mupdf::load_page(ctx, doc.get(), index);
        const fz_irect area = mupdf::page_pixel_area(ctx, page.get(), tarnwick::render_scale);
        const mupdf::Separations seps = mupdf::separations_to_draw(ctx, page.get(), intent);
        const char* how = "whole";
        mupdf::ExactBands plan;
        if (seps == nullptr) {
          const mupdf::DisplayList list = mupdf::record_page(ctx, page.get());
          plan = mupdf::plan_exact_bands(ctx, list.get(), tarnwick::render_scale, area,
                                         tarnwick::band_rows(area.x1 - area.x0));
          const int64_t bytes = int64_t{area.x1 - area.x0} * (area.y1 - area.y0) * 3;
          how = plan.possible ? "bands" : bytes > tarnwick::whole_page_bytes ? "alone" : "whole";
        }
        std::printf("%s %d %s", argv[i], index + 1, how);
        if (rows) {
          int drawn = 0;
          for (const mupdf::RowSpan& span : plan.drawn) drawn += span.bottom - span.top;
          std::printf(" %d %d", plan.band_rows, drawn);
        }
        std::printf("\n");
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Error: %s: %s\n", argv[i], e.what());
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
