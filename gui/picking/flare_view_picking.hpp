#pragma once
// The flare view's pointer picking, without the GUI: mapping a view point into the image and
// onto the sensor, click cycling through overlapping ghosts, and the Shift-hover candidate.

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "core/model/ghost_setups.hpp"

namespace zelvik::gui::picking {

// The view area and the image placed in it.
struct FlareViewGeometry {
  std::array<float, 2> area_center{0, 0};  // points
  std::array<float, 2> area_size{0, 0};    // points
  float zoom = 0.2f;
  std::array<float, 2> pan{0, 0};           // view units
  std::array<float, 2> image_center{0, 0};  // view units
  float image_width = 15.0f;
  float image_height = 15.0f;
};

// (u, v) of a view point in the image, v = 0 at the top; none outside the image.
std::optional<std::array<float, 2>> view_point_to_image(const FlareViewGeometry& view,
                                                        std::array<float, 2> q);

struct SensorFrame {
  float width_mm = 36.0f;
  float height_mm = 24.0f;
  float crop_x = 0.0f;
  float crop_y = 0.0f;
  float offset_x_mm = 0.0f;
  float offset_y_mm = 0.0f;
};

// The sensor-plane point (millimetres) that the hit test takes for an image point.
std::array<float, 2> image_point_to_sensor(const SensorFrame& sensor, std::array<float, 2> uv);

struct ClickPickState {
  std::optional<std::array<float, 2>> position;
  std::vector<core::GhostIdentity> hits;
  std::size_t index = 0;
};

struct HoverPickState {
  std::optional<std::array<float, 2>> position;
  std::vector<core::GhostIdentity> hits;
  std::size_t index = 0;
  std::optional<core::GhostIdentity> candidate;
};

// A click at `position` with its ordered hits: the ghost to select, or none to clear. Clicks
// within 2 points over the same hits cycle through them; a single hit that is already selected
// clears the selection.
std::optional<core::GhostIdentity> click_pick(ClickPickState& state, std::array<float, 2> position,
                                              const std::vector<core::GhostIdentity>& hits,
                                              const std::optional<core::GhostIdentity>& selected);

// -1 (next hit) for a positive wheel sum, +1 (previous hit) for a negative one, else 0.
int hover_wheel_step(float wheel_sum);

// One frame of the Shift-hover preview over `hits` (empty: nothing under the pointer). True
// when the candidate changed, so the highlight is shown and a redraw is asked for.
bool hover_pick(HoverPickState& state, std::array<float, 2> position,
                const std::vector<core::GhostIdentity>& hits, int wheel_step);

// Resets the hover state; true when a candidate was cleared.
bool reset_hover_pick(HoverPickState& state);

// Shift released: the candidate to select (the state is reset), if there is one.
std::optional<core::GhostIdentity> take_hover_candidate(HoverPickState& state);

}  // namespace zelvik::gui::picking
