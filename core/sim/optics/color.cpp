/*
 * Turns wavelengths into linear RGB weights and widens packed half floats to 32-bit floats. The
 * unpacking functions cut a word into 16-bit pieces and pass each to one helper, which picks the
 * processor's conversion or the bitwise one.
 */
#include "core/sim/optics/color.hpp"

#include <immintrin.h>
#include <bit>

#include "core/sim/optics/spectral.hpp"

namespace zelvik::core {
namespace {

bool half_hardware_conversion() {
  return __builtin_cpu_supports("f16c");
}

float widen(std::uint16_t half) {
  // The processor is asked once and the answer kept for later calls.
  static const bool hardware = half_hardware_conversion();
  return hardware ? half_to_float_hardware(half) : half_to_float_software(half);
}

}  // namespace

bool f16c_available() {
  return half_hardware_conversion();
}

std::array<float, 3> wavelength_color_weights(float wavelength_nm) {
  const auto [x, y, z] = cie_1931_xyz(wavelength_nm);
  return {3.2409699f * x - 1.5373832f * y - 0.49861076f * z,
          -0.96924365f * x + 1.8759675f * y + 0.04155506f * z,
          0.05563008f * x - 0.20397696f * y + 1.0569715f * z};
}

float half_to_float_software(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1fu;
  std::uint32_t mantissa = h & 0x3ffu;
  std::uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      // Subnormal: shift the leading one into the implicit place.
      std::uint32_t e = 113;  // 127 - 15 + 1
      // Each shift lowers the exponent by one. For h = 1 ten shifts reach 0x400 and e = 103,
      // giving 2^(103 - 127) = 2^-24.
      while ((mantissa & 0x400u) == 0) {
        mantissa <<= 1;
        --e;
      }
      bits = sign | (e << 23) | ((mantissa & 0x3ffu) << 13);
    }
  } else if (exponent == 31) {
    bits = mantissa == 0 ? sign | 0x7f800000u : sign | 0x7fc00000u | (mantissa << 13);
  } else {
    // Adds 112 to the exponent field, the difference of the biases 127 and 15: 0x3c00 becomes
    // 0x07800000 + 0x38000000 = 0x3f800000, which is 1.0.
    bits = sign | ((static_cast<std::uint32_t>(h & 0x7fffu) << 13) + 0x38000000u);
  }
  return std::bit_cast<float>(bits);
}

// The target attribute enables the instruction for this function alone, so callers must check
// f16c_available() first.
__attribute__((target("f16c"))) float half_to_float_hardware(std::uint16_t half) {
  return _cvtsh_ss(half);
}

std::array<float, 2> unpack_half2(std::uint32_t word) {
  return {widen(static_cast<std::uint16_t>(word)), widen(static_cast<std::uint16_t>(word >> 16))};
}

std::array<float, 3> unpack_half3(std::uint64_t word) {
  return {widen(static_cast<std::uint16_t>(word)), widen(static_cast<std::uint16_t>(word >> 16)),
          widen(static_cast<std::uint16_t>(word >> 32))};
}

}  // namespace zelvik::core
