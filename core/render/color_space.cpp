/*
 * Derives the RGB and XYZ matrices of the working spaces from their chromaticities, computing in
 * double and narrowing to float at the end. A table of each space's matrix and inverse is built on
 * first use and serves the two lookups and the per-colour tint. The space-to-space transform
 * bypasses that table and works from the chromaticities on each call, because it needs ACEScg
 * moved to the D65 white, while the table keeps ACEScg on its own white. Colours are column
 * vectors, so the right-hand factor of a product acts first.
 */
#include "core/render/color_space.hpp"

namespace zelvik::core {
namespace {

using Matrix3d = std::array<std::array<double, 3>, 3>;

struct Chromaticities {
  double rx, ry, gx, gy, bx, by, wx, wy;
};

// The values follow the field order of Chromaticities, x before y. AcesCg leaves the switch for
// the last return, which also serves any value outside the enumeration.
Chromaticities chromaticities(WorkingColorSpace space) {
  switch (space) {
    case WorkingColorSpace::LinearRec709:
      return {0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.3290};
    case WorkingColorSpace::LinearRec2020:
      return {0.708, 0.292, 0.170, 0.797, 0.131, 0.046, 0.3127, 0.3290};
    case WorkingColorSpace::LinearP3D65:
      return {0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.3127, 0.3290};
    case WorkingColorSpace::AcesCg:
      break;
  }
  return {0.713, 0.293, 0.165, 0.830, 0.128, 0.044, 0.32168, 0.33767};
}

// Cofactors divided by the determinant; the first row's cofactors A, B and C are reused for the
// determinant. The matrix must not be singular, as nothing here tests for a zero determinant.
Matrix3d inverse(const Matrix3d& m) {
  const double a = m[0][0], b = m[0][1], c = m[0][2];
  const double d = m[1][0], e = m[1][1], f = m[1][2];
  const double g = m[2][0], h = m[2][1], i = m[2][2];
  const double A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
  const double det = a * A + b * B + c * C;
  return {{{A / det, -(b * i - c * h) / det, (b * f - c * e) / det},
           {B / det, (a * i - c * g) / det, -(a * f - c * d) / det},
           {C / det, -(a * h - b * g) / det, (a * e - b * d) / det}}};
}

// The normalised primary matrix: columns are the primaries' XYZ scaled so that RGB white
// lands on the white point with Y = 1.
Matrix3d normalised_primary_matrix(const Chromaticities& c) {
  // Scales a chromaticity to Y = 1, so y must not be zero: the white 0.3127, 0.3290 becomes about
  // 0.9505, 1, 1.0891.
  const auto xyz = [](double x, double y) {
    return std::array<double, 3>{x / y, 1.0, (1 - x - y) / y};
  };
  const auto r = xyz(c.rx, c.ry), g = xyz(c.gx, c.gy), b = xyz(c.bx, c.by), w = xyz(c.wx, c.wy);
  const Matrix3d p = {{{r[0], g[0], b[0]}, {r[1], g[1], b[1]}, {r[2], g[2], b[2]}}};
  const Matrix3d pi = inverse(p);
  std::array<double, 3> s{};
  // Solves p * s = w for the amount of each primary that adds up to the white. As p's middle row
  // is all ones and w has Y = 1, the three amounts sum to 1.
  for (int i = 0; i < 3; ++i) s[i] = pi[i][0] * w[0] + pi[i][1] * w[1] + pi[i][2] * w[2];
  Matrix3d out{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out[i][j] = p[i][j] * s[j];
  return out;
}

Matrix3 narrow(const Matrix3d& m) {
  Matrix3 out{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out[i][j] = static_cast<float>(m[i][j]);
  return out;
}

struct SpaceMatrices {
  Matrix3 q;
  Matrix3 m;
};

const SpaceMatrices& matrices(WorkingColorSpace space) {
  // Built once and kept for the life of the program, so references returned from it stay valid.
  static const std::array<SpaceMatrices, 4> table = [] {
    std::array<SpaceMatrices, 4> t{};
    for (int s = 0; s < 4; ++s) {
      const Matrix3d q =
          normalised_primary_matrix(chromaticities(static_cast<WorkingColorSpace>(s)));
      // The inverse is taken in double before narrowing, which keeps float rounding of q out of
      // it.
      t[s] = {narrow(q), narrow(inverse(q))};
    }
    return t;
  }();
  const auto index = static_cast<std::size_t>(space);
  // An index beyond the table falls back to entry 3 instead of reading past the end.
  return table[index < 4 ? index : 3];
}

Matrix3d multiply(const Matrix3d& a, const Matrix3d& b) {
  Matrix3d out{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) out[i][j] += a[i][k] * b[k][j];
  return out;
}

// Bradford adaptation between two white points given by their chromaticities.
Matrix3d bradford(double sx, double sy, double dx, double dy) {
  const Matrix3d b = {
      {{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
  const auto cone = [&b](double x, double y) {
    const std::array<double, 3> xyz{x / y, 1.0, (1 - x - y) / y};
    std::array<double, 3> out{};
    for (int i = 0; i < 3; ++i) out[i] = b[i][0] * xyz[0] + b[i][1] * xyz[1] + b[i][2] * xyz[2];
    return out;
  };
  const auto s = cone(sx, sy), d = cone(dx, dy);
  Matrix3d scale{};
  // One gain per cone response, destination over source; equal whites give gains of 1 and so no
  // change.
  for (int i = 0; i < 3; ++i) scale[i][i] = d[i] / s[i];
  // Read from the right: into cone responses, scale, and back to XYZ.
  return multiply(inverse(b), multiply(scale, b));
}

// RGB to XYZ with every space on the D65 white.
Matrix3d rgb_to_d65_xyz(WorkingColorSpace space) {
  const Chromaticities c = chromaticities(space);
  const Matrix3d npm = normalised_primary_matrix(c);
  // The other spaces already have the D65 white and need no adaptation.
  if (space != WorkingColorSpace::AcesCg) return npm;
  return multiply(bradford(c.wx, c.wy, 0.3127, 0.3290), npm);
}

}  // namespace

std::array<float, 9> working_space_color_transform(WorkingColorSpace source,
                                                   WorkingColorSpace destination) {
  // Multiplying a matrix by its computed inverse would leave rounding errors, so equal spaces
  // return early with exact ones and zeros.
  if (source == destination) return {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const Matrix3d m = multiply(inverse(rgb_to_d65_xyz(destination)), rgb_to_d65_xyz(source));
  std::array<float, 9> out{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out[3 * i + j] = static_cast<float>(m[i][j]);
  return out;
}

const Matrix3& rgb_to_xyz_matrix(WorkingColorSpace space) {
  return matrices(space).q;
}
const Matrix3& xyz_to_rgb_matrix(WorkingColorSpace space) {
  return matrices(space).m;
}

ColorRows color_rows(const Matrix3& m) {
  ColorRows rows{};
  for (int i = 0; i < 3; ++i) rows[i] = {m[i][0], m[i][1], m[i][2], 0.0f};
  return rows;
}

ColorRows working_space_color_transform(std::array<float, 3> c, WorkingColorSpace space) {
  const Matrix3& q = rgb_to_xyz_matrix(space);
  const Matrix3& m = xyz_to_rgb_matrix(space);
  Matrix3 w{};
  // Computes Q * diag(c) * M by weighting column k of q with c[k]. A tint of 1, 1, 1 gives the
  // identity up to rounding, and 0, 0, 0 gives black.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      float sum = 0.0f;
      for (int k = 0; k < 3; ++k) sum += (q[i][k] * c[k]) * m[k][j];
      w[i][j] = sum;
    }
  }
  return color_rows(w);
}

}  // namespace zelvik::core
