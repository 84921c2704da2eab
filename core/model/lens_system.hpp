#pragma once
// The lens as an ordered list of optical elements, front to sensor.
//
// Field and variant orders are part of the stored formats: the JSON array form and the compact
// binary form read by position, and variants are stored by their index in the order below.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zelvik::core {

struct FlatLens {
  double aperture_radius_mm = 0.0;
  bool operator==(const FlatLens&) const = default;
};

struct SphericalLens {
  double curvature_radius_mm = 0.0;
  double aperture_radius_mm = 0.0;
  bool operator==(const SphericalLens&) const = default;
};

struct CylindricalLens {
  double curvature_radius_mm = 0.0;
  double aperture_radius_mm = 0.0;
  double axis_deg = 0.0;
  bool operator==(const CylindricalLens&) const = default;
};

// Variants: Flat, Spherical, Cylindrical.
using LensSurface = std::variant<FlatLens, SphericalLens, CylindricalLens>;

struct Bump {
  double scale_x = 5.0;
  double scale_y = 10.0;
  std::uint32_t octaves = 2;
  double strength = 0.001;
  bool operator==(const Bump&) const = default;
};

struct TextureMapping {
  double scale_x = 1.0;
  double scale_y = 1.0;
  bool operator==(const TextureMapping&) const = default;
};

// A reflective section of the lens barrel at its element's axial position.
struct BodyBarrel {
  double radius_mm = 0.0;
  double offset_z_mm = 0.0;
  double forward_ext_mm = 0.0;
  double backward_ext_mm = 0.0;
  std::optional<Bump> bump;
  std::optional<TextureMapping> texture_mapping;
  double texture_strength = 1.0;
  double edge_fade = 0.1;
  double base_reflectance = 0.05;  // also read under the key "eta"
  double fresnel_strength = 1.0;   // also read under the key "k"
  double absorbance = 0.1;
  // Kept in memory only, never stored: a bump or texture mapping switched off in the editor, so
  // switching it on again brings the same values back.
  std::optional<Bump> disabled_bump = std::nullopt;
  std::optional<TextureMapping> disabled_texture_mapping = std::nullopt;
  bool operator==(const BodyBarrel&) const = default;
};

struct Iris {
  std::uint32_t blade_count = 0;
  double default_opening_radius_mm = 0.0;
  double rotation = 0.0;  // degrees
  double roundness = 0.5;
  double sharpness = 1.0;
  bool operator==(const Iris&) const = default;
};

struct SensorElement {
  double effective_width_mm = 0.0;
  double effective_height_mm = 0.0;
  bool operator==(const SensorElement&) const = default;
};

// Variants: LensFace, BodyBarrel, Iris, Sensor.
using ElementKind = std::variant<LensSurface, BodyBarrel, Iris, SensorElement>;

struct Air {
  bool operator==(const Air&) const = default;
};

struct SimpleGlass {
  double ior = 0.0;
  double dispersion = 0.0;
  bool operator==(const SimpleGlass&) const = default;
};

// A fixed refractive index without dispersion; stored as a bare number.
struct RefractiveIndex {
  double value = 0.0;
  bool operator==(const RefractiveIndex&) const = default;
};

struct SellmeierCoefficients {
  double B1 = 0.0;
  double B2 = 0.0;
  double B3 = 0.0;
  double C1 = 0.0;
  double C2 = 0.0;
  double C3 = 0.0;
  bool operator==(const SellmeierCoefficients&) const = default;
};

// Variants: Air, Simple, RefractiveIndex, Sellmeier.
using Material = std::variant<Air, SimpleGlass, RefractiveIndex, SellmeierCoefficients>;

struct Coating {
  double thickness_nm = 0.0;
  double refractive_index = 0.0;
  bool operator==(const Coating&) const = default;
};

// What a lens face had when its kind was last changed away from LensFace.
struct RememberedLensFace {
  LensSurface surface;
  Material material_after;
  std::optional<Coating> coating;
  bool operator==(const RememberedLensFace&) const = default;
};

struct Element {
  double default_separation_mm = 0.0;
  double offset_x_mm = 0.0;
  double offset_y_mm = 0.0;
  ElementKind kind;
  Material material_after;
  std::optional<Coating> coating;
  std::optional<std::string> label;
  // Kept in memory only, never stored: the last parameters of each kind the element has had, so
  // that switching its kind back restores them. Copies (undo snapshots, duplicates) keep them.
  std::optional<Iris> remembered_iris = std::nullopt;
  std::optional<SensorElement> remembered_sensor = std::nullopt;
  std::optional<RememberedLensFace> remembered_lens_face = std::nullopt;
  std::optional<BodyBarrel> remembered_body_barrel = std::nullopt;
  bool operator==(const Element&) const = default;
};

struct LensSystem {
  std::vector<Element> elements;
  std::optional<std::string> label;
  bool operator==(const LensSystem&) const = default;
};

}  // namespace zelvik::core
