#include <algorithm>
#include <cstring>

#include "converter/mupdf.h"

namespace tarnwick::mupdf {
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

}  // namespace tarnwick::mupdf
