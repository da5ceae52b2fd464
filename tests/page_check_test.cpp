// The watcher's check of a page the engine wrote: a real page passes, and
// each fault an engine could leave in it, one at a time, is caught.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <vector>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "converter/converter.h"
#include "converter/png_encoder.h"
#include "tests/support.h"
#include "watcher/page_check.h"

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::test;

namespace {

using Bytes = std::string;

std::uint32_t be32(const Bytes& bytes, std::size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

void put_be32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

// A chunk as a PNG writer makes it, its CRC right.
Bytes chunk(const std::string& type, const Bytes& body) {
  Bytes out(8, '\0');
  put_be32(out, 0, static_cast<std::uint32_t>(body.size()));
  out.replace(4, 4, type);
  out += body;
  const Bytes typed = type + body;
  out += Bytes(4, '\0');
  put_be32(out, out.size() - 4,
           static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size())));
  return out;
}

// Where IHDR's body begins, and where IEND's chunk does.
constexpr std::size_t header_at = 16;
std::size_t end_at(const Bytes& png) { return png.size() - 12; }

// Sets a byte of IHDR's body and its CRC right again.
Bytes with_header_byte(Bytes png, std::size_t offset, char value) {
  png[header_at + offset] = value;
  return png.replace(8, 25, chunk("IHDR", png.substr(header_at, 13)));
}

