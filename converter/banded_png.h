#pragma once
// One page encoded band by band on worker threads and streamed to a PNG file
// in order: besides a page small enough to draw whole, only the bands in
// flight are held in memory.

#include <cstdint>
#include <cstdio>

#include "converter/mupdf.h"
#include "converter/png_encoder.h"
#include "converter/watchdog.h"
#include "converter/workers.h"

namespace tarnwick {

// Rows in one band of a page `width` pixels wide: about a megabyte of pixels
// (but at least one row), enough bands per page to keep every thread busy,
// few enough that replaying the page for each band costs little.
int band_rows(int width);

// What the bands in flight may hold together, in pixels, filtered rows and
// deflated output: at least one band is always in flight.
inline constexpr int64_t bands_in_flight_bytes = int64_t{64} << 20;

// Pages whose pixels take at most this many bytes are drawn whole, on the
// calling thread, and only encoded in bands: MuPDF draws sloped edges
// slightly differently when they are cut at a band's edge. Larger pages are
// drawn in bands too, so that memory stays bounded whatever the page size.
inline constexpr int64_t whole_page_bytes = int64_t{64} << 20;

// Writes a page into `out` as a PNG file, encoding its bands on the workers:
// the page drawn whole over `area` when `whole` is given, else drawn band by
// band from its recorded `list` at `scale` (through `seps`, if given), cut
// short by `watchdog` if one is given. A band that fails makes this throw
// its error, once no band is still running.
void write_banded_png(Workers& workers, fz_pixmap* whole, fz_display_list* list, fz_separations* seps,
                      fz_irect area, float scale, std::FILE* out, Watchdog* watchdog = nullptr,
                      const png::Settings& settings = png::default_settings);

}  // namespace tarnwick
