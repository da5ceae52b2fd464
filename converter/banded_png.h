#pragma once
// One page encoded band by band on worker threads and streamed to a PNG file
// in order: besides a page small enough to draw whole, only the bands in
// flight are held in memory.

#include <cstdint>
#include <cstdio>

#include "converter/mupdf.h"
#include "converter/png_encoder.h"
#include "converter/workers.h"

namespace tarnwick {

// Rows in one band of a page `width` pixels wide: about a megabyte of pixels,
// enough bands per page to keep every thread busy, few enough that replaying
// the page for each band costs little.
int band_rows(int width);

// Pages whose pixels take at most this many bytes are drawn whole, on the
// calling thread, and only encoded in bands: MuPDF draws sloped edges
// slightly differently when they are cut at a band's edge. Larger pages are
// drawn in bands too, so that memory stays bounded whatever the page size.
inline constexpr int64_t whole_page_bytes = int64_t{64} << 20;

// Writes a page into `out` as a PNG file, encoding its bands on the workers:
// the page drawn whole over `area` when `whole` is given, else drawn band by
// band from its recorded `list` at `scale`. A band that fails makes this
// throw its error, once no band is still running.
void write_banded_png(Workers& workers, fz_pixmap* whole, fz_display_list* list, fz_irect area, float scale,
                      std::FILE* out, const png::Settings& settings = png::default_settings);

}  // namespace tarnwick
