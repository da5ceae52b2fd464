#include "converter/png_encoder.h"

#include <mutex>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

extern "C" {
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
}

namespace tarnwick::png {
namespace {

constexpr int bytes_per_pixel = 3;

// PNG's filter type bytes.
enum : unsigned char { type_none = 0, type_sub = 1, type_up = 2, type_paeth = 4 };

void filter_row(unsigned char type, const unsigned char* row, const unsigned char* prior, size_t size,
                unsigned char* out) {
  out[0] = type;
  ++out;
  switch (type) {
    case type_none:
      std::memcpy(out, row, size);
      break;
    case type_sub:
      for (size_t i = 0; i < bytes_per_pixel; ++i) out[i] = row[i];
      for (size_t i = bytes_per_pixel; i < size; ++i) out[i] = static_cast<unsigned char>(row[i] - row[i - 3]);
      break;
    case type_up:
      for (size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(row[i] - prior[i]);
      break;
    default:  // Paeth; left of the first pixel counts as zero
      for (size_t i = 0; i < bytes_per_pixel; ++i) out[i] = static_cast<unsigned char>(row[i] - prior[i]);
      for (size_t i = bytes_per_pixel; i < size; ++i) {
        const int a = row[i - 3];
        const int b = prior[i];
        const int c = prior[i - 3];
        const int pa = std::abs(b - c);
        const int pb = std::abs(a - c);
        const int pc = std::abs(a + b - 2 * c);
        const int predictor = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        out[i] = static_cast<unsigned char>(row[i] - predictor);
      }
      break;
  }
}

// What encoding a band needs besides its input and output, lent to one
// band at a time and kept for the next. As many are kept as bands were ever
// encoded at once: one kept by each thread held one for every worker that
// had ever encoded a band, about 2.5 MB each, which grew with the cores
// where only a few encode at a time (a page of text drawn on one thread,
// a poster's few tall bands in flight).
struct Scratch {
  std::vector<unsigned char> level_buffer;
  std::vector<unsigned char> filtered;
  std::vector<unsigned char> zeros;
  std::vector<unsigned char> deflated;
};

class ScratchLease {
 public:
  ScratchLease() {
    {
      std::lock_guard lock(pool_mutex());
      if (!pool().empty()) {
        scratch_ = std::move(pool().back());
        pool().pop_back();
      }
    }
    if (!scratch_) scratch_ = std::make_unique<Scratch>();
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  ~ScratchLease() {
    std::lock_guard lock(pool_mutex());
    // Without room to keep it, it is freed: it is only a head start.
    try {
      pool().push_back(std::move(scratch_));
    } catch (...) {
    }
  }
  Scratch& operator*() const { return *scratch_; }

 private:
  static std::mutex& pool_mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::unique_ptr<Scratch>>& pool() {
    static std::vector<std::unique_ptr<Scratch>> kept;
    return kept;
  }

  std::unique_ptr<Scratch> scratch_;
};

// At least `bytes` of a scratch buffer, which only grows: resizing it down
// and up again would clear it anew for every band.
unsigned char* room(std::vector<unsigned char>& buffer, size_t bytes) {
  if (buffer.size() < bytes) buffer.resize(bytes);
  return buffer.data();
}

// The usual guess at how well filtered bytes compress: the smaller their
// magnitudes as signed bytes, the more of them repeat.
uint64_t magnitude(const unsigned char* bytes, size_t size) {
  uint64_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum += static_cast<unsigned>(std::abs(static_cast<signed char>(bytes[i])));
  return sum;
}

// The predicting filter whose output looks smallest on a sample of the rows.
unsigned char best_predictor(const unsigned char* pixels, size_t stride, size_t row_bytes, int rows,
                            const unsigned char* above, std::vector<unsigned char>& scratch) {
  // Paeth is left out: it saves photographs a few hundredths of their bytes
  // at twice the time of the others (see bench/README.md).
  static constexpr unsigned char candidates[] = {type_sub, type_up};
  uint64_t cost[std::size(candidates)] = {};
  unsigned char* const filtered = room(scratch, row_bytes + 1);
  const int step = std::max(1, rows / 8);
  for (int y = 0; y < rows; y += step) {
    const unsigned char* row = pixels + static_cast<size_t>(y) * stride;
    const unsigned char* prior = y == 0 ? above : row - stride;
    for (size_t k = 0; k < std::size(candidates); ++k) {
      filter_row(candidates[k], row, prior, row_bytes, filtered);
      cost[k] += magnitude(filtered + 1, row_bytes);
    }
  }
  return candidates[std::min_element(std::begin(cost), std::end(cost)) - std::begin(cost)];
}

// The share of bytes, over a sample of the rows, that equal the byte of the
// same colour one pixel to the left: high on text, line art and flat colour,
// low on photographs and scans, where every pixel differs a little.
double flat_share(const unsigned char* pixels, size_t stride, size_t row_bytes, int rows) {
  const int step = std::max(1, rows / 8);
  size_t same = 0;
  size_t seen = 0;
  for (int y = 0; y < rows; y += step) {
    const unsigned char* row = pixels + static_cast<size_t>(y) * stride;
    for (size_t i = bytes_per_pixel; i < row_bytes; ++i) same += row[i] == row[i - bytes_per_pixel];
    seen += row_bytes - bytes_per_pixel;
  }
  return seen == 0 ? 1.0 : static_cast<double>(same) / static_cast<double>(seen);
}

// Bands at least this flat are text, line art or flat colour, and stay
// unfiltered: magnitudes mislead there, since unfiltered rows repeat and
// deflate finds them whole.
constexpr double flat_enough = 0.5;
// Flat bands less flat than this are dense with text or line art: zlib's
// level 1 makes them about a seventh smaller than ISA-L does, at five times
// the time; on bands mostly blank the two come out alike. Measured with
// bench/compare.py (see bench/README.md).
constexpr double dense_below = 0.88;
bool dense(double flat) { return flat >= flat_enough && flat < dense_below; }

// Picks one filter for a whole band: none for flat bands, else the
// predictor whose output looks smallest.
unsigned char choose_filter(double flat, const unsigned char* pixels, size_t stride, size_t row_bytes, int rows,
                            const unsigned char* above, std::vector<unsigned char>& scratch) {
  if (flat >= flat_enough) return type_none;
  return best_predictor(pixels, stride, row_bytes, rows, above, scratch);
}

unsigned char filter_type(Filter filter) {
  switch (filter) {
    case Filter::none:
      return type_none;
    case Filter::sub:
      return type_sub;
    case Filter::up:
      return type_up;
    default:
      return type_paeth;
  }
}

// ISA-L 2.30's level 1 and 2 match finder, on the first byte of a stream,
// hashes a register that still holds the stream's own address where it
// means the input's next bytes, and files the third byte under that hash:
// which match it finds for a later byte can then depend on where the stream
// lies in memory, so the same band came out in other bytes on another thread
// or in another run. Handed first just one byte more than the look-ahead it
// keeps back, and no flush, it takes that one byte alone and stops before the
// hash is used; the rest of the band follows.
constexpr size_t lone_first_byte = ISAL_LOOK_AHEAD + 1;

bool hashes_own_address(int level) { return level == 1 || level == 2; }

// A band's filtered bytes are made, and its deflated bytes come out, this
// many at a time: the scratch that a band being encoded holds is then a few
// hundred kilobytes, where the whole band's filtered bytes and a buffer for
// its worst case were two megabytes, held by every band encoded at once.
constexpr size_t filtered_piece_bytes = std::size_t{128} << 10;
constexpr size_t deflated_piece_bytes = std::size_t{64} << 10;

// Deflates one band's filtered bytes, `total` in all, handed in as they are
// made, onto the end of `out`: with ISA-L at the settings' level, or with
// zlib where `use_zlib`.
class BandDeflater {
 public:
  BandDeflater(const Settings& settings, bool use_zlib, size_t total, bool last, Scratch& scratch,
               std::vector<unsigned char>& out)
      : settings_(settings), total_(total), last_(last), scratch_(scratch), out_(out) {
    room(scratch_.deflated, deflated_piece_bytes);
    split_ = !use_zlib && hashes_own_address(settings.level);
    // Too short to split: zlib's bytes depend on the input alone.
    if (split_ && total <= lone_first_byte) {
      use_zlib = true;
      settings_ = Settings{Engine::zlib, 1, settings.filter};
    }
    zlib_ = use_zlib;
    if (zlib_) {
      const int strategy = settings_.engine == Engine::zlib_rle ? Z_RLE : Z_DEFAULT_STRATEGY;
      if (deflateInit2(&z_, settings_.level, Z_DEFLATED, -15, 8, strategy) != Z_OK) {
        throw std::runtime_error("cannot start zlib's compressor");
      }
      return;
    }
    static constexpr uint32_t level_buffer_sizes[] = {0, ISAL_DEF_LVL1_DEFAULT, ISAL_DEF_LVL2_DEFAULT,
                                                      ISAL_DEF_LVL3_DEFAULT};
    if (settings.level < ISAL_DEF_MIN_LEVEL || settings.level > ISAL_DEF_MAX_LEVEL) {
      throw std::invalid_argument("ISA-L has no compression level " + std::to_string(settings.level));
    }
    isal_deflate_init(&isal_);
    isal_.level = static_cast<uint32_t>(settings.level);
    isal_.level_buf = room(scratch_.level_buffer, level_buffer_sizes[settings.level]);
    isal_.level_buf_size = level_buffer_sizes[settings.level];
  }
  BandDeflater(const BandDeflater&) = delete;
  BandDeflater& operator=(const BandDeflater&) = delete;
  ~BandDeflater() {
    if (zlib_) deflateEnd(&z_);
  }

  void add(const unsigned char* in, size_t size) {
    fed_ += size;
    const bool final = fed_ == total_;
    if (zlib_) {
      add_zlib(in, size, final);
    } else {
      add_isal(in, size, final);
    }
    // Held while the band waits to be written: no more than it needs.
    if (final && out_.capacity() - out_.size() > out_.size() / 4 + 4096) out_.shrink_to_fit();
  }

 private:
  void keep(size_t produced) {
    out_.insert(out_.end(), scratch_.deflated.begin(), scratch_.deflated.begin() + static_cast<std::ptrdiff_t>(produced));
  }

  void add_zlib(const unsigned char* in, size_t size, bool final) {
    z_.next_in = const_cast<unsigned char*>(in);  // zlib only reads it
    z_.avail_in = static_cast<uInt>(size);
    const int flush = !final ? Z_NO_FLUSH : last_ ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      z_.next_out = scratch_.deflated.data();
      z_.avail_out = static_cast<uInt>(deflated_piece_bytes);
      const int result = deflate(&z_, flush);
      if (result == Z_STREAM_ERROR) throw std::runtime_error("zlib could not compress a band");
      keep(deflated_piece_bytes - z_.avail_out);
      const bool done = flush == Z_FINISH ? result == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out > 0;
      if (done) return;
      if (result == Z_BUF_ERROR && z_.avail_out > 0) throw std::runtime_error("zlib could not compress a band");
    }
  }

  void run_isal() {
    isal_.next_out = scratch_.deflated.data();
    isal_.avail_out = static_cast<uint32_t>(deflated_piece_bytes);
    if (isal_deflate(&isal_) != COMP_OK) {
      throw std::runtime_error("ISA-L could not compress a band");
    }
    keep(deflated_piece_bytes - isal_.avail_out);
  }

  void add_isal(const unsigned char* in, size_t size, bool final) {
    isal_.next_in = const_cast<unsigned char*>(in);  // ISA-L only reads it
    if (split_ && fed_ == size) {
      // The first piece is at least lone_first_byte long: pieces are whole
      // rows of filtered_piece_bytes or more, or the band, which is longer.
      isal_.flush = NO_FLUSH;
      isal_.avail_in = static_cast<uint32_t>(lone_first_byte);
      run_isal();
      if (isal_.avail_in != 0) {
        throw std::runtime_error("ISA-L did not take the first bytes of a band");
      }
      size -= lone_first_byte;
    }
    isal_.flush = final && !last_ ? SYNC_FLUSH : NO_FLUSH;
    isal_.end_of_stream = final && last_ ? 1 : 0;
    isal_.avail_in = static_cast<uint32_t>(size);
    for (;;) {
      run_isal();
      // Output space left over means everything asked for has been written.
      if (isal_.avail_out > 0 && isal_.avail_in == 0 &&
          (!final || !last_ || isal_.internal_state.state == ZSTATE_END)) {
        return;
      }
    }
  }

  Settings settings_;
  const size_t total_;
  const bool last_;
  Scratch& scratch_;
  std::vector<unsigned char>& out_;
  bool split_ = false;
  bool zlib_ = false;
  size_t fed_ = 0;
  z_stream z_{};
  isal_zstream isal_{};
};

void put_be32(unsigned char* at, uint32_t value) {
  at[0] = static_cast<unsigned char>(value >> 24);
  at[1] = static_cast<unsigned char>(value >> 16);
  at[2] = static_cast<unsigned char>(value >> 8);
  at[3] = static_cast<unsigned char>(value);
}

}  // namespace

std::string_view name(Engine engine) {
  switch (engine) {
    case Engine::zlib:
      return "zlib";
    case Engine::zlib_rle:
      return "zlib-rle";
    case Engine::mixed:
      return "mixed";
    default:
      return "isa-l";
  }
}

std::string_view name(Filter filter) {
  switch (filter) {
    case Filter::none:
      return "none";
    case Filter::sub:
      return "sub";
    case Filter::up:
      return "up";
    case Filter::paeth:
      return "paeth";
    default:
      return "per-band";
  }
}

namespace {

// Encodes as encode_band does; where `spare` is given, the rows are a row's
// bytes plus one apart and `spare` is the byte just before the first, and an
// unfiltered band is deflated where it lies, its filter bytes written into the
// byte before each row.
EncodedBand encode(const Settings& settings, const unsigned char* pixels, size_t stride, int width, int rows,
                   const unsigned char* above, bool last, unsigned char* spare) {
  const size_t row_bytes = static_cast<size_t>(width) * bytes_per_pixel;
  const ScratchLease lease;
  Scratch& scratch = *lease;
  std::vector<unsigned char>& filtered = scratch.filtered;
  std::vector<unsigned char>& zeros = scratch.zeros;
  const bool sees_above = above != nullptr;
  if (!sees_above) {
    zeros.assign(row_bytes, 0);
    above = zeros.data();
  }
  const bool weigh = settings.filter == Filter::per_band || settings.engine == Engine::mixed;
  const double flat = weigh ? flat_share(pixels, stride, row_bytes, rows) : 0.0;
  const unsigned char type = settings.filter == Filter::per_band
                                 ? choose_filter(flat, pixels, stride, row_bytes, rows, above, filtered)
                                 : filter_type(settings.filter);
  // Without the row above, the first row takes the filter that does not look
  // up: the same bytes as Up and Paeth over a row of zeros at the top of the
  // image, and right wherever the band sits.
  unsigned char first_type = type;
  if (!sees_above && type == type_up) first_type = type_none;
  if (!sees_above && type == type_paeth) first_type = type_sub;
  const size_t filtered_bytes = static_cast<size_t>(rows) * (row_bytes + 1);
  EncodedBand band;
  band.rows = rows;
  band.filtered_bytes = filtered_bytes;
  const bool use_zlib = settings.engine == Engine::zlib || settings.engine == Engine::zlib_rle ||
                        (settings.engine == Engine::mixed && dense(flat));
  BandDeflater deflater(use_zlib && settings.engine == Engine::mixed ? Settings{Engine::zlib, 1, settings.filter}
                                                                     : settings,
                        use_zlib, filtered_bytes, last, scratch, band.deflate);
  const auto add = [&](const unsigned char* data, size_t size) {
    // ISA-L's Adler-32 is vectorised; zlib's took a tenth of the encoding time.
    band.adler = isal_adler32(band.adler, data, size);
    deflater.add(data, size);
  };
  if (spare != nullptr && type == type_none) {
    for (int y = 0; y < rows; ++y) spare[static_cast<size_t>(y) * stride] = type_none;
    add(spare, filtered_bytes);
    return band;
  }
  if (rows <= 0) {
    add(above, 0);  // nothing but the flush or the stream's end
    return band;
  }
  const int piece_rows = static_cast<int>(std::max<size_t>(1, filtered_piece_bytes / (row_bytes + 1)));
  unsigned char* const out = room(filtered, static_cast<size_t>(std::min(piece_rows, rows)) * (row_bytes + 1));
  for (int top = 0; top < rows; top += piece_rows) {
    const int bottom = std::min(rows, top + piece_rows);
    for (int y = top; y < bottom; ++y) {
      const unsigned char* row = pixels + static_cast<size_t>(y) * stride;
      filter_row(y == 0 ? first_type : type, row, y == 0 ? above : row - stride, row_bytes,
                 out + static_cast<size_t>(y - top) * (row_bytes + 1));
    }
    add(out, static_cast<size_t>(bottom - top) * (row_bytes + 1));
  }
  return band;
}

}  // namespace

bool deflated_as_dense(const Settings& settings, const unsigned char* pixels, size_t stride, int width, int rows) {
  if (settings.engine != Engine::mixed) return false;
  return dense(flat_share(pixels, stride, static_cast<size_t>(width) * bytes_per_pixel, rows));
}

EncodedBand encode_band(const Settings& settings, const unsigned char* pixels, size_t stride, int width, int rows,
                        const unsigned char* above, bool last) {
  return encode(settings, pixels, stride, width, rows, above, last, nullptr);
}

EncodedBand encode_band_in_place(const Settings& settings, unsigned char* pixels, int width, int rows,
                                 const unsigned char* above, bool last) {
  const size_t stride = static_cast<size_t>(width) * bytes_per_pixel + 1;
  return encode(settings, pixels, stride, width, rows, above, last, pixels - 1);
}

StreamWriter::StreamWriter(std::FILE* out, uint32_t width, uint32_t height) : out_(out), height_(height) {
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  put(signature, sizeof signature);
  unsigned char header[13] = {};
  put_be32(header, width);
  put_be32(header + 4, height);
  header[8] = 8;  // bits per sample
  header[9] = 2;  // RGB; compression, filter and interlace methods stay 0
  chunk("IHDR", header, sizeof header, nullptr, 0);
}

void StreamWriter::add(const EncodedBand& band) {
  // The zlib header goes before the first band: deflate, 32 KiB window, no
  // preset dictionary, its check bits making it a multiple of 31.
  static const unsigned char zlib_header[2] = {0x78, 0x01};
  chunk("IDAT", zlib_header, started_ ? 0 : sizeof zlib_header, band.deflate.data(), band.deflate.size());
  started_ = true;
  adler_ = static_cast<uint32_t>(adler32_combine(adler_, band.adler, static_cast<z_off_t>(band.filtered_bytes)));
  rows_ += static_cast<uint32_t>(band.rows);
}

void StreamWriter::finish() {
  if (!started_ || rows_ != height_) {
    throw std::logic_error("a PNG image was finished before all of its rows were added");
  }
  unsigned char trailer[4];
  put_be32(trailer, adler_);
  chunk("IDAT", trailer, sizeof trailer, nullptr, 0);
  chunk("IEND", nullptr, 0, nullptr, 0);
}

void StreamWriter::chunk(const char type[4], const unsigned char* head, size_t head_size, const unsigned char* body,
                         size_t body_size) {
  const size_t size = head_size + body_size;
  if (size > std::numeric_limits<int32_t>::max()) {
    throw std::length_error("a PNG chunk would be too large");
  }
  unsigned char prefix[8];
  put_be32(prefix, static_cast<uint32_t>(size));
  std::memcpy(prefix + 4, type, 4);
  // PNG's CRC is gzip's; ISA-L's is vectorised, several times zlib's speed.
  uint32_t crc = crc32_gzip_refl(0, prefix + 4, 4);
  if (head_size > 0) crc = crc32_gzip_refl(crc, head, head_size);
  if (body_size > 0) crc = crc32_gzip_refl(crc, body, body_size);
  unsigned char suffix[4];
  put_be32(suffix, crc);
  put(prefix, sizeof prefix);
  put(head, head_size);
  put(body, body_size);
  put(suffix, sizeof suffix);
}

void StreamWriter::put(const void* data, size_t size) {
  if (size > 0 && std::fwrite(data, 1, size, out_) != size) {
    throw std::system_error(errno, std::generic_category(), "cannot write a PNG file");
  }
}

}  // namespace tarnwick::png
