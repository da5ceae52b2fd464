#pragma once
// How much of a document the converter works on at once: pages, bands and
// decoded images. Each bounds memory or keeps the workers busy; none grows
// with the document.

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tarnwick {

// Pages drawn in bands at once: while one waits for its images to decode or
// its last bands, the workers draw the next ones. Each holds its bands in
// flight and its decoded images, never a page image (but for pages of text,
// below). Three keep the workers busy on pages without images to decode; a
// page that waits for a photograph to decode makes a fourth, or the workers
// stand idle for a few milliseconds of every ten pages of slides.
inline constexpr int pages_drawn_at_once = 4;
inline constexpr int pages_drawn_without_decoding = 3;

// Pages whose pixels take at most this many bytes may be drawn whole, on the
// calling thread, and only encoded in bands, where drawing them in bands
// would not give exactly the same pixels (see mupdf::ExactBands). Larger
// pages are drawn in bands anyway, so that memory stays bounded whatever the
// page size.
inline constexpr int64_t whole_page_bytes = int64_t{64} << 20;

// Pages of text drawn whole at once (see PreparedPage::drawn_whole_as_text),
// each holding its pixels until its last band is encoded: as many as pages
// drawn in bands, as long as they hold at most 32 MB together. Letter-sized
// pages hold 6 MB each; a fourth of them held 12 MB more on 15 cores for
// about 7 % less time, and 6 held 25 MB more for 10 % and more processor
// time, as the threads queue on MuPDF's allocation lock.
inline constexpr int64_t text_pages_drawn_whole_bytes = int64_t{32} << 20;
inline int text_pages_drawn_whole_at_once(int64_t page_bytes) {
  return static_cast<int>(std::clamp(text_pages_drawn_whole_bytes / std::max(page_bytes, int64_t{1}), int64_t{1},
                                     int64_t{pages_drawn_without_decoding}));
}

// What the bands in flight may hold together, in pixels, filtered rows and
// deflated output: at least one band is always in flight.
inline constexpr int64_t bands_in_flight_bytes = int64_t{64} << 20;

// Bands in flight for a page whose bands hold `band_bytes` each, on
// `workers` threads. Two bands per thread keep each busy while the one
// before is written out; more would only hold more memory. A band in flight
// holds its pixels (when drawn on its own), its filtered rows and its
// deflated bytes.
inline int bands_in_flight(int workers, int64_t band_bytes) {
  return static_cast<int>(std::clamp(bands_in_flight_bytes / band_bytes, int64_t{1}, int64_t{2} * workers + 1));
}

// The most paths one page's bands may replay in all, where taller bands
// allow fewer. Each band's drawing takes MuPDF's allocation lock, one for
// every thread, twice for each path of the page, and the threads drawing a
// page of many paths queue on it: 12 pages of 5,000 small shapes each took
// 43 processor seconds on 15 cores in bands of 60 rows (96 a page), and
// 0.5 s in bands of 480 (12 a page).
inline constexpr int64_t most_path_replays = 65536;

// The most that the images one page's bands need may hold, decoded: a page
// whose images hold more is drawn without them held (see
// mupdf::plan_exact_bands). The pages drawn at once then hold at most
// 512 MB of decoded images between them, a quarter of what a document may
// take (Limits::memory).
inline constexpr std::size_t held_image_bytes = std::size_t{128} << 20;

}  // namespace tarnwick
