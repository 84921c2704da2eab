/*
 * Checks that sealing can be undone, is repeatable, detects changes and adds a fixed number of
 * bytes whatever the plaintext length. Each test builds its own plaintext, seals it with
 * seal_bytes and hands the result, intact or altered, to open_sealed_bytes. Failure shows as an
 * expected without a value, not as an exception.
 */
#include <gtest/gtest.h>

#include "core/model/seal.hpp"

namespace zelvik::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Seal, OpensWhatItSealed) {
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    Bytes plain(size);
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 3);
    auto sealed = seal_bytes(plain);
    ASSERT_TRUE(sealed.has_value());
    ASSERT_EQ(sealed->size(), size + kSealTagBytes);
    // At size 0 both sides would be empty and equal, so the inequality check would fail.
    if (size > 0) {
      EXPECT_NE(Bytes(sealed->begin(), sealed->begin() + size), plain);
    }
    auto opened = open_sealed_bytes(*sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plain);
  }
}

TEST(Seal, SameTextGivesSameSeal) {
  // The nonce is fixed, so sealing is deterministic.
  const Bytes plain = {'a', 'b', 'c'};
  EXPECT_EQ(seal_bytes(plain).value(), seal_bytes(plain).value());
}

TEST(Seal, RejectsShortDamagedOrForeignPayloads) {
  const Bytes plain = {'{', '}'};
  const Bytes sealed = seal_bytes(plain).value();
  EXPECT_FALSE(open_sealed_bytes({}).has_value());
  EXPECT_FALSE(open_sealed_bytes(Bytes(15, 0)).has_value());
  EXPECT_FALSE(open_sealed_bytes(Bytes(16, 0)).has_value());  // tag of nothing, but wrong
  // The loop spans the whole sealed buffer, tag included, so one flipped bit in any byte must be
  // caught.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes damaged = sealed;
    damaged[i] ^= 0x01;
    EXPECT_FALSE(open_sealed_bytes(damaged).has_value()) << "byte " << i;
  }
  Bytes truncated(sealed.begin(), sealed.end() - 1);
  EXPECT_FALSE(open_sealed_bytes(truncated).has_value());
}

TEST(Seal, EmptyPlaintextHasJustATag) {
  auto sealed = seal_bytes({});
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), kSealTagBytes);
  auto opened = open_sealed_bytes(*sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

}  // namespace
}  // namespace zelvik::core
