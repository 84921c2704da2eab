#pragma once
// The lens cross-section scene as the GPU reads it: one record per glass body, body barrel, the
// iris and the sensor, packed exactly as the lens-view shaders declare them, and the box that
// holds them all (for fitting the camera). Scene units are millimetres x 0.002 with the axis
// order (optical axis, y, x).

#include <array>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "core/model/lens_system.hpp"

namespace zelvik::gui::lens {

inline constexpr float scene_units_per_mm = 0.002f;

struct SurfaceShape {
  float plane_z = 0;
  float center_z = 0;
  float radius = 0;
  float axis_sin = 0;
  float axis_cos = 0;
  std::uint32_t kind = 0;
  float offset_x = 0;
  float offset_y = 0;
};

// Surface codes: flat 0/1, spherical 2..5, cylindrical 6..9 (front/back and curvature sign).
struct LensBodyShape {
  SurfaceShape front;
  SurfaceShape back;
  float rim_origin_x = 0;
  float rim_origin_y = 0;
  float rim_origin_z = 0;
  float rim_dir_x = 0;
  float rim_dir_y = 0;
  float rim_dir_z = 0;
  float rim_radius = 0;
  float rim_half_angle = 0;
  std::uint32_t rim_is_cone = 0;
  std::uint32_t reserved0[3] = {0, 0, 0};
  float z_front = 0;
  float z_back = 0;
  float max_aperture = 0;
  float refractive_index = 0;
  std::uint32_t front_element = 0;
  std::uint32_t back_element = 0;
  std::uint32_t reserved1[2] = {0, 0};
};

struct BarrelShape {
  float offset_x = 0;
  float offset_y = 0;
  float center_z = 0;
  float radius = 0;
  float forward_extent = 0;
  float backward_extent = 0;
  std::uint32_t element_index = 0;
  std::uint32_t reserved = 0;
};

// All zero: no iris.
struct IrisShape {
  float x = 0;
  float y = 0;
  float z = 0;
  float inner_radius = 0;
  float outer_radius = 0;
  float half_thickness = 0;
  std::uint32_t present = 0;
  std::uint32_t element_index = 0;
  std::uint32_t reserved[2] = {0, 0};
};

// All zero: no sensor.
struct SensorShape {
  float x = 0;
  float y = 0;
  float z = 0;
  float half_width = 0;
  float half_height = 0;
  float half_thickness = 0;
  std::uint32_t present = 0;
  std::uint32_t visible = 0;
  std::uint32_t element_index = 0;
  std::uint32_t reserved = 0;
};

// min axis, min y, min x, max axis, max y, max x (scene units).
struct SceneBounds {
  std::array<float, 3> min{1e9f, 1e9f, 1e9f};
  std::array<float, 3> max{-1e9f, -1e9f, -1e9f};
};

static_assert(sizeof(SurfaceShape) == 32 && sizeof(LensBodyShape) == 144);
static_assert(sizeof(BarrelShape) == 32 && sizeof(IrisShape) == 40 && sizeof(SensorShape) == 40);
static_assert(sizeof(SceneBounds) == 24);
static_assert(std::is_trivially_copyable_v<LensBodyShape> &&
              std::is_trivially_copyable_v<SceneBounds>);

using Elements = std::span<const core::Element>;

std::vector<LensBodyShape> lens_view_glass_instances(Elements elements);
std::vector<BarrelShape> lens_view_body_barrel_instances(Elements elements);
IrisShape lens_view_iris_instance(Elements elements);
SensorShape lens_view_sensor_instances(Elements elements);
SceneBounds lens_view_scene_bounds(std::span<const LensBodyShape> bodies,
                                   std::span<const BarrelShape> barrels, const SensorShape& sensor,
                                   const IrisShape& iris);

// The four shape sets of one element list.
struct LensScene {
  std::vector<LensBodyShape> bodies;
  std::vector<BarrelShape> barrels;
  SensorShape sensor;
  IrisShape iris;
  bool empty() const {
    return bodies.empty() && barrels.empty() && sensor.present == 0 && iris.present == 0;
  }
};
LensScene build_lens_scene(Elements elements);

// Half of the single-precision sum of all separations: the centring shift of the axis.
float lens_half_length(Elements elements);

}  // namespace zelvik::gui::lens