// The first page of a real document, as the converter writes it, and its
// pixel size.
struct RealPage {
  Bytes bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

const RealPage& real_page() {
  static const RealPage page = [] {
    ScratchDir dir;
    place_copy(fixture("three_pages.pdf"), dir / "page.pdf");
    convert_pdf(dir / "page.pdf");
    std::ifstream in(dir / "page_1.png", std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    RealPage made{bytes.str()};
    made.width = be32(made.bytes, header_at);
    made.height = be32(made.bytes, header_at + 4);
    return made;
  }();
  return page;
}

struct Fault {
  const char* name;
  std::function<Bytes(const Bytes&)> make;
  // What the check says; empty for a page that passes.
  std::string says;
  // Announced pixel size, as the real page's plus these.
  int wider = 0;
};

void PrintTo(const Fault& c, std::ostream* os) { *os << c.name; }

class PageCheckOf : public ::testing::TestWithParam<Fault> {};

std::string checked(const Bytes& bytes, std::uint32_t width, std::uint32_t height, std::size_t piece) {
  try {
    PageCheck check(width, height);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      check.add(reinterpret_cast<const unsigned char*>(bytes.data() + at), std::min(piece, bytes.size() - at));
    }
    check.finish();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return {};
}

TEST_P(PageCheckOf, SaysWhatIsWrong) {
  const Fault& c = GetParam();
  const RealPage& page = real_page();
  ASSERT_GT(page.bytes.size(), 100u);
  const Bytes bytes = c.make(page.bytes);
  const std::uint32_t width = page.width + static_cast<std::uint32_t>(c.wider);
  const std::string whole =
      page_fault(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), width, page.height);
  if (c.says.empty()) {
    EXPECT_EQ(whole, "");
  } else {
    EXPECT_NE(whole.find(c.says), std::string::npos) << whole;
  }
  // However the bytes come, a piece at a time, the answer is the same.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4093}}) {
    EXPECT_EQ(checked(bytes, width, page.height, piece), whole) << "in pieces of " << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, PageCheckOf,
    ::testing::Values(
        Fault{"whole", [](const Bytes& png) { return png; }, ""},
        Fault{"empty", [](const Bytes&) { return Bytes(); }, "it is empty"},
        Fault{"cut_in_half", [](const Bytes& png) { return png.substr(0, png.size() / 2); }, "ends before its end"},
        Fault{"without_its_end", [](const Bytes& png) { return png.substr(0, end_at(png)); }, "ends before its end"},
        Fault{"no_signature", [](const Bytes& png) { return "\x89PNH" + png.substr(4); }, "does not begin as a PNG"},
        Fault{"zeros", [](const Bytes& png) { return Bytes(png.size(), '\0'); }, "does not begin as a PNG"},
        Fault{"another_size", [](const Bytes& png) { return png; }, "pixels, not the", 1},
        Fault{"with_alpha", [](const Bytes& png) { return with_header_byte(png, 9, 6); }, "not 8-bit RGB"},
        Fault{"sixteen_bits", [](const Bytes& png) { return with_header_byte(png, 8, 16); }, "not 8-bit RGB"},
        Fault{"interlaced", [](const Bytes& png) { return with_header_byte(png, 12, 1); }, "interlaced"},
        Fault{"header_crc",
              [](Bytes png) {
                png[header_at + 12] = 1;
                return png;
              },
              "CRC of its chunk IHDR"},
        Fault{"pixels_overwritten",
              [](Bytes png) {
                png[png.size() / 2] = static_cast<char>(png[png.size() / 2] ^ 0x5a);
                return png;
              },
              "CRC of its chunk IDAT"},
        Fault{"after_its_end", [](const Bytes& png) { return png + "more"; }, "goes on after its end"},
        Fault{"second_page_after_it", [](const Bytes& png) { return png + png; }, "goes on after its end"},
        Fault{"another_chunk",
              [](const Bytes& png) {
                return Bytes(png).insert(end_at(png), chunk("tEXt", Bytes("Comment\0forged", 14)));
              },
              "chunk (tEXt)"},
        Fault{"no_pixels", [](const Bytes& png) { return png.substr(0, 33) + png.substr(end_at(png)); },
              "no pixels (IDAT)"},
        Fault{"pixels_split",
              [](const Bytes& png) {
                // IDAT, then IEND's look-alike that is not empty, then IDAT.
                const Bytes first = png.substr(33, 12 + be32(png, 33));
                return png.substr(0, 33) + first + chunk("IEND", "x") + first + png.substr(end_at(png));
              },
              "IEND) is not empty"},
        Fault{"second_header",
              [](const Bytes& png) { return Bytes(png).insert(end_at(png), png.substr(8, 25)); },
              "second header"},
        Fault{"endless_chunk",
              [](Bytes png) {
                put_be32(png, 33, 0x80000000u);
                return png;
              },
              "more bytes than a PNG chunk may have"}),
    [](const auto& info) { return std::string(info.param.name); });

// The size ceiling holds a page of any content: the real page, and noise,
// which no deflate writer makes smaller, in bands of one row and of many,
// with each setting the converter writes with.
TEST(LargestPageFile, HoldsRealPagesAndNoise) {
  const RealPage& page = real_page();
  EXPECT_LE(page.bytes.size(), largest_page_file(page.width, page.height));
  constexpr int width = 301;
  constexpr int height = 64;
  std::vector<unsigned char> pixels(std::size_t{width} * 3 * height);
  std::uint32_t state = 12345;
  for (unsigned char& p : pixels) p = static_cast<unsigned char>((state = state * 1103515245u + 12345u) >> 23);
  for (const png::Settings settings : {png::default_settings, png::text_settings}) {
    for (const int band_rows : {1, 16, height}) {
      ScratchDir dir;
      std::FILE* out = std::fopen((dir / "noise.png").string().c_str(), "wb");
      ASSERT_NE(out, nullptr);
      png::StreamWriter writer(out, width, height);
      for (int y = 0; y < height; y += band_rows) {
        const unsigned char* above = y == 0 ? nullptr : &pixels[std::size_t{width} * 3 * (y - 1)];
        writer.add(png::encode_band(settings, &pixels[std::size_t{width} * 3 * y], std::size_t{width} * 3, width,
                                    band_rows, above, y + band_rows >= height));
      }
      writer.finish();
      std::fclose(out);
      const auto size = fs::file_size(dir / "noise.png");
      EXPECT_LE(size, largest_page_file(width, height)) << png::name(settings.engine) << ", bands of " << band_rows;
      EXPECT_GT(size, std::uint64_t{width} * 3 * height) << "not noise";
    }
  }
  // Stored rows, a quarter on top and little more: a ceiling, not room
  // for a document to fill.
  const std::uint64_t rows = std::uint64_t{4000} * (3000 * 3 + 1);
  EXPECT_LE(largest_page_file(3000, 4000), rows + rows / 3);
}

}  // namespace
