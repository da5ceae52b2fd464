#pragma once
// Thin RAII layer over the few MuPDF calls the converter makes. Every call
// that can throw a MuPDF error runs inside its own fz_try, in a function with
// no live C++ objects, and comes back out as a MupdfError.

#include <filesystem>
#include <memory>
#include <stdexcept>

extern "C" {
#include <mupdf/fitz.h>
}

namespace tarnwick::mupdf {

class MupdfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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

// A context with the default store; MuPDF's warnings and error chatter on
// stderr are silenced, since every failure reaches the caller as an exception.
Context new_context();

Document open_document(fz_context* ctx, const std::filesystem::path& path);
bool needs_password(fz_context* ctx, fz_document* doc);
int count_pages(fz_context* ctx, fz_document* doc);
Page load_page(fz_context* ctx, fz_document* doc, int index);

// The whole page, annotations and form fields included, scaled by `scale`
// in each direction, as 8-bit RGB without alpha.
Pixmap render_page(fz_context* ctx, fz_page* page, float scale);

// Writes `pixmap` as a PNG file to `path`, which must not exist yet.
void write_png(fz_context* ctx, fz_pixmap* pixmap, const std::filesystem::path& path);

}  // namespace tarnwick::mupdf
