#include "core/sim/mesh/half_float.hpp"

#include <bit>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZELVIK_HAVE_F16C_PATH 1
#endif

namespace zelvik::core {

std::uint16_t float_to_half_software(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  const std::uint32_t exponent = (bits >> 23) & 0xFFu;
  const std::uint32_t mantissa = bits & 0x7FFFFFu;

  if (exponent == 0xFFu) {
    if (mantissa == 0) return static_cast<std::uint16_t>(sign | 0x7C00u);
    // Quiet the NaN and keep its top ten mantissa bits.
    return static_cast<std::uint16_t>(sign | 0x7C00u | 0x0200u | (mantissa >> 13));
  }
  // Unbiased exponent; binary16 normals cover -14 ... 15.
  const int e = static_cast<int>(exponent) - 127;
  if (e > 15) return static_cast<std::uint16_t>(sign | 0x7C00u);
  if (e >= -14) {
    // Normal result: drop 13 bits with round to nearest even. A carry out of the mantissa
    // correctly moves into the exponent, up to infinity.
    std::uint32_t half = (static_cast<std::uint32_t>(e + 15) << 10) | (mantissa >> 13);
    const std::uint32_t rest = mantissa & 0x1FFFu;
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u) != 0)) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  // Subnormal result (or zero): the value is m * 2^-24 with m = significand >> shift.
  if (e < -25) return static_cast<std::uint16_t>(sign);  // below half the smallest subnormal
  const std::uint32_t significand = exponent == 0 ? mantissa : (mantissa | 0x800000u);
  // A float subnormal has e = -127 and is caught above, so here the implicit bit is set.
  const int shift = -e - 1;  // 14 ... 24: significand * 2^(e-23) = (significand >> shift) * 2^-24
  std::uint32_t half = significand >> shift;
  const std::uint32_t rest = significand & ((1u << shift) - 1u);
  const std::uint32_t midpoint = 1u << (shift - 1);
  if (rest > midpoint || (rest == midpoint && (half & 1u) != 0)) ++half;
  return static_cast<std::uint16_t>(sign | half);
}

#ifdef ZELVIK_HAVE_F16C_PATH
__attribute__((target("f16c"))) std::uint16_t float_to_half_hardware(float value) {
  const __m128i h = _mm_cvtps_ph(_mm_set_ss(value), _MM_FROUND_TO_NEAREST_INT);
  return static_cast<std::uint16_t>(_mm_extract_epi16(h, 0));
}

bool half_hardware_available() {
  static const bool available = __builtin_cpu_supports("f16c");
  return available;
}
#else
std::uint16_t float_to_half_hardware(float value) {
  return float_to_half_software(value);
}
bool half_hardware_available() {
  return false;
}
#endif

std::uint16_t float_to_half(float value) {
  return half_hardware_available() ? float_to_half_hardware(value) : float_to_half_software(value);
}

std::uint32_t pack_half2(float a, float b) {
  return static_cast<std::uint32_t>(float_to_half(a)) |
         (static_cast<std::uint32_t>(float_to_half(b)) << 16);
}

std::uint64_t pack_half3(float a, float b, float c) {
  return static_cast<std::uint64_t>(float_to_half(a)) |
         (static_cast<std::uint64_t>(float_to_half(b)) << 16) |
         (static_cast<std::uint64_t>(float_to_half(c)) << 32);
}

float half_to_float(std::uint16_t half) {
  const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1Fu;
  std::uint32_t mantissa = half & 0x3FFu;
  std::uint32_t bits;
  if (exponent == 0x1F) {
    bits = sign | 0x7F800000u | (mantissa << 13);  // infinity, or NaN with its payload
  } else if (exponent != 0) {
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {
    // Subnormal half: normalise it, every one is a normal float.
    std::uint32_t e = 113;
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --e;
    }
    bits = sign | (e << 23) | ((mantissa & 0x3FFu) << 13);
  }
  return std::bit_cast<float>(bits);
}

}  // namespace zelvik::core
