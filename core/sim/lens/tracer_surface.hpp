#pragma once
// The single-precision per-element form of a lens system that the tracer reads.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/model/lens_system.hpp"
#include "core/sim/optics/medium.hpp"

namespace zelvik::core {

// Codes shared with the surface evaluation and the GPU scene.
enum class SurfaceShape : std::uint32_t { Spherical = 0, Cylindrical = 1, Barrel = 2, Flat = 3 };

struct SurfaceCoating {
  float thickness_nm = 0.0f;
  float refractive_index = 0.0f;
};

struct LensFaceSurface {
  std::optional<SurfaceCoating> coating;
  TracerMedium medium;  // after this face, towards the sensor
  SurfaceShape shape = SurfaceShape::Spherical;
  float offset_x_mm = 0.0f;
  float offset_y_mm = 0.0f;
  float z_mm = 0.0f;
  float radius_mm = 0.0f;           // curvature radius; for a flat face its aperture radius
  float aperture_radius_mm = 0.0f;  // unused by flat faces
  float axis_deg = 0.0f;            // cylindrical faces only
  bool is_first = false;
};

struct SurfaceBump {
  float scale_x = 0.0f;
  float scale_y = 0.0f;
  std::uint32_t octaves = 0;
  float strength = 0.0f;
};

struct SurfaceTextureMapping {
  float scale_x = 1.0f;
  float scale_y = 1.0f;
};

struct BarrelSurface {
  std::optional<SurfaceBump> bump;
  std::optional<SurfaceTextureMapping> texture_mapping;
  SurfaceShape shape = SurfaceShape::Barrel;
  float offset_x_mm = 0.0f;
  float offset_y_mm = 0.0f;
  float z_mm = 0.0f;  // includes the barrel's own axial offset
  float radius_mm = 0.0f;
  float forward_ext_mm = 0.0f;
  float backward_ext_mm = 0.0f;
  float base_reflectance = 0.0f;
  float fresnel_strength = 0.0f;
  float absorbance = 0.0f;
  float texture_strength = 0.0f;
  float edge_fade = 0.0f;
  bool is_first = false;
};

// An iris (a, b = element offsets) or the sensor (a, b = effective width and height).
struct StopSurface {
  bool is_sensor = false;
  float z_mm = 0.0f;
  float a = 0.0f;
  float b = 0.0f;
  bool is_first = false;
};

// Variants: lens face, barrel, stop.
using TracerSurface = std::variant<LensFaceSurface, BarrelSurface, StopSurface>;

// The aperture radius that bounds a face: `radius_mm` for a flat face.
inline float face_aperture(const LensFaceSurface& face) {
  return face.shape == SurfaceShape::Flat ? face.radius_mm : face.aperture_radius_mm;
}

inline bool is_lens_face(const TracerSurface& s) {
  return std::holds_alternative<LensFaceSurface>(s);
}

inline float surface_z(const TracerSurface& s) {
  return std::visit([](const auto& v) { return v.z_mm; }, s);
}

// One surface per element, same order, with the axial positions accumulated in single precision.
std::vector<TracerSurface> build_tracer_surfaces(std::span<const Element> elements);

}  // namespace zelvik::core
