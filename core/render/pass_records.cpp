/*
 * Computes, on the CPU, the sizes, stage lists, cache keys and parameter records of the
 * full-screen image passes. The functions keep no state and make no GPU calls, so equal inputs
 * give equal records. Transform sides are rounded up to powers of two, the sizes for which the FFT
 * stage list covers a whole axis. Many floors use std::fmax, which returns its other operand for a
 * NaN, so a NaN setting falls to the floor instead of reaching the record.
 */
#include "core/render/pass_records.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace zelvik::core {
namespace {

constexpr float kDegToRad = 0.017453292f;

}  // namespace

// Gives 1 for 0 and 1, and 8 for 5. The argument must not exceed 2^31: beyond that p would wrap to
// 0 and the loop would not end, so both callers test the range first.
std::uint32_t next_power_of_two(std::uint32_t n) {
  std::uint32_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// Lists the radix-2 stages, x axis first and then y, with the span doubling each time. For 8x4 the
// spans are 2, 4, 8 and then 2, 4. A side of 1 adds no stage, so a 1x1 transform gives an empty
// list.
std::vector<FftStage> build_fft_stage_list(std::uint32_t nx, std::uint32_t ny, bool inverse) {
  std::vector<FftStage> stages;
  const std::uint8_t inv = inverse ? 1 : 0;
  // The 64-bit span can double past 2^31 without wrapping, so the loop ends for any 32-bit side.
  for (std::uint64_t span = 2; span <= nx; span *= 2) {
    stages.push_back({std::uint32_t(span), nx / 2, 1.0f, 1, inv});
  }
  const bool any_x = !stages.empty();
  if (ny > 1) {
    for (std::uint64_t span = 2; span <= ny; span *= 2) {
      stages.push_back({std::uint32_t(span), ny / 2, 1.0f, 0, inv});
    }
  }
  // Only the last stage scales, by one over the root of the texel count: 1 / sqrt(32), about
  // 0.177, for 8x4. Forward and inverse use the same factor, so a round trip restores the input's
  // magnitude.
  if (!stages.empty()) {
    const float n = any_x ? float(nx) : 1.0f;
    stages.back().scale = 1.0f / std::sqrt(float(std::max(ny, 1u)) * n);
  }
  return stages;
}

FftStageParams fft_stage_params(const FftStage& stage) {
  FftStageParams p;
  p.span = float(stage.span);
  p.axis_midpoint = float(stage.axis_midpoint);
  p.half_span = float(stage.span / 2);
  p.horizontal = stage.horizontal ? 1.0f : 0.0f;
  p.inverse = stage.inverse ? 1.0f : 0.0f;
  p.scale = stage.scale;
  return p;
}

DarkPixelParams dark_pixel_params(float strength) {
  DarkPixelParams p;
  p.strength = std::fmax(strength, 0.0f);
  return p;
}

// Reduces a transform order to the range 0.5 to 1.5 and derives the chirp constants from it, while
// state records the whole steps taken out. The order is strength * 0.02, floored at 1e-5 for zero,
// negative or NaN strengths, and repeats every 4.
SpectralPlan spectral_plan(float strength) {
  SpectralPlan plan;
  plan.a = std::fmax(strength * 0.02f, 1e-5f);
  const float r = std::fmod(plan.a, 4.0f);
  std::uint8_t state = 0;
  float order = r;
  // Adding one order equals removing three modulo 4, hence the state that three steps of the loop
  // below would reach. Strength 10 gives 0.2, so order 1.2 and state 2.
  if (r < 0.5f) {
    order = r + 1.0f;
    state = 2;
  }
  while (order > 1.5f) {
    order -= 1.0f;
    // The states follow the cycle 0, 1, 3, 2, not numeric order. Strength 150 gives order 3, which
    // takes two steps to reach order 1 and state 3.
    state = state == 0 ? 1 : state == 1 ? 3 : state == 3 ? 2 : 0;
  }
  plan.order = order;
  plan.state = SpectralPreTransform(state);
  // The reduced order keeps alpha between pi/4 and 3pi/4, away from the zeros of tan, so c stays
  // within about -1 to 1. There s is the cosecant of alpha and p equals -tan(alpha / 2).
  const float alpha = order * 3.1415927f / 2.0f;
  plan.c = 1.0f / std::tan(alpha);
  plan.s = std::sqrt(plan.c * plan.c + 1.0f);
  plan.p = plan.c - plan.s;
  // q is the principal square root of 1 - i*c, whose modulus is s. At order 1.5, c is -1 and s
  // about 1.414, giving roughly 1.099 + 0.455i.
  plan.q_re = std::sqrt((1.0f + plan.s) / 2.0f);
  // Without the NaN case both comparisons would fail and a NaN c would yield a sign of 0.
  const float sign = std::isnan(plan.c) ? NAN : plan.c > 0.0f ? 1.0f : plan.c < 0.0f ? -1.0f : 0.0f;
  plan.q_im = -sign * std::sqrt(std::fmax((plan.s - 1.0f) / 2.0f, 0.0f));
  return plan;
}

std::expected<SpectralSizes, std::string> spectral_sizes(std::uint64_t width, std::uint64_t height,
                                                         std::uint32_t device_max_side) {
  // Tested before the casts to 32 bits, which would otherwise cut off high bits.
  if (width > (1ull << 31) || height > (1ull << 31)) {
    return std::unexpected(std::string("Render spectral intermediate texture dimensions overflow"));
  }
  const SpectralSizes sizes{next_power_of_two(std::uint32_t(width)),
                            next_power_of_two(std::uint32_t(height))};
  // The cap applies to the rounded size: 1920x1080 becomes 2048x2048, while a width of 16385 needs
  // 32768 and is refused.
  const std::uint32_t cap = std::min(device_max_side, 16384u);
  if (sizes.nx > cap || sizes.ny > cap) {
    return std::unexpected(fmt::format(
        "Render requires {}x{} spectral intermediate textures, but Zelvik is capped at {}x{}",
        sizes.nx, sizes.ny, cap, cap));
  }
  return sizes;
}

// Follows the rules of spectral_sizes for a square target; a size of 0 gives a side of 1.
std::expected<std::uint32_t, std::string> starburst_fft_side(std::uint64_t fft_size,
                                                             std::uint32_t device_max_side) {
  if (fft_size > (1ull << 31)) {
    return std::unexpected(std::string("Starburst FFT texture dimensions overflow"));
  }
  const std::uint32_t n = next_power_of_two(std::uint32_t(fft_size));
  const std::uint32_t cap = std::min(device_max_side, 16384u);
  if (n > cap) {
    return std::unexpected(fmt::format(
        "Starburst requires {}x{} FFT textures, but Zelvik is capped at {}x{}", n, n, cap, cap));
  }
  return n;
}

// The initialisers are positional, so they must keep the field order of StarburstApertureKey. A
// setting that affects the aperture image has to be part of the key, or a stale image would match.
StarburstApertureKey starburst_aperture_key(const StarburstSettings& s) {
  return {s.fft_size,
          s.aperture.use_lens_system_aperture,
          s.aperture.blade_count,
          s.imperfections.seed,
          s.imperfections.strength,
          s.imperfections.density,
          s.imperfections.scale,
          s.imperfections.rotation_deg,
          s.chromatic_aberration,
          s.aperture.radius,
          s.aperture.rotation_deg,
          s.aperture.roundness};
}

StarburstSpectrumKey starburst_spectrum_key(const StarburstSettings& s) {
  return {starburst_aperture_key(s), s.blur.strength, s.brightness, s.gamma, s.fade, s.clamping};
}

ApertureParams aperture_params(const StarburstSettings& s, std::uint32_t width,
                               std::uint32_t height) {
  ApertureParams p;
  p.radius = s.aperture.radius;
  // Fewer than 4 blades become a triangle, the smallest polygon.
  p.blade_count = s.aperture.blade_count >= 4 ? float(s.aperture.blade_count) : 3.0f;
  p.rotation = s.aperture.rotation_deg * kDegToRad;
  p.roundness = std::clamp(s.aperture.roundness, 0.0f, 1.0f);
  // std::clamp passes a NaN through, so it is replaced separately.
  if (std::isnan(s.aperture.roundness)) p.roundness = 0.0f;
  p.channel_scale[0] = 1.0f;
  // The channels spread in equal steps: an aberration of 0.05 gives scales of 1, 1.05 and 1.1.
  p.channel_scale[1] = 1.0f + s.chromatic_aberration;
  p.channel_scale[2] = 1.0f + 2.0f * s.chromatic_aberration;
  p.imperfection_strength = s.imperfections.strength;
  p.imperfection_density = s.imperfections.density;
  p.imperfection_scale = s.imperfections.scale;
  p.imperfection_rotation = s.imperfections.rotation_deg * kDegToRad;
  p.seed = s.imperfections.seed;
  p.width = float(std::max(width, 1u));
  p.height = float(std::max(height, 1u));
  return p;
}

StarburstBlurParams starburst_blur_params(const StarburstSettings& s) {
  StarburstBlurParams p;
  p.strength = std::fmax(s.blur.strength, 0.0f);
  p.brightness = s.brightness * 0.5f;
  p.gamma = std::fmax(s.gamma, 0.0001f);
  p.fade = s.fade;
  p.clamping = std::fmax(s.clamping, 0.0f);
  return p;
}

StarburstCompositeParams starburst_composite_params(
    const StarburstSettings& s, std::uint32_t frame_width, std::uint32_t frame_height,
    std::uint32_t target_width, std::uint32_t target_height, std::uint32_t fft_side,
    std::array<float, 3> light_color, float light_x, float light_y) {
  const float w = float(std::max(frame_width, 1u)), h = float(std::max(frame_height, 1u));
  const float aw = float(target_width), ah = float(target_height);
  const float scale = std::fmax(s.placement.scale, 0.0001f);
  const float aspect = std::fmax(s.placement.aspect, 0.0001f);
  StarburstCompositeParams p;
  // Converts frame pixels to a fraction of the target. A placement centre of 0.5 adds no shift: a
  // light at 0.5 in a 1920-pixel frame on a 2048-pixel target lands at 0.469.
  p.center_x = w * (light_x + s.placement.center_x - 0.5f) / aw;
  p.center_y = h * (light_y + s.placement.center_y - 0.5f) / ah;
  // Aspect stretches one axis and shrinks the other, so the area stays scale squared: scale 0.5
  // with aspect 2 gives 1 by 0.25.
  p.extent_x = scale * aspect;
  p.extent_y = scale / aspect;
  p.target_width = aw;
  p.target_height = ah;
  p.fft_width = float(fft_side);
  p.fft_height = float(fft_side);
  p.frame_width = w;
  p.frame_height = h;
  // The pattern spans extent * frame height output pixels along each axis.
  const float texels_per_pixel =
      float(std::max(fft_side, 1u)) / (std::fmin(p.extent_x, p.extent_y) * h);
  // Picks the level whose texels roughly match output pixels, using the smaller extent. A 1024
  // side over 0.25 * 1080 pixels has 3.79 texels per pixel, so level 1.92; a magnified pattern
  // stays at 0.
  p.level = std::fmax(std::log2(texels_per_pixel), 0.0f);
  for (int i = 0; i < 3; ++i) p.color[i] = std::fmax(light_color[i], 0.0f);
  return p;
}

// Like the starburst composite, but centred on the light with no placement offset, and with the
// target sides raised to at least 1.
GlowParams glow_params(const GlowSettings& g, std::uint32_t frame_width, std::uint32_t frame_height,
                       std::uint32_t target_width, std::uint32_t target_height,
                       std::array<float, 3> light_color, float light_x, float light_y) {
  const float w = float(std::max(frame_width, 1u)), h = float(std::max(frame_height, 1u));
  const float ow = float(std::max(target_width, 1u)), oh = float(std::max(target_height, 1u));
  const float scale = std::fmax(g.placement.scale, 0.0001f);
  const float aspect = std::fmax(g.placement.aspect, 0.0001f);
  GlowParams p;
  p.center_x = w * light_x / ow;
  p.center_y = h * light_y / oh;
  p.extent_x = aspect * scale;
  p.extent_y = scale / aspect;
  p.target_width = ow;
  p.target_height = oh;
  p.brightness = std::fmax(g.brightness, 0.0f) * 0.4f;
  p.gamma = std::fmax(g.gamma, 0.0001f);
  for (int i = 0; i < 3; ++i) p.color[i] = std::fmax(light_color[i], 0.0f);
  return p;
}

LightBlurParams light_blur_params(std::array<float, 2> direction, float radius, float sigma,
                                  std::uint32_t width, std::uint32_t height) {
  LightBlurParams p;
  p.direction_x = direction[0];
  p.direction_y = direction[1];
  p.radius = std::fmax(radius, 0.0f);
  p.sigma = std::fmax(sigma, 0.0001f);
  p.width = float(std::max(width, 1u));
  p.height = float(std::max(height, 1u));
  return p;
}

// Splits the blur into a pass along the direction and one at right angles to it, each with its own
// sigma. The reach is four sigmas, capped by the blur radius: with radius 10, sigma 2 reaches 8
// and sigma 3 stops at 10. Sigma is handed on unchanged; light_blur_params applies its floor.
std::array<LightBlurStep, 2> light_blur_steps(const LightBlur& blur) {
  const float r = std::fmax(blur.radius, 0.0f);
  return {LightBlurStep{{blur.direction[0], blur.direction[1]},
                        std::fmin(std::fmax(blur.sigma, 0.0f) * 4.0f, r),
                        blur.sigma},
          LightBlurStep{{-blur.direction[1], blur.direction[0]},
                        std::fmin(std::fmax(blur.sigma_minor, 0.0f) * 4.0f, r),
                        blur.sigma_minor}};
}

}  // namespace zelvik::core
