#pragma once
// The uniform records the renderer's shaders read. Each mirrors a GLSL block with explicit
// offsets; all scalars are 32-bit little-endian and every byte not named is zero, so a
// value-initialised record is a valid all-zero record.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zelvik::core {

static_assert(std::endian::native == std::endian::little);

using ColorRows = std::array<std::array<float, 4>, 3>;

// Ghost draw binding 0 (vertex and fragment).
struct DrawSettings {
  float offset_x_mm = 0.0f;
  float offset_y_mm = 0.0f;
  float half_width_mm = 0.0f;
  float half_height_mm = 0.0f;
  std::uint32_t instance_count = 0;
  std::uint32_t padding = 0;
  // The scene's pixels, which the draw by area of small triangles reads (the ghost draw pass
  // writes them).
  float target_width_px = 0.0f;
  float target_height_px = 0.0f;
};
static_assert(sizeof(DrawSettings) == 32);
static_assert(offsetof(DrawSettings, target_width_px) == 24);
static_assert(offsetof(DrawSettings, half_width_mm) == 8);
static_assert(offsetof(DrawSettings, instance_count) == 16);

// A ghost draw's first instance is its instance count times this (above any count a frame
// allows), so that runs of one ghost's triangles can be drawn with fewer instances than others
// under the same tweak record. The ghost draw shader holds the same number.
inline constexpr std::uint32_t kInstanceCountStride = 2048;

// Ghost draw binding 1, one per ghost at the tweak stride, chosen by a dynamic offset.
struct GhostTweakRecord {
  float brightness = 1.0f;
  std::uint32_t instance_count = 0;  // of the ghost's draw; 0 draws as 1
  std::uint32_t padding0[2] = {0, 0};
  std::uint32_t iris_crossings = 0;
  std::uint32_t padding1[3] = {0, 0, 0};
  std::uint32_t selected = 0;
  std::uint32_t padding2[3] = {0, 0, 0};
  std::uint32_t kind = 0;
  std::uint32_t padding3[3] = {0, 0, 0};
  float barrel_texture_strength = 0.0f;
  float barrel_edge_fade = 0.1f;
  std::uint32_t padding4[2] = {0, 0};
  ColorRows color_matrix = {};
};
static_assert(sizeof(GhostTweakRecord) == 128);
static_assert(offsetof(GhostTweakRecord, instance_count) == 4);
static_assert(offsetof(GhostTweakRecord, iris_crossings) == 16);
static_assert(offsetof(GhostTweakRecord, selected) == 32);
static_assert(offsetof(GhostTweakRecord, kind) == 48);
static_assert(offsetof(GhostTweakRecord, barrel_texture_strength) == 64);
static_assert(offsetof(GhostTweakRecord, barrel_edge_fade) == 68);
static_assert(offsetof(GhostTweakRecord, color_matrix) == 80);

// Ghost draw binding 2: the first iris of the lens system.
struct IrisSettings {
  std::uint32_t present = 0;
  std::uint32_t padding0[3] = {0, 0, 0};
  float blade_count = 0.0f;
  float opening_radius_mm = 0.0f;
  float roundness = 0.0f;
  float rotation_rad = 0.0f;
  float edge_sharpness = 0.0f;
  std::uint32_t padding1[3] = {0, 0, 0};
};
static_assert(sizeof(IrisSettings) == 48);
static_assert(offsetof(IrisSettings, blade_count) == 16);
static_assert(offsetof(IrisSettings, edge_sharpness) == 32);

// Ghost draw binding 3: which input textures are present and how they are mapped.
struct TextureSettings {
  std::uint32_t flags = 0;
  std::uint32_t padding[3] = {0, 0, 0};
  std::array<float, 4> dirt_map_mapping = {};
  std::array<float, 4> iris_mapping = {};
  std::array<float, 4> barrel_mapping = {};
};
static_assert(sizeof(TextureSettings) == 64);
static_assert(offsetof(TextureSettings, dirt_map_mapping) == 16);
static_assert(offsetof(TextureSettings, iris_mapping) == 32);
static_assert(offsetof(TextureSettings, barrel_mapping) == 48);

inline constexpr std::uint32_t kTextureFlagDirtMap = 1u << 0;
inline constexpr std::uint32_t kTextureFlagIris = 1u << 1;
inline constexpr std::uint32_t kTextureFlagBarrel = 1u << 2;

// The post-process pass: exposure, highlight limit, window margins and the XYZ-to-working-RGB
// matrix.
struct PostProcessImageSettings {
  float exposure = 0.0f;  // exposure squared times 100
  float clamping = 0.0f;
  std::uint32_t highlight_limit_enabled = 0;
  std::uint32_t padding0 = 0;
  std::uint32_t margin_x = 0;
  std::uint32_t margin_y = 0;
  std::uint32_t padding1[2] = {0, 0};
  ColorRows xyz_to_rgb = {};
};
static_assert(sizeof(PostProcessImageSettings) == 80);
static_assert(offsetof(PostProcessImageSettings, highlight_limit_enabled) == 8);
static_assert(offsetof(PostProcessImageSettings, margin_x) == 16);
static_assert(offsetof(PostProcessImageSettings, xyz_to_rgb) == 32);

template <typename T>
std::span<const std::byte> record_bytes(const T& record) {
  return std::as_bytes(std::span(&record, 1));
}

}  // namespace zelvik::core
