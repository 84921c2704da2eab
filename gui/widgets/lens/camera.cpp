/*
 * Turns yaw and pitch into a camera basis, fits and moves the camera, and converts points into
 * physical pixels for picks. The fit and the pan both take their axes from orbit_camera_basis, so
 * extents and offsets are measured along the same right and up vectors. Drags and the side/top
 * toggle clear fit_pending and so cancel a waiting fit, while reset_camera sets it again.
 */
#include "gui/widgets/lens/camera.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zelvik::gui::lens {
namespace {

Vec3f normalise(Vec3f v) {
  const float inv = 1.0f / std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  return {v[0] * inv, v[1] * inv, v[2] * inv};
}
Vec3f cross(Vec3f a, Vec3f b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
float dot(Vec3f a, Vec3f b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Saturating float to u32 (NaN gives 0).
std::uint32_t to_u32(float v) {
  if (!(v > 0.0f)) return 0;
  // As a float this literal rounds to 2^32, so whatever passes both tests fits the cast, which
  // would be undefined for larger values.
  if (v >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

}  // namespace

const char* debug_name(RayVizSpectrum spectrum) {
  return spectrum == RayVizSpectrum::Rgb ? "Rgb" : "Laser";
}

CameraBasis orbit_camera_basis(float yaw, float pitch) {
  const float ca = std::cos(yaw), sa = std::sin(yaw), cb = std::cos(pitch), sb = std::sin(pitch);
  const Vec3f f = normalise({ca * cb, -sb, sa * cb});
  Vec3f r{f[2], 0.0f, -f[0]};
  // Looking straight along y, r has no length to normalise, so +x is used, which is also what yaw
  // half_pi gives at lower pitches. Drags stay out of this case: at pitch_limit the cosine is
  // about 0.01 and dot(r, r) about 1e-4.
  if (dot(r, r) < 1e-6f)
    r = {1.0f, 0.0f, 0.0f};
  else
    r = normalise(r);
  return {f, r, normalise(cross(f, r))};
}

void fit_lens_view(LensViewState& state, const LensScene& scene, float width, float height) {
  if (scene.empty()) {
    state.zoom = 1.0f;
  } else {
    const SceneBounds b =
        lens_view_scene_bounds(scene.bodies, scene.barrels, scene.sensor, scene.iris);
    const CameraBasis basis = orbit_camera_basis(state.yaw, state.pitch);
    Vec3f c;
    for (int i = 0; i < 3; ++i) c[i] = (b.min[i] + b.max[i]) * 0.5f;
    float H = 0, V = 0;
    for (int corner = 0; corner < 8; ++corner) {
      Vec3f k;
      // Each bit of corner chooses max or min on one axis: corner 5 (binary 101) takes max x, min
      // y and max z.
      for (int i = 0; i < 3; ++i) k[i] = ((corner >> i) & 1 ? b.max[i] : b.min[i]) - c[i];
      H = std::fmax(H, std::fabs(dot(basis.right, k)));
      V = std::fmax(V, std::fabs(dot(basis.up, k)));
    }
    const float a = height > 0 ? std::fmax(width / height, 0x1p-23f) : 1.0f;
    // Zoom is a half height, so the horizontal extent is divided by the aspect first. With H 0.06,
    // V 0.02 and a 200 by 100 view, the larger is 0.03 and zoom becomes 0.0345.
    state.zoom = std::clamp(1.15f * std::fmax(H / a, V), min_zoom, max_zoom);
  }
  state.pan = {0, 0, 0};
  state.fit_pending = false;
}

void orbit_drag(LensViewState& state, float dx, float dy) {
  float yaw = std::fmod(state.yaw - dx * 3.0f * 0.003f, two_pi);
  if (yaw < 0) yaw += two_pi;
  state.yaw = yaw;
  state.pitch = std::clamp(state.pitch + dy * 3.0f * 0.003f, -pitch_limit, pitch_limit);
  state.fit_pending = false;
}

void zoom_drag(LensViewState& state, float dx, float dy) {
  const float along = (dx * 3.0f) * 0.70710677f + (dy * 3.0f) * -0.70710677f;
  // The exponential makes equal and opposite drags cancel, apart from the clamp, and keeps zoom
  // positive.
  state.zoom = std::clamp(state.zoom * std::exp(along * 0.01f * 0.2f), min_zoom, max_zoom);
  state.fit_pending = false;
}

void pan_drag(LensViewState& state, float dx, float dy) {
  const CameraBasis basis = orbit_camera_basis(state.yaw, state.pitch);
  const float s = state.zoom / 1.5f;
  const float h = dx * 3.0f * -0.003f * s;
  const float v = dy * 3.0f * 0.003f * s;
  for (int i = 0; i < 3; ++i) state.pan[i] += h * basis.right[i] + v * basis.up[i];
  state.fit_pending = false;
}

void reset_camera(LensViewState& state) {
  state.yaw = half_pi;
  state.pitch = half_pi;
  state.zoom = 0.04f;
  state.pan = {0, 0, 0};
  state.fit_pending = true;
}

namespace {
void side_top_distances(const LensViewState& s, float& d_side, float& d_top) {
  const float dy = s.yaw - half_pi;
  d_side = dy * dy + s.pitch * s.pitch;
  d_top = dy * dy + (s.pitch - half_pi) * (s.pitch - half_pi);
}
}  // namespace

const char* view_toggle_label(const LensViewState& state) {
  float d_side, d_top;
  side_top_distances(state, d_side, d_top);
  // Both distances share the yaw term, so pitch alone decides, with the change at a quarter of pi.
  return d_side > d_top ? "Side" : "Top";
}

void toggle_side_top(LensViewState& state) {
  float d_side, d_top;
  side_top_distances(state, d_side, d_top);
  state.yaw = half_pi;
  state.pitch = d_top < d_side ? 0.0f : half_pi;
  state.fit_pending = false;
}

PickRequest pick_request_at(std::array<float, 2> pointer, std::array<float, 2> view_min,
                            std::array<float, 2> size, float pixels_per_point) {
  const float W = size[0] * pixels_per_point, H = size[1] * pixels_per_point;
  float q[2] = {(pointer[0] - view_min[0]) * pixels_per_point,
                (pointer[1] - view_min[1]) * pixels_per_point};
  const float limit[2] = {std::fmax(W - 1.0f, 0.0f), std::fmax(H - 1.0f, 0.0f)};
  for (int i = 0; i < 2; ++i) {
    if (!(q[i] >= 0.0f)) q[i] = 0.0f;
    // A 100 point side at 1.5 pixels per point has 150 pixels, so a pointer on the far edge gives
    // 149.
    q[i] = std::fmin(q[i], limit[i]);
  }
  return {to_u32(std::round(q[0])), to_u32(std::round(q[1])),
          to_u32(std::round(std::fmax(W, 1.0f))), to_u32(std::round(std::fmax(H, 1.0f)))};
}

std::uint32_t physical_pixels(float points, float pixels_per_point) {
  return to_u32(std::round(std::fmax(points * pixels_per_point, 1.0f)));
}

}  // namespace zelvik::gui::lens
