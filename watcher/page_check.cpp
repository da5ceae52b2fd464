/*
 * Runs a page through a state machine: the signature, then each chunk's head, body and CRC, until
 * IEND's CRC has held. Input may be cut anywhere, since have_ counts what the current part has
 * received and starts again at zero with the next part. head_done() judges a chunk by its length
 * and type before its body is read, crc_done() judges it once it is complete, and finish() must
 * follow the last add() to catch a file that stops early.
 */
#include "watcher/page_check.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <isa-l/crc.h>

namespace tarnwick {
namespace {

constexpr unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::size_t ihdr_size = 13;
// PNG's own ceiling on a chunk's length.
constexpr std::uint32_t longest_chunk = 0x7fffffffu;

// Big-endian, as PNG stores its numbers: 00 00 00 0D gives 13.
std::uint32_t be32(const unsigned char* at) {
  return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}

[[noreturn]] void fault(const std::string& what) { throw std::runtime_error(what); }

bool is_type(const char type[4], const char* name) { return std::memcmp(type, name, 4) == 0; }

// The type comes from the file and goes into messages, so a byte that is not an ASCII letter is
// shown as a question mark.
std::string type_text(const char type[4]) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const char c = type[i];
    text += (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ? c : '?';
  }
  return text;
}

}  // namespace

std::uint64_t largest_page_file(std::uint32_t width, std::uint32_t height) {
  // Every row stored, its filter byte before it, and a quarter on top: far
  // above what either deflate writer makes of the worst rows; then a chunk
  // and a flush per band of at least one row, the signature, IHDR, the
  // last IDAT and IEND.
  const std::uint64_t rows = std::uint64_t{height} * (std::uint64_t{width} * 3 + 1);
  // For 1 x 1 pixels rows is 4, so the result is 4 + 1 + 32 + 4096 = 4133.
  return rows + rows / 4 + std::uint64_t{height} * 32 + 4096;
}

void PageCheck::add(const unsigned char* bytes, std::size_t size) {
  while (size > 0) {
    switch (part_) {
      case Part::signature: {
        const std::size_t take = std::min(size, sizeof signature - have_);
        if (std::memcmp(bytes, signature + have_, take) != 0) fault("it does not begin as a PNG file does");
        have_ += take;
        bytes += take;
        size -= take;
        if (have_ == sizeof signature) {
          part_ = Part::chunk_head;
          have_ = 0;
        }
        break;
      }
      case Part::chunk_head:
      case Part::chunk_crc: {
        // head_ serves both parts. With 5 bytes of a chunk's head held and 10 on offer, 3 are
        // taken and 7 stay for the next turn.
        const std::size_t take = std::min(size, std::size_t{part_ == Part::chunk_head ? 8u : 4u} - have_);
        std::memcpy(head_ + have_, bytes, take);
        have_ += take;
        bytes += take;
        size -= take;
        if (part_ == Part::chunk_head && have_ == 8) head_done();
        if (part_ == Part::chunk_crc && have_ == 4) crc_done();
        break;
      }
      case Part::chunk_body: {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, length_ - have_));
        crc_ = crc32_gzip_refl(crc_, bytes, take);
        // Fits header_, because head_done() lets IHDR pass only as the first chunk and only with a
        // length of 13.
        if (is_type(type_, "IHDR")) std::memcpy(header_ + have_, bytes, take);
        have_ += take;
        bytes += take;
        size -= take;
        if (have_ == length_) {
          part_ = Part::chunk_crc;
          have_ = 0;
        }
        break;
      }
      case Part::after_end:
        // Reached only with bytes left over; a file that stops right at the end of IEND's CRC
        // leaves the loop first.
        fault("it goes on after its end (IEND)");
    }
  }
}

void PageCheck::head_done() {
  length_ = be32(head_);
  std::memcpy(type_, head_ + 4, 4);
  const std::string name = type_text(type_);
  if (length_ > longest_chunk) fault("its chunk " + name + " claims more bytes than a PNG chunk may have");
  if (chunks_ == 0 && (!is_type(type_, "IHDR") || length_ != ihdr_size)) {
    fault("it does not begin with its header (IHDR)");
  }
  if (chunks_ > 0 && is_type(type_, "IHDR")) fault("it has a second header (IHDR)");
  if (is_type(type_, "IDAT")) {
    if (data_done_) fault("its pixels (IDAT) are not in one run of chunks");
    in_data_ = true;
  } else {
    // IEND itself closes the run, so the test below finds data_done_ false only if no IDAT came at
    // all.
    if (in_data_) data_done_ = true;
    in_data_ = false;
    // No other chunk is ever written: one the engine adds is not its own.
    if (!is_type(type_, "IHDR") && !is_type(type_, "IEND")) {
      fault("it has a chunk (" + name + ") that pages do not have");
    }
    if (is_type(type_, "IEND") && (!data_done_ || length_ != 0)) {
      fault(data_done_ ? "its end (IEND) is not empty" : "it has no pixels (IDAT)");
    }
  }
  // A PNG chunk's CRC covers its type and body but not its length: it starts here with the type,
  // and add() carries it on through the body, piece by piece.
  crc_ = crc32_gzip_refl(0, head_ + 4, 4);
  ++chunks_;
  have_ = 0;
  part_ = length_ == 0 ? Part::chunk_crc : Part::chunk_body;
}

void PageCheck::crc_done() {
  if (crc_ != be32(head_)) fault("the CRC of its chunk " + type_text(type_) + " does not hold");
  // IHDR's fields are looked at only once its CRC has held.
  if (is_type(type_, "IHDR")) check_header();
  have_ = 0;
  part_ = is_type(type_, "IEND") ? Part::after_end : Part::chunk_head;
}

void PageCheck::check_header() const {
  const std::uint32_t width = be32(header_);
  const std::uint32_t height = be32(header_ + 4);
  if (width != width_ || height != height_) {
    fault("it is " + std::to_string(width) + " x " + std::to_string(height) + " pixels, not the " +
          std::to_string(width_) + " x " + std::to_string(height_) + " of its page");
  }
  if (header_[8] != 8 || header_[9] != 2) fault("it is not 8-bit RGB");
  if (header_[10] != 0 || header_[11] != 0) fault("its compression or filter method is not PNG's");
  if (header_[12] != 0) fault("it is interlaced");
}

void PageCheck::finish() const {
  if (part_ == Part::after_end) return;
  fault(part_ == Part::signature && have_ == 0 ? "it is empty" : "it ends before its end (IEND)");
}

std::string page_fault(const unsigned char* bytes, std::size_t size, std::uint32_t width, std::uint32_t height) {
  try {
    PageCheck check(width, height);
    check.add(bytes, size);
    check.finish();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return {};
}

}  // namespace tarnwick
