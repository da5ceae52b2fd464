#include "converter/band_plan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tarnwick::mupdf {

namespace {

constexpr int max_clip_depth = 64;
constexpr int max_images = 256;
constexpr int max_bands = 4096;
// Bands of these many times the rows asked for are weighed too: taller
// bands cut fewer shapes.
constexpr int band_heights = 4;
// Beyond this size in pixels a glyph is not cached but drawn straight into
// the band, clipped to it (MuPDF's limit is 256).
constexpr float largest_cached_glyph = 200.0f;

struct BandCheck {
  int first_row;  // of the page
  int last_row;   // one past it
  // For bands 1, 2, 4 and 8 times the rows asked for: their rows, how many
  // there are, and for each band the rows that its drawing must reach to
  // hold every shape with sloped edges that it shows a part of.
  int band_rows[band_heights];
  int bands[band_heights];
  int reach_top[band_heights][max_bands];
  int reach_bottom[band_heights][max_bands];
  // For each clip, group or mask in force, the least of the page that it
  // leaves to be drawn; [0] is the page.
  fz_irect visible[max_clip_depth];
  int depth;
  int defining_mask;
  int as_tiled;  // MuPDF's grid-fitting flag, as the draw device would see it
  bool exact;
  int glyphs;
  int sloped_shapes;
  int paths;
  WholeImage images[max_images];
  int image_count;
};

// The device MuPDF calls, and the state it fills, held by the caller.
struct CheckDevice {
  fz_device super;
  BandCheck* check;
};

BandCheck* check_of(fz_device* dev) { return reinterpret_cast<CheckDevice*>(dev)->check; }

// Rounded inwards, and one more pixel: MuPDF rounds a clip's box outwards.
fz_irect surely_inside(fz_rect r) {
  return fz_irect{static_cast<int>(std::ceil(r.x0)) + 1, static_cast<int>(std::ceil(r.y0)) + 1,
                  static_cast<int>(std::floor(r.x1)) - 1, static_cast<int>(std::floor(r.y1)) - 1};
}

void push_visible(BandCheck* check, fz_irect area) {
  if (check->depth + 1 >= max_clip_depth) {
    check->exact = false;
    return;
  }
  check->visible[check->depth + 1] = fz_intersect_irect(area, check->visible[check->depth]);
  ++check->depth;
}

void pop_visible(fz_context*, fz_device* dev) {
  BandCheck* check = check_of(dev);
  if (check->depth > 0) --check->depth;
}

bool along_axes(fz_matrix m) { return (m.b == 0 && m.c == 0) || (m.a == 0 && m.d == 0); }

struct Segments {
  fz_point start, at;
  bool sloped;
};
void seg_move(fz_context*, void* arg, float x, float y) {
  auto* s = static_cast<Segments*>(arg);
  s->start = s->at = fz_point{x, y};
}
void seg_line(fz_context*, void* arg, float x, float y) {
  auto* s = static_cast<Segments*>(arg);
  if (x != s->at.x && y != s->at.y) s->sloped = true;
  s->at = fz_point{x, y};
}
void seg_curve(fz_context*, void* arg, float, float, float, float, float x3, float y3) {
  auto* s = static_cast<Segments*>(arg);
  s->sloped = true;
  s->at = fz_point{x3, y3};
}
void seg_close(fz_context* ctx, void* arg) {
  auto* s = static_cast<Segments*>(arg);
  seg_line(ctx, arg, s->start.x, s->start.y);
}

// Only horizontal and vertical edges once drawn.
bool straight(fz_context* ctx, const fz_path* path, fz_matrix ctm) {
  if (!along_axes(ctm)) return false;
  static const fz_path_walker walker{seg_move, seg_line, seg_curve, seg_close, nullptr, nullptr, nullptr, nullptr};
  Segments segments{{0, 0}, {0, 0}, false};
  fz_walk_path(ctx, path, &walker, &segments);
  return !segments.sloped;
}

void check_text(BandCheck* check, const fz_text* text, fz_matrix ctm) {
  for (const fz_text_span* span = text->head; span != nullptr; span = span->next) {
    check->glyphs += span->len;
    if (fz_matrix_expansion(fz_concat(span->trm, ctm)) > largest_cached_glyph) check->exact = false;
  }
}

// Makes each band that shows a part of rows [top, bottom) be drawn from row
// `from` down to row `to` at least.
void reach_rows(BandCheck* check, int top, int bottom, int from, int to) {
  for (int height = 0; height < band_heights; ++height) {
    const int rows = check->band_rows[height];
    const int first = (top - check->first_row) / rows;
    const int last = std::min(check->bands[height] - 1, (bottom - 1 - check->first_row) / rows);
    for (int band = first; band <= last; ++band) {
      check->reach_top[height][band] = std::min(check->reach_top[height][band], from);
      check->reach_bottom[height][band] = std::max(check->reach_bottom[height][band], to);
    }
  }
}

// Rows [top, bottom) of the page that `box` covers, with a pixel to spare
// for anti-aliasing; false where it covers none of them.
bool rows_of(const BandCheck* check, fz_rect box, int* top, int* bottom) {
  if (fz_is_empty_rect(box) || box.y1 <= check->first_row || box.y0 >= check->last_row) return false;
  *top = std::max(check->first_row, static_cast<int>(std::floor(box.y0)) - 1);
  *bottom = std::min(check->last_row, static_cast<int>(std::ceil(box.y1)) + 1);
  return true;
}

// An image is drawn the same in every band only if it is decoded whole and
// placed along the axes, and then only as follows. The draw device decodes it
// whole for the whole page only if what is visible of the page, mapped back
// onto the image (with the few pixels its scaler reaches beyond), covers all
// of it; so it is decoded whole beforehand, where every band finds it.
// - Scaled down, it goes through MuPDF's scaler, for just the rows of the
//   image that the band shows; the scaler weighs each row by where it lies
//   in the whole image, and those rows are then copied pixel for pixel, so a
//   band needs no more than its margin.
// - At its size or enlarged, it is painted straight from the decoded pixels:
//   MuPDF finds where the first row it paints samples the image, then steps
//   down one row at a time by a fixed-point step rounded down. A band that
//   starts lower finds its first row afresh, which rounds differently from
//   the steps taken to reach it: a sample a hair apart, a whole source row
//   apart at a row's edge, or a shade apart where it interpolates. So each
//   band that shows a part of such an image is drawn from the row where the
//   whole page starts painting it, the image's top or the page's.
// An image turned by a right angle and painted straight has not been shown
// to be the same, and is left to the whole page.
void check_image(BandCheck* check, fz_image* image, fz_matrix ctm) {
  if (check->defining_mask > 0 || check->image_count == max_images || image->w <= 0 || image->h <= 0) {
    check->exact = false;
    return;
  }
  const fz_matrix fitted = fz_gridfit_matrix(check->as_tiled, ctm);
  const int width = static_cast<int>(std::sqrt(fitted.a * fitted.a + fitted.b * fitted.b));
  const int height = static_cast<int>(std::sqrt(fitted.c * fitted.c + fitted.d * fitted.d));
  const bool upright = fitted.b == 0 && fitted.c == 0 && fitted.a != 0 && fitted.d != 0;
  const bool turned = fitted.a == 0 && fitted.d == 0 && fitted.b != 0 && fitted.c != 0;
  const bool scaled_down = width < image->w && height < image->h;
  fz_matrix inverse;
  if (!(upright || (turned && scaled_down)) || fz_try_invert_matrix(&inverse, fitted)) {
    check->exact = false;
    return;
  }
  inverse = fz_post_scale(inverse, static_cast<float>(image->w), static_cast<float>(image->h));
  const float reach = std::max(fz_matrix_max_expansion(inverse), 1.0f) * 4 - 1;
  const fz_irect visible = check->visible[check->depth];
  if (fz_is_empty_irect(visible)) {
    check->exact = false;
    return;
  }
  const fz_rect seen = fz_transform_rect(fz_rect_from_irect(visible), inverse);
  if (seen.x0 - reach > 0 || seen.y0 - reach > 0 || seen.x1 + reach < image->w || seen.y1 + reach < image->h) {
    check->exact = false;
    return;
  }
  int top = 0;
  int bottom = 0;
  if (!scaled_down && rows_of(check, fz_transform_rect(fz_unit_rect, fitted), &top, &bottom)) {
    reach_rows(check, top, bottom, top, check->first_row);  // below, a band's own rows do
  }
  check->images[check->image_count++] = WholeImage{image, fitted};
}

// A shape with sloped edges is drawn the same in a band only if the band's
// drawing holds all of it: MuPDF starts each edge where the drawing cuts it,
// and steps along it from there. So each band that shows a part of the
// shape is drawn far enough beyond its own rows to hold the whole shape.
void check_sloped(fz_context* ctx, BandCheck* check, const fz_path* path, const fz_stroke_state* stroke,
                  fz_matrix ctm) {
  const fz_rect box = fz_bound_path(ctx, path, stroke, ctm);
  if (fz_is_empty_rect(box) || box.y1 <= check->first_row || box.y0 >= check->last_row) return;
  ++check->sloped_shapes;
  if (!(box.y0 > -1e6f && box.y1 < 1e6f)) {
    check->exact = false;
    return;
  }
  int top = 0;
  int bottom = 0;
  if (rows_of(check, box, &top, &bottom)) reach_rows(check, top, bottom, top, bottom);
}

// Stroked along the axes with square corners and ends, without dashes: no
// sloped edge. Dashes are held whole like sloped edges: where a segment
// runs outside the drawing, MuPDF's dasher moves its start onto the
// drawing's edge and adds the length cut off to the dash phase in one step,
// rather than stepping through the dashes there, so a band's dashes may
// sit a hair apart from the whole page's.
bool straight_stroke(fz_context* ctx, const fz_path* path, const fz_stroke_state* stroke, fz_matrix ctm) {
  const auto square_cap = [](fz_linecap cap) { return cap == FZ_LINECAP_BUTT || cap == FZ_LINECAP_SQUARE; };
  return stroke->dash_len == 0 && square_cap(stroke->start_cap) && square_cap(stroke->end_cap) &&
         square_cap(stroke->dash_cap) && stroke->linejoin == FZ_LINEJOIN_MITER && stroke->miterlimit >= 1.5f &&
         straight(ctx, path, ctm);
}

void fill_path(fz_context* ctx, fz_device* dev, const fz_path* path, int, fz_matrix ctm, fz_colorspace*,
               const float*, float, fz_color_params) {
  BandCheck* check = check_of(dev);
  ++check->paths;
  if (!straight(ctx, path, ctm)) check_sloped(ctx, check, path, nullptr, ctm);
}
void stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path, const fz_stroke_state* stroke, fz_matrix ctm,
                 fz_colorspace*, const float*, float, fz_color_params) {
  BandCheck* check = check_of(dev);
  ++check->paths;
  if (!straight_stroke(ctx, path, stroke, ctm)) check_sloped(ctx, check, path, stroke, ctm);
}
void clip_path(fz_context* ctx, fz_device* dev, const fz_path* path, int, fz_matrix ctm, fz_rect) {
  BandCheck* check = check_of(dev);
  ++check->paths;
  if (!straight(ctx, path, ctm)) check_sloped(ctx, check, path, nullptr, ctm);
  push_visible(check, surely_inside(fz_bound_path(ctx, path, nullptr, ctm)));
}
void clip_stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path, const fz_stroke_state* stroke,
                      fz_matrix ctm, fz_rect) {
  BandCheck* check = check_of(dev);
  ++check->paths;
  if (!straight_stroke(ctx, path, stroke, ctm)) check_sloped(ctx, check, path, stroke, ctm);
  push_visible(check, fz_empty_irect);
}
void fill_text(fz_context*, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_colorspace*, const float*, float,
               fz_color_params) {
  check_text(check_of(dev), text, ctm);
}
void stroke_text(fz_context*, fz_device* dev, const fz_text* text, const fz_stroke_state*, fz_matrix ctm,
                 fz_colorspace*, const float*, float, fz_color_params) {
  check_text(check_of(dev), text, ctm);
}
void clip_text(fz_context*, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_rect) {
  check_text(check_of(dev), text, ctm);
  push_visible(check_of(dev), fz_empty_irect);
}
void clip_stroke_text(fz_context*, fz_device* dev, const fz_text* text, const fz_stroke_state*, fz_matrix ctm,
                      fz_rect) {
  check_text(check_of(dev), text, ctm);
  push_visible(check_of(dev), fz_empty_irect);
}
void fill_shade(fz_context*, fz_device* dev, fz_shade*, fz_matrix, float, fz_color_params) {
  check_of(dev)->exact = false;
}
void fill_image(fz_context*, fz_device* dev, fz_image* image, fz_matrix ctm, float, fz_color_params) {
  check_image(check_of(dev), image, ctm);
}
void fill_image_mask(fz_context*, fz_device* dev, fz_image* image, fz_matrix ctm, fz_colorspace*, const float*, float,
                     fz_color_params) {
  check_image(check_of(dev), image, ctm);
}
void clip_image_mask(fz_context*, fz_device* dev, fz_image* image, fz_matrix ctm, fz_rect) {
  check_image(check_of(dev), image, ctm);
  push_visible(check_of(dev), fz_empty_irect);
}
void begin_mask(fz_context*, fz_device* dev, fz_rect area, int, fz_colorspace*, const float*, fz_color_params) {
  BandCheck* check = check_of(dev);
  ++check->defining_mask;
  push_visible(check, surely_inside(area));
}
// MuPDF 1.25 hands end_mask the mask's transfer function as well, which
// does not matter here: taken whatever follows the device.
constexpr auto end_mask = [](fz_context*, fz_device* dev, auto...) { --check_of(dev)->defining_mask; };
void begin_group(fz_context*, fz_device* dev, fz_rect area, fz_colorspace*, int, int, int, float) {
  push_visible(check_of(dev), surely_inside(area));
}
int begin_tile(fz_context*, fz_device* dev, fz_rect, fz_rect, float, float, fz_matrix, int) {
  check_of(dev)->exact = false;
  return 0;
}
void render_flags(fz_context*, fz_device* dev, int set, int clear) {
  BandCheck* check = check_of(dev);
  if (set & FZ_DEVFLAG_GRIDFIT_AS_TILED) check->as_tiled = 1;
  if (clear & FZ_DEVFLAG_GRIDFIT_AS_TILED) check->as_tiled = 0;
}

