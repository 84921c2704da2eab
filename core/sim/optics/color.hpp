#pragma once
// Display colours of single wavelengths, and the widening of packed half floats read back from
// the GPU (pixels, vertex attributes). Used by the editor only.

#include <array>
#include <cstdint>

namespace zelvik::core {

// Linear Rec.709 RGB of the CIE 1931 colour-matching values at a wavelength; unclamped, so a
// component may be negative.
std::array<float, 3> wavelength_color_weights(float wavelength_nm);

// Two binary16 values, the first in bits 0-15.
std::array<float, 2> unpack_half2(std::uint32_t word);
// Three binary16 values in bits 0-15, 16-31 and 32-47; bits 48-63 are ignored.
std::array<float, 3> unpack_half3(std::uint64_t word);

// The two conversions behind them, which give the same bits (NaNs quieted, payload kept).
float half_to_float_software(std::uint16_t half);
// Only when the processor has the F16C instructions.
bool f16c_available();
float half_to_float_hardware(std::uint16_t half);

}  // namespace zelvik::core
