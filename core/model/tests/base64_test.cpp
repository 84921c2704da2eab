/*
 * Checks the Base64 codec alone and then as the outer layer of a sealed render preset. The codec
 * tests are tables that compare exact output and exact error text. The last test makes one valid
 * text and then breaks one layer at a time, so the Base64, cipher and JSON stages each report
 * their own failure.
 */
#include <gtest/gtest.h>

#include "core/model/base64.hpp"
#include "core/model/container.hpp"
#include "core/model/tests/compact_fixtures.hpp"

namespace zelvik::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

TEST(Base64, KnownVectors) {
  // Lengths 0 to 6 go through zero, one and two padding signs. FB FF splits into 62, 63 and 60,
  // which brings in both '+' and '/'.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8="},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(base64_encode(bytes_of(plain)), text);
    auto back = base64_decode(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
    EXPECT_EQ(*back, bytes_of(plain));
  }
}

TEST(Base64, OnlyTheCanonicalPaddedForm) {
  // Messages give the symbol as a decimal byte and a zero-based offset. In "Zm9=" the '9' has
  // value 61, binary 111101, and its two low bits belong to no byte, so they must be zero.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm=v", "Invalid symbol 61, offset 2."},
      {"Zm-v", "Invalid symbol 45, offset 2."},
      {"Zm9", "Invalid input length."},
      {"Zm8", "Invalid input length."},
      {"Z===", "Invalid padding."},
      {"Zh==", "Invalid last symbol 104, offset 1."},  // trailing bits set
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const auto& [text, message] : cases) {
    auto r = base64_decode(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

TEST(SealedRenderPresetText, RoundTripAndFailures) {
  const RenderPreset preset = testing::sample_render_preset();
  auto text = encode_sealed_render_preset_text(preset);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size() % 4, 0u);
  EXPECT_EQ(text->find_first_of(" \t\r\n"), std::string::npos);
  EXPECT_EQ(decode_sealed_render_preset_text(*text).value(), preset);

  auto newline = decode_sealed_render_preset_text(*text + "\n");
  ASSERT_FALSE(newline.has_value());
  EXPECT_TRUE(std::holds_alternative<PayloadError::Base64>(newline.error().kind));

  // The last symbol before the padding changed: still Base64, but the tag no longer matches.
  // Stepping its value by 1, 4 or 16 (no padding, one, two) keeps the unused low bits zero.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string changed = *text;
  const std::size_t last = changed.find_last_not_of('=');
  const std::size_t pads = changed.size() - 1 - last;
  const std::size_t step = pads == 0 ? 1 : pads == 1 ? 4 : 16;
  // The modulo wraps within the alphabet: with one padding sign, '8' (60) becomes (60 + 4) % 64 =
  // 0, 'A'.
  changed[last] = kAlphabet[(kAlphabet.find(changed[last]) + step) % 64];
  auto cipher = decode_sealed_render_preset_text(changed);
  ASSERT_FALSE(cipher.has_value());
  EXPECT_TRUE(std::holds_alternative<PayloadError::Cipher>(cipher.error().kind));

  // This payload is sealed properly, so it passes the Base64 and cipher stages. It is also
  // well-formed JSON; it fails because a number stands where the lens system belongs.
  const std::string not_preset =
      base64_encode(seal_preset_payload(bytes_of("{\"lens_system\":1}")).value());
  auto json = decode_sealed_render_preset_text(not_preset);
  ASSERT_FALSE(json.has_value());
  EXPECT_TRUE(std::holds_alternative<PayloadError::Json>(json.error().kind));
}

}  // namespace
}  // namespace zelvik::core
