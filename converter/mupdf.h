#pragma once
// Thin RAII layer over the few MuPDF calls the converter makes. Every call
// that can throw a MuPDF error runs inside its own fz_try, in a function with
// no live C++ objects, and comes back out as a MupdfError.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "converter/document_input.h"
#include "converter/mupdf_context.h"

namespace tarnwick::mupdf {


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

}  // namespace tarnwick::mupdf
