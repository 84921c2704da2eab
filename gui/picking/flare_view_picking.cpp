/*
 * Maps a pointer position to an image coordinate and on to a sensor point, and chooses which of
 * the ghosts found there is picked. The click and hover pickers keep the last position, hit list
 * and index in the caller's state. An event continues from that index only near the last position
 * and with an equal list, order included; otherwise picking restarts at the first hit.
 */
#include "gui/picking/flare_view_picking.hpp"

#include <algorithm>
#include <cmath>

namespace zelvik::gui::picking {

namespace {

constexpr float kTiny = 1.0f / 8388608.0f;  // 2^-23
constexpr float kNear = 2.0f;               // points

// False without a previous position, so a first event starts afresh. Both pickers store each new
// position, so a slow drift still counts as one spot.
bool near(const std::optional<std::array<float, 2>>& previous, std::array<float, 2> current) {
  return previous && std::hypot((*previous)[0] - current[0], (*previous)[1] - current[1]) <= kNear;
}

}  // namespace

std::optional<std::array<float, 2>> view_point_to_image(const FlareViewGeometry& view,
                                                        std::array<float, 2> q) {
  const float w = view.area_size[0], h = view.area_size[1];
  const float aspect = h > 0.0f ? w / h : 1.0f;
  // With a 200 by 100 area, zoom 0.2 and no pan, the top left corner gives nx = -1 and ny = 1,
  // hence px = -10 and py = 5.
  const float nx = 2.0f * (q[0] - view.area_center[0]) / std::max(w, kTiny);
  const float ny = 2.0f * (view.area_center[1] - q[1]) / std::max(h, kTiny);
  const float px = nx * aspect / view.zoom + view.pan[0];
  const float py = ny / view.zoom + view.pan[1];
  const float ix = (px - view.image_center[0]) / std::max(view.image_width, kTiny);
  const float iy = (py - view.image_center[1]) / std::max(view.image_height, kTiny);
  const float u = 0.5f + ix, v = 0.5f - iy;
  // The negated form rejects NaN too.
  if (!(u >= 0.0f && u <= 1.0f && v >= 0.0f && v <= 1.0f)) return std::nullopt;
  return std::array<float, 2>{u, v};
}

std::array<float, 2> image_point_to_sensor(const SensorFrame& s, std::array<float, 2> uv) {
  // u runs against the sensor's x: width 36, crop 0.5, offset 1 and u = 0 give 1 + 0.5 * 0.5 * 36
  // = 10 mm.
  return {s.offset_x_mm + (0.5f - uv[0]) * (1.0f - s.crop_x) * s.width_mm,
          s.offset_y_mm + (uv[1] - 0.5f) * (1.0f - s.crop_y) * s.height_mm};
}

std::optional<core::GhostIdentity> click_pick(ClickPickState& state, std::array<float, 2> position,
                                              const std::vector<core::GhostIdentity>& hits,
                                              const std::optional<core::GhostIdentity>& selected) {
  if (hits.size() == 1 && selected && hits.front() == *selected) {
    state = {position, hits, 0};
    return std::nullopt;
  }
  std::size_t index = 0;
  // After the last of three hits, (2 + 1) % 3 returns to the first.
  if (near(state.position, position) && hits == state.hits && !hits.empty())
    index = (state.index + 1) % hits.size();
  state = {position, hits, index};
  if (hits.empty()) return std::nullopt;
  return hits[index];
}

int hover_wheel_step(float wheel_sum) {
  return wheel_sum > 0.0f ? -1 : wheel_sum < 0.0f ? 1 : 0;
}

bool reset_hover_pick(HoverPickState& state) {
  const bool had = state.candidate.has_value();
  state = {};
  return had;
}

bool hover_pick(HoverPickState& state, std::array<float, 2> position,
                const std::vector<core::GhostIdentity>& hits, int wheel_step) {
  if (hits.empty()) return reset_hover_pick(state);
  bool changed = false;
  const bool same_spot =
      near(state.position, position) && state.hits == hits && state.index < hits.size();
  if (!same_spot) {
    state.hits = hits;
    state.index = 0;
    changed = !state.candidate || !(*state.candidate == hits.front());
    state.candidate = hits.front();
  }
  state.position = position;
  if (wheel_step != 0) {
    const std::ptrdiff_t n = std::ptrdiff_t(state.hits.size());
    // A C++ remainder keeps its sign, hence the added n: a step of 1 from index 0 of 3 gives -1,
    // then 2.
    state.index = std::size_t(((std::ptrdiff_t(state.index) - wheel_step) % n + n) % n);
    state.candidate = state.hits[state.index];
    return true;
  }
  return changed;
}

std::optional<core::GhostIdentity> take_hover_candidate(HoverPickState& state) {
  std::optional<core::GhostIdentity> candidate = state.candidate;
  state = {};
  return candidate;
}

}  // namespace zelvik::gui::picking
