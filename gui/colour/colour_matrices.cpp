/*
 * Derives the matrices between linear RGB and XYZ from the chromaticities of four colour spaces
 * and combines them into a working-to-viewing matrix. The work is done in double once, on first
 * use, and kept as float tables indexed by the colour space. Matrices act on column vectors, so in
 * a product the right-hand factor applies first.
 */
#include "gui/colour/colour_matrices.hpp"

namespace zelvik::gui::colour {

namespace {

using Matrix3d = std::array<std::array<double, 3>, 3>;

Matrix3d multiply(const Matrix3d& a, const Matrix3d& b) {
  Matrix3d out{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) out[i][j] += a[i][k] * b[k][j];
  return out;
}

// Adjugate over determinant. The matrix must not be singular, as a zero determinant is not caught;
// primaries that do not lie on one line meet this.
Matrix3d inverse(const Matrix3d& m) {
  const double a = m[0][0], b = m[0][1], c = m[0][2], d = m[1][0], e = m[1][1], f = m[1][2],
               g = m[2][0], h = m[2][1], i = m[2][2];
  const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
  return {{{(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det},
           {(f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det},
           {(d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det}}};
}

// XYZ of a chromaticity at Y = 1; y must not be zero. D65 (0.3127, 0.3290) gives about (0.9505, 1,
// 1.0891).
std::array<double, 3> xyz_of(double x, double y) {
  return {x / y, 1.0, (1.0 - x - y) / y};
}

// SMPTE RP 177: the columns are the primaries' XYZ, scaled so that RGB (1, 1, 1) is the white.
Matrix3d primary_matrix(const double (&xy)[4][2]) {
  Matrix3d p{};
  for (int c = 0; c < 3; ++c) {
    const auto v = xyz_of(xy[c][0], xy[c][1]);
    for (int r = 0; r < 3; ++r) p[r][c] = v[r];
  }
  // Row 3 of xy is the white point. Solving p * s = w gives the scale of each primary's column.
  const auto w = xyz_of(xy[3][0], xy[3][1]);
  const Matrix3d inv = inverse(p);
  double s[3] = {0, 0, 0};
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) s[r] += inv[r][k] * w[k];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) p[r][c] *= s[c];
  return p;
}

// Scales by the ratio of the two whites in the Bradford cone space, then returns to XYZ, so the
// source white lands on the target white.
Matrix3d bradford(const double (&from)[2], const double (&to)[2]) {
  const Matrix3d b{
      {{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
  const auto src = xyz_of(from[0], from[1]);
  const auto dst = xyz_of(to[0], to[1]);
  double ls[3] = {0, 0, 0}, ld[3] = {0, 0, 0};
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) {
      ls[r] += b[r][k] * src[k];
      ld[r] += b[r][k] * dst[k];
    }
  Matrix3d scale{};
  for (int r = 0; r < 3; ++r) scale[r][r] = ld[r] / ls[r];
  return multiply(inverse(b), multiply(scale, b));
}

Matrix3 to_float(const Matrix3d& m) {
  Matrix3 out{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out[i][j] = static_cast<float>(m[i][j]);
  return out;
}

Matrix3d to_double(const Matrix3& m) {
  Matrix3d out{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out[i][j] = m[i][j];
  return out;
}

struct Tables {
  std::array<Matrix3, 4> forward{};
  std::array<Matrix3, 4> backward{};
};

const Tables& tables() {
  // The language runs this initialiser once, even when first calls come from several threads.
  static const Tables t = [] {
    constexpr double d65[2] = {0.3127, 0.3290};
    constexpr double aces_white[2] = {0.32168, 0.33767};
    const double rec709[4][2] = {{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}, {d65[0], d65[1]}};
    const double rec2020[4][2] = {{0.708, 0.292}, {0.170, 0.797}, {0.131, 0.046}, {d65[0], d65[1]}};
    const double p3[4][2] = {{0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}, {d65[0], d65[1]}};
    const double ap1[4][2] = {
        {0.713, 0.293}, {0.165, 0.830}, {0.128, 0.044}, {aces_white[0], aces_white[1]}};
    // The enumerators serve as indices here and in the lookups, so the four must stay the values 0
    // to 3.
    Matrix3d m[4];
    m[std::size_t(core::WorkingColorSpace::LinearRec709)] = primary_matrix(rec709);
    m[std::size_t(core::WorkingColorSpace::LinearRec2020)] = primary_matrix(rec2020);
    m[std::size_t(core::WorkingColorSpace::LinearP3D65)] = primary_matrix(p3);
    m[std::size_t(core::WorkingColorSpace::AcesCg)] =
        multiply(bradford(aces_white, d65), primary_matrix(ap1));
    Tables out;
    for (std::size_t i = 0; i < 4; ++i) {
      out.forward[i] = to_float(m[i]);
      // Inverted in double before rounding, so the float error of the forward table does not
      // enter.
      out.backward[i] = to_float(inverse(m[i]));
    }
    return out;
  }();
  return t;
}

}  // namespace

const Matrix3& rgb_to_xyz(core::WorkingColorSpace space) {
  // The mask keeps the index inside the four tables; a value of 4 would read table 0.
  return tables().forward[std::size_t(space) & 3];
}
const Matrix3& xyz_to_rgb(core::WorkingColorSpace space) {
  return tables().backward[std::size_t(space) & 3];
}

Matrix3 view_color_matrix(core::WorkingColorSpace working, core::WorkingColorSpace viewing) {
  // Multiplying the rounded tables would give an identity only to within float error.
  if (working == viewing) return {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  return to_float(multiply(to_double(xyz_to_rgb(viewing)), to_double(rgb_to_xyz(working))));
}

}  // namespace zelvik::gui::colour
