// The band-wise PNG encoder on its own: whatever engine, level and filter,
// bands that do not divide the image must join into a valid file that
// decodes to the very pixels given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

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

}  // namespace
