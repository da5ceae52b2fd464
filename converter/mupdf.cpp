#include "converter/mupdf.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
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

// MuPDF holds its locks briefly and often (every allocation and free takes
// one), so a thread that finds one taken tries again for a little while
// before it sleeps: sleeping and waking cost far more than the wait.
void Locks::lock(void* user, int index) {
  std::mutex& mutex = static_cast<Locks*>(user)->mutexes_[index];
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (mutex.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  mutex.lock();
}

void Locks::unlock(void* user, int index) { static_cast<Locks*>(user)->mutexes_[index].unlock(); }

// What MuPDF keeps of what it decoded, beyond what is in use, for pages to
// come: its default of 256 MB let a document of six 100-inch posters hold
// 244 MB where one holds 91 MB; at 64 MB they hold 137 MB, and no kind of
// document in the benchmark converts slower.
constexpr std::size_t store_bytes = std::size_t{64} << 20;

Context new_context(const Locks* locks, MemoryBudget* budget) {
  fz_context* ctx = fz_new_context(budget == nullptr ? nullptr : budget->get(),
                                   locks == nullptr ? nullptr : locks->get(), store_bytes);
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

// A document read through a file already open, rather than by its name,
// which may by now refer to something else.
//
// MuPDF seeks to each object it parses, often to one already read, and reads
// on from there a few hundred bytes or a whole stream: so a seek within what
// was read last costs no read, and reads after a seek start small and grow
// while they go on in order.
struct SourceStream {
  static constexpr std::size_t first_read = 4 * 1024;
  const DocumentInput* source;
  int64_t size;
  std::size_t next_read;
  unsigned char buffer[64 * 1024];
};

int next_from_source(fz_context* ctx, fz_stream* stm, size_t) {
  auto* state = static_cast<SourceStream*>(stm->state);
  int error = 0;
  const std::ptrdiff_t got =
      state->source->read_at(static_cast<uint64_t>(stm->pos), state->buffer, state->next_read, error);
  if (got < 0) fz_throw(ctx, FZ_ERROR_GENERIC, "cannot read the file: %s", std::strerror(error));
  state->next_read = std::min(sizeof state->buffer, state->next_read * 2);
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
  const int64_t to = from + offset;
  const int64_t buffered_from = stm->pos - (stm->wp - state->buffer);
  if (to >= buffered_from && to < stm->pos) {
    stm->rp = state->buffer + (to - buffered_from);
    return;
  }
  stm->pos = to;
  stm->rp = stm->wp = state->buffer;
  state->next_read = SourceStream::first_read;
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

Document open_document(fz_context* ctx, const DocumentInput& source) {
  auto* state = new SourceStream{&source, static_cast<int64_t>(source.size()), SourceStream::first_read, {}};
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
  if (!straight(ctx, path, ctm)) check_sloped(ctx, check_of(dev), path, nullptr, ctm);
}
void stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path, const fz_stroke_state* stroke, fz_matrix ctm,
                 fz_colorspace*, const float*, float, fz_color_params) {
  if (!straight_stroke(ctx, path, stroke, ctm)) check_sloped(ctx, check_of(dev), path, stroke, ctm);
}
void clip_path(fz_context* ctx, fz_device* dev, const fz_path* path, int, fz_matrix ctm, fz_rect) {
  BandCheck* check = check_of(dev);
  if (!straight(ctx, path, ctm)) check_sloped(ctx, check, path, nullptr, ctm);
  push_visible(check, surely_inside(fz_bound_path(ctx, path, nullptr, ctm)));
}
void clip_stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path, const fz_stroke_state* stroke,
                      fz_matrix ctm, fz_rect) {
  BandCheck* check = check_of(dev);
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
void end_mask(fz_context*, fz_device* dev) { --check_of(dev)->defining_mask; }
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
  plan.shows_images = check->image_count > 0 || !check->exact;
  if (!check->exact) return plan;
  // Of the band heights, the lowest (more bands to share among threads, less
  // memory) that draws few more rows than the page has; else the one that
  // draws the fewest. Drawing far beyond their own rows makes bands cost more
  // than they save: more than twice the page's rows drawn in all, or a band
  // of more than this many bytes.
  constexpr int64_t largest_band_bytes = int64_t{16} << 20;
  const int64_t row_bytes = int64_t{3} * (area.x1 - area.x0);
  const int64_t page_rows = area.y1 - area.y0;
  int64_t fewest = 2 * page_rows + 1;
  for (int height = 0; height < band_heights && fewest > page_rows + page_rows / 8; ++height) {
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
    if (too_tall || drawn_rows >= fewest) continue;
    fewest = drawn_rows;
    plan.band_rows = check->band_rows[height];
    plan.drawn = std::move(drawn);
  }
  if (plan.drawn.empty()) return plan;
  int64_t image_bytes = 0;
  for (int i = 0; i < check->image_count; ++i) {
    const WholeImage& use = check->images[i];
    bool seen = false;
    for (int j = 0; j < i && !seen; ++j) {
      seen = check->images[j].image == use.image && std::memcmp(&check->images[j].ctm, &use.ctm, sizeof use.ctm) == 0;
    }
    if (seen) continue;
    plan.images.push_back(use);
    image_bytes += decoded_bytes(use);
  }
  if (image_bytes > static_cast<int64_t>(most_image_bytes)) {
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
