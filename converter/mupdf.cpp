#include "converter/mupdf.h"

#include <string>

namespace tarnwick::mupdf {
namespace {

// Must be called only after fz_catch: turns MuPDF's caught error into an
// exception. No MuPDF jump can cross this frame any more.
[[noreturn]] void throw_caught(fz_context* ctx) {
  throw MupdfError(fz_caught_message(ctx));
}

void ignore_message(void*, const char*) {}

}  // namespace

Locks::Locks() : locks_{this, &Locks::lock, &Locks::unlock} {}

void Locks::lock(void* user, int index) { static_cast<Locks*>(user)->mutexes_[index].lock(); }

void Locks::unlock(void* user, int index) { static_cast<Locks*>(user)->mutexes_[index].unlock(); }

Context new_context(const Locks* locks) {
  fz_context* ctx = fz_new_context(nullptr, locks == nullptr ? nullptr : locks->get(), FZ_STORE_DEFAULT);
  if (ctx == nullptr) {
    throw MupdfError("cannot create a MuPDF context");
  }
  fz_set_warning_callback(ctx, ignore_message, nullptr);
  fz_set_error_callback(ctx, ignore_message, nullptr);
  volatile bool failed = false;
  fz_try(ctx) { fz_register_document_handlers(ctx); }
  fz_catch(ctx) { failed = true; }
  Context owned(ctx);
  if (failed) {
    throw_caught(ctx);
  }
  return owned;
}

Context clone_context(fz_context* ctx) {
  fz_context* clone = fz_clone_context(ctx);
  if (clone == nullptr) {
    throw MupdfError("cannot create a MuPDF context for another thread");
  }
  fz_set_warning_callback(clone, ignore_message, nullptr);
  fz_set_error_callback(clone, ignore_message, nullptr);
  return Context(clone);
}

static fz_document* open_raw(fz_context* ctx, const char* path) {
  fz_document* volatile doc = nullptr;
  fz_try(ctx) { doc = fz_open_document(ctx, path); }
  fz_catch(ctx) { throw_caught(ctx); }
  return doc;
}

Document open_document(fz_context* ctx, const std::filesystem::path& path) {
  return Document(open_raw(ctx, path.string().c_str()), {ctx});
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

static fz_display_list* record_raw(fz_context* ctx, fz_page* page) {
  fz_display_list* volatile list = nullptr;
  fz_try(ctx) { list = fz_new_display_list_from_page(ctx, page); }
  fz_catch(ctx) { throw_caught(ctx); }
  return list;
}

DisplayList record_page(fz_context* ctx, fz_page* page) { return DisplayList(record_raw(ctx, page), {ctx}); }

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

// Draws either the page itself or its recorded list over `area`.
static fz_pixmap* draw_raw(fz_context* ctx, fz_page* page, fz_display_list* list, float scale, fz_irect area) {
  fz_pixmap* volatile pix = nullptr;
  fz_device* volatile dev = nullptr;
  fz_var(pix);
  fz_var(dev);
  fz_try(ctx) {
    pix = fz_new_pixmap_with_bbox(ctx, fz_device_rgb(ctx), area, nullptr, 0);
    fz_clear_pixmap_with_value(ctx, pix, 255);
    dev = fz_new_draw_device(ctx, fz_identity, pix);
    if (page != nullptr) {
      fz_run_page(ctx, page, dev, fz_scale(scale, scale), nullptr);
    } else {
      fz_run_display_list(ctx, list, dev, fz_scale(scale, scale), fz_rect_from_irect(area), nullptr);
    }
    fz_close_device(ctx, dev);
  }
  fz_always(ctx) { fz_drop_device(ctx, dev); }
  fz_catch(ctx) {
    fz_drop_pixmap(ctx, pix);
    throw_caught(ctx);
  }
  return pix;
}

Pixmap render_page(fz_context* ctx, fz_page* page, float scale, fz_irect area) {
  return Pixmap(draw_raw(ctx, page, nullptr, scale, area), {ctx});
}

Pixmap render_band(fz_context* ctx, fz_display_list* list, float scale, fz_irect band) {
  return Pixmap(draw_raw(ctx, nullptr, list, scale, band), {ctx});
}

}  // namespace tarnwick::mupdf
