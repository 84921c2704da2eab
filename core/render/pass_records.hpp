#pragma once
// Parameter records of the image passes, and the pure computations that fill them. Every record
// is little-endian 32-bit scalars with all unnamed bytes zero.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/model/render_settings.hpp"
#include "core/render/image_passes.hpp"

namespace zelvik::core {

struct DarkPixelParams {
  float strength = 0.0f;
  std::uint32_t padding[3] = {0, 0, 0};
};
static_assert(sizeof(DarkPixelParams) == 16);

struct RealAdjustParams {
  float a = 0.0f;
  float b = 0.0f;
  float mode = 0.0f;
  std::uint32_t padding = 0;
};
static_assert(sizeof(RealAdjustParams) == 16);

struct ChirpParams {
  float coefficient = 0.0f;
  float nx = 0.0f;
  float ny = 0.0f;
  std::uint32_t padding0 = 0;
  float scale_re = 0.0f;
  float scale_im = 0.0f;
  std::uint32_t padding1[2] = {0, 0};
};
static_assert(sizeof(ChirpParams) == 32);

struct FftStage {
  std::uint32_t span = 0;
  std::uint32_t axis_midpoint = 0;
  float scale = 1.0f;
  std::uint8_t horizontal = 0;
  std::uint8_t inverse = 0;
  bool operator==(const FftStage&) const = default;
};

struct FftStageParams {
  float span = 0.0f;
  float axis_midpoint = 0.0f;
  float half_span = 0.0f;
  float horizontal = 0.0f;
  float inverse = 0.0f;
  float scale = 0.0f;
  std::uint32_t padding[2] = {0, 0};
};
static_assert(sizeof(FftStageParams) == 32);

// Re-indexing: 0 copy, 1 half shift in both axes, 2 reflection in both axes.
struct RemapParams {
  float mode = 0.0f;
  std::uint32_t padding[3] = {0, 0, 0};
};
static_assert(sizeof(RemapParams) == 16);

struct ApertureParams {
  float radius = 0.0f;
  float blade_count = 0.0f;
  float rotation = 0.0f;
  float roundness = 0.0f;
  float channel_scale[3] = {0.0f, 0.0f, 0.0f};
  std::uint32_t padding0 = 0;
  float imperfection_strength = 0.0f;
  float imperfection_density = 0.0f;
  float imperfection_scale = 0.0f;
  float imperfection_rotation = 0.0f;
  std::uint32_t seed = 0;
  std::uint32_t padding1[3] = {0, 0, 0};
  float width = 0.0f;
  float height = 0.0f;
  std::uint32_t padding2[2] = {0, 0};
};
static_assert(sizeof(ApertureParams) == 80);

struct StarburstBlurParams {
  float strength = 0.0f;
  std::uint32_t padding[3] = {0, 0, 0};
  float brightness = 0.0f;
  float gamma = 0.0f;
  float fade = 0.0f;
  float clamping = 0.0f;
};
static_assert(sizeof(StarburstBlurParams) == 32);

struct StarburstCompositeParams {
  float center_x = 0.0f;
  float center_y = 0.0f;
  float extent_x = 0.0f;
  float extent_y = 0.0f;
  float target_width = 0.0f;
  float target_height = 0.0f;
  float fft_width = 0.0f;
  float fft_height = 0.0f;
  float frame_width = 0.0f;
  float frame_height = 0.0f;
  // Pattern texels per output pixel as a mip level: log2 of the larger of the two axes' ratios,
  // 0 where the pattern is not minified. The recorder picks the two pattern levels around it
  // and writes how far towards the second one to blend.
  float level = 0.0f;
  float level_weight = 0.0f;
  float color[3] = {0.0f, 0.0f, 0.0f};
  std::uint32_t padding1 = 0;
};
static_assert(sizeof(StarburstCompositeParams) == 64);

struct GlowParams {
  float center_x = 0.0f;
  float center_y = 0.0f;
  float extent_x = 0.0f;
  float extent_y = 0.0f;
  float target_width = 0.0f;
  float target_height = 0.0f;
  float brightness = 0.0f;
  float gamma = 0.0f;
  float color[3] = {0.0f, 0.0f, 0.0f};
  std::uint32_t padding = 0;
};
static_assert(sizeof(GlowParams) == 48);

struct LightBlurParams {
  float direction_x = 0.0f;
  float direction_y = 0.0f;
  float radius = 0.0f;
  float sigma = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  std::uint32_t padding[2] = {0, 0};
};
static_assert(sizeof(LightBlurParams) == 32);

// Smallest power of two >= n, 1 below 2; n must not exceed 2^31.
std::uint32_t next_power_of_two(std::uint32_t n);

std::vector<FftStage> build_fft_stage_list(std::uint32_t nx, std::uint32_t ny, bool inverse);
FftStageParams fft_stage_params(const FftStage& stage);

DarkPixelParams dark_pixel_params(float strength);

// The integer-order transform applied before the fractional part.
enum class SpectralPreTransform : std::uint8_t { None = 0, Forward = 1, Inverse = 2, Reflect = 3 };

struct SpectralPlan {
  float a = 0.0f;
  float order = 0.0f;
  SpectralPreTransform state = SpectralPreTransform::None;
  float c = 0.0f;  // cot of the angle
  float s = 0.0f;  // sqrt(c^2 + 1)
  float p = 0.0f;  // c - s
  float q_re = 0.0f;
  float q_im = 0.0f;
};
SpectralPlan spectral_plan(float strength);

// Field sizes of the spectral filter for a w x h scene.
struct SpectralSizes {
  std::uint32_t nx = 1;
  std::uint32_t ny = 1;
};
std::expected<SpectralSizes, std::string> spectral_sizes(std::uint64_t width, std::uint64_t height,
                                                         std::uint32_t device_max_side);

// FFT side of the starburst.
std::expected<std::uint32_t, std::string> starburst_fft_side(std::uint64_t fft_size,
                                                             std::uint32_t device_max_side);

StarburstApertureKey starburst_aperture_key(const StarburstSettings& s);
StarburstSpectrumKey starburst_spectrum_key(const StarburstSettings& s);

ApertureParams aperture_params(const StarburstSettings& s, std::uint32_t width,
                               std::uint32_t height);
StarburstBlurParams starburst_blur_params(const StarburstSettings& s);
StarburstCompositeParams starburst_composite_params(
    const StarburstSettings& s, std::uint32_t frame_width, std::uint32_t frame_height,
    std::uint32_t target_width, std::uint32_t target_height, std::uint32_t fft_side,
    std::array<float, 3> light_color, float light_x, float light_y);
GlowParams glow_params(const GlowSettings& g, std::uint32_t frame_width, std::uint32_t frame_height,
                       std::uint32_t target_width, std::uint32_t target_height,
                       std::array<float, 3> light_color, float light_x, float light_y);
LightBlurParams light_blur_params(std::array<float, 2> direction, float radius, float sigma,
                                  std::uint32_t width, std::uint32_t height);

// The two passes of a light blur: direction, radius, sigma.
struct LightBlurStep {
  std::array<float, 2> direction;
  float radius;
  float sigma;
};
std::array<LightBlurStep, 2> light_blur_steps(const LightBlur& blur);

}  // namespace zelvik::core
