#pragma once
// A PNG encoder cut into horizontal bands. Each band is filtered and deflated
// on its own, with no reference to the bands before it, so that bands can be
// encoded on different threads; StreamWriter then joins them, in order, into
// one zlib stream in the file's IDAT chunks while later bands are still being
// encoded.

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

namespace tarnwick::png {

enum class Engine {
  zlib,      // zlib's deflate at `level`
  zlib_rle,  // zlib with run-length matches only
  isal,      // ISA-L's igzip at `level` 0..3
  // ISA-L's igzip at `level`, but zlib's level 1 for bands dense with text
  // or line art (see encode_band), where its longer search for repeats
  // pays for its time.
  mixed,
};

enum class Filter {
  none,
  sub,
  up,
  paeth,
  per_band,  // for each band: none on text and flat colour, else Sub or Up
};

struct Settings {
  Engine engine;
  int level;
  Filter filter;
};

// What the converter writes with. Chosen on bench/encoder_frontier's
// figures: see bench/README.md.
inline constexpr Settings default_settings{Engine::isal, 1, Filter::per_band};
// What pages of text are written with: ISA-L leaves their bytes a quarter
// above zlib's, which the time saved on them can pay to bring down.
inline constexpr Settings text_settings{Engine::mixed, 1, Filter::per_band};

// What a band that `mixed` deflates with zlib is encoded with: unfiltered,
// as such bands are flat, and zlib's level 1. Encoded so in pieces, each
// piece gives the same bytes wherever and whenever it is encoded.
inline constexpr Settings dense_settings{Engine::zlib, 1, Filter::none};

std::string_view name(Engine engine);
std::string_view name(Filter filter);

// One band as a piece of the page's zlib stream: raw deflate data that ends on
// a byte boundary and needs nothing before it, with the final block only in
// the image's last band.
struct EncodedBand {
  std::vector<unsigned char> deflate;
  uint32_t adler = 1;  // Adler-32 of the band's filtered bytes
  size_t filtered_bytes = 0;
  int rows = 0;
};

// Encodes `rows` rows of `width` 8-bit RGB pixels, `stride` bytes apart.
// `above` is the image row just above the band (the filters look at it), or
// nullptr where that row is not known: at the top of the image, or for a band
// drawn apart from the one above it. `last` marks the image's last band.
EncodedBand encode_band(const Settings& settings, const unsigned char* pixels, size_t stride, int width, int rows,
                        const unsigned char* above, bool last);

// Whether `settings` deflate this band with zlib, as one dense with text or
// line art (see Engine::mixed): these take five times as long as the rest,
// and a page's densest band, encoded whole, is the last to be done.
bool deflated_as_dense(const Settings& settings, const unsigned char* pixels, size_t stride, int width, int rows);

// The same, for rows that each have a spare byte just before them, the first
// row's included: `width` * 3 + 1 bytes apart. A band left unfiltered is then
// deflated where it lies, its filter bytes written into those spare bytes,
// rather than copied first. The pixels themselves are left as they are.
EncodedBand encode_band_in_place(const Settings& settings, unsigned char* pixels, int width, int rows,
                                 const unsigned char* above, bool last);

// Writes one PNG image to `out` (8-bit RGB, no alpha, not interlaced): the
// header at once, then each band as it is added, in top-to-bottom order.
// Throws std::system_error when writing fails.
class StreamWriter {
 public:
  StreamWriter(std::FILE* out, uint32_t width, uint32_t height);

  void add(const EncodedBand& band);
  // Ends the zlib stream and the file; every row must have been added.
  void finish();

 private:
  void chunk(const char type[4], const unsigned char* head, size_t head_size, const unsigned char* body,
             size_t body_size);
  void put(const void* data, size_t size);

  std::FILE* out_;
  uint32_t height_;
  uint32_t rows_ = 0;
  uint32_t adler_ = 1;
  bool started_ = false;
};

}  // namespace tarnwick::png
