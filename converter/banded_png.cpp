#include "converter/banded_png.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tarnwick {
namespace {

struct Band {
  int top = 0;     // first row, in page pixels
  int bottom = 0;  // one past the last row
  bool last = false;
  mupdf::RowSpan drawn{};  // when drawn on its own, these rows
};

// Encodes rows [band.top, band.bottom) of a page drawn whole.
png::EncodedBand encode_rows(fz_context* ctx, fz_pixmap* page, fz_irect area, Band band,
                             const png::Settings& settings) {
  unsigned char* samples = fz_pixmap_samples(ctx, page);
  const size_t stride = static_cast<size_t>(fz_pixmap_stride(ctx, page));
  unsigned char* first = samples + static_cast<size_t>(band.top - area.y0) * stride;
  const unsigned char* above = band.top == area.y0 ? nullptr : first - stride;
  const int width = area.x1 - area.x0;
  // Drawn with a spare byte before each row: each band writes its filter
  // bytes into its own rows' spare bytes, and reads only pixels of the rest.
  if (stride == size_t{3} * width + 1) {
    return png::encode_band_in_place(settings, first, width, band.bottom - band.top, above, band.last);
  }
  return png::encode_band(settings, first, stride, width, band.bottom - band.top, above, band.last);
}

// A band drawn on its own is drawn over more rows than it shows, since MuPDF
// draws what a drawing's edge cuts apart (see mupdf::ExactBands).
mupdf::Pixmap draw_band(fz_context* ctx, const PageDrawing& page, fz_irect area, float scale, Band band,
                        Watchdog* watchdog) {
  const fz_irect drawn{area.x0, band.drawn.top, area.x1, band.drawn.bottom};
  std::optional<Watchdog::Cookie> cookie;
  if (watchdog != nullptr) cookie.emplace(*watchdog);
  mupdf::Pixmap pixmap =
      mupdf::render_band(ctx, page.list, scale, drawn, page.seps, cookie ? cookie->get() : nullptr, true);
  if (cookie) cookie->check();
  return pixmap;
}

// The row above the band, drawn in its margin, is what the filters look at
// only when the bands are exact: otherwise MuPDF may draw that row slightly
// differently as part of another band, and a filter that looked at it would
// then decode wrongly.
png::EncodedBand encode_drawn(fz_context* ctx, fz_pixmap* pixmap, bool exact, fz_irect area, Band band,
                              const png::Settings& settings) {
  const int drawn_top = fz_pixmap_y(ctx, pixmap);
  const size_t stride = static_cast<size_t>(fz_pixmap_stride(ctx, pixmap));
  unsigned char* first = fz_pixmap_samples(ctx, pixmap) + static_cast<size_t>(band.top - drawn_top) * stride;
  const unsigned char* above = exact && band.top > drawn_top ? first - stride : nullptr;
  const int width = area.x1 - area.x0;
  // Drawn with a spare byte before each row (see draw_band).
  if (stride == size_t{3} * width + 1) {
    return png::encode_band_in_place(settings, first, width, band.bottom - band.top, above, band.last);
  }
  return png::encode_band(settings, first, stride, width, band.bottom - band.top, above, band.last);
}

// A band is encoded in pieces of at most `rows` rows, each from the row
// above it: a band drawn tall, to replay the page's drawing fewer times,
// then needs no more encoder scratch on each thread than a short one, and
// gives the same bytes.
template <typename Encode>
std::vector<png::EncodedBand> encode_in_pieces(Band band, int rows, Encode&& encode) {
  std::vector<png::EncodedBand> pieces;
  for (int top = band.top; top < band.bottom; top += rows) {
    const int bottom = std::min(band.bottom, top + rows);
    pieces.push_back(encode(Band{top, bottom, band.last && bottom == band.bottom, band.drawn}));
  }
  return pieces;
}

// A band of a page drawn whole that is deflated as dense (see
// png::deflated_as_dense) is encoded in this many pieces, on as many
// workers: such a band takes five times as long as the others, and on many
// cores a page of text waited for its densest band. Each piece starts a
// deflate block of its own, with nothing to match before it: pages of text
// came out 0.3 % larger. The pieces depend on the page alone, never on the
// number of workers, so the bytes stay the same.
constexpr int dense_band_pieces = 4;

// What one worker encodes: a band, or a piece of one.
struct Job {
  Band band;
  png::Settings settings;
};

// The jobs of a page drawn whole: its bands of `rows` rows, those deflated
// as dense cut into pieces. Reads the pixmap's fields as MuPDF's accessors
// would, since the thread that writes the page holds no context of its own.
std::vector<Job> whole_page_jobs(const fz_pixmap& page, fz_irect area, int rows, const png::Settings& settings) {
  const unsigned char* samples = page.samples;
  const size_t stride = static_cast<size_t>(page.stride);
  const int width = area.x1 - area.x0;
  std::vector<Job> jobs;
  for (int top = area.y0; top < area.y1; top += rows) {
    const int bottom = std::min(top + rows, area.y1);
    const bool last = bottom == area.y1;
    const unsigned char* first = samples + static_cast<size_t>(top - area.y0) * stride;
    if (!png::deflated_as_dense(settings, first, stride, width, bottom - top)) {
      jobs.push_back({Band{top, bottom, last, {}}, settings});
      continue;
    }
    const int piece = (bottom - top + dense_band_pieces - 1) / dense_band_pieces;
    for (int at = top; at < bottom; at += piece) {
      const int end = std::min(bottom, at + piece);
      jobs.push_back({Band{at, end, last && end == bottom, {}}, png::dense_settings});
    }
  }
  return jobs;
}

// Results of the bands in flight, in a ring indexed by band number.
class Ring {
 public:
  explicit Ring(int size) : slots_(static_cast<size_t>(size)) {}

