/*
 * Gives the tests their scratch folders, temporary mounts, PNG checks and reference renderings.
 * The two mount classes report failure through error_ instead of throwing, and their destructors
 * unmount only when it is empty. PNG files are judged in two ways: by reading their bytes and
 * chunks directly, or by decoding them with MuPDF. Decoded files, reference renderings and
 * mutool's output end up as Rasters built by to_raster, so they can be compared sample by sample.
 */
#include "tests/support.h"

#include <gtest/gtest.h>
#include <zlib.h>
#ifdef __linux__
#include <spawn.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "files/files.h"
#include "converter/mupdf.h"

namespace fs = std::filesystem;

namespace tarnwick::test {

fs::path fixture(const std::string& name) { return fs::path(TARNWICK_FIXTURES) / name; }

ScratchDir::ScratchDir() {
  std::random_device random;
  path_ = fs::temp_directory_path() / ("tarnwick-test-" + std::to_string(random()) + std::to_string(random()));
  fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // A test may have taken the owner's permissions off this folder, which would keep its entries
  // from being removed. Both calls take an error_code because a destructor must not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

#ifdef __linux__
SmallDisk::SmallDisk(const std::filesystem::path& at, const std::string& size) : at_(at) {
  const std::string options = "size=" + size;
  if (::mount("tarnwick-test", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    error_ = std::string("cannot mount a small file system here: ") + std::strerror(errno);
  }
}

bool SmallDisk::make_read_only() {
  // A remount changes the flags of the mount already at at_, so the source and file system type
  // are not needed.
  return mounted() && ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH takes the mount out of the tree even if something still has a file open there. This
  // has to happen before the folder that holds at_ is removed.
  if (mounted()) ::umount2(at_.c_str(), MNT_DETACH);
}

FuseMirror::FuseMirror(const fs::path& backing, const fs::path& at) : at_(at) {
  if (::geteuid() != 0) {
    error_ = "mounting a user-space file system for a test needs root";
    return;
  }
  // bindfs returns once the mount is in place, leaving its server running.
  const std::string program = "bindfs", from = backing.string(), to = at.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(from.c_str()),
                  const_cast<char*>(to.c_str()), nullptr};
  pid_t pid = -1;
  int status = 0;
  // posix_spawnp returns its error number and does not set errno, so the message is made from the
  // return value.
  if (const int error = ::posix_spawnp(&pid, "bindfs", nullptr, nullptr, argv, environ); error != 0) {
    error_ = "cannot run bindfs: " + std::string(std::strerror(error));
    return;
  }
  // Waits for the process started here, which also reaps it; only a normal exit with status 0
  // counts as mounted.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error_ = "bindfs could not mount " + to;
    return;
  }
  // An exit status of 0 is not taken as proof: the type of the file system at `at` is checked too.
  // The cast compares just the low 32 bits, since the width and sign of f_type vary between
  // platforms.
  struct statfs about {};
  if (::statfs(at.c_str(), &about) != 0 || static_cast<std::uint32_t>(about.f_type) != 0x65735546u) {
    ::umount2(at.c_str(), MNT_DETACH);
    error_ = "bindfs mounted no FUSE file system at " + to;
  }
}

FuseMirror::~FuseMirror() {
  if (mounted()) ::umount2(at_.c_str(), MNT_DETACH);
}
#endif

fs::path utf8_path(const std::string& text) {
  // Copying into a u8string marks the bytes as UTF-8, which makes fs::path convert them from that
  // encoding.
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(files::utf8(entry.path().filename()));
  }
  // Directory order is unspecified, so sorting makes lists comparable. The order is by bytes, not
  // by number: "lie_10.png" comes before "lie_2.png".
  std::sort(names.begin(), names.end());
  return names;
}

PngHeader read_png_header(const fs::path& png) {
  std::ifstream in(png, std::ios::binary);
  // 26 bytes reach just far enough: 8 of signature, 4 of chunk length, 4 of type, then width at
  // 16, height at 20, bit depth at 24 and colour type at 25. A shorter file fails the read.
  unsigned char bytes[26] = {};
  in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(in.good() && std::equal(signature, signature + 8, bytes) &&
              std::equal(bytes + 12, bytes + 16, "IHDR"))
      << png << " is not a PNG file";
  const auto be32 = [&](int at) {
    return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
           uint32_t{bytes[at + 3]};
  };
  return {be32(16), be32(20), bytes[24], bytes[25]};
}

