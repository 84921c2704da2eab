/*
 * Converts between bytes and Base64 text through one alphabet and a reverse table derived from it
 * at compile time. Encoding turns three bytes into four symbols. Decoding checks symbols, then
 * length, then padding, and only then builds output, with a last check on leftover bits.
 */
#include "core/model/base64.hpp"

#include <fmt/format.h>

#include <array>

namespace zelvik::core {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes outside the alphabet keep -1. That includes "=", so padding in the middle of a text is
// reported as an invalid symbol.
constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> v{};
  for (auto& x : v) x = -1;
  for (int i = 0; i < 64; ++i)
    v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return v;
}
constexpr auto kValues = make_values();

// Gives the decimal byte value, so unprintable bytes stay readable: "!" becomes 33.
std::string symbol_text(unsigned char c) {
  return fmt::format("{}", static_cast<unsigned>(c));
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits. The single byte 0x4D gives indexes 19 and 16, hence
    // "TQ==".
    const std::uint32_t v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  // Symbols come before the length check so that a stray character is named where it stands.
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::size_t symbols = text.size() - padding;
  for (std::size_t i = 0; i < symbols; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kValues[c] < 0) {
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", symbol_text(c), i));
    }
  }
  if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid input length."));
  // With the length a multiple of 4, one or two pad symbols leave a whole last group.
  if (padding > 2) {
    return std::unexpected(std::string("Invalid padding."));
  }
  std::vector<std::uint8_t> out;
  out.reserve(symbols * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = acc << 6 | static_cast<std::uint32_t>(kValues[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Bits too few for a byte must be zero. "TR==" yields byte 77 and leaves 1 in acc, so it fails
  // at offset 1.
  if (acc != 0) {
    const auto c = static_cast<unsigned char>(text[symbols - 1]);
    return std::unexpected(
        fmt::format("Invalid last symbol {}, offset {}.", symbol_text(c), symbols - 1));
  }
  return out;
}

}  // namespace zelvik::core