// Fills `check`, zeroed, from the list's content.
void check_bands_raw(fz_context* ctx, fz_display_list* list, float scale, fz_irect area, int band_rows,
                     fz_cookie* cookie, BandCheck* check) {
  fz_device* volatile device = nullptr;
  fz_var(device);
  fz_try(ctx) {
    device = fz_new_device_of_size(ctx, sizeof(CheckDevice));
    fz_device* dev = device;
    reinterpret_cast<CheckDevice*>(dev)->check = check;
    dev->fill_path = fill_path;
    dev->stroke_path = stroke_path;
    dev->clip_path = clip_path;
    dev->clip_stroke_path = clip_stroke_path;
    dev->fill_text = fill_text;
    dev->stroke_text = stroke_text;
    dev->clip_text = clip_text;
    dev->clip_stroke_text = clip_stroke_text;
    dev->fill_shade = fill_shade;
    dev->fill_image = fill_image;
    dev->fill_image_mask = fill_image_mask;
    dev->clip_image_mask = clip_image_mask;
    dev->pop_clip = pop_visible;
    dev->begin_mask = begin_mask;
    dev->end_mask = end_mask;
    dev->begin_group = begin_group;
    dev->end_group = pop_visible;
    dev->begin_tile = begin_tile;
    dev->render_flags = render_flags;
    check->visible[0] = area;
    check->first_row = area.y0;
    check->last_row = area.y1;
    check->exact = (area.y1 - area.y0 + band_rows - 1) / band_rows <= max_bands;
    for (int height = 0; height < band_heights && check->exact; ++height) {
      const int rows = band_rows << height;
      check->band_rows[height] = rows;
      check->bands[height] = (area.y1 - area.y0 + rows - 1) / rows;
      for (int band = 0; band < check->bands[height]; ++band) {
        check->reach_top[height][band] = area.y0 + band * rows;
        check->reach_bottom[height][band] = std::min(area.y1, area.y0 + (band + 1) * rows);
      }
    }
    fz_run_display_list(ctx, list, dev, fz_scale(scale, scale), fz_infinite_rect, cookie);
    fz_close_device(ctx, dev);
  }
  fz_always(ctx) { fz_drop_device(ctx, device); }
  fz_catch(ctx) { throw_caught(ctx); }
}

