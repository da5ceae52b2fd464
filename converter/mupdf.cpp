#include "converter/mupdf.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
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

// Each block carries its size in front, so that freeing it can give the
// bytes back to the budget; 16 bytes keep what follows as aligned as malloc's.
constexpr std::size_t header_size = 16;
static_assert(header_size >= sizeof(std::size_t) && header_size % alignof(std::max_align_t) == 0);

MemoryBudget::MemoryBudget(std::size_t limit)
    : limit_(limit), alloc_{this, &MemoryBudget::allocate, &MemoryBudget::reallocate, &MemoryBudget::release} {}

std::size_t MemoryBudget::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

std::uint64_t MemoryBudget::failures() const {
  std::lock_guard lock(mutex_);
  return failures_ + (refused_ ? 1 : 0);
}

bool MemoryBudget::reserve(std::size_t size) {
  std::lock_guard lock(mutex_);
  if (size > limit_ - in_use_) return false;
  in_use_ += size;
  peak_ = std::max(peak_, in_use_);
  return true;
}

void MemoryBudget::unreserve(std::size_t size) {
  std::lock_guard lock(mutex_);
  in_use_ -= size;
}

// MuPDF retries a refused request, unchanged, after each round of emptying
// its cache, and gives up once there is nothing left to empty; every request
// goes through here one at a time. So a refusal has failed for good when the
// next request is not that same one being granted.
void MemoryBudget::note(std::size_t size, bool granted) {
  std::lock_guard lock(mutex_);
  if (refused_) {
    if (*refused_ == size) {
      if (granted) refused_.reset();
      return;
    }
    ++failures_;
    refused_.reset();
  }
  if (!granted) refused_ = size;
}

void* MemoryBudget::allocate(void* user, std::size_t size) {
  auto* budget = static_cast<MemoryBudget*>(user);
  void* result = nullptr;
  if (size <= std::numeric_limits<std::size_t>::max() - header_size && budget->reserve(size)) {
    if (auto* block = static_cast<unsigned char*>(std::malloc(header_size + size))) {
      std::memcpy(block, &size, sizeof size);
      result = block + header_size;
    } else {
      budget->unreserve(size);
    }
  }
  budget->note(size, result != nullptr);
  return result;
}

void* MemoryBudget::reallocate(void* user, void* old, std::size_t size) {
  if (old == nullptr) return allocate(user, size);
  auto* budget = static_cast<MemoryBudget*>(user);
  unsigned char* block = static_cast<unsigned char*>(old) - header_size;
  std::size_t old_size = 0;
  std::memcpy(&old_size, block, sizeof old_size);
  void* result = nullptr;
  const std::size_t growth = size > old_size ? size - old_size : 0;
  if (size <= std::numeric_limits<std::size_t>::max() - header_size && budget->reserve(growth)) {
    if (auto* grown = static_cast<unsigned char*>(std::realloc(block, header_size + size))) {
      if (size < old_size) budget->unreserve(old_size - size);
      std::memcpy(grown, &size, sizeof size);
      result = grown + header_size;
    } else {
      budget->unreserve(growth);
    }
  }
  budget->note(size, result != nullptr);
  return result;
}

void MemoryBudget::release(void* user, void* old) {
  if (old == nullptr) return;
  unsigned char* block = static_cast<unsigned char*>(old) - header_size;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  static_cast<MemoryBudget*>(user)->unreserve(size);
  std::free(block);
}

void MemoryBudget::on_error(void* user, const char* message) {
  // libjpeg's own words when an image needs more than its ceiling: it would
  // have to spill to a backing store, which MuPDF's build does not have.
  if (user != nullptr && std::strstr(message, "Backing store not supported") != nullptr) {
    auto* budget = static_cast<MemoryBudget*>(user);
    std::lock_guard lock(budget->mutex_);
    ++budget->failures_;
  }
}

namespace {

// libjpeg reads its ceiling from the environment each time it starts on an
// image. Set before main, while no other thread can be reading it.
[[maybe_unused]] const bool jpeg_ceiling_set = [] {
  const std::string megabytes = std::to_string(jpeg_memory >> 20) + "M";
#ifdef _WIN32
  return ::_putenv_s("JPEGMEM", megabytes.c_str()) == 0;
#else
  return ::setenv("JPEGMEM", megabytes.c_str(), 1) == 0;
#endif
}();

}  // namespace

Locks::Locks() : locks_{this, &Locks::lock, &Locks::unlock} {}

void Locks::lock(void* user, int index) { static_cast<Locks*>(user)->mutexes_[index].lock(); }

void Locks::unlock(void* user, int index) { static_cast<Locks*>(user)->mutexes_[index].unlock(); }

