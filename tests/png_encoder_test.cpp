// The band-wise PNG encoder on its own: whatever engine, level and filter,
// bands that do not divide the image must join into a valid file that
// decodes to the very pixels given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>

#ifdef __linux__
#include <pthread.h>
#include <sys/mman.h>
#endif

#include "converter/png_encoder.h"
#include "tests/support.h"

namespace png = tarnwick::png;
using namespace tarnwick::test;

namespace {

// Smooth gradients, noise, runs of equal rows and hard edges: each filter has
// something to predict well and something to get wrong.
std::vector<unsigned char> test_image(int width, int height) {
  std::mt19937 random(12345);
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &pixels[(static_cast<size_t>(y) * width + x) * 3];
      if (y >= 40 && y < 50) {
        p[0] = p[1] = p[2] = 255;  // a white strip, every row alike
      } else if (x < width / 3) {
        p[0] = static_cast<unsigned char>(x * 7 + y);
        p[1] = static_cast<unsigned char>(y * 3);
        p[2] = static_cast<unsigned char>(x ^ y);
      } else if (x < 2 * width / 3) {
        p[0] = p[1] = p[2] = static_cast<unsigned char>(random());
      } else {
        p[0] = (x + y) % 9 < 4 ? 0 : 255;
        p[1] = 40;
        p[2] = static_cast<unsigned char>(250 - y);
      }
    }
  }
  return pixels;
}

class BandedPng : public ::testing::TestWithParam<png::Settings> {
 protected:
  enum class Bands { see_the_row_above, encoded_apart, in_place };

  // Encodes the test image in bands of 16 rows, each band either shown the
  // row above it or, as when bands are drawn apart, not, or laid out with a
  // spare byte before each row and encoded in place; then decodes it.
  void check_round_trip(Bands bands) {
    constexpr int width = 37, height = 101, band = 16;  // 101 rows: six full bands and one of five
    const std::vector<unsigned char> pixels = test_image(width, height);
    const size_t row_bytes = width * 3;
    const size_t stride = bands == Bands::in_place ? row_bytes + 1 : row_bytes;
    // In place, the spare bytes hold what no filter type is, so that a spare
    // byte left unwritten shows as a broken file.
    std::vector<unsigned char> laid_out(1 + height * stride, 0xA5);
    unsigned char* const rows_start = laid_out.data() + (bands == Bands::in_place ? 1 : 0);
    for (int y = 0; y < height; ++y) {
      std::copy_n(pixels.data() + y * row_bytes, row_bytes, rows_start + y * stride);
    }
    const std::vector<unsigned char> before = laid_out;
    ScratchDir dir;
    const auto path = dir / "image.png";
    {
      std::FILE* out = std::fopen(path.string().c_str(), "wb");
      ASSERT_NE(out, nullptr);
      png::StreamWriter writer(out, width, height);
      for (int top = 0; top < height; top += band) {
        const int rows = std::min(band, height - top);
        unsigned char* first = rows_start + top * stride;
        const unsigned char* above = top == 0 || bands == Bands::encoded_apart ? nullptr : first - stride;
        const bool last = top + rows == height;
        writer.add(bands == Bands::in_place ? png::encode_band_in_place(GetParam(), first, width, rows, above, last)
                                            : png::encode_band(GetParam(), first, stride, width, rows, above, last));
      }
      writer.finish();
      ASSERT_EQ(std::fclose(out), 0);
    }
    EXPECT_EQ(png_stream_fault(path), "");
    const PngHeader header = read_png_header(path);
    EXPECT_EQ(header.bit_depth, 8);
    EXPECT_EQ(header.colour_type, 2);
    const Raster decoded = decode_png(path);
    ASSERT_EQ(decoded.width, width);
    ASSERT_EQ(decoded.height, height);
    ASSERT_EQ(decoded.components, 3);
    EXPECT_TRUE(decoded.samples == pixels);
    for (int y = 0; y < height; ++y) {
      EXPECT_TRUE(std::equal(rows_start + y * stride, rows_start + y * stride + row_bytes,
                             before.begin() + (rows_start - laid_out.data()) + y * stride))
          << "row " << y << " was changed";
    }
  }
};

TEST_P(BandedPng, DecodesToTheSamePixels) { check_round_trip(Bands::see_the_row_above); }

// A band drawn on its own cannot know the row above it exactly; its first row
// must then be filtered without looking up.
TEST_P(BandedPng, DecodesToTheSamePixelsWhenBandsAreEncodedApart) { check_round_trip(Bands::encoded_apart); }

// Unfiltered bands are deflated where they lie, their filter bytes written
// into the spare bytes; the others are filtered as usual.
TEST_P(BandedPng, DecodesToTheSamePixelsWhenEncodedInPlace) { check_round_trip(Bands::in_place); }