// Decodes the image as the draw device would for the whole page, into the
// store, where each band's draw finds it.
fz_pixmap* decode_whole_raw(fz_context* ctx, fz_image* image, fz_matrix ctm) {
  fz_pixmap* volatile pixmap = nullptr;
  fz_try(ctx) {
    int width = 0, height = 0;
    pixmap = fz_get_pixmap_from_image(ctx, image, nullptr, &ctm, &width, &height);
  }
  fz_catch(ctx) { throw_caught(ctx); }
  return pixmap;
}

// What an image holds decoded as the draw device decodes it: MuPDF halves
// its size while it stays over twice as large as it is drawn, up to six
// times.
int64_t decoded_bytes(const WholeImage& use) {
  const fz_image* image = use.image;
  const float wide = std::sqrt(use.ctm.a * use.ctm.a + use.ctm.b * use.ctm.b);
  const float high = std::sqrt(use.ctm.c * use.ctm.c + use.ctm.d * use.ctm.d);
  int halved = 0;
  while (halved < 6 && (image->w >> (halved + 1)) >= wide + 2 && (image->h >> (halved + 1)) >= high + 2) ++halved;
  return int64_t{image->w >> halved} * (image->h >> halved) * std::max<int64_t>(image->n, 1);
}

}  // namespace

