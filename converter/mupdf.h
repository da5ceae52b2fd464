#pragma once
// Thin RAII layer over the few MuPDF calls the converter makes. Every call
// that can throw a MuPDF error runs inside its own fz_try, in a function with
// no live C++ objects, and comes back out as a MupdfError.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "converter/document_input.h"
#include "converter/files.h"

extern "C" {
#include <mupdf/fitz.h>
}

namespace tarnwick::mupdf {

class MupdfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every allocation of a context and its clones, counted against a ceiling:
// what a document claims (a huge image, a page of absurd size) then fails
// as a MuPDF error instead of taking the machine's memory. MuPDF first
// empties its cache of decoded objects to make room, as it does whenever an
// allocation fails.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  const fz_alloc_context* get() const { return &alloc_; }
  std::size_t limit() const { return limit_; }
  std::size_t peak() const;

  // Allocations that failed for good, by the ceiling or the system: still
  // refused once MuPDF had emptied its cache as far as it could; and JPEG
  // images given up for want of memory (their decoder has a ceiling of its
  // own, jpeg_memory). MuPDF takes a failure while decoding an image for the
  // end of the image's data and draws the rest of the page, so the caller
  // must look at these as well as at the errors it gets.
  std::uint64_t failures() const;

  // Called by MuPDF for each error it raises.
  static void on_error(void* user, const char* message);

 private:
  static void* allocate(void* user, std::size_t size);
  static void* reallocate(void* user, void* old, std::size_t size);
  static void release(void* user, void* block);
  bool reserve(std::size_t size);
  void unreserve(std::size_t size);
  void note(std::size_t size, bool granted);

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t in_use_ = 0;
  std::size_t peak_ = 0;
  std::optional<std::size_t> refused_;  // a request MuPDF may still retry
  std::uint64_t failures_ = 0;
  fz_alloc_context alloc_;
};

// The most memory that decoding one JPEG image may take. MuPDF as Debian
// builds it leaves JPEG decoding to libjpeg with libjpeg's own allocator,
// outside any MemoryBudget; a progressive image decodes through a buffer of
// its whole size, which a few hundred bytes can make tens of gigabytes.
inline constexpr std::size_t jpeg_memory = std::size_t{1} << 30;

struct ContextDeleter {
  void operator()(fz_context* ctx) const { fz_drop_context(ctx); }
};
using Context = std::unique_ptr<fz_context, ContextDeleter>;

// Deleters for objects owned by a context keep a pointer to it; the context
// must outlive them.
template <typename T, void (*Drop)(fz_context*, T*)>
struct Dropper {
  fz_context* ctx = nullptr;
  void operator()(T* p) const { Drop(ctx, p); }
};
using Document = std::unique_ptr<fz_document, Dropper<fz_document, fz_drop_document>>;
using Page = std::unique_ptr<fz_page, Dropper<fz_page, fz_drop_page>>;
using Pixmap = std::unique_ptr<fz_pixmap, Dropper<fz_pixmap, fz_drop_pixmap>>;
using DisplayList = std::unique_ptr<fz_display_list, Dropper<fz_display_list, fz_drop_display_list>>;
using Separations = std::unique_ptr<fz_separations, Dropper<fz_separations, fz_drop_separations>>;

// The one set of mutexes that a context and all of its clones share. It must
// outlive every context made with it.
class Locks {
 public:
  Locks();
  Locks(const Locks&) = delete;
  Locks& operator=(const Locks&) = delete;
  const fz_locks_context* get() const { return &locks_; }

 private:
  static void lock(void* user, int index);
  static void unlock(void* user, int index);

  std::mutex mutexes_[FZ_LOCK_MAX];
  fz_locks_context locks_;
};

// A context with the default store; MuPDF's warnings and error chatter on
// stderr are silenced, since every failure reaches the caller as an exception.
// Only a context made with `locks` can be cloned. With `budget`, which must
// outlive it and its clones, its allocations are counted against that.
Context new_context(const Locks* locks = nullptr, MemoryBudget* budget = nullptr);

