#include "converter/converter.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "converter/allocator.h"
#include "converter/banded_png.h"
#include "converter/band_plan.h"
#include "converter/cpus.h"
#include "converter/mupdf.h"
#include "converter/pipeline_limits.h"
#include "converter/watchdog.h"
#include "converter/workers.h"

namespace fs = std::filesystem;

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;


void check_area(fz_irect area, const std::string& page) {
  const int64_t width = int64_t{area.x1} - area.x0;
  const int64_t height = int64_t{area.y1} - area.y0;
  if (width <= 0 || height <= 0) {
    throw std::runtime_error("cannot render " + page + ": the page has no area");
  }
  if (width * height > max_page_pixels || width > max_page_width) {
    throw std::runtime_error("cannot render " + page + ": the page is too large (" + std::to_string(width) + " x " +
                             std::to_string(height) + " pixels)");
  }
}

// The images that a page's bands need decoded whole, decoded on the workers
// while they still encode the page before: two pages' images, or a page's
// two images, are then decoded at once. Its bands wait for them, so each
// decoding starts as soon as a worker is free, ahead of bands handed in
// before it: a photograph takes longer to decode than a page's bands take
// to draw. Dropped on the thread that started it, once no worker still
// decodes for it.
class DecodedImages {
 public:
  DecodedImages() = default;
  DecodedImages(Workers& workers, fz_context* ctx, const std::vector<mupdf::WholeImage>& images)
      : ctx_(ctx), state_(std::make_unique<State>()) {
    State* const state = state_.get();
    try {
      for (const mupdf::WholeImage& image : images) {
        start(workers, state, image);
      }
    } catch (...) {
      release();
      throw;
    }
  }
  DecodedImages(DecodedImages&&) = default;
  DecodedImages& operator=(DecodedImages&& other) noexcept {
    if (this != &other) {
      release();
      ctx_ = other.ctx_;
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~DecodedImages() { release(); }

  // Throws what decoding any of them threw.
  void wait() const {
    if (!state_) return;
    wait_for_all();
    if (state_->error) std::rethrow_exception(state_->error);
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    int pending = 0;
    std::vector<fz_pixmap*> pixmaps;
    std::exception_ptr error;
  };

  static void start(Workers& workers, State* state, mupdf::WholeImage image) {
    {
      const std::lock_guard lock(state->mutex);
      ++state->pending;
    }
    try {
      workers.submit_first([state, image](fz_context* worker) {
        fz_pixmap* pixmap = nullptr;
        std::exception_ptr error;
        try {
          pixmap = mupdf::decode_whole(worker, image).release();
        } catch (...) {
          error = std::current_exception();
        }
        const std::lock_guard lock(state->mutex);
        if (pixmap != nullptr) state->pixmaps.push_back(pixmap);
        if (error && !state->error) state->error = error;
        if (--state->pending == 0) state->done.notify_all();
      });
    } catch (...) {
      const std::lock_guard lock(state->mutex);
      --state->pending;
      throw;
    }
  }

  void release() {
    if (!state_) return;
    wait_for_all();
    for (fz_pixmap* pixmap : state_->pixmaps) fz_drop_pixmap(ctx_, pixmap);
    state_->pixmaps.clear();
  }

  void wait_for_all() const {
    std::unique_lock lock(state_->mutex);
    state_->done.wait(lock, [&] { return state_->pending == 0; });
  }

  fz_context* ctx_ = nullptr;
  std::unique_ptr<State> state_;
};

// Glyphs that make a page one of text.
constexpr int many_glyphs = 1000;

// A page ready to be encoded: recorded, and drawn in bands by the workers
// where that gives the pixels of a whole-page draw, or where its pixels would
// not fit in memory; else drawn whole, once no other page image is held.
struct PreparedPage {
  fz_irect area;
  mupdf::Separations seps;  // drawn through these, if any
  mupdf::DisplayList list;
  mupdf::ExactBands bands;
  // Counted from before the page's images began to decode.
  uint64_t memory_failures = 0;
  DecodedImages images;  // dropped before the list that holds them
  mupdf::Pixmap whole;

  int64_t pixel_bytes(fz_context* ctx) const {
    return int64_t{area.x1 - area.x0} * (area.y1 - area.y0) * mupdf::bytes_per_pixel(ctx, seps.get());
  }
  bool drawn_whole(fz_context* ctx) const { return !bands.possible && pixel_bytes(ctx) <= whole_page_bytes; }
  // Drawn on its own: whole, or in bands so wide that another page's beside
  // them would hold more than a page drawn whole.
  bool drawn_alone(fz_context* ctx) const { return drawn_whole(ctx) || pixel_bytes(ctx) > whole_page_bytes; }
  // A page of text is drawn whole, on one worker, and its bands encoded on
  // them all: each band drawn on its own would render every glyph of the
  // page's text that crosses it, and threads rendering glyphs queue on
  // MuPDF's glyph cache and its allocation lock, one of each for them all.
  // Images to scale, curves and blending are worth drawing in bands on every
  // core, even beside much text (a curve costs many glyphs).
  bool drawn_whole_as_text(fz_context* ctx) const {
    return bands.possible && bands.images.empty() && bands.glyphs >= many_glyphs &&
           bands.sloped_shapes * 10 < bands.glyphs && pixel_bytes(ctx) <= whole_page_bytes;
  }
};

// One document's conversion: its MuPDF context, within its limits of
// memory and time, and the page being worked on.
class Conversion {
 public:
  explicit Conversion(const Limits& limits)
      : limits_(limits),
        started_(Clock::now()),
        memory_(limits.memory),
        context_(mupdf::new_context(&locks_, &memory_)),
        writer_contexts_(clones(context_.get(), std::make_index_sequence<pages_drawn_at_once>())) {}

  fz_context* ctx() const { return context_.get(); }
  // For the threads that write each page while the next is prepared: no two
  // pages drawn at once share one.
  fz_context* writer_ctx(int page_index) const { return writer_contexts_[page_index % pages_drawn_at_once].get(); }
  Watchdog& watchdog() { return watchdog_; }
  uint64_t memory_failures() const { return memory_.failures(); }

  // Gives the next page its time: its own, or what is left of the
  // document's, whichever ends first.
  void start_page() {
    const Clock::time_point document_ends = started_ + limits_.document_time;
    const Clock::time_point page_ends = Clock::now() + limits_.page_time;
    document_time_is_shorter_ = document_ends < page_ends;
    watchdog_.set_deadline(std::min(page_ends, document_ends));
  }

  // Runs one step; a failure leaving it names the step, since MuPDF's own
  // message says neither which file nor which page, and says plainly when
  // the document ran out of memory or time. Memory that ran out while MuPDF
  // went on regardless fails the step too: what it drew lacks something.
  // Memory failures count from `since`, where the step's work began, if not
  // here.
  template <typename Step>
  auto step(const std::string& what, Step&& run, std::optional<uint64_t> since = std::nullopt) {
    const uint64_t failures = since.value_or(memory_.failures());
    const auto ran_out_of_memory = [&] {
      return std::runtime_error(what + ": it needs more memory than a document may take (" +
                                std::to_string(memory_.limit() >> 20) + " MB)");
    };
    try {
      auto result = run();
      if (memory_.failures() != failures) throw ran_out_of_memory();
      return result;
    } catch (const mupdf::MupdfError& e) {
      if (memory_.failures() != failures) throw ran_out_of_memory();
      throw std::runtime_error(what + ": " + e.what());
    } catch (const TimeUp&) {
      if (document_time_is_shorter_) {
        throw std::runtime_error(what + ": the document took longer than the " +
                                 duration_text(limits_.document_time) + " that a document may take");
      }
      throw std::runtime_error(what + ": drawing it took longer than the " + duration_text(limits_.page_time) +
                               " that a page may take");
    }
  }

 private:
  template <std::size_t... Index>
  static std::array<mupdf::Context, sizeof...(Index)> clones(fz_context* ctx, std::index_sequence<Index...>) {
    return {((void)Index, mupdf::clone_context(ctx))...};
  }

  const Limits limits_;
  const Clock::time_point started_;
  // Set by the thread that starts each page, read by the one writing the
  // page before it.
  std::atomic<bool> document_time_is_shorter_ = false;
  // Declared in the order they must be made; dropped in reverse.
  mupdf::MemoryBudget memory_;
  const mupdf::Locks locks_;
  const mupdf::Context context_;
  const std::array<mupdf::Context, pages_drawn_at_once> writer_contexts_;
  Watchdog watchdog_;
};

// Everything that can be done for a page while the workers still encode
// the one before it, none of which is a page image: the page is loaded and
// recorded, and the images that its bands need are handed to the workers to
// decode.
PreparedPage prepare(Conversion& conversion, Workers& workers, fz_document* doc, fz_colorspace* output_intent,
                     int index, const std::string& page) {
  return conversion.step("cannot render " + page, [&] {
    fz_context* ctx = conversion.ctx();
    const uint64_t memory_failures = conversion.memory_failures();
    const mupdf::Page loaded = mupdf::load_page(ctx, doc, index);
    PreparedPage prepared{mupdf::page_pixel_area(ctx, loaded.get(), render_scale),
                          mupdf::separations_to_draw(ctx, loaded.get(), output_intent),
                          mupdf::DisplayList(nullptr, {ctx}), {}, memory_failures, {},
                          mupdf::Pixmap(nullptr, {ctx})};
    check_area(prepared.area, page);
    Watchdog::Cookie cookie(conversion.watchdog());
    prepared.list = mupdf::record_page(ctx, loaded.get(), cookie.get());
    cookie.check();
    if (prepared.seps == nullptr) {
      prepared.bands = mupdf::plan_exact_bands(ctx, prepared.list.get(), render_scale, prepared.area,
                                               band_rows(prepared.area.x1 - prepared.area.x0), cookie.get());
      cookie.check();
      // A page drawn whole decodes its images as it draws.
      if (!prepared.drawn_whole(ctx)) prepared.images = DecodedImages(workers, ctx, prepared.bands.images);
    }
    return prepared;
  });
}

void draw_whole(Conversion& conversion, PreparedPage& prepared, const std::string& page) {
  conversion.step("cannot render " + page, [&] {
    Watchdog::Cookie cookie(conversion.watchdog());
    prepared.whole = mupdf::render_band(conversion.ctx(), prepared.list.get(), render_scale, prepared.area,
                                        prepared.seps.get(), cookie.get());
    cookie.check();
    return true;
  });
}

// A page being drawn whole on a worker, ahead of the bands already waiting
// for one. Its pixels are taken on the thread that started it, or dropped
// there once the worker is done with the page.
class WholeDrawing {
 public:
  WholeDrawing(Conversion& conversion, Workers& workers, const PreparedPage& page, fz_context* ctx) : ctx_(ctx) {
    auto drawn = std::make_shared<std::promise<fz_pixmap*>>();
    pixels_ = drawn->get_future();
    workers.submit_first([&conversion, &page, drawn](fz_context* worker) {
      try {
        Watchdog::Cookie cookie(conversion.watchdog());
        // A spare byte before each row, so that its bands are deflated
        // where they lie (see png::encode_band_in_place).
        mupdf::Pixmap pixmap = mupdf::render_band(worker, page.list.get(), render_scale, page.area,
                                                  page.seps.get(), cookie.get(), true);
        cookie.check();
        drawn->set_value(pixmap.release());
      } catch (...) {
        drawn->set_exception(std::current_exception());
      }
    });
  }
  WholeDrawing(const WholeDrawing&) = delete;
  WholeDrawing& operator=(const WholeDrawing&) = delete;
  ~WholeDrawing() {
    if (!pixels_.valid()) return;
    try {
      fz_drop_pixmap(ctx_, pixels_.get());
    } catch (...) {
      // What failed was reported by whoever took it, or matters no more.
    }
  }

  // Waits for the pixels; throws what drawing them threw.
  mupdf::Pixmap take() { return mupdf::Pixmap(pixels_.get(), {ctx_}); }

 private:
  fz_context* ctx_;
  std::future<fz_pixmap*> pixels_;
};

// Runs on a thread of its own while the next page is prepared; it touches
// no MuPDF object but through the workers' contexts and `writer_ctx`.
void write_page_image(Conversion& conversion, Workers& workers, PageOutput::File& file, const PreparedPage& page,
                      WholeDrawing* whole_text, fz_context* writer_ctx, const std::string& what) {
  try {
    conversion.step("cannot render " + what, [&] {
      page.images.wait();
      const mupdf::Pixmap whole = whole_text != nullptr ? whole_text->take() : mupdf::Pixmap(nullptr, {writer_ctx});
      const bool banded = page.bands.possible && whole_text == nullptr;
      const PageDrawing drawing{whole_text != nullptr ? whole.get() : page.whole.get(), page.list.get(),
                                page.seps.get(), page.bands.possible, banded ? page.bands.band_rows : 0,
                                banded ? &page.bands.drawn : nullptr};
      // On a page of text without images, the bands dense with text are
      // worth deflating harder.
      const bool text = page.bands.glyphs >= many_glyphs && !page.bands.shows_images;
      write_banded_png(workers, drawing, page.area, render_scale, file.stream(), &conversion.watchdog(),
                       text ? png::text_settings : png::default_settings);
      return true;
    }, page.memory_failures);
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "cannot write " + file.name());
  }
}

// The pages being written while the next is prepared. Each page is written
// on a thread of its own; once its image is whole, the thread waits for the
// page before to be named, then flushes its own to the disk and names it, so
// that the next page is drawn meanwhile and pages still appear in order. A
// few pages may be drawn at once, the next one's first bands beside the last
// of the one before, so that no worker waits at the end of a page or for one
// page's images. A page's drawing and list are dropped on the thread that
// made them.
class PageWriting {
 public:
  ~PageWriting() {
    for (Drawing& drawing : drawing_) {
      if (drawing.drawn.valid()) drawing.drawn.wait();
    }
    if (named_.valid()) named_.wait();
  }