  // Waits until every job handed out has handed its result back: the jobs
  // point into this object.
  ~Ring() {
    cancelled_ = true;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return running_ == 0; });
  }

  bool cancelled() const { return cancelled_; }

  void started() {
    std::lock_guard lock(mutex_);
    ++running_;
  }

  void finish(int index, std::optional<std::vector<png::EncodedBand>> band, std::exception_ptr error) {
    // Notifies under the lock: once running_ drops to 0 the destructor may
    // run, and nothing of this object may be touched after that.
    std::lock_guard lock(mutex_);
    Slot& slot = slot_of(index);
    slot.band = std::move(band);
    slot.error = std::move(error);
    slot.done = true;
    --running_;
    changed_.notify_all();
  }

  // Waits for band `index` and takes its result out; rethrows its error.
  std::vector<png::EncodedBand> take(int index) {
    std::unique_lock lock(mutex_);
    Slot& slot = slot_of(index);
    changed_.wait(lock, [&] { return slot.done; });
    Slot taken = std::move(slot);
    slot = Slot{};
    lock.unlock();
    if (taken.error) std::rethrow_exception(taken.error);
    return std::move(*taken.band);
  }

 private:
  struct Slot {
    bool done = false;
    std::optional<std::vector<png::EncodedBand>> band;
    std::exception_ptr error;
  };
  Slot& slot_of(int index) { return slots_[static_cast<size_t>(index) % slots_.size()]; }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;
  int running_ = 0;
  std::atomic<bool> cancelled_ = false;
};

}  // namespace

int band_rows(int width) {
  constexpr int64_t target_bytes = 1 << 20;
  const int64_t row_bytes = int64_t{3} * std::max(width, 1);
  return static_cast<int>(std::clamp(target_bytes / row_bytes, int64_t{1}, int64_t{256}));
}

int inexact_band_rows(int width) { return band_rows(width) * 8; }

void write_banded_png(Workers& workers, const PageDrawing& page, fz_irect area, float scale, std::FILE* out,
                      Watchdog* watchdog, const png::Settings& settings) {
  const int piece_rows = band_rows(area.x1 - area.x0);
  const int rows = page.rows > 0            ? page.rows
                   : page.whole != nullptr ? piece_rows
                                           : inexact_band_rows(area.x1 - area.x0);
  const int height = area.y1 - area.y0;
  const std::vector<Job> whole_jobs =
      page.whole != nullptr ? whole_page_jobs(*page.whole, area, rows, settings) : std::vector<Job>{};
  const int bands = page.whole != nullptr ? static_cast<int>(whole_jobs.size()) : (height + rows - 1) / rows;
  const auto drawn_rows = [&](int index, int top, int bottom) {
    if (page.drawn != nullptr && index < static_cast<int>(page.drawn->size())) return (*page.drawn)[index];
    return mupdf::RowSpan{std::max(area.y0, top - mupdf::band_margin_rows),
                          std::min(area.y1, bottom + mupdf::band_margin_rows)};
  };
  int most_drawn = rows;
  if (page.drawn != nullptr) {
    for (const mupdf::RowSpan& span : *page.drawn) most_drawn = std::max(most_drawn, span.bottom - span.top);
  }
  const int64_t band_bytes =
      int64_t{3} * (area.x1 - area.x0) * (most_drawn + int64_t{rows} + piece_rows) + rows;
  const int in_flight = bands_in_flight(workers.size(), band_bytes);
  Ring ring(in_flight);

  auto hand_out = [&](int index) {
    Job job;
    if (page.whole != nullptr) {
      job = whole_jobs[static_cast<size_t>(index)];
    } else {
      const int top = area.y0 + index * rows;
      const int bottom = std::min(top + rows, area.y1);
      job = Job{Band{top, bottom, index == bands - 1, drawn_rows(index, top, bottom)}, settings};
    }
    ring.started();
    workers.submit([&ring, page, area, scale, job, index, watchdog, piece_rows](fz_context* worker) {
      std::optional<std::vector<png::EncodedBand>> encoded;
      std::exception_ptr error;
      if (!ring.cancelled()) {
        try {
          if (page.whole != nullptr) {
            encoded = encode_in_pieces(job.band, piece_rows, [&](Band piece) {
              return encode_rows(worker, page.whole, area, piece, job.settings);
            });
          } else {
            const mupdf::Pixmap pixels = draw_band(worker, page, area, scale, job.band, watchdog);
            encoded = encode_in_pieces(job.band, piece_rows, [&](Band piece) {
              return encode_drawn(worker, pixels.get(), page.exact, area, piece, job.settings);
            });
          }
        } catch (...) {
          error = std::current_exception();
        }
      }
      ring.finish(index, std::move(encoded), std::move(error));
    });
  };

  png::StreamWriter writer(out, static_cast<uint32_t>(area.x1 - area.x0), static_cast<uint32_t>(height));
  int handed_out = 0;
  while (handed_out < std::min(in_flight, bands)) hand_out(handed_out++);
  for (int index = 0; index < bands; ++index) {
    for (const png::EncodedBand& piece : ring.take(index)) writer.add(piece);
    if (handed_out < bands) hand_out(handed_out++);
  }
  writer.finish();
}

}  // namespace tarnwick