// A context for another thread, sharing `ctx`'s store and locks; `ctx` must
// outlive it.
Context clone_context(fz_context* ctx);

Document open_document(fz_context* ctx, const std::filesystem::path& path);
// Reads the document from the file already open in `source`, which must
// outlive the document.
Document open_document(fz_context* ctx, const DocumentInput& source);
bool needs_password(fz_context* ctx, fz_document* doc);
int count_pages(fz_context* ctx, fz_document* doc);
Page load_page(fz_context* ctx, fz_document* doc, int index);

// Drawing below may be cut short through `cookie` (its abort flag, set from
// another thread); MuPDF then returns what it drew so far without an
// error, so the caller must look at the flag afterwards.

// The page's drawing, annotations and form fields included, recorded once
// so that other threads can draw parts of it without touching the document.
DisplayList record_page(fz_context* ctx, fz_page* page, fz_cookie* cookie = nullptr);

// The document's output intent, the colour space it was made for, if it
// names one; borrowed from the document.
fz_colorspace* output_intent(fz_context* ctx, fz_document* doc);

// What MuPDF's own tools draw a page through by default, to show on screen
// what a press would print: the page's separations (spot colours), mixed
// into the process colours; none at all for a page that uses overprint, or
// in a document made for a press whose colours are not RGB, which still
// turns the simulation of overprint on. Null for every other page, which is
// drawn straight to RGB.
Separations separations_to_draw(fz_context* ctx, fz_page* page, fz_colorspace* output_intent);

// Bytes a page drawn through `seps` takes per pixel while it is drawn:
// its RGB, and the press's colours and spot colours MuPDF draws in first.
int bytes_per_pixel(fz_context* ctx, fz_separations* seps);

// The pixels that the page covers once scaled by `scale`, rounded outwards
// the way MuPDF sizes a whole-page render.
fz_irect page_pixel_area(fz_context* ctx, fz_page* page, float scale);

// The part `band` of the recorded page (the whole page for its
// page_pixel_area), annotations and form fields included, scaled by `scale`
// and drawn on white as 8-bit RGB without alpha, through `seps` if given (see
// separations_to_draw). Where a band cuts the page, MuPDF may draw pixels
// near shapes that cross its border slightly differently from a whole-page
// render: see ExactBands. With `spare_bytes`, and no `seps`, each row has
// one spare byte just before it, rows 3 * width + 1 bytes apart (see
// png::encode_band_in_place); MuPDF draws the same pixels either way.
Pixmap render_band(fz_context* ctx, fz_display_list* list, float scale, fz_irect band,
                   fz_separations* seps = nullptr, fz_cookie* cookie = nullptr, bool spare_bytes = false);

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
  std::vector<WholeImage> images;  // each once, to decode_whole
  // What the page shows, whether bands are possible or not: glyphs drawn,
  // shapes with sloped edges, and whether it shows images (or may: the look
  // stops at what keeps the bands from being exact, and so may the counts).
  int glyphs = 0;
  int sloped_shapes = 0;
  bool shows_images = true;
};
// The most that the images one page's bands need may hold, decoded.
inline constexpr std::size_t held_image_bytes = std::size_t{128} << 20;
ExactBands plan_exact_bands(fz_context* ctx, fz_display_list* list, float scale, fz_irect area, int band_rows,
                            fz_cookie* cookie = nullptr, std::size_t most_image_bytes = held_image_bytes);

// Decodes the image as the draw device would for the whole page, into the
// store, where each band's draw finds it while the pixmap returned is held.
// Any clone of the context that recorded the list may do it, on any thread;
// the list must outlive the call.
Pixmap decode_whole(fz_context* ctx, const WholeImage& use);

}  // namespace tarnwick::mupdf