  void start(Conversion& conversion, Workers& workers, fz_context* writer_ctx, std::unique_ptr<PageOutput::File> file,
             PreparedPage prepared, std::string what) {
    drawing_.push_back(Drawing{std::make_unique<PreparedPage>(std::move(prepared)), {}});
    const PreparedPage* page = drawing_.back().page.get();
    auto drawn = std::make_shared<std::promise<void>>();
    drawing_.back().drawn = drawn->get_future();
    try {
      named_ = std::async(std::launch::async, [&conversion, &workers, writer_ctx, page, file = std::move(file), drawn,
                                               before = named_, what = std::move(what)]() mutable {
            try {
              std::optional<WholeDrawing> text;
              if (page->drawn_whole_as_text(writer_ctx)) text.emplace(conversion, workers, *page, writer_ctx);
              write_page_image(conversion, workers, *file, *page, text ? &*text : nullptr, writer_ctx, what);
            } catch (...) {
              // A page before that could not be named failed first.
              std::exception_ptr error = std::current_exception();
              try {
                if (before.valid()) before.get();
              } catch (...) {
                error = std::current_exception();
              }
              drawn->set_exception(error);
              std::rethrow_exception(error);
            }
            drawn->set_value();
            if (before.valid()) before.get();
            file->commit();
          }).share();
    } catch (...) {
      drawing_.pop_back();
      throw;
    }
  }

