#pragma once
// One page encoded band by band on worker threads and streamed to a PNG file
// in order: besides a page small enough to draw whole, only the bands in
// flight are held in memory.

#include <cstdint>
#include <cstdio>
#include <vector>

#include "converter/band_plan.h"
#include "converter/mupdf.h"
#include "converter/pipeline_limits.h"
#include "converter/png_encoder.h"
#include "converter/watchdog.h"
#include "converter/workers.h"

namespace tarnwick {

// Rows in one band of a page `width` pixels wide: about a megabyte of pixels
// (but at least one row), enough bands per page to keep every thread busy,
// few enough that replaying the page for each band costs little.
int band_rows(int width);

// Rows in one band of a page drawn in bands that do not give exactly the
// pixels of the page drawn whole (one too large to draw whole): eight times
// band_rows, about 8 MB of pixels. Each band's drawing goes through the
// whole page and decodes again every image it shows a part of, which the
// whole page decodes once: a photograph under a 100-inch poster's 600 bands
// of 24 rows was decoded 189 times, 8.6 s on one core where 75 bands take
// 1.7 s, and their seams differ from the whole page in 763 rows, not 4,782.
int inexact_band_rows(int width);

// What a page's bands are encoded from.
struct PageDrawing {
  // The page drawn whole, if it was; else it is drawn band by band from
  // `list`, through `seps` if given.
  fz_pixmap* whole = nullptr;
  fz_display_list* list = nullptr;
  fz_separations* seps = nullptr;
  // The bands are drawn exactly as the whole page would be
  // (mupdf::plan_exact_bands), which lets the row filters look across a
  // band's top edge.
  bool exact = false;
  // The rows of each band, band_rows() by default, and the rows to draw each
  // over (mupdf::ExactBands), by default its own and a margin.
  int rows = 0;
  const std::vector<mupdf::RowSpan>* drawn = nullptr;
};

// Writes a page into `out` as a PNG file, each band drawn, if the page was
// not drawn whole, and encoded by one of the workers,
// the page's `area` at `scale`, cut short by `watchdog` if one is given. A
// band that fails makes this throw its error, once no band is still running.
void write_banded_png(Workers& workers, const PageDrawing& page, fz_irect area, float scale, std::FILE* out,
                      Watchdog* watchdog = nullptr, const png::Settings& settings = png::default_settings);

}  // namespace tarnwick