std::string png_stream_fault(const fs::path& png) {
  std::ifstream in(png, std::ios::binary);
  const std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (file.size() < 8 || !std::equal(signature, signature + 8, file.begin())) return "no PNG signature";
  const auto be32 = [&](size_t at) {
    return (uint32_t{file[at]} << 24) | (uint32_t{file[at + 1]} << 16) | (uint32_t{file[at + 2]} << 8) |
           uint32_t{file[at + 3]};
  };
  std::vector<unsigned char> idat;
  std::vector<std::string> types;
  uint32_t width = 0, height = 0;
  for (size_t at = 8; at < file.size();) {
    // A chunk takes 12 bytes besides its data: length, type and CRC, 4 each.
    if (file.size() - at < 12) return "a chunk is cut short";
    const uint32_t length = be32(at);
    // Subtracting from what is left, known to be at least 12, cannot wrap around, whatever length
    // the file claims.
    if (length > file.size() - at - 12) return "a chunk is longer than the file";
    const std::string type(file.begin() + static_cast<ptrdiff_t>(at) + 4, file.begin() + static_cast<ptrdiff_t>(at) + 8);
    // The CRC covers the type and the data but not the length field, hence the start at +4 and the
    // 4 extra bytes.
    const uLong crc = crc32(0, file.data() + at + 4, length + 4);
    if (crc != be32(at + 8 + length)) return "bad CRC in " + type;
    if (type == "IHDR") {
      if (length != 13) return "IHDR of the wrong size";
      width = be32(at + 8);
      height = be32(at + 12);
    } else if (type == "IDAT") {
      if (!types.empty() && types.back() != "IDAT" && !idat.empty()) return "IDAT chunks are not consecutive";
      idat.insert(idat.end(), file.begin() + static_cast<ptrdiff_t>(at) + 8,
                  file.begin() + static_cast<ptrdiff_t>(at) + 8 + length);
    }
    types.push_back(type);
    at += 12 + length;
  }
  if (types.empty() || types.front() != "IHDR") return "IHDR is not first";
  if (types.back() != "IEND") return "IEND is not last";

  z_stream z{};
  if (inflateInit(&z) != Z_OK) return "inflateInit failed";
  // Each row is a filter byte and 3 bytes per pixel, so this expects 8-bit RGB without
  // interlacing. A 2 by 2 image needs 2 * (1 + 6) = 14 bytes and gets 15: the spare byte lets a
  // stream that is one byte too long show up as 15 produced. A longer one runs out of room and
  // never reaches Z_STREAM_END.
  std::vector<unsigned char> rows(static_cast<size_t>(height) * (1 + 3 * static_cast<size_t>(width)) + 1);
  z.next_in = idat.data();
  z.avail_in = static_cast<uInt>(idat.size());
  z.next_out = rows.data();
  z.avail_out = static_cast<uInt>(rows.size());
  const int result = inflate(&z, Z_FINISH);  // checks the Adler-32 at the end
  const size_t produced = z.total_out;
  const uInt left_over = z.avail_in;
  inflateEnd(&z);
  if (result != Z_STREAM_END) return "the zlib stream does not end properly (" + std::to_string(result) + ")";
  if (left_over != 0) return "bytes after the end of the zlib stream";
  if (produced != rows.size() - 1) return "the zlib stream holds " + std::to_string(produced) + " bytes, not " +
                                          std::to_string(rows.size() - 1);
  // Some decoders take an unknown filter type for none; strict ones refuse
  // the file.
  for (uint32_t y = 0; y < height; ++y) {
    const unsigned char type = rows[static_cast<size_t>(y) * (1 + 3 * static_cast<size_t>(width))];
    if (type > 4) return "row " + std::to_string(y) + " has filter type " + std::to_string(type);
  }
  return "";
}