  // Waits until at most `most` pages are still being drawn, and drops the
  // drawings of the others; throws what drawing the first of them threw.
  void finish_drawing(std::size_t most = 0) {
    while (drawing_.size() > most) {
      Drawing done = std::move(drawing_.front());
      drawing_.pop_front();
      done.drawn.get();
    }
  }

  // Waits for every page to be drawn, and hands over what is left: the last
  // pages' flushing and naming, which needs neither the document nor its
  // threads. Waiting on what it returns waits for every page to be named.
  std::shared_future<void> finish_drawing_all() {
    finish_drawing();
    return std::move(named_);
  }

  // Waits for every page to be written and named.
  void finish() {
    finish_drawing();
    if (!named_.valid()) return;
    std::shared_future<void> named = std::move(named_);
    named.get();
  }

 private:
  struct Drawing {
    std::unique_ptr<PreparedPage> page;
    std::future<void> drawn;
  };
  std::deque<Drawing> drawing_;
  std::shared_future<void> named_;
};

}  // namespace

void render_pages(const DocumentInput& input, PageOutput& output, const Limits& limits, int threads) {
  const AllocatorHold allocator;
  std::shared_future<void> naming;
  {
    Conversion conversion(limits);
    fz_context* ctx = conversion.ctx();
    const mupdf::Document doc = conversion.step("cannot open the document", [&] {
      mupdf::Document opened = mupdf::open_document(ctx, input);
      if (mupdf::needs_password(ctx, opened.get())) {
        throw std::runtime_error("the document is protected by a password");
      }
      return opened;
    });
    const int pages = conversion.step("cannot read the document", [&] { return mupdf::count_pages(ctx, doc.get()); });
    fz_colorspace* const intent = conversion.step("cannot read the document", [&] { return mupdf::output_intent(ctx, doc.get()); });
    if (pages <= 0) {
      // Deleting it would report success for nothing written and lose the file.
      throw std::runtime_error("the document has no pages");
    }
    output.page_count(pages);
    if (threads <= 0) threads = usable_cpus();
    Workers workers(ctx, threads);
    PageWriting writing;
    for (int index = 0; index < pages; ++index) {
      std::string page = "page " + std::to_string(index + 1);
      conversion.start_page();
      try {
        output.page_started(index);
        PreparedPage prepared = prepare(conversion, workers, doc.get(), intent, index, page);
        const int drawn_at_once =
            prepared.drawn_alone(ctx)            ? 1
            : prepared.drawn_whole_as_text(ctx) ? text_pages_drawn_whole_at_once(prepared.pixel_bytes(ctx))
            : prepared.bands.images.empty()     ? pages_drawn_without_decoding
                                                : pages_drawn_at_once;
        writing.finish_drawing(drawn_at_once - 1);
        if (prepared.drawn_whole(ctx)) draw_whole(conversion, prepared, page);
        const auto width = static_cast<std::uint32_t>(prepared.area.x1 - prepared.area.x0);
        const auto height = static_cast<std::uint32_t>(prepared.area.y1 - prepared.area.y0);
        writing.start(conversion, workers, conversion.writer_ctx(index), output.page_file(index, width, height),
                      std::move(prepared), std::move(page));
      } catch (...) {
        writing.finish();  // the pages before failed first, if they did
        throw;
      }
    }
    naming = writing.finish_drawing_all();
  }  // the document is closed while the last pages are named
  if (naming.valid()) naming.get();
}

