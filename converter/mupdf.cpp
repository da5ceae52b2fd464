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

Context new_context() {
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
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

static fz_pixmap* render_raw(fz_context* ctx, fz_page* page, float scale) {
  fz_pixmap* volatile pix = nullptr;
  fz_try(ctx) {
    pix = fz_new_pixmap_from_page(ctx, page, fz_scale(scale, scale), fz_device_rgb(ctx), 0);
  }
  fz_catch(ctx) { throw_caught(ctx); }
  return pix;
}

Pixmap render_page(fz_context* ctx, fz_page* page, float scale) {
  return Pixmap(render_raw(ctx, page, scale), {ctx});
}

static void write_png_raw(fz_context* ctx, fz_pixmap* pixmap, const char* path) {
  fz_output* volatile out = nullptr;
  fz_var(out);
  fz_try(ctx) {
    out = fz_new_output_with_path(ctx, path, 0);
    fz_write_pixmap_as_png(ctx, out, pixmap);
    fz_close_output(ctx, out);
  }
  fz_always(ctx) { fz_drop_output(ctx, out); }
  fz_catch(ctx) { throw_caught(ctx); }
}

void write_png(fz_context* ctx, fz_pixmap* pixmap, const std::filesystem::path& path) {
  write_png_raw(ctx, pixmap, path.string().c_str());
}

}  // namespace tarnwick::mupdf