namespace {

Raster to_raster(fz_context* ctx, fz_pixmap* pix) {
  Raster raster;
  raster.width = fz_pixmap_width(ctx, pix);
  raster.height = fz_pixmap_height(ctx, pix);
  raster.components = fz_pixmap_components(ctx, pix);
  const int stride = fz_pixmap_stride(ctx, pix);
  const unsigned char* samples = fz_pixmap_samples(ctx, pix);
  const auto row = static_cast<size_t>(raster.width) * raster.components;
  for (int y = 0; y < raster.height; ++y) {
    // MuPDF's stride may be wider than a row's samples, so rows are copied one at a time, leaving
    // any padding out of the comparison.
    raster.samples.insert(raster.samples.end(), samples + static_cast<ptrdiff_t>(y) * stride,
                          samples + static_cast<ptrdiff_t>(y) * stride + row);
  }
  return raster;
}

fz_pixmap* load_png_raw(fz_context* ctx, const char* path) {
  // fz_try is built on setjmp: locals changed inside it have reliable values after an error only
  // if they are volatile or passed to fz_var.
  fz_image* volatile image = nullptr;
  fz_pixmap* volatile pix = nullptr;
  fz_var(image);
  fz_try(ctx) {
    image = fz_new_image_from_file(ctx, path);
    pix = fz_get_pixmap_from_image(ctx, image, nullptr, nullptr, nullptr, nullptr);
  }
  fz_always(ctx) { fz_drop_image(ctx, image); }
  // The C++ exception is thrown from fz_catch, once MuPDF has unwound its own error stack; leaving
  // fz_try by a throw would leave that stack unbalanced.
  fz_catch(ctx) { throw std::runtime_error(fz_caught_message(ctx)); }
  return pix;
}

// Draws the page the long way round, independently of the converter's code:
// a white pixmap covering the page's scaled bounds, and the page with its
// annotations and widgets run through a draw device onto it.
fz_pixmap* reference_raw(fz_context* ctx, fz_page* page, float scale) {
  fz_pixmap* volatile pix = nullptr;
  fz_device* volatile dev = nullptr;
  fz_var(pix);
  fz_var(dev);
  fz_try(ctx) {
    const fz_matrix ctm = fz_scale(scale, scale);
    // The box follows the scaled page: 612 by 792 points at scale 2 gives 1224 by 1584 pixels.
    const fz_irect box = fz_round_rect(fz_transform_rect(fz_bound_page(ctx, page), ctm));
    pix = fz_new_pixmap_with_bbox(ctx, fz_device_rgb(ctx), box, nullptr, 0);
    // A new pixmap's samples are not initialised, so the white has to be laid down before the page
    // is drawn.
    fz_clear_pixmap_with_value(ctx, pix, 255);
    dev = fz_new_draw_device(ctx, fz_identity, pix);
    fz_run_page(ctx, page, dev, ctm, nullptr);
    // Closing finishes any drawing still pending, and must come before the device is dropped.
    fz_close_device(ctx, dev);
  }
  fz_always(ctx) { fz_drop_device(ctx, dev); }
  fz_catch(ctx) {
    // On success the caller owns the pixmap; on failure nobody receives it, so it is dropped here.
    fz_drop_pixmap(ctx, pix);
    throw std::runtime_error(fz_caught_message(ctx));
  }
  return pix;
}

}  // namespace

Raster decode_png(const fs::path& png) {
  // Declared before the pixmap, so destroyed after it: the pixmap's deleter still needs the
  // context.
  const mupdf::Context context = mupdf::new_context();
  const mupdf::Pixmap pix(load_png_raw(context.get(), files::utf8(png).c_str()), {context.get()});
  return to_raster(context.get(), pix.get());
}

Raster render_reference(const fs::path& pdf, int index, float scale) {
  const mupdf::Context context = mupdf::new_context();
  fz_context* ctx = context.get();
  const mupdf::Document doc = mupdf::open_document(ctx, pdf);
  const mupdf::Page page = mupdf::load_page(ctx, doc.get(), index);
  const mupdf::Pixmap pix(reference_raw(ctx, page.get(), scale), {ctx});
  return to_raster(ctx, pix.get());
}

Raster render_with_mutool(const fs::path& pdf, int index) {
  ScratchDir dir;
  const fs::path png = dir / "page.png";
  // 144 dots per inch is scale 2, a PDF point being 1/72 inch. mutool counts pages from 1, so
  // index 0 becomes page 1.
  const std::string command = "mutool draw -q -r 144 -c rgb -o '" + png.string() + "' '" + pdf.string() + "' " +
                              std::to_string(index + 1) + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("mutool draw failed: " + command);
  return decode_png(png);
}

void place_copy(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so even a zero timeout tests it once, and it is
  // tested again after the last sleep.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace tarnwick::test