namespace {

// Pages written beside the PDF, each with no name until it is whole.
class FolderOutput : public PageOutput {
 public:
  FolderOutput(const files::OutputFolder& folder, fs::path base, unsigned permissions)
      : folder_(folder), base_(std::move(base)), permissions_(permissions) {}

  void page_count(int count) override { folder_.check_page_name(page_image_path(base_, count)); }
  void page_started(int) override {}
  std::unique_ptr<File> page_file(int index, std::uint32_t, std::uint32_t) override {
    fs::path target = page_image_path(base_, index + 1);
    files::PageFile file = folder_.create_page_file(target, permissions_);
    return std::make_unique<Page>(std::move(file), std::move(target));
  }

 private:
  class Page : public File {
   public:
    Page(files::PageFile file, fs::path target)
        : file_(std::move(file)), target_(std::move(target)), name_(files::utf8(target_)) {}
    std::FILE* stream() override { return file_.stream(); }
    void commit() override { file_.commit_as(target_); }
    const std::string& name() const override { return name_; }

   private:
    files::PageFile file_;
    fs::path target_;
    std::string name_;
  };

  const files::OutputFolder& folder_;
  const fs::path base_;
  const unsigned permissions_;
};

}  // namespace

void convert_pdf(const files::SourceFile& source, const Limits& limits) {
  const fs::path& pdf_path = source.path();
  const files::FileState claimed = source.state();
  const files::OutputFolder folder = files::OutputFolder::beside(pdf_path);
  folder.remove_leftovers(files::leftover_age);
  FolderOutput output(folder, output_base(pdf_path), source.read_write_permissions());
  render_pages(DescriptorInput(source.handle()), output, limits);
  files::remove_converted(source, claimed, folder);
}

void convert_pdf(const fs::path& pdf_path, const Limits& limits) {
  const files::SourceFile source = files::SourceFile::claim(pdf_path);
  convert_pdf(source, limits);
}

}  // namespace tarnwick
