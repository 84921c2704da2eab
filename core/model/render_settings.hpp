/*
 * Builds one nested value, RenderSettings, out of small records that each carry their own defaults
 * and compare member by member. Where an enum chooses between alternatives, as with the engine and
 * the light type, the settings of both alternatives are stored side by side, so changing the
 * choice loses nothing. The structs hold plain data and check no ranges.
 */
#pragma once
// Every per-preset setting that steers simulation and rendering.
//
// Member initialisers are the defaults that the JSON reader fills in for missing fields; for
// strict records (PinHoleModel, the starburst aperture and imperfections, ScreenSpaceLight,
// Light3D) they are the values the parent record defaults to when the whole record is absent.

#include <array>
#include <cstdint>
#include <optional>

namespace zelvik::core {

// The enumerators have no explicit values and count up from 0. Their order must match the names
// array of the same enum in schema.hpp, so a new one has to be added at the same position in both.
enum class WorkingColorSpace : std::uint32_t { LinearRec709, LinearRec2020, LinearP3D65, AcesCg };
enum class RenderEngine : std::uint32_t { Standard, Legacy };
enum class LightType : std::uint32_t { Light3D, ScreenSpaceLight };

struct SensorWindow {
  float width_mm = 36.0f;
  float height_scale = 1.0f;
  // The default format of 1280 by 720 pixels has a ratio of 16:9.
  std::uint32_t format_width_px = 1280;
  std::uint32_t format_height_px = 720;
  float crop_x = 0.0f;
  float crop_y = 0.0f;
  float offset_x_mm = 0.0f;
  float offset_y_mm = 0.0f;
  bool operator==(const SensorWindow&) const = default;
};

// The schema requires all four fields: a JSON record with just fx is an error, while an absent
// record gives 1, 1, 0, 0.
struct PinHoleModel {
  float fx = 1.0f;
  float fy = 1.0f;
  float px = 0.0f;
  float py = 0.0f;
  bool operator==(const PinHoleModel&) const = default;
};

struct ProjectionSettings {
  // The flag and the stored model are independent fields; setting the flag does not clear
  // pinhole_model.
  bool auto_find_pinhole_parameters = true;
  PinHoleModel pinhole_model;
  bool operator==(const ProjectionSettings&) const = default;
};

struct ImageSettings {
  float exposure = 1.0f;
  bool highlight_limit_enabled = false;
  float clamping = 20.0f;
  bool median_filter = false;
  // Each enabled flag is separate from its strength, so a filter can be switched off and on again
  // without losing the strength.
  bool dark_pixel_filter_enabled = true;
  float dark_pixel_filter_strength = 0.4f;
  bool diffraction_filter = false;
  float diffraction_filter_strength = 0.0f;
  bool operator==(const ImageSettings&) const = default;
};

struct SimulationSettings {
  std::uint64_t wavelength_count = 6;
  std::uint64_t instance_count = 3;
  bool operator==(const SimulationSettings&) const = default;
};

struct StandardRenderSettings {
  std::uint32_t spectral_interpolation_steps = 7;
  std::uint32_t quality = 30;
  std::uint32_t ghost_batch_size = 64;
  bool additional_refinement = false;
  bool operator==(const StandardRenderSettings&) const = default;
};

struct QualitySettings {
  float smallest_detail_size = 10.0f;
  std::uint64_t refinement_steps = 2;
  std::uint64_t sampling_density = 10;
  bool operator==(const QualitySettings&) const = default;
};

struct LegacyRenderSettings {
  QualitySettings quality;
  bool operator==(const LegacyRenderSettings&) const = default;
};

// Both engines' settings are kept whatever engine says, and both take part in equality.
struct RendererSettings {
  RenderEngine engine = RenderEngine::Standard;
  StandardRenderSettings standard;
  LegacyRenderSettings legacy;
  bool operator==(const RendererSettings&) const = default;
};

// Apart from use_lens_system_aperture, the fields are required by the schema once the record is
// present, so these initialisers count just when the whole record is missing.
struct StarburstApertureSettings {
  bool use_lens_system_aperture = true;
  float radius = 0.8f;
  std::uint32_t blade_count = 6;
  float rotation_deg = 0.0f;
  float roundness = 0.0f;
  bool operator==(const StarburstApertureSettings&) const = default;
};

struct StarburstImperfectionSettings {
  float strength = 0.55f;
  float density = 0.5f;
  float scale = 1.27f;
  std::uint32_t seed = 0;
  float rotation_deg = 24.0f;
  bool operator==(const StarburstImperfectionSettings&) const = default;
};

struct StarburstDirectionalBlurSettings {
  float strength = 0.32f;
  bool operator==(const StarburstDirectionalBlurSettings&) const = default;
};

struct StarburstPlacementSettings {
  float center_x = 0.5f;
  float center_y = 0.5f;
  float scale = 1.0f;
  float aspect = 1.0f;
  bool operator==(const StarburstPlacementSettings&) const = default;
};

struct StarburstSettings {
  bool enabled = false;
  // The default is a power of two, 2^12; nothing in this type enforces that.
  std::uint32_t fft_size = 4096;
  StarburstApertureSettings aperture;
  StarburstImperfectionSettings imperfections;
  float chromatic_aberration = 0.03f;
  StarburstDirectionalBlurSettings blur;
  StarburstPlacementSettings placement;
  float brightness = 1.48f;
  float gamma = 0.93f;
  float fade = 1.0f;
  float clamping = 20.0f;
  bool operator==(const StarburstSettings&) const = default;
};

struct GlowPlacementSettings {
  float scale = 0.8f;
  float aspect = 1.0f;
  bool operator==(const GlowPlacementSettings&) const = default;
};

struct GlowSettings {
  bool enabled = true;
  GlowPlacementSettings placement;
  float brightness = 0.25f;
  float gamma = 0.65f;
  bool operator==(const GlowSettings&) const = default;
};

struct ScreenSpaceLight {
  float x = 0.4f;  // 0 left, 1 right
  float y = 0.4f;  // 0 bottom, 1 top
  float d = 100.0f;
  bool operator==(const ScreenSpaceLight&) const = default;
};

struct Light3D {
  float x = 0.3f;
  float y = 0.3f;
  float z = -100.0f;
  bool operator==(const Light3D&) const = default;
};

// The default direction is a unit vector along the first axis, and the default radius of 8 is
// twice the sigma of 4.
struct LightBlur {
  std::array<float, 2> direction{1.0f, 0.0f};
  float radius = 8.0f;
  float sigma = 4.0f;
  float sigma_minor = 4.0f;
  bool operator==(const LightBlur&) const = default;
};

struct LightSettings {
  std::array<float, 3> color{1.0f, 1.0f, 1.0f};
  float strength = 1.0f;
  // Empty by default, which is not the same as a LightBlur holding its defaults: the first has no
  // blur record, the second has one with radius 8.
  std::optional<LightBlur> blur;
  bool operator==(const LightSettings&) const = default;
};

struct RenderSettings {
  WorkingColorSpace working_color_space = WorkingColorSpace::AcesCg;
  SensorWindow sensor_window;
  ProjectionSettings projection;
  ImageSettings image;
  SimulationSettings simulation;
  RendererSettings rendering;
  StarburstSettings starburst;
  GlowSettings glow;
  ScreenSpaceLight screen_light;
  Light3D light_3d;
  // This default is the enumerator with value 1, so a zeroed light_type would mean Light3D
  // instead.
  LightType light_type = LightType::ScreenSpaceLight;
  LightSettings light;
  // Floats are compared exactly, with no tolerance, and a NaN in any field makes the settings
  // unequal even to themselves. Values of the engine or light type not in use count as well.
  bool operator==(const RenderSettings&) const = default;
};

}  // namespace zelvik::core
