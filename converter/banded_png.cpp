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
};

// Encodes rows [band.top, band.bottom) of a page drawn whole.
png::EncodedBand encode_rows(fz_context* ctx, fz_pixmap* page, fz_irect area, Band band,
                             const png::Settings& settings) {
  const unsigned char* samples = fz_pixmap_samples(ctx, page);
  const size_t stride = static_cast<size_t>(fz_pixmap_stride(ctx, page));
  const unsigned char* first = samples + static_cast<size_t>(band.top - area.y0) * stride;
  return png::encode_band(settings, first, stride, area.x1 - area.x0, band.bottom - band.top,
                          band.top == area.y0 ? nullptr : first - stride, band.last);
}

// A band drawn on its own is encoded without the row above it: MuPDF may draw
// that row slightly differently as part of another band, and a filter that
// looked at it would then decode wrongly.
png::EncodedBand draw_and_encode(fz_context* ctx, fz_display_list* list, fz_separations* seps, fz_irect area,
                                 float scale, Band band, Watchdog* watchdog, const png::Settings& settings) {
  const fz_irect drawn{area.x0, band.top, area.x1, band.bottom};
  std::optional<Watchdog::Cookie> cookie;
  if (watchdog != nullptr) cookie.emplace(*watchdog);
  const mupdf::Pixmap pixmap = mupdf::render_band(ctx, list, scale, drawn, seps, cookie ? cookie->get() : nullptr);
  if (cookie) cookie->check();
  const unsigned char* samples = fz_pixmap_samples(ctx, pixmap.get());
  const size_t stride = static_cast<size_t>(fz_pixmap_stride(ctx, pixmap.get()));
  return png::encode_band(settings, samples, stride, area.x1 - area.x0, band.bottom - band.top, nullptr, band.last);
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

  void finish(int index, std::optional<png::EncodedBand> band, std::exception_ptr error) {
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
  png::EncodedBand take(int index) {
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
    std::optional<png::EncodedBand> band;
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

void write_banded_png(Workers& workers, fz_pixmap* whole, fz_display_list* list, fz_separations* seps,
                      fz_irect area, float scale, std::FILE* out, Watchdog* watchdog,
                      const png::Settings& settings) {
  const int rows = band_rows(area.x1 - area.x0);
  const int height = area.y1 - area.y0;
  const int bands = (height + rows - 1) / rows;
  // Two bands per thread keep each busy while the one before is written out;
  // more would only hold more memory. A band in flight holds its pixels (when
  // drawn on its own), its filtered rows and its deflated bytes.
  const int64_t band_bytes = int64_t{3} * rows * (int64_t{3} * (area.x1 - area.x0) + 1);
  const int in_flight =
      static_cast<int>(std::clamp(bands_in_flight_bytes / band_bytes, int64_t{1}, int64_t{2} * workers.size() + 1));
  Ring ring(in_flight);

  auto hand_out = [&](int index) {
    const Band band{area.y0 + index * rows, std::min(area.y0 + (index + 1) * rows, area.y1), index == bands - 1};
    workers.submit([&ring, whole, list, seps, area, scale, band, index, watchdog, settings](fz_context* worker) {
      std::optional<png::EncodedBand> encoded;
      std::exception_ptr error;
      if (!ring.cancelled()) {
        try {
          encoded = whole != nullptr ? encode_rows(worker, whole, area, band, settings)
                                    : draw_and_encode(worker, list, seps, area, scale, band, watchdog, settings);
        } catch (...) {
          error = std::current_exception();
        }
      }
      ring.finish(index, std::move(encoded), std::move(error));
    });
    ring.started();
  };

  png::StreamWriter writer(out, static_cast<uint32_t>(area.x1 - area.x0), static_cast<uint32_t>(height));
  int handed_out = 0;
  while (handed_out < std::min(in_flight, bands)) hand_out(handed_out++);
  for (int index = 0; index < bands; ++index) {
    writer.add(ring.take(index));
    if (handed_out < bands) hand_out(handed_out++);
  }
  writer.finish();
}

}  // namespace tarnwick
