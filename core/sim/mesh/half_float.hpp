#pragma once
// Conversion of single-precision values to IEEE binary16, rounding to nearest with ties to even.
// The F16C instruction is used when the processor has it; the software path gives the same bits.

#include <cstdint>

namespace zelvik::core {

// The fastest available conversion.
std::uint16_t float_to_half(float value);

// The portable conversion.
std::uint16_t float_to_half_software(float value);

// Whether this processor can convert in hardware.
bool half_hardware_available();

// The hardware conversion; only to be called when half_hardware_available() is true.
std::uint16_t float_to_half_hardware(float value);

// Exact widening of one IEEE half; signed zeros, subnormals, infinities and NaNs keep their
// meaning.
float half_to_float(std::uint16_t half);

// Two values, the first in the low 16 bits.
std::uint32_t pack_half2(float a, float b);

// Three values, the first lowest; the top 16 bits are 0.
std::uint64_t pack_half3(float a, float b, float c);

}  // namespace zelvik::core
