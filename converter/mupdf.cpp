#include "converter/mupdf.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "files/files.h"

namespace tarnwick::mupdf {

static fz_document* open_raw(fz_context* ctx, const char* path) {
  fz_document* volatile doc = nullptr;
  fz_try(ctx) { doc = fz_open_document(ctx, path); }
  fz_catch(ctx) { throw_caught(ctx); }
  return doc;
}

Document open_document(fz_context* ctx, const std::filesystem::path& path) {
  return Document(open_raw(ctx, files::utf8(path).c_str()), {ctx});
}

bool needs_password(fz_context* ctx, fz_document* doc) {
  volatile int needs = 0;
  fz_try(ctx) { needs = fz_needs_password(ctx, doc); }
  fz_catch(ctx) { throw_caught(ctx); }
  return needs != 0;
}

int count_pages(fz_context* ctx, fz_document* doc) {
  volatile int count = 0;
  fz_try(ctx) { count = fz_count_pages(ctx, doc); }
  fz_catch(ctx) { throw_caught(ctx); }
  return count;
}

static fz_page* load_raw(fz_context* ctx, fz_document* doc, int index) {
  fz_page* volatile page = nullptr;
  fz_try(ctx) { page = fz_load_page(ctx, doc, index); }
  fz_catch(ctx) { throw_caught(ctx); }
  return page;
}

Page load_page(fz_context* ctx, fz_document* doc, int index) {
  return Page(load_raw(ctx, doc, index), {ctx});
}

static fz_display_list* record_raw(fz_context* ctx, fz_page* page, fz_cookie* cookie) {
  fz_display_list* volatile list = nullptr;
  fz_device* volatile dev = nullptr;
  fz_var(list);
  fz_var(dev);
  fz_try(ctx) {
    list = fz_new_display_list(ctx, fz_bound_page(ctx, page));
    dev = fz_new_list_device(ctx, list);
    fz_run_page(ctx, page, dev, fz_identity, cookie);
    fz_close_device(ctx, dev);
  }
  fz_always(ctx) { fz_drop_device(ctx, dev); }
  fz_catch(ctx) {
    fz_drop_display_list(ctx, list);
    throw_caught(ctx);
  }
  return list;
}

DisplayList record_page(fz_context* ctx, fz_page* page, fz_cookie* cookie) {
  return DisplayList(record_raw(ctx, page, cookie), {ctx});
}

fz_colorspace* output_intent(fz_context* ctx, fz_document* doc) {
  fz_colorspace* volatile intent = nullptr;
  fz_try(ctx) { intent = fz_document_output_intent(ctx, doc); }
  fz_catch(ctx) { throw_caught(ctx); }
  return intent;
}

// As `mutool draw` decides, page by page, with its default of simulating
// overprint.
static fz_separations* separations_raw(fz_context* ctx, fz_page* page, fz_colorspace* intent) {
  fz_separations* volatile seps = nullptr;
  fz_var(seps);
  fz_try(ctx) {
    seps = fz_page_separations(ctx, page);
    if (seps != nullptr) {
      const int count = fz_count_separations(ctx, seps);
      for (int i = 0; i < count; ++i) fz_set_separation_behavior(ctx, seps, i, FZ_SEPARATION_COMPOSITE);
    } else if (fz_page_uses_overprint(ctx, page) ||
               (intent != nullptr && fz_colorspace_n(ctx, intent) != fz_colorspace_n(ctx, fz_device_rgb(ctx)))) {
      seps = fz_new_separations(ctx, 0);
    }
  }
  fz_catch(ctx) {
    fz_drop_separations(ctx, seps);
    throw_caught(ctx);
  }
  return seps;
}

Separations separations_to_draw(fz_context* ctx, fz_page* page, fz_colorspace* intent) {
  return Separations(separations_raw(ctx, page, intent), {ctx});
}

int bytes_per_pixel(fz_context* ctx, fz_separations* seps) {
  if (seps == nullptr) return 3;
  // CMYK and every spot colour, beside the RGB it ends in.
  return 3 + 4 + fz_count_separations(ctx, seps);
}

// Writes through a pointer: a local assigned inside fz_try would be clobbered
// by the jump.
static void bound_raw(fz_context* ctx, fz_page* page, fz_rect* bounds) {
  fz_try(ctx) { *bounds = fz_bound_page(ctx, page); }
  fz_catch(ctx) { throw_caught(ctx); }
}

fz_irect page_pixel_area(fz_context* ctx, fz_page* page, float scale) {
  fz_rect bounds{};
  bound_raw(ctx, page, &bounds);
  return fz_round_rect(fz_transform_rect(bounds, fz_scale(scale, scale)));
}

// Draws the recorded list over `area`.
static fz_pixmap* draw_raw(fz_context* ctx, fz_display_list* list, float scale, fz_irect area, fz_separations* seps,
                           fz_cookie* cookie, bool spare_bytes) {
  fz_pixmap* volatile pix = nullptr;
  fz_device* volatile dev = nullptr;
  fz_var(pix);
  fz_var(dev);
  fz_try(ctx) {
    if (spare_bytes && seps == nullptr) {
      // Drawn into all but the first row of a pixmap one row taller, whose
      // rows end in a spare byte: the spare byte of the row above is the one
      // before each row, the first included. The band holds the taller one.
      const int width = area.x1 - area.x0;
      fz_pixmap* taller = fz_new_pixmap_with_data(ctx, fz_device_rgb(ctx), width, area.y1 - area.y0 + 1, nullptr, 0,
                                                  3 * width + 1, nullptr);
      taller->x = area.x0;
      taller->y = area.y0 - 1;
      fz_try(ctx) { pix = fz_new_pixmap_from_pixmap(ctx, taller, &area); }
      fz_always(ctx) { fz_drop_pixmap(ctx, taller); }
      fz_catch(ctx) { fz_rethrow(ctx); }
    } else {
      pix = fz_new_pixmap_with_bbox(ctx, fz_device_rgb(ctx), area, seps, 0);
    }
    // Spot colours are mixed into RGB, never kept as planes of their own.
    if (fz_pixmap_components(ctx, pix) != 3) fz_throw(ctx, FZ_ERROR_GENERIC, "cannot draw spot colours apart");
    fz_clear_pixmap_with_value(ctx, pix, 255);
    dev = fz_new_draw_device(ctx, fz_identity, pix);
    fz_run_display_list(ctx, list, dev, fz_scale(scale, scale), fz_rect_from_irect(area), cookie);
    fz_close_device(ctx, dev);
  }
  fz_always(ctx) { fz_drop_device(ctx, dev); }
  fz_catch(ctx) {
    fz_drop_pixmap(ctx, pix);
    throw_caught(ctx);
  }
  return pix;
}

Pixmap render_band(fz_context* ctx, fz_display_list* list, float scale, fz_irect band, fz_separations* seps,
                   fz_cookie* cookie, bool spare_bytes) {
  return Pixmap(draw_raw(ctx, list, scale, band, seps, cookie, spare_bytes), {ctx});
}

// Looks through a recorded page for what keeps bands from matching a
// whole-page draw (see ExactBands). The callbacks run inside MuPDF's own
// fz_try, so they hold no C++ objects and allocate nothing: the state is
// plain arrays of fixed size, and overflowing them only says "not exact".

}  // namespace tarnwick::mupdf
