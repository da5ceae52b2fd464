/*
 * Turns text such as file names and error messages into single output lines. printable_line()
 * walks the text one UTF-8 sequence at a time and writes out as \xNN each byte that is malformed
 * or belongs to a control character or line separator; the rest is copied. Both writers go through
 * it and share one lock, whichever stream they use, while error_line() only composes its text and
 * leaves the escaping to the writer.
 */
#include "watcher/progress.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace tarnwick {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`
// (Unicode's table 3-7: no overlong forms, no surrogates, nothing past
// U+10FFFF), or 0 if it does not start with one.
size_t utf8_sequence_length(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // Reads the first byte without asking, so the text must not be empty; printable_line() loops
  // only while something is left.
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    // ED A0 80 would decode to U+D800, a surrogate; A0 is above 9F, so it is refused.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The size is tested first, so a sequence cut off by the end of the text is not read past it.
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

uint32_t code_point(std::string_view sequence) {
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(sequence[i])); };
  switch (sequence.size()) {
    case 1: return byte(0);
    // C3 A9 gives 3 << 6 | 0x29 = 0xE9.
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

bool breaks_lines(uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

void append_escaped(std::string& out, std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    out += "\\x";
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
}

}  // namespace

std::string printable_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t length = utf8_sequence_length(text);
    if (length == 0) {
      // Only one byte is given up, so a good character right after a bad byte still comes through
      // whole.
      append_escaped(out, text.substr(0, 1));
      text.remove_prefix(1);
      continue;
    }
    const std::string_view sequence = text.substr(0, length);
    if (breaks_lines(code_point(sequence))) {
      // U+2028 comes out as \xE2\x80\xA8.
      append_escaped(out, sequence);
    } else {
      out += sequence;
    }
    text.remove_prefix(length);
  }
  return out;
}

namespace {

void write_line(std::FILE* stream, std::string_view prefix, std::string_view line) {
  static std::mutex one_line_at_a_time;
  std::string text(prefix);
  text += printable_line(line);
  text += '\n';
  std::lock_guard lock(one_line_at_a_time);
  // The whole line goes out in one call under the lock, so lines from different threads do not
  // mix.
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void write_progress_line(std::string_view line) { write_line(stdout, {}, line); }

void write_notice(std::string_view text) { write_line(stderr, "tarnwick: ", text); }

std::string error_line(const std::string& document, std::string_view message) {
  // "…/a.pdf is a folder" names it already; "…/a.pdf.png" does not.
  if (message.starts_with(document) && message.size() > document.size() &&
      (message[document.size()] == ' ' || message[document.size()] == ':')) {
    return "Error: " + std::string(message);
  }
  return "Error: " + document + ": " + std::string(message);
}

}  // namespace tarnwick
