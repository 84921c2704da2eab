#pragma once
// The lens view's orbit camera: the state the editor keeps for the view, the camera basis, the
// fit to the lens, and the pointer gestures with their clamps.

#include <array>
#include <cstdint>

#include "gui/editing/ray_viz_settings.hpp"
#include "gui/widgets/lens/shapes.hpp"

namespace zelvik::gui::lens {

using Vec3f = std::array<float, 3>;

inline constexpr float half_pi = 1.5707964f;
inline constexpr float two_pi = 6.2831855f;
inline constexpr float pitch_limit = 1.5607964f;  // a hair short of straight down
inline constexpr float min_zoom = 0.01f;
inline constexpr float max_zoom = 10.0f;

struct LensViewState {
  float yaw = half_pi;
  float pitch = half_pi;
  float zoom = 0.04f;  // half height of the view, scene units
  Vec3f pan{0, 0, 0};
  bool fit_pending = true;
  float barrel_opacity = 0.5f;
  bool cross_section = true;  // the editor opens on the cut through the lens
};

const char* debug_name(RayVizSpectrum spectrum);

struct CameraBasis {
  Vec3f forward;
  Vec3f right;
  Vec3f up;
};
CameraBasis orbit_camera_basis(float yaw, float pitch);

// Fits zoom to the scene for a view of `width` x `height` points and recentres the pan.
void fit_lens_view(LensViewState& state, const LensScene& scene, float width, float height);

// Pointer drags, in points of this frame.
void orbit_drag(LensViewState& state, float dx, float dy);
void zoom_drag(LensViewState& state, float dx, float dy);
void pan_drag(LensViewState& state, float dx, float dy);

// The camera buttons.
void reset_camera(LensViewState& state);
// "Side" when the view is nearer the top view, else "Top": the view the button switches to.
const char* view_toggle_label(const LensViewState& state);
void toggle_side_top(LensViewState& state);

// The pick pixel and target of a click at `pointer` in a view at `view_min` of `size` points.
struct PickRequest {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  bool operator==(const PickRequest&) const = default;
};
PickRequest pick_request_at(std::array<float, 2> pointer, std::array<float, 2> view_min,
                            std::array<float, 2> size, float pixels_per_point);

// A view size in physical pixels, at least one in each direction.
std::uint32_t physical_pixels(float points, float pixels_per_point);

}  // namespace zelvik::gui::lens
