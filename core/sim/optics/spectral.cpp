/*
 * Picks evenly spaced wavelengths across the traced band and gives each an XYZ weight from a
 * tabulated colour-matching curve. Each weight comes from computing the sample's wavelength,
 * interpolating the table there and dividing by the sample count, so the weights sum to an average
 * and not to a total that grows with the number of samples. The table reaches beyond the traced
 * band on both sides, so its end clamps matter only to direct lookups.
 */
#include "core/sim/optics/spectral.hpp"

#include <cmath>

namespace zelvik::core {

namespace {

// Row k must stand for 380 + 5k nm, because the lookup computes k from the wavelength. Adding,
// removing or moving a row would shift the colours of other wavelengths, and a new length also
// needs the last index, 80, changed in the lookup.
struct CmfRow {
  float wavelength_nm;  // for reading; lookups index by position
  float x, y, z;
};

// CIE 1931 2-degree standard colorimetric observer, 380 to 780 nm in 5 nm steps.
constexpr CmfRow kCie1931[81] = {
    {380, 0.001368f, 0.000039f, 0.006450f}, {385, 0.002236f, 0.000064f, 0.010550f},
    {390, 0.004243f, 0.000120f, 0.020050f}, {395, 0.007650f, 0.000217f, 0.036210f},
    {400, 0.014310f, 0.000396f, 0.067850f}, {405, 0.023190f, 0.000640f, 0.110200f},
    {410, 0.043510f, 0.001210f, 0.207400f}, {415, 0.077630f, 0.002180f, 0.371300f},
    {420, 0.134380f, 0.004000f, 0.645600f}, {425, 0.214770f, 0.007300f, 1.039050f},
    {430, 0.283900f, 0.011600f, 1.385600f}, {435, 0.328500f, 0.016840f, 1.622960f},
    {440, 0.348280f, 0.023000f, 1.747060f}, {445, 0.348060f, 0.029800f, 1.782600f},
    {450, 0.336200f, 0.038000f, 1.772110f}, {455, 0.318700f, 0.048000f, 1.744100f},
    {460, 0.290800f, 0.060000f, 1.669200f}, {465, 0.251100f, 0.073900f, 1.528100f},
    {470, 0.195360f, 0.090980f, 1.287640f}, {475, 0.142100f, 0.112600f, 1.041900f},
    {480, 0.095640f, 0.139020f, 0.812950f}, {485, 0.058010f, 0.169300f, 0.616200f},
    {490, 0.032010f, 0.208020f, 0.465180f}, {495, 0.014700f, 0.258600f, 0.353300f},
    {500, 0.004900f, 0.323000f, 0.272000f}, {505, 0.002400f, 0.407300f, 0.212300f},
    {510, 0.009300f, 0.503000f, 0.158200f}, {515, 0.029100f, 0.608200f, 0.111700f},
    {520, 0.063270f, 0.710000f, 0.078250f}, {525, 0.109600f, 0.793200f, 0.057250f},
    {530, 0.165500f, 0.862000f, 0.042160f}, {535, 0.225750f, 0.914850f, 0.029840f},
    {540, 0.290400f, 0.954000f, 0.020300f}, {545, 0.359700f, 0.980300f, 0.013400f},
    {550, 0.433450f, 0.994950f, 0.008750f}, {555, 0.512050f, 1.000000f, 0.005750f},
    {560, 0.594500f, 0.995000f, 0.003900f}, {565, 0.678400f, 0.978600f, 0.002750f},
    {570, 0.762100f, 0.952000f, 0.002100f}, {575, 0.842500f, 0.915400f, 0.001800f},
    {580, 0.916300f, 0.870000f, 0.001650f}, {585, 0.978600f, 0.816300f, 0.001400f},
    {590, 1.026300f, 0.757000f, 0.001100f}, {595, 1.056700f, 0.694900f, 0.001000f},
    {600, 1.062200f, 0.631000f, 0.000800f}, {605, 1.045600f, 0.566800f, 0.000600f},
    {610, 1.002600f, 0.503000f, 0.000340f}, {615, 0.938400f, 0.441200f, 0.000240f},
    {620, 0.854450f, 0.381000f, 0.000190f}, {625, 0.751400f, 0.321000f, 0.000100f},
    {630, 0.642400f, 0.265000f, 0.000050f}, {635, 0.541900f, 0.217000f, 0.000030f},
    {640, 0.447900f, 0.175000f, 0.000020f}, {645, 0.360800f, 0.138200f, 0.000010f},
    {650, 0.283500f, 0.107000f, 0.000000f}, {655, 0.218700f, 0.081600f, 0.000000f},
    {660, 0.164900f, 0.061000f, 0.000000f}, {665, 0.121200f, 0.044580f, 0.000000f},
    {670, 0.087400f, 0.032000f, 0.000000f}, {675, 0.063600f, 0.023200f, 0.000000f},
    {680, 0.046770f, 0.017000f, 0.000000f}, {685, 0.032900f, 0.011920f, 0.000000f},
    {690, 0.022700f, 0.008210f, 0.000000f}, {695, 0.015840f, 0.005723f, 0.000000f},
    {700, 0.011359f, 0.004102f, 0.000000f}, {705, 0.008111f, 0.002929f, 0.000000f},
    {710, 0.005790f, 0.002091f, 0.000000f}, {715, 0.004109f, 0.001484f, 0.000000f},
    {720, 0.002899f, 0.001047f, 0.000000f}, {725, 0.002049f, 0.000740f, 0.000000f},
    {730, 0.001440f, 0.000520f, 0.000000f}, {735, 0.001000f, 0.000361f, 0.000000f},
    {740, 0.000690f, 0.000249f, 0.000000f}, {745, 0.000476f, 0.000172f, 0.000000f},
    {750, 0.000332f, 0.000120f, 0.000000f}, {755, 0.000235f, 0.000085f, 0.000000f},
    {760, 0.000166f, 0.000060f, 0.000000f}, {765, 0.000117f, 0.000042f, 0.000000f},
    {770, 0.000083f, 0.000030f, 0.000000f}, {775, 0.000059f, 0.000021f, 0.000000f},
    {780, 0.000042f, 0.000015f, 0.000000f},
};

std::array<float, 3> row_values(const CmfRow& row) {
  return {row.x, row.y, row.z};
}

}  // namespace

// Blends the two rows around the wavelength. At 552 nm the position 34.4 floors to row 34 (550
// nm), t is 0.4, and y is 0.99495 + 0.4 * 0.00505 = 0.99697.
std::array<float, 3> cie_1931_xyz(float wavelength_nm) {
  if (wavelength_nm <= 380.0f) return row_values(kCie1931[0]);
  // Returning at exactly 780 keeps k + 1 below from passing the last row.
  if (wavelength_nm >= 780.0f) return row_values(kCie1931[80]);
  // Strictly inside (380, 780) here, so the row index lies in 0..79.
  const float position = std::floor((wavelength_nm - 380.0f) / 5.0f);
  // A NaN wavelength fails both range checks and arrives here; the comparison sends it to row 0,
  // since converting NaN to an integer is undefined. t is then NaN, and so are all three results.
  const std::size_t k = position > 0.0f ? static_cast<std::size_t>(position) : 0;
  const float t = (wavelength_nm - (5.0f * static_cast<float>(k) + 380.0f)) / 5.0f;
  const CmfRow& a = kCie1931[k];
  const CmfRow& b = kCie1931[k + 1];
  return {a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), a.z + t * (b.z - a.z)};
}

float spectral_wavelength_nm(std::uint64_t i, std::uint64_t count) {
  // One sample has no interval to divide by, and a count of 0 would wrap in the unsigned
  // subtraction, so both take a step of 0. Six samples give 300 / 5 = 60: 400, 460 and so on to
  // 700.
  const float step = count > 1 ? kSpectrumWidthNm / static_cast<float>(count - 1) : 0.0f;
  return static_cast<float>(i) * step + kSpectrumFirstNm;
}

SpectralSamples spectral_color_weights(std::uint64_t count) {
  SpectralSamples samples;
  // Leaves before the reciprocal below would divide by zero.
  if (count == 0) return samples;
  samples.wavelengths_nm.reserve(count);
  samples.xyz_weights.reserve(count);
  const float reciprocal = 1.0f / static_cast<float>(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const float wavelength = spectral_wavelength_nm(i, count);
    const auto xyz = cie_1931_xyz(wavelength);
    // Both lists grow in the same pass, so index i means the same sample in each.
    samples.wavelengths_nm.push_back(wavelength);
    samples.xyz_weights.push_back({xyz[0] * reciprocal, xyz[1] * reciprocal, xyz[2] * reciprocal});
  }
  return samples;
}

}  // namespace zelvik::core
