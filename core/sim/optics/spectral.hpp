#pragma once
// The wavelengths at which ghosts are traced, and the colour each one contributes.

#include <array>
#include <cstdint>
#include <vector>

namespace zelvik::core {

struct SpectralSamples {
  std::vector<float> wavelengths_nm;              // ascending, 400 to 700 nm
  std::vector<std::array<float, 3>> xyz_weights;  // colour matching values / sample count
};

// The band the ghosts are traced in.
inline constexpr float kSpectrumFirstNm = 400.0f;
inline constexpr float kSpectrumWidthNm = 300.0f;

// Sample i of `count` evenly spaced samples from 400 to 700 nm, in the tracer's arithmetic.
float spectral_wavelength_nm(std::uint64_t i, std::uint64_t count);

// `count` evenly spaced samples from 400 to 700 nm (one sample: 400 nm; none: empty lists).
SpectralSamples spectral_color_weights(std::uint64_t count);

// The CIE 1931 2-degree colour-matching values at a wavelength, interpolated linearly between
// the 5 nm rows and held at the ends of the 380 to 780 nm table.
std::array<float, 3> cie_1931_xyz(float wavelength_nm);

}  // namespace zelvik::core
