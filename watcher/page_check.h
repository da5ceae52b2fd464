#pragma once
// What the watcher makes sure of before it names a page that the PDF engine
// wrote: that the file is a whole PNG of the size the engine announced
// before drawing it, in the form the engine writes (8-bit RGB, not
// interlaced), every chunk's CRC holding and nothing after its end. The
// engine may have been taken over by its document; a page that is not
// whole must never take the place of the PDF. Whether the compressed
// pixels inflate to the image is left to whoever opens it: a cut or
// overwritten page already fails on its CRCs or its end.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwick {

// The largest file a page of `width` by `height` pixels can be, as the
// engine writes it: every row stored, deflate's worst case on top (a
// stored block's header per 64 KiB, a band's flush), a chunk per band.
std::uint64_t largest_page_file(std::uint32_t width, std::uint32_t height);

// Checks a page's bytes as they come, a piece at a time.
class PageCheck {
 public:
  PageCheck(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}

  // The next `size` bytes of the file. Throws std::runtime_error, saying
  // what is wrong, at the first byte that cannot belong to such a page.
  void add(const unsigned char* bytes, std::size_t size);
  // The file ended here. Throws std::runtime_error if the page is not
  // whole.
  void finish() const;

 private:
  enum class Part { signature, chunk_head, chunk_body, chunk_crc, after_end };
  void head_done();
  void crc_done();
  void check_header() const;

  const std::uint32_t width_;
  const std::uint32_t height_;
  Part part_ = Part::signature;
  unsigned char head_[8] = {};   // a chunk's length and type, or its CRC
  unsigned char header_[13] = {};  // IHDR's body
  std::size_t have_ = 0;         // of the part under way
  std::uint32_t length_ = 0;     // of the chunk under way
  char type_[4] = {};
  std::uint32_t crc_ = 0;
  int chunks_ = 0;
  bool in_data_ = false;    // the last chunk was IDAT
  bool data_done_ = false;  // IDAT came and another chunk after it
};

// What is wrong with `bytes` as a page of `width` by `height` pixels, or an
// empty text if nothing is.
std::string page_fault(const unsigned char* bytes, std::size_t size, std::uint32_t width, std::uint32_t height);

}  // namespace tarnwick
