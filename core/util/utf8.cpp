/*
 * Decodes, checks, repairs, encodes and trims UTF-8 text. The decoder looks at one sequence at the
 * front of a view and reports how many bytes to step over, even for a fault; validation, lossy
 * conversion and trimming are loops that advance by that length. Since it is at least 1 for
 * non-empty input, those loops come to an end.
 */
#include "core/util/utf8.hpp"

namespace zelvik::core {

Utf8Sequence utf8_sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {1, true, c};
  std::size_t n = 0;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp = 0;
  // C0 and C1 are left out because they could start only overlong forms; they end in the fault
  // branch with length 1.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {1, false, 0};
  }
  for (std::size_t i = 1; i < n; ++i) {
    // The reported length stops before the byte that failed, so the caller reads that byte again
    // as a possible start: E2 followed by "a" loses E2 only.
    if (i >= s.size()) return {i, false, 0};
    const unsigned low = i == 1 ? lo : 0x80;
    const unsigned high = i == 1 ? hi : 0xBF;
    if (b(i) < low || b(i) > high) return {i, false, 0};
    // E2 88 92 goes from 0x2 to 0x88 to 0x2212, six bits per continuation byte.
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  return {n, true, cp};
}

bool is_valid_utf8(std::string_view s) {
  while (!s.empty()) {
    const Utf8Sequence seq = utf8_sequence(s);
    if (!seq.valid) return false;
    s.remove_prefix(seq.length);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Sequence seq = utf8_sequence(bytes);
    if (seq.valid) {
      out.append(bytes.substr(0, seq.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    bytes.remove_prefix(seq.length);
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last byte that is not white space
  bool started = false;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence seq = utf8_sequence(text.substr(i));
    const bool space = seq.valid && is_white_space(seq.code_point);
    if (!space) {
      if (!started) begin = i;
      started = true;
      // Moves on with each non-space sequence, so inner white space is kept: " a b " gives begin 1
      // and end 4.
      end = i + seq.length;
    }
    i += seq.length;
  }
  return started ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace zelvik::core
