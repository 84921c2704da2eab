// The two-coefficient radial plate model and its numeric inversion. The inversion runs for
// every light on every frame: it allocates nothing and every loop has a fixed bound.

#include "ofx-plugin/plugins/zelvik/usd_lights/projection.hpp"

#include <algorithm>
#include <cmath>

namespace zelvik::ofx_plugin {
namespace {

constexpr const char* kSphericalDomain =
    "Projected light is outside the invertible NukeX Classic distortion domain";
constexpr const char* kAnamorphicDomain =
    "Projected light is outside the invertible NukeX Classic anamorphic distortion domain";

bool finite(double v) {
  return std::isfinite(v);
}

// Positive finite roots of a s^2 + b s + c, the smallest kept in `best`.
void smallest_positive_root(double a, double b, double c, double& best) {
  const auto keep = [&best](double root) {
    if (finite(root) && root > 0.0) best = std::min(best, root);
  };
  // With a at zero the equation is linear with the one root -c / b. If b is zero too, c being 1 in
  // both callers makes that an infinity, which keep rejects, so best stays as it was.
  if (a == 0.0) {
    keep(-c / b);
    return;
  }
  const double disc = b * b - 4.0 * a * c;
  if (disc < 0.0) return;
  // Giving the square root the sign of b makes the two terms add instead of cancel, so q keeps its
  // precision when b * b dwarfs 4ac; the other root then comes from c / q. For a = 1, b = -3, c =
  // 2: disc = 1, q = 2, and the roots are 2 and 1.
  const double sign = b < 0.0 ? -1.0 : 1.0;
  const double q = -(b + sign * std::sqrt(disc)) / 2.0;
  keep(q / a);
  keep(c / q);
}

struct Normalised {
  double x = 0.0, y = 0.0;
};

// Maps plate fractions, with 0.5 at the image centre, to model units measured from the distortion
// centre. For 1920 x 1080, square pixels and Maximum, unit is 960, so with cx = cy = 0 the point
// (1, 1) becomes (1, 0.5625). plate_from_normalised is the inverse, so the two must change
// together.
Normalised normalised(const DistortionReference& ref, const LensDistortion& d, double u, double v) {
  return {(u - 0.5) * ref.width / ref.unit - d.cx, (v - 0.5) * ref.height / ref.unit - d.cy};
}

std::array<double, 2> plate_from_normalised(const DistortionReference& ref, const LensDistortion& d,
                                            double x, double y) {
  return {ref.unit * (d.cx + x) / ref.width + 0.5, ref.unit * (d.cy + y) / ref.height + 0.5};
}

}  // namespace

std::expected<DistortionModel, std::string> distortion_model_from_choice(int index) {
  switch (index) {
    case 0:
      return DistortionModel::None;
    case 1:
      return DistortionModel::NukeXClassicSpherical;
    case 2:
      return DistortionModel::NukeXClassicAnamorphic;
    default:
      return std::unexpected("Invalid USD distortion model");
  }
}

std::expected<DistortionNormalization, std::string> distortion_normalization_from_choice(
    int index) {
  switch (index) {
    case 0:
      return DistortionNormalization::Maximum;
    case 1:
      return DistortionNormalization::Width;
    case 2:
      return DistortionNormalization::Height;
    case 3:
      return DistortionNormalization::Diagonal;
    default:
      return std::unexpected("Invalid distortion normalization");
  }
}

std::expected<void, std::string> check_projection_frame(const ProjectionFrame& frame) {
  const auto positive = [](double v) { return finite(v) && v > 0.0; };
  // The product is tested as well, because two finite factors can still overflow and
  // distortion_reference uses that product as its width.
  if (!positive(frame.width) || !positive(frame.height) || !positive(frame.pixel_aspect) ||
      !finite(frame.width * frame.pixel_aspect)) {
    return std::unexpected("Projection requires positive finite image dimensions and pixel aspect");
  }
  return {};
}

std::expected<DistortionReference, std::string> distortion_reference(const LensDistortion& d,
                                                                     const ProjectionFrame& frame) {
  if (auto ok = check_projection_frame(frame); !ok) return std::unexpected(ok.error());
  if (!finite(d.k1) || !finite(d.k2) || !finite(d.cx) || !finite(d.cy)) {
    return std::unexpected("Distortion coefficients and centre must be finite");
  }
  if (d.model == DistortionModel::NukeXClassicAnamorphic) {
    const double s = d.squeeze;
    // The coefficients are also tested after division by the squeeze, since a tiny squeeze can
    // overflow values that are finite by themselves.
    if (!(finite(s) && s > 0.0) || !finite(d.ax) || !finite(d.ay) || !finite(d.k1 / s) ||
        !finite(d.k2 / s) || !finite(d.ax / s)) {
      return std::unexpected(
          "Anamorphic squeeze must be positive and finite, and effective distortion "
          "coefficients must be finite");
    }
  }
  // Correcting the width by the pixel aspect gives x and y one common scale: a 2048 wide frame
  // with aspect 2 counts as 4096. Half of the chosen extent becomes the unit length.
  const double w = frame.width * frame.pixel_aspect;
  const double h = frame.height;
  double extent = 0.0;
  switch (d.normalization) {
    case DistortionNormalization::Maximum:
      extent = std::max(w, h);
      break;
    case DistortionNormalization::Width:
      extent = w;
      break;
    case DistortionNormalization::Height:
      extent = h;
      break;
    case DistortionNormalization::Diagonal:
      extent = std::sqrt(w * w + h * h);
      break;
  }
  return DistortionReference{w, h, 0.5 * extent};
}

// Forward model: divides each coordinate by its own polynomial and returns the analytic Jacobian
// of that mapping, which the anamorphic inverse needs for its Newton steps. Callers must test
// valid before they use the other fields.
DistortSample nukex_classic_distort(const LensDistortion& d, double x, double y) {
  DistortSample out;
  const double s = d.squeeze;
  const double r2 = x * x + y * y;
  const double p = d.k1 * r2 + d.k2 * r2 * r2;
  // l * x and l * y are the partial derivatives of p, which depends on x and y through r2 alone.
  const double l = 2.0 * (d.k1 + 2.0 * d.k2 * r2);
  const double dx = 1.0 + (d.ax * y * y + p) / s;
  const double dy = 1.0 + p + d.ay * x * x;
  if (!(finite(dx) && dx > 0.0) || !(finite(dy) && dy > 0.0)) return out;
  const double j00 = (dx - l * x * x / s) / (dx * dx);
  const double j01 = -x * y * (2.0 * d.ax + l) / (s * dx * dx);
  const double j10 = -x * y * (2.0 * d.ay + l) / (dy * dy);
  const double j11 = (dy - l * y * y) / (dy * dy);
  if (!finite(j00) || !finite(j01) || !finite(j10) || !finite(j11)) return out;
  out.undistorted = {x / dx, y / dy};
  out.jacobian = {j00, j01, j10, j11};
  // A point counts only where both diagonal terms are positive and the determinant exceeds 1e-14.
  // That keeps the Newton solve off folds and its division by the determinant away from zero.
  out.valid = j00 > 0.0 && j11 > 0.0 && j00 * j11 - j01 * j10 > 1e-14;
  return out;
}

std::expected<std::array<double, 2>, std::string> nukex_classic_inverse_spherical(
    const LensDistortion& d, double u, double v, const ProjectionFrame& frame) {
  auto ref = distortion_reference(d, frame);
  if (!ref) return std::unexpected(ref.error());
  const Normalised p = normalised(*ref, d, u, v);
  const double dist = std::hypot(p.x, p.y);
  if (dist == 0.0 || (d.k1 == 0.0 && d.k2 == 0.0)) return std::array<double, 2>{u, v};
  if (!finite(dist)) return std::unexpected(kSphericalDomain);

  // Past the first root of the denominator, or where r / (1 + P) stops growing, the model
  // folds back and has no unique inverse.
  double smallest = INFINITY;
  // Both polynomials are in s = r * r: the first is the denominator, the second the numerator of
  // the derivative of r / (1 + P), which is 1 - k1 s - 3 k2 s^2. With k1 = 0.1 and k2 = 0 they
  // give s = -10, which is rejected, and s = 10, so rho is just under 3.162.
  smallest_positive_root(d.k2, d.k1, 1.0, smallest);
  smallest_positive_root(-3.0 * d.k2, -d.k1, 1.0, smallest);
  const double rho = finite(smallest) ? std::sqrt(smallest) * 0.9999999999 : INFINITY;

  const auto denominator = [&d](double t) { return t * t * (d.k2 * t * t + d.k1) + 1.0; };
  const auto valid = [](double den) { return finite(den) && den > 0.0; };
  // The upper bound starts near the given radius and doubles until its image reaches dist, without
  // passing rho. Once t sits at rho, next is no longer greater than t and the point is reported as
  // outside the domain.
  double t = std::min(rho, std::max(dist, 1e-6));
  int doublings = 0;
  while (true) {
    const double den = denominator(t);
    if (valid(den) && t / den >= dist) break;
    if (doublings == 128) return std::unexpected(kSphericalDomain);
    const double next = std::min(2.0 * t, rho);
    if (!finite(next) || !(next > t)) return std::unexpected(kSphericalDomain);
    t = next;
    ++doublings;
  }
  double lo = 0.0, hi = t;
  // The mapping rises up to rho, so the solution stays between lo and hi while each pass halves
  // the gap.
  for (int i = 0; i < 96; ++i) {
    const double m = (hi - lo) * 0.5 + lo;
    const double den = denominator(m);
    if (!valid(den)) return std::unexpected(kSphericalDomain);
    if (dist > m / den) {
      lo = m;
    } else {
      hi = m;
    }
  }
  const double r = (hi - lo) * 0.5 + lo;
  const double scale = r / dist;
  const auto out = plate_from_normalised(*ref, d, p.x * scale, p.y * scale);
  if (!finite(out[0]) || !finite(out[1])) return std::unexpected(kSphericalDomain);
  return out;
}

std::expected<std::array<double, 2>, std::string> nukex_classic_inverse_anamorphic(
    const LensDistortion& d, double u, double v, const ProjectionFrame& frame) {
  auto ref = distortion_reference(d, frame);
  if (!ref) return std::unexpected(ref.error());
  // Without squeeze or asymmetry both denominators equal 1 + p, so the bracketed radial solve
  // inverts the same mapping.
  if (d.squeeze == 1.0 && d.ax == 0.0 && d.ay == 0.0) {
    LensDistortion spherical = d;
    spherical.model = DistortionModel::NukeXClassicSpherical;
    return nukex_classic_inverse_spherical(spherical, u, v, frame);
  }
  const Normalised p = normalised(*ref, d, u, v);
  if (!finite(p.x) || !finite(p.y)) return std::unexpected(kAnamorphicDomain);
  if ((p.x == 0.0 && p.y == 0.0) || (d.k1 == 0.0 && d.k2 == 0.0 && d.ax == 0.0 && d.ay == 0.0)) {
    return std::array<double, 2>{u, v};
  }

  // Continuation from the centre: each target is close to the last solution, so damped
  // Newton steps stay on the branch through the origin.
  double qx = 0.0, qy = 0.0;
  for (int i = 1; i <= 64; ++i) {
    // 0.015625 is 1 / 64, so the last of the 64 targets is the requested point itself.
    const double tx = p.x * i * 0.015625, ty = p.y * i * 0.015625;
    const double tolerance = (std::hypot(tx, ty) + 1.0) * 1e-12;
    int updates = 0;
    while (true) {
      const DistortSample here = nukex_classic_distort(d, qx, qy);
      if (!here.valid) return std::unexpected(kAnamorphicDomain);
      const double ex = here.undistorted[0] - tx, ey = here.undistorted[1] - ty;
      const double error = std::hypot(ex, ey);
      if (error <= tolerance) break;
      // The limit comes after the convergence test, so the result of the 48th update can still be
      // accepted.
      if (updates == 48) return std::unexpected(kAnamorphicDomain);
      const auto& j = here.jacobian;
      const double det = j[0] * j[3] - j[1] * j[2];
      const double sx = (j[3] * ex - j[1] * ey) / det;
      const double sy = (-j[2] * ex + j[0] * ey) / det;
      double lambda = 1.0;
      bool accepted = false;
      // The full Newton step is tried first and then halved until it lowers the error. Eight
      // samples along the segment must be valid too, which rejects steps that would cross a fold
      // they hit and land on another branch.
      for (int trial = 0; trial < 32 && !accepted; ++trial, lambda *= 0.5) {
        const double cx = qx - lambda * sx, cy = qy - lambda * sy;
        bool path_valid = true;
        for (int k = 1; k <= 8 && path_valid; ++k) {
          const double f = k / 8.0;
          path_valid = nukex_classic_distort(d, qx + f * (cx - qx), qy + f * (cy - qy)).valid;
        }
        if (!path_valid) continue;
        const DistortSample at_candidate = nukex_classic_distort(d, cx, cy);
        if (!at_candidate.valid) continue;
        const double next_error =
            std::hypot(at_candidate.undistorted[0] - tx, at_candidate.undistorted[1] - ty);
        if (next_error < error) {
          qx = cx;
          qy = cy;
          accepted = true;
        }
      }
      if (!accepted) return std::unexpected(kAnamorphicDomain);
      ++updates;
    }
  }
  const auto out = plate_from_normalised(*ref, d, qx, qy);
  if (!finite(out[0]) || !finite(out[1])) return std::unexpected(kAnamorphicDomain);
  return out;
}

std::expected<std::array<double, 2>, std::string> nukex_classic_undistort_plate(
    const LensDistortion& d, double u, double v, const ProjectionFrame& frame) {
  auto ref = distortion_reference(d, frame);
  if (!ref) return std::unexpected(ref.error());
  const Normalised q = normalised(*ref, d, u, v);
  if (d.model == DistortionModel::NukeXClassicAnamorphic) {
    const DistortSample s = nukex_classic_distort(d, q.x, q.y);
    if (!s.valid) return std::unexpected(kAnamorphicDomain);
    return plate_from_normalised(*ref, d, s.undistorted[0], s.undistorted[1]);
  }
  // Any other model value takes the radial formula. With k1 and k2 at zero, den is 1 and the point
  // stays where it was.
  const double r2 = q.x * q.x + q.y * q.y;
  const double den = 1.0 + d.k1 * r2 + d.k2 * r2 * r2;
  return plate_from_normalised(*ref, d, q.x / den, q.y / den);
}

}  // namespace zelvik::ofx_plugin