Context new_context(const Locks* locks, MemoryBudget* budget) {
  fz_context* ctx = fz_new_context(budget == nullptr ? nullptr : budget->get(),
                                   locks == nullptr ? nullptr : locks->get(), FZ_STORE_DEFAULT);
  if (ctx == nullptr) {
    throw MupdfError("cannot create a MuPDF context");
  }
  fz_set_warning_callback(ctx, ignore_message, nullptr);
  if (budget != nullptr) {
    fz_set_error_callback(ctx, MemoryBudget::on_error, budget);
  } else {
    fz_set_error_callback(ctx, ignore_message, nullptr);
  }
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
  // Silenced as its parent is, and reporting errors to the same budget.
  void* user = nullptr;
  fz_error_cb* on_error = fz_error_callback(ctx, &user);
  fz_set_warning_callback(clone, ignore_message, nullptr);
  fz_set_error_callback(clone, on_error, user);
  return Context(clone);
}

static fz_document* open_raw(fz_context* ctx, const char* path) {
  fz_document* volatile doc = nullptr;
  fz_try(ctx) { doc = fz_open_document(ctx, path); }
  fz_catch(ctx) { throw_caught(ctx); }
  return doc;
}

Document open_document(fz_context* ctx, const std::filesystem::path& path) {
  return Document(open_raw(ctx, files::utf8(path).c_str()), {ctx});
}

namespace {

// A document read through the file the converter claimed, rather than by
// its name, which may by now refer to something else.
struct SourceStream {
  const files::SourceFile* source;
  int64_t size;
  unsigned char buffer[64 * 1024];
};

int next_from_source(fz_context* ctx, fz_stream* stm, size_t) {
  auto* state = static_cast<SourceStream*>(stm->state);
  int error = 0;
  const std::ptrdiff_t got = state->source->read_at(static_cast<uint64_t>(stm->pos), state->buffer,
                                                     sizeof state->buffer, error);
  if (got < 0) fz_throw(ctx, FZ_ERROR_GENERIC, "cannot read the file: %s", std::strerror(error));
  stm->rp = state->buffer;
  stm->wp = state->buffer + got;
  stm->pos += got;
  if (got == 0) return EOF;
  return *stm->rp++;
}

void seek_in_source(fz_context* ctx, fz_stream* stm, int64_t offset, int whence) {
  auto* state = static_cast<SourceStream*>(stm->state);
  const int64_t from = whence == SEEK_END ? state->size : whence == SEEK_CUR ? fz_tell(ctx, stm) : 0;
  if (offset < -from) fz_throw(ctx, FZ_ERROR_GENERIC, "cannot seek before the start of the file");
  stm->pos = from + offset;
  stm->rp = stm->wp = state->buffer;
}

void drop_source(fz_context*, void* state) { delete static_cast<SourceStream*>(state); }

fz_document* open_source_raw(fz_context* ctx, SourceStream* state) {
  fz_document* volatile doc = nullptr;
  fz_stream* volatile stream = nullptr;
  fz_var(stream);
  fz_try(ctx) {
    // Takes `state`, and drops it itself should this fail.
    stream = fz_new_stream(ctx, state, next_from_source, drop_source);
    stream->seek = seek_in_source;
    doc = fz_open_document_with_stream(ctx, "application/pdf", stream);
  }
  fz_always(ctx) { fz_drop_stream(ctx, stream); }
  fz_catch(ctx) { throw_caught(ctx); }
  return doc;
}

}  // namespace

Document open_document(fz_context* ctx, const files::SourceFile& source) {
  auto* state = new SourceStream{&source, static_cast<int64_t>(source.state().size), {}};
  return Document(open_source_raw(ctx, state), {ctx});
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

// Draws either the page itself or its recorded list over `area`.
static fz_pixmap* draw_raw(fz_context* ctx, fz_page* page, fz_display_list* list, float scale, fz_irect area,
                           fz_separations* seps, fz_cookie* cookie) {
  fz_pixmap* volatile pix = nullptr;
  fz_device* volatile dev = nullptr;
  fz_var(pix);
  fz_var(dev);
  fz_try(ctx) {
    pix = fz_new_pixmap_with_bbox(ctx, fz_device_rgb(ctx), area, seps, 0);
    // Spot colours are mixed into RGB, never kept as planes of their own.
    if (fz_pixmap_components(ctx, pix) != 3) fz_throw(ctx, FZ_ERROR_GENERIC, "cannot draw spot colours apart");
    fz_clear_pixmap_with_value(ctx, pix, 255);
    dev = fz_new_draw_device(ctx, fz_identity, pix);
    if (page != nullptr) {
      fz_run_page(ctx, page, dev, fz_scale(scale, scale), cookie);
    } else {
      fz_run_display_list(ctx, list, dev, fz_scale(scale, scale), fz_rect_from_irect(area), cookie);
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

Pixmap render_page(fz_context* ctx, fz_page* page, float scale, fz_irect area, fz_separations* seps,
                   fz_cookie* cookie) {
  return Pixmap(draw_raw(ctx, page, nullptr, scale, area, seps, cookie), {ctx});
}

Pixmap render_band(fz_context* ctx, fz_display_list* list, float scale, fz_irect band, fz_separations* seps,
                   fz_cookie* cookie) {
  return Pixmap(draw_raw(ctx, nullptr, list, scale, band, seps, cookie), {ctx});
}

}  // namespace tarnwick::mupdf