std::vector<png::Settings> every_setting() {
  std::vector<png::Settings> all;
  for (png::Filter filter :
       {png::Filter::none, png::Filter::sub, png::Filter::up, png::Filter::paeth, png::Filter::per_band}) {
    for (int level = 0; level <= 3; ++level) all.push_back({png::Engine::isal, level, filter});
    all.push_back({png::Engine::zlib, 6, filter});
    all.push_back({png::Engine::zlib_rle, 6, filter});
    all.push_back({png::Engine::mixed, 1, filter});
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Settings, BandedPng, ::testing::ValuesIn(every_setting()), [](const auto& info) {
  std::string name = std::string(png::name(info.param.engine)) + "_" + std::to_string(info.param.level) + "_" +
                     std::string(png::name(info.param.filter));
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

#ifdef __linux__
// A band of a page of text as MuPDF draws it: white rows, and lines of small
// glyphs, each one of a few dozen shapes, set with uneven spacing.
std::vector<unsigned char> text_band(int width, int height) {
  std::mt19937 random(1);
  constexpr int glyph_width = 9, glyph_height = 12, glyphs = 40;
  std::vector<std::vector<unsigned char>> shapes(glyphs, std::vector<unsigned char>(glyph_width * glyph_height));
  for (auto& shape : shapes) {
    for (auto& value : shape) value = random() % 3 == 0 ? static_cast<unsigned char>(random() % 96) : 255;
  }
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 3, 255);
  for (int line = 4; line + glyph_height < height; line += 22) {
    for (int x = 40 + static_cast<int>(random() % 8); x + glyph_width < width - 40;
         x += glyph_width + static_cast<int>(random() % 4) + (random() % 7 == 0 ? 6 : 0)) {
      const auto& shape = shapes[random() % glyphs];
      for (int y = 0; y < glyph_height; ++y) {
        for (int dx = 0; dx < glyph_width; ++dx) {
          unsigned char* p = &pixels[(static_cast<size_t>(line + y) * width + x + dx) * 3];
          p[0] = p[1] = p[2] = shape[y * glyph_width + dx];
        }
      }
    }
  }
  return pixels;
}

// CRC-32C of a 32-bit word, as the x86 crc32 instruction gives it from zero:
// the hash ISA-L files a position under, before its table's mask.
uint32_t crc32c_word(uint32_t word) {
  uint32_t crc = 0;
  for (int byte = 0; byte < 4; ++byte) {
    crc ^= (word >> (8 * byte)) & 0xff;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1)));
  }
  return crc;
}

// Runs `work` on a thread of its own whose stack ends at `top`; false where
// no stack could be placed there.
bool on_stack_ending_at(uintptr_t top, const std::function<void()>& work) {
  constexpr size_t stack_bytes = 1 << 20;
  void* const wanted = reinterpret_cast<void*>(top - stack_bytes);
  void* stack = mmap(wanted, stack_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return false;
  bool ran = false;
  pthread_attr_t attributes;
  if (stack == wanted && pthread_attr_init(&attributes) == 0) {
    pthread_t thread;
    auto run = [](void* argument) -> void* {
      (*static_cast<const std::function<void()>*>(argument))();
      return nullptr;
    };
    if (pthread_attr_setstack(&attributes, stack, stack_bytes) == 0 &&
        pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work)) == 0) {
      ran = pthread_join(thread, nullptr) == 0;
    }
    pthread_attr_destroy(&attributes);
  }
  munmap(stack, stack_bytes);
  return ran;
}

// Users hash and deduplicate the files: the same band must give the same
// bytes whichever thread encodes it, and so wherever that thread's stack, and
// the encoder's state on it, happens to lie. ISA-L 2.30's level 1 and 2 took
// in bits 16 and up of that state's address, hashed like input bytes, and a
// text band came out otherwise where that hash met the one of four white
// bytes. The stacks here end just above such places, for the encoder's state
// lying one to four 64 KiB steps below the top.
TEST(BandedPngBytes, AreTheSameWhereverTheEncodingThreadsStackLies) {
  constexpr int width = 1224, rows = 256;  // a band of a page at 144 dpi
  const std::vector<unsigned char> band = text_band(width, rows);
  const uint32_t white = crc32c_word(0xffffffff) & 0x7fff;  // level 2's mask holds level 1's
  for (const png::Settings settings :
       {png::default_settings, png::Settings{png::Engine::isal, 2, png::Filter::none}}) {
    const auto encode = [&] {
      return png::encode_band(settings, band.data(), width * 3, width, rows, nullptr, false).deflate;
    };
    const std::vector<unsigned char> expected = encode();
    int ran = 0;
    int differ = 0;
    uint32_t window = 0x20000000;  // in units of 64 KiB: far from where the system puts things
    for (int below = 1; below <= 4; ++below) {
      for (int found = 0; found < 2; ++window) {
        if ((crc32c_word(window) & 0x7fff) != white) continue;
        ++found;
        const uintptr_t top = (static_cast<uintptr_t>(window) + below) << 16;
        ran += on_stack_ending_at(top, [&] { differ += encode() != expected; });
      }
    }
    if (ran == 0) GTEST_SKIP() << "no stack could be placed where wanted";
    EXPECT_EQ(differ, 0) << ran << " stacks, level " << settings.level;
  }
}
#endif

}  // namespace