ExactBands plan_exact_bands(fz_context* ctx, fz_display_list* list, float scale, fz_irect area, int band_rows,
                            fz_cookie* cookie, std::size_t most_image_bytes) {
  auto check = std::make_unique<BandCheck>();
  check_bands_raw(ctx, list, scale, area, std::max(band_rows, 1), cookie, check.get());
  ExactBands plan;
  plan.glyphs = check->glyphs;
  plan.sloped_shapes = check->sloped_shapes;
  plan.paths = check->paths;
  plan.shows_images = check->image_count > 0 || !check->exact;
  std::vector<WholeImage> images;
  int64_t image_bytes = 0;
  for (int i = 0; i < check->image_count; ++i) {
    const WholeImage& use = check->images[i];
    bool seen = false;
    for (int j = 0; j < i && !seen; ++j) {
      seen = check->images[j].image == use.image && std::memcmp(&check->images[j].ctm, &use.ctm, sizeof use.ctm) == 0;
    }
    if (seen) continue;
    images.push_back(use);
    image_bytes += decoded_bytes(use);
  }
  const bool images_held = image_bytes <= static_cast<int64_t>(most_image_bytes);
  if (!check->exact) {
    // A page drawn in bands all the same (too large to draw whole) has its
    // images decoded whole once, rather than again by each band for the
    // part it shows: a 100-inch poster's photograph was decoded 24 times,
    // each through libjpeg's buffer of the whole image.
    if (images_held) plan.images = std::move(images);
    return plan;
  }
  // Of the band heights, the lowest (more bands to share among threads, less
  // memory) that draws few more rows than the page has and replays few
  // paths; else the one that draws the fewest rows. Drawing far beyond their
  // own rows makes bands cost more than they save: more than twice the
  // page's rows drawn in all, or a band of more than this many bytes.
  constexpr int64_t largest_band_bytes = int64_t{16} << 20;
  const int64_t row_bytes = int64_t{3} * (area.x1 - area.x0);
  const int64_t page_rows = area.y1 - area.y0;
  const auto few_rows = [&](int64_t rows) { return rows <= page_rows + page_rows / 8; };
  const auto replays = [&](int height) { return int64_t{check->bands[height]} * check->paths; };
  int64_t chosen_rows = 2 * page_rows + 1;
  int chosen = -1;
  for (int height = 0; height < band_heights; ++height) {
    if (chosen >= 0 && few_rows(chosen_rows) && replays(chosen) <= most_path_replays) break;
    if (height > 0 && check->bands[height] < std::min(check->bands[0], 3)) break;
    std::vector<RowSpan> drawn;
    int64_t drawn_rows = 0;
    bool too_tall = false;
    for (int band = 0; band < check->bands[height]; ++band) {
      const RowSpan rows{std::max(area.y0, check->reach_top[height][band] - band_margin_rows),
                         std::min(area.y1, check->reach_bottom[height][band] + band_margin_rows)};
      drawn_rows += rows.bottom - rows.top;
      too_tall = too_tall || (rows.bottom - rows.top) * row_bytes > largest_band_bytes;
      drawn.push_back(rows);
    }
    // Taller bands replay fewer paths: worth a few rows more, if few.
    if (too_tall || (drawn_rows >= chosen_rows && !few_rows(drawn_rows))) continue;
    chosen_rows = drawn_rows;
    chosen = height;
    plan.band_rows = check->band_rows[height];
    plan.drawn = std::move(drawn);
  }
  if (plan.drawn.empty()) return plan;
  plan.images = std::move(images);
  if (!images_held) {
    ExactBands whole;
    whole.glyphs = plan.glyphs;
    whole.sloped_shapes = plan.sloped_shapes;
    return whole;
  }
  plan.possible = true;
  return plan;
}

Pixmap decode_whole(fz_context* ctx, const WholeImage& use) {
  return Pixmap(decode_whole_raw(ctx, use.image, use.ctm), {ctx});
}

}  // namespace tarnwick::mupdf