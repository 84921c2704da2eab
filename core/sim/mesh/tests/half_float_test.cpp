#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "core/sim/mesh/half_float.hpp"

namespace zelvik::core {
namespace {

struct HalfCase {
  float value;
  std::uint16_t bits;
};

float from_bits(std::uint32_t b) {
  return std::bit_cast<float>(b);
}

TEST(HalfFloat, RoundsToNearestEvenOverSpecialValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const HalfCase cases[] = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {65504.0f, 0x7BFF},
      {65519.99f, 0x7BFF},
      {65520.0f, 0x7C00},  // a tie that rounds to even: beyond the largest finite value
      {-65520.0f, 0xFC00},
      {1e10f, 0x7C00},
      {inf, 0x7C00},
      {-inf, 0xFC00},
      {1.0f + 0x1p-11f, 0x3C00},             // tie, stays even
      {1.0f + 3 * 0x1p-11f, 0x3C02},         // tie, rounds up to even
      {1.0f + 0x1p-11f + 0x1p-20f, 0x3C01},  // just above the tie
      {0x1p-14f, 0x0400},                    // smallest normal
      {0x1p-14f - 0x1p-25f, 0x0400},         // the largest subnormal's tie rounds up into normals
      {0x1p-24f, 0x0001},                    // smallest subnormal
      {1.5f * 0x1p-25f, 0x0001},
      {0x1p-25f, 0x0000},  // tie between 0 and the smallest subnormal
      {-0x1p-25f, 0x8000},
      {0x1p-26f, 0x0000},
      {3 * 0x1p-25f, 0x0002},  // 1.5 subnormal units: tie to even 2
      {5 * 0x1p-25f, 0x0002},  // 2.5 units: tie to even 2
      {0x1p-149f, 0x0000},     // a float subnormal
      {30.0f, 0x4F80},
      {60.0f, 0x5380},
      {15.0f, 0x4B80},
  };
  for (const HalfCase& c : cases) {
    EXPECT_EQ(float_to_half_software(c.value), c.bits) << c.value;
    EXPECT_EQ(float_to_half(c.value), c.bits) << c.value;
  }
}

TEST(HalfFloat, NanStaysQuietNanWithTopMantissaBits) {
  // Quiet NaN, signalling NaN with high payload bits, and a negative one.
  EXPECT_EQ(float_to_half_software(from_bits(0x7FC00000u)), 0x7E00);
  EXPECT_EQ(float_to_half_software(from_bits(0x7F812000u)), 0x7E09);
  EXPECT_EQ(float_to_half_software(from_bits(0xFF800001u)), 0xFE00);
  EXPECT_EQ(float_to_half_software(from_bits(0x7FFFFFFFu)), 0x7FFF);
}

TEST(HalfFloat, HardwareAndSoftwareAgreeBitForBit) {
  if (!half_hardware_available()) GTEST_SKIP() << "no binary16 conversion instruction";
  std::uint64_t checked = 0;
  const auto check = [&](std::uint32_t bits) {
    const float v = from_bits(bits);
    ASSERT_EQ(float_to_half_hardware(v), float_to_half_software(v)) << std::hex << bits;
    ++checked;
  };
  // Every exponent and sign with every top-ten mantissa pattern, and the low bits that decide
  // rounding: zero, the smallest, just below, at and just above the tie, and all ones.
  const std::uint32_t low_bits[] = {0x0, 0x1, 0xFFF, 0x1000, 0x1001, 0x1FFF, 0x0800, 0x17FF};
  for (std::uint32_t sign = 0; sign < 2; ++sign) {
    for (std::uint32_t exponent = 0; exponent < 256; ++exponent) {
      for (std::uint32_t top = 0; top < 1024; ++top) {
        for (std::uint32_t low : low_bits) {
          check((sign << 31) | (exponent << 23) | (top << 13) | low);
        }
      }
    }
  }
  // The subnormal range, where the rounding position moves: every mantissa at a coarse stride.
  for (std::uint32_t exponent = 101; exponent <= 113; ++exponent) {
    for (std::uint32_t m = 0; m < (1u << 23); m += 61) check((exponent << 23) | m);
  }
  // A stride over all bit patterns.
  for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << 32); bits += 4099) {
    check(static_cast<std::uint32_t>(bits));
  }
  EXPECT_GT(checked, 5'000'000u);
}

TEST(HalfFloat, PacksFirstValueLowest) {
  EXPECT_EQ(pack_half2(1.0f, -2.0f), 0xC0003C00u);
  EXPECT_EQ(pack_half3(1.0f, -2.0f, 0.5f), 0x0000'3800'C000'3C00ull);
}

}  // namespace
}  // namespace zelvik::core
