// Measures the PNG encoder's choices against each other: every deflate
// engine, level and row filter on the same rendered pages, one thread, time
// and bytes, with the points nobody beats in both (the Pareto frontier)
// marked. Pages are drawn once, up front, as the converter draws them.
// Usage: encoder_frontier [--pages N] LABEL=PDF...
//   N: pages taken from each PDF, spread evenly over it (default 8).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "converter/banded_png.h"
#include "converter/converter.h"
#include "converter/mupdf.h"
#include "converter/png_encoder.h"

namespace png = tarnwick::png;
namespace mupdf = tarnwick::mupdf;

namespace {

// Draws sample pages from the given PDFs into memory, then encodes the same pixels under 45
// settings and prints a table row for each, fastest first. main gathers the pages through
// draw_pages, and encode_all turns them into one Result per setting, with totals overall and by
// label. The baseline is picked out once every setting has run, since the printed ratios divide by
// it, and the sort by time must come before the frontier is marked.
struct Page {
  std::string kind;
  mupdf::Pixmap pixmap;
};

struct Result {
  png::Settings settings{};
  double seconds = 0;
  std::map<std::string, double> kind_seconds;
  std::map<std::string, size_t> kind_bytes;
  size_t bytes = 0;
};

// Takes at most `wanted` pages and draws each as a single band covering its whole area. A PDF
// without pages gives an empty list: the loop that divides by `taken` never runs.
std::vector<Page> draw_pages(fz_context* ctx, const std::string& kind, const char* pdf, int wanted) {
  std::vector<Page> pages;
  const mupdf::Document doc = mupdf::open_document(ctx, pdf);
  const int count = mupdf::count_pages(ctx, doc.get());
  const int taken = std::min(count, wanted);
  for (int i = 0; i < taken; ++i) {
    // With 20 pages and 8 wanted, this picks 0, 2, 5, 7, 10, 12, 15 and 17; when all are taken, it
    // is just i.
    const int index = static_cast<int>(static_cast<long>(i) * count / taken);
    const mupdf::Page page = mupdf::load_page(ctx, doc.get(), index);
    const fz_irect area = mupdf::page_pixel_area(ctx, page.get(), tarnwick::render_scale);
    const mupdf::DisplayList list = mupdf::record_page(ctx, page.get());
    pages.push_back({kind, mupdf::render_band(ctx, list.get(), tarnwick::render_scale, area)});
  }
  return pages;
}

Result encode_all(fz_context* ctx, const std::vector<Page>& pages, const png::Settings& settings) {
  Result result;
  result.settings = settings;
  for (const Page& page : pages) {
    const int width = fz_pixmap_width(ctx, page.pixmap.get());
    const int height = fz_pixmap_height(ctx, page.pixmap.get());
    const size_t stride = static_cast<size_t>(fz_pixmap_stride(ctx, page.pixmap.get()));
    const unsigned char* samples = fz_pixmap_samples(ctx, page.pixmap.get());
    const int rows = tarnwick::band_rows(width);
    // The clock covers the band loop alone; the pixmap lookups above stay outside it.
    const auto start = std::chrono::steady_clock::now();
    size_t bytes = 0;
    for (int top = 0; top < height; top += rows) {
      const int band = std::min(rows, height - top);
      const unsigned char* first = samples + static_cast<size_t>(top) * stride;
      // The row above a band lies in the same pixmap, so it is passed along for filters that look
      // upwards; the first band has none. The last argument is true just for the band that ends
      // the page, which may be shorter: 250 rows in bands of 100 give 100, 100 and 50.
      bytes += png::encode_band(settings, first, stride, width, band, top == 0 ? nullptr : first - stride,
                                top + band == height)
                   .deflate.size();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.seconds += seconds;
    result.bytes += bytes;
    result.kind_seconds[page.kind] += seconds;
    result.kind_bytes[page.kind] += bytes;
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  int wanted = 8;
  std::vector<std::pair<std::string, std::string>> inputs;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pages") == 0 && i + 1 < argc) {
      wanted = std::atoi(argv[++i]);
    } else if (const char* eq = std::strchr(argv[i], '=')) {
      inputs.emplace_back(std::string(argv[i], static_cast<size_t>(eq - argv[i])), eq + 1);
    } else {
      // One argument that is neither form, or a trailing --pages without its number, empties the
      // list so that the usage check below ends the run.
      inputs.clear();
      break;
    }
  }
  if (inputs.empty() || wanted <= 0) {
    std::fprintf(stderr, "usage: %s [--pages N] LABEL=PDF...\n", argv[0]);
    return 2;
  }
  // Declared before the pages so that it is destroyed after them: their pixmaps need the context
  // to be released.
  const mupdf::Context context = mupdf::new_context();
  fz_context* ctx = context.get();
  std::vector<Page> pages;
  std::vector<std::string> kinds;
  for (const auto& [kind, pdf] : inputs) {
    for (Page& page : draw_pages(ctx, kind, pdf.c_str(), wanted)) pages.push_back(std::move(page));
    // A label may be given for several PDFs; it keeps one column, in order of first appearance.
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
  }

  std::vector<png::Settings> all;
  const png::Filter filters[] = {png::Filter::none, png::Filter::sub, png::Filter::up, png::Filter::paeth,
                                 png::Filter::per_band};
  for (png::Filter filter : filters) {
    for (int level = 0; level <= 3; ++level) all.push_back({png::Engine::isal, level, filter});
    for (int level : {1, 3, 6}) all.push_back({png::Engine::zlib, level, filter});
    all.push_back({png::Engine::zlib_rle, 6, filter});
    all.push_back({png::Engine::mixed, 1, filter});
  }
  std::vector<Result> results;
  for (const png::Settings& settings : all) results.push_back(encode_all(ctx, pages, settings));

  // Bytes relative to zlib 6 with no filter: what mutool's PNG writer does.
  Result base;
  for (const Result& r : results) {
    if (r.settings.engine == png::Engine::zlib && r.settings.level == 6 && r.settings.filter == png::Filter::none) {
      // A copy, so sorting the results cannot change it.
      base = r;
    }
  }
  std::sort(results.begin(), results.end(), [](const Result& a, const Result& b) { return a.seconds < b.seconds; });
  std::printf("%zu pages; one thread; bytes relative to zlib 6 with no filter; * on the Pareto frontier\n",
              pages.size());
  std::printf("%-9s %5s %-8s %8s %7s %6s", "engine", "level", "filter", "seconds", "MB/s", "bytes");
  for (const std::string& kind : kinds) std::printf(" %8s", kind.c_str());
  std::printf("\n");
  size_t best_bytes = SIZE_MAX;
  size_t raw = 0;
  for (const Page& page : pages) {
    // Each row counts three bytes a pixel and one for its PNG filter type: 10 pixels by 4 rows
    // make 124 bytes.
    raw += static_cast<size_t>(fz_pixmap_height(ctx, page.pixmap.get())) *
           (1 + 3 * static_cast<size_t>(fz_pixmap_width(ctx, page.pixmap.get())));
  }
  for (const Result& r : results) {
    // Everything earlier was at least as fast, so a result is on the frontier only if it is
    // smaller than all of them. Sizes 100, 120 and 90, in order of time, mark the first and third;
    // a tie in size is not marked.
    const bool frontier = r.bytes < best_bytes;
    best_bytes = std::min(best_bytes, r.bytes);
    const bool is_default = r.settings.engine == png::default_settings.engine &&
                            r.settings.level == png::default_settings.level &&
                            r.settings.filter == png::default_settings.filter;
    std::printf("%-9s %5d %-8s %8.3f %7.0f %6.3f", std::string(png::name(r.settings.engine)).c_str(),
                r.settings.level, std::string(png::name(r.settings.filter)).c_str(), r.seconds,
                static_cast<double>(raw) / r.seconds / 1e6, static_cast<double>(r.bytes) / base.bytes);
    for (const std::string& kind : kinds) {
      std::printf(" %8.3f", static_cast<double>(r.kind_bytes.at(kind)) / base.kind_bytes.at(kind));
    }
    std::printf(" %s%s\n", frontier ? "*" : "", is_default ? " (default)" : "");
  }
  return 0;
}
