#pragma once
// One page drawn and encoded band by band on worker threads and streamed to
// a PNG file in order: only the bands in flight are ever held in memory,
// never the whole page.

#include <cstdio>

#include "converter/mupdf.h"
#include "converter/png_encoder.h"
#include "converter/workers.h"

namespace tarnwick {

// Rows in one band of a page `width` pixels wide: about a megabyte of pixels,
// enough bands per page to keep every thread busy, few enough that replaying
// the page for each band costs little.
int band_rows(int width);

// Draws `area` (pixels at `scale`) of the recorded page into `out` as a PNG
// file. A band that fails makes this throw its error, once no band is still
// running.
void write_banded_png(Workers& workers, fz_display_list* list, fz_irect area, float scale, std::FILE* out,
                      const png::Settings& settings = png::default_settings);

}  // namespace tarnwick
