#pragma once
// Whether a recorded page drawn in bands gives exactly the pixels of the
// page drawn whole, and how to draw it so.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "converter/mupdf.h"
#include "converter/pipeline_limits.h"

namespace tarnwick::mupdf {

// Rows drawn beyond each side of a band and then left out: MuPDF's
// anti-aliasing may treat the rows at a drawing's edge apart.
inline constexpr int band_margin_rows = 2;

// Rows [top, bottom) of a page.
struct RowSpan {
  int top;
  int bottom;
};

// Whether a recorded page drawn in bands of `band_rows` rows from the top of
// `area` (the rows asked for, or a multiple of them that cuts fewer shapes),
// each band drawn over its rows in `drawn` and the rest left out, gives
// exactly the pixels of the page drawn whole, and what that takes. It
// does when the page holds none of what MuPDF draws differently in a band:
// - an image is decoded for just the part that the band shows, and scaling
//   that part gives other pixels than scaling the whole; so each image in
//   `images` must be decoded whole beforehand and held, where every band finds
//   it, which is only possible if the whole-page draw would have decoded it
//   whole too (nothing clips it) and places it along the axes;
// - an image drawn at its size or enlarged, which MuPDF paints row after row
//   from the first row it paints, by fixed-point steps: a band that starts
//   lower samples the image a little apart. So a band that shows a part of
//   one is drawn from the row where the whole page starts painting it;
// - a shape with sloped edges (curves, diagonals, round ends), or a dashed
//   line, that a band cuts: MuPDF starts each edge where the band's drawing
//   cuts it and steps along it from there, and starts the dashes of a line
//   where the drawing cuts it by adding the length cut off to their phase.
//   So a band is drawn beyond its rows far enough to hold whole every such
//   shape it shows a part of, unless that would cost more than drawing the
//   page whole;
// - glyphs too large for MuPDF's glyph cache, which it draws clipped to the
//   band;
// - shadings, tiling patterns and images rotated or in masks, which have
//   not been shown to be the same;
// - pages drawn through separations (the caller's to leave out);
// - images that, decoded whole, would hold more than `most_image_bytes` at
//   once: the whole page's draw may drop each from MuPDF's store once drawn.
// An image that the bands need decoded whole: `image` as the display list
// holds it, placed by `ctm`.
struct WholeImage {
  fz_image* image;
  fz_matrix ctm;
};
struct ExactBands {
  bool possible = false;
  int band_rows = 0;
  std::vector<RowSpan> drawn;  // for each band, top to bottom
  // Each once, to decode_whole: for exact bands, all they show; for a page
  // whose bands are not exact, those that can be decoded whole, so that
  // bands drawn anyway find them decoded.
  std::vector<WholeImage> images;
  // What the page shows, whether bands are possible or not: glyphs drawn,
  // shapes with sloped edges, and whether it shows images (or may: the look
  // stops at what keeps the bands from being exact, and so may the counts).
  int glyphs = 0;
  int sloped_shapes = 0;
  // Fills, strokes and clips of paths: each band's drawing takes MuPDF's
  // allocation lock twice for each (to keep the path, then drop it), even
  // for those it does not show.
  int paths = 0;
  bool shows_images = true;
};
ExactBands plan_exact_bands(fz_context* ctx, fz_display_list* list, float scale, fz_irect area, int band_rows,
                            fz_cookie* cookie = nullptr, std::size_t most_image_bytes = held_image_bytes);

// Decodes the image as the draw device would for the whole page, into the
// store, where each band's draw finds it while the pixmap returned is held.
// Any clone of the context that recorded the list may do it, on any thread;
// the list must outlive the call.
Pixmap decode_whole(fz_context* ctx, const WholeImage& use);

}  // namespace tarnwick::mupdf
