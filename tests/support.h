#pragma once
// Helpers shared by the tests: scratch folders, fixtures, and a look inside
// PNG files.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tarnwick::test {

std::filesystem::path fixture(const std::string& name);

// A fresh folder under the system's temporary folder, removed afterwards.
class ScratchDir {
 public:
  ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

#ifdef __linux__
// A small tmpfs mounted at `at` (an empty folder) for as long as it lives,
// with `size` as mount(8) takes it ("700k", "8m"). Mounting needs root:
// where it fails, mounted() is false and error() says why.
class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& at, const std::string& size);
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk();
  bool mounted() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // From now on nothing can be written there; false where it cannot be.
  bool make_read_only();

 private:
  std::filesystem::path at_;
  std::string error_;
};

// `backing` shown again at `at` (an empty folder) through a user-space file
// system (bindfs, over FUSE) for as long as it lives: what is written into
// `backing` directly shows at `at` as another machine's writes to a network
// share do, with no notification. Where it cannot be mounted (no bindfs, no
// FUSE, not root), mounted() is false and error() says why.
class FuseMirror {
 public:
  FuseMirror(const std::filesystem::path& backing, const std::filesystem::path& at);
  FuseMirror(const FuseMirror&) = delete;
  FuseMirror& operator=(const FuseMirror&) = delete;
  ~FuseMirror();
  bool mounted() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path at_;
  std::string error_;
};
#endif

// A path from UTF-8 text, on every system (a plain char string is taken in
// Windows's ANSI code page there).
std::filesystem::path utf8_path(const std::string& text);

// The names of the entries of `folder`, as UTF-8, sorted.
std::vector<std::string> entries(const std::filesystem::path& folder);

struct PngHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  int bit_depth = 0;
  int colour_type = 0;  // 2: RGB, 3: indexed, 6: RGBA
};
// Reads the IHDR chunk; fails the calling test if the file is no PNG.
PngHeader read_png_header(const std::filesystem::path& png);

// Reads `png` chunk by chunk the strict way: every CRC, the IDAT data as one
// zlib stream (its Adler-32 included) that inflates to exactly the rows the
// header announces, each starting with a filter type PNG knows, IEND last.
// Returns what is wrong, or "" for a valid file.
std::string png_stream_fault(const std::filesystem::path& png);

// Decoded pixels, row by row, as MuPDF sees them.
struct Raster {
  int width = 0;
  int height = 0;
  int components = 0;
  std::vector<unsigned char> samples;
};
Raster decode_png(const std::filesystem::path& png);
// Page `index` of `pdf` rendered whole at `scale`, RGB, no alpha, with
// annotations: the reference the converter's output must equal.
Raster render_reference(const std::filesystem::path& pdf, int index, float scale);
// Page `index` of `pdf` as MuPDF's own tool draws it by default for
// tarnwick's output: `mutool draw -r 144 -c rgb`, overprint simulated.
Raster render_with_mutool(const std::filesystem::path& pdf, int index);

void place_copy(const std::filesystem::path& from, const std::filesystem::path& to);

// Polls `condition` until it holds or `timeout` has passed.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// How long a test waits for what must come before it calls it a hang: far
// beyond what anything here takes, even under the sanitizers with the other
// suite's tests on the same cores. A wait that ends when its condition holds
// costs nothing more for it; a test never times how fast something was.
inline constexpr std::chrono::seconds hang_after{120};

}  // namespace tarnwick::test
