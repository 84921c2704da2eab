/*
 * Turns a light's world position into camera space and from there into either a lens-space
 * position in millimetres or normalised plate coordinates. Matrices are row-major and act on
 * column vectors, with the translation in the fourth column. The inverse of the camera matrix
 * feeds camera_space_point, whose result serves both outputs. The plate path fits the filmback to
 * the image aspect, projects, then applies the chosen distortion model. Failures come back as
 * message strings.
 */
#include "ofx-plugin/plugins/zelvik/usd_lights/projection.hpp"

#include <cmath>
#include <limits>

namespace zelvik::ofx_plugin {
namespace {

bool finite(double v) {
  return std::isfinite(v);
}
bool positive(double v) {
  return finite(v) && v > 0.0;
}

}  // namespace

std::expected<FilmbackFit, std::string> filmback_fit_from_choice(int index) {
  switch (index) {
    case 0:
      return FilmbackFit::Horizontal;
    case 1:
      return FilmbackFit::Vertical;
    case 2:
      return FilmbackFit::Expand;
    case 3:
      return FilmbackFit::Crop;
    case 4:
      return FilmbackFit::AsAuthored;
    default:
      return std::unexpected("Invalid USD filmback fit");
  }
}

// `a` is the image's width over height. A 36 x 24 filmback at aspect 2 becomes 48 x 24 with
// Expand, which only enlarges a side, and 36 x 18 with Crop, which only shrinks one. `a` and `h`
// must be positive, since both are divisors.
std::array<double, 2> fit_filmback(FilmbackFit fit, double w, double h, double a) {
  switch (fit) {
    case FilmbackFit::Horizontal:
      h = w / a;
      break;
    case FilmbackFit::Vertical:
      w = a * h;
      break;
    case FilmbackFit::Expand:
      if (a > w / h) {
        w = a * h;
      } else {
        h = w / a;
      }
      break;
    case FilmbackFit::Crop:
      if (a > w / h) {
        h = w / a;
      } else {
        w = a * h;
      }
      break;
    case FilmbackFit::AsAuthored:
      break;
  }
  return {w, h};
}

bool all_finite(const Matrix4d& m) {
  for (double v : m) {
    if (!finite(v)) return false;
  }
  return true;
}

// The bottom row must be (0, 0, 0, 1) within tolerance. A NaN there fails the comparisons, but the
// other twelve entries are not looked at.
bool is_affine(const Matrix4d& m) {
  return std::fabs(m[12]) <= 1e-9 && std::fabs(m[13]) <= 1e-9 && std::fabs(m[14]) <= 1e-9 &&
         std::fabs(m[15] - 1.0) <= 1e-9;
}

std::expected<Matrix4d, std::string> invert_affine(const Matrix4d& m) {
  // Cofactor expansion through the 2 x 2 minors of the top and bottom row pairs.
  const double s0 = m[0] * m[5] - m[4] * m[1];
  const double s1 = m[0] * m[6] - m[4] * m[2];
  const double s2 = m[0] * m[7] - m[4] * m[3];
  const double s3 = m[1] * m[6] - m[5] * m[2];
  const double s4 = m[1] * m[7] - m[5] * m[3];
  const double s5 = m[2] * m[7] - m[6] * m[3];
  // Each c minor covers the two columns that the s minor paired with it in the determinant leaves
  // out: s0 uses columns 0 and 1, c5 uses 2 and 3.
  const double c5 = m[10] * m[15] - m[14] * m[11];
  const double c4 = m[9] * m[15] - m[13] * m[11];
  const double c3 = m[9] * m[14] - m[13] * m[10];
  const double c2 = m[8] * m[15] - m[12] * m[11];
  const double c1 = m[8] * m[14] - m[12] * m[10];
  const double c0 = m[8] * m[13] - m[12] * m[9];
  const double det = s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
  // Only an exact zero or a non-finite value counts as singular, so small uniform scales still
  // invert: 0.001 on each axis gives a determinant of 1e-9.
  if (det == 0.0 || !finite(det)) return std::unexpected("singular matrix");
  const double k = 1.0 / det;
  Matrix4d r{};
  r[0] = (m[5] * c5 - m[6] * c4 + m[7] * c3) * k;
  r[1] = (-m[1] * c5 + m[2] * c4 - m[3] * c3) * k;
  r[2] = (m[13] * s5 - m[14] * s4 + m[15] * s3) * k;
  r[3] = (-m[9] * s5 + m[10] * s4 - m[11] * s3) * k;
  r[4] = (-m[4] * c5 + m[6] * c2 - m[7] * c1) * k;
  r[5] = (m[0] * c5 - m[2] * c2 + m[3] * c1) * k;
  r[6] = (-m[12] * s5 + m[14] * s2 - m[15] * s1) * k;
  r[7] = (m[8] * s5 - m[10] * s2 + m[11] * s1) * k;
  r[8] = (m[4] * c4 - m[5] * c2 + m[7] * c0) * k;
  r[9] = (-m[0] * c4 + m[1] * c2 - m[3] * c0) * k;
  r[10] = (m[12] * s4 - m[13] * s2 + m[15] * s0) * k;
  r[11] = (-m[8] * s4 + m[9] * s2 - m[11] * s0) * k;
  r[12] = (-m[4] * c3 + m[5] * c1 - m[6] * c0) * k;
  r[13] = (m[0] * c3 - m[1] * c1 + m[2] * c0) * k;
  r[14] = (-m[12] * s3 + m[13] * s1 - m[14] * s0) * k;
  r[15] = (m[8] * s3 - m[9] * s1 + m[10] * s0) * k;
  return r;
}

std::expected<Vec3d, std::string> camera_space_point(const Matrix4d& inv, const Vec3d& p) {
  constexpr const char* kMessage = "World/camera position is not finite";
  if (!finite(p[0]) || !finite(p[1]) || !finite(p[2])) return std::unexpected(kMessage);
  double out[4];
  for (int row = 0; row < 4; ++row) {
    const double* m = &inv[static_cast<std::size_t>(row) * 4];
    out[row] = m[0] * p[0] + m[1] * p[1] + m[2] * p[2] + m[3];
  }
  for (double v : out) {
    if (!finite(v)) return std::unexpected(kMessage);
  }
  // No perspective divide follows, so the fourth component has to be 1 already.
  if (std::fabs(out[3] - 1.0) > 1e-9) return std::unexpected(kMessage);
  return Vec3d{out[0], out[1], out[2]};
}

std::array<float, 3> light_position_mm(const Vec3d& c) {
  Vec3d p = c;
  // Points deeper than 10 units, in front or behind, are pulled towards the camera along their own
  // ray. x/z and y/z stay the same, so the light keeps its direction: (4, 2, -20) becomes (2, 1,
  // -10), then (2000, 1000, -10000). Non-finite input skips the scaling.
  if (finite(p[0]) && finite(p[1]) && finite(p[2]) && std::fabs(p[2]) > 10.0) {
    const double scale = 10.0 / std::fabs(p[2]);
    for (double& v : p) v *= scale;
  }
  return {static_cast<float>(p[0] * 1000.0), static_cast<float>(p[1] * 1000.0),
          static_cast<float>(p[2] * 1000.0)};
}

std::expected<std::array<float, 2>, std::string> invert_lens_distortion(
    const ProjectionSetup& setup, const CameraLens& lens, const Vec3d& c) {
  if (!positive(lens.focal_length) || !positive(lens.horizontal_aperture) ||
      !positive(lens.vertical_aperture) || !finite(lens.horizontal_offset) ||
      !finite(lens.vertical_offset)) {
    return std::unexpected(
        "USD camera requires positive finite focal length and filmback, and finite filmback "
        "offsets");
  }
  const ProjectionFrame& frame = setup.frame;
  const double aspect = frame.width * frame.pixel_aspect / frame.height;
  // The camera looks down negative z, so the point must lie in front of it; the margin keeps the
  // divisions by -z away from zero. The aspect is checked here because fit_filmback divides by it.
  if (!finite(c[0]) || !finite(c[1]) || !finite(c[2]) || !positive(aspect) || !(c[2] < -1e-6)) {
    return std::unexpected("Invalid point or image aspect for USD camera projection");
  }
  const auto [w, h] =
      fit_filmback(setup.fit, lens.horizontal_aperture, lens.vertical_aperture, aspect);
  // Focal length and aperture share a unit, which cancels out. A 50 focal length, a width of 36,
  // no offset and the point (1, 0, -10) give 5 / 36 + 0.5, about 0.639. Results outside 0 to 1 are
  // kept, so a light may lie off the plate.
  double u = (lens.focal_length * (c[0] / -c[2]) - lens.horizontal_offset) / w + 0.5;
  double v = (lens.focal_length * (c[1] / -c[2]) - lens.vertical_offset) / h + 0.5;
  if (!finite(u) || !finite(v)) return std::unexpected("USD camera projection overflow");
  if (setup.distortion.model != DistortionModel::None) {
    auto distorted = setup.distortion.model == DistortionModel::NukeXClassicSpherical
                         ? nukex_classic_inverse_spherical(setup.distortion, u, v, frame)
                         : nukex_classic_inverse_anamorphic(setup.distortion, u, v, frame);
    if (!distorted) return std::unexpected(std::move(distorted.error()));
    u = (*distorted)[0];
    v = (*distorted)[1];
  }
  const float uf = static_cast<float>(u), vf = static_cast<float>(v);
  // A value can be finite as a double yet too large for a float, so finiteness is tested again
  // after narrowing.
  if (!std::isfinite(uf) || !std::isfinite(vf)) {
    return std::unexpected("Projected position overflows renderer precision");
  }
  return std::array<float, 2>{uf, vf};
}

}  // namespace zelvik::ofx_plugin
