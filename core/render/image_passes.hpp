#pragma once
// Pipelines, layouts, samplers and cache state of the full-screen image passes: the dark-pixel
// and spectral filters, the FFT pass sets, the starburst, the glow and the light blur.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/gpu/device.hpp"

namespace zelvik::core {

// A full-screen pass: its layout is made with the renderer, its pipeline by the first frame that
// records the pass (most frames use few of the passes, and compiling a pipeline on a software
// driver costs more than drawing a small frame).
struct ImagePass {
  gpu::BindGroupLayout layout;
  std::string label;
  std::function<gpu::RenderPipeline()> make;  // empty for a pass that was never created
  mutable gpu::RenderPipeline made;

  // Whether the pass was created (its pipeline made or not).
  explicit operator bool() const { return static_cast<bool>(layout); }
  // The pipeline, made on the first call.
  const gpu::RenderPipeline& pipeline() const {
    if (!made && make) made = make();
    return made;
  }
};

// Compute pipelines that run several FFT stages in one dispatch, by the log2 of their radix
// (1 to 6). Created on first use, after the renderer's set-up: most frames never transform.
// Index 0 reads a field target (the first pass of a transform), 1 the scratch buffer.
struct FftRadixPasses {
  std::array<gpu::BindGroupLayout, 2> layout;
  std::array<gpu::PipelineLayout, 2> pipeline_layout;
  gpu::ShaderModule module;
  std::array<std::array<gpu::ComputePipeline, 7>, 2> pipelines;
  // Kept between transforms of one size: a new buffer of a field's size costs more to create
  // and clear on a software device than the passes that use it.
  std::array<gpu::Buffer, 2> scratch;
};

// The passes that move an image into a complex field, transform it and bring it back. A set
// holds one way of packing: RGBA into both targets of a field (pack_real, unpack_real), or
// RGB into the first (pack_rgb, unpack_rgb, which centres as it reads); the other pair stays
// empty. Only the RGBA set re-indexes fields (remap).
struct FftPassSet {
  ImagePass pack_real;
  ImagePass unpack_real;
  ImagePass pack_rgb;
  ImagePass unpack_rgb;
  ImagePass fft;
  ImagePass remap;
  std::shared_ptr<FftRadixPasses> radix;
};

// What the aperture image and its transform were generated from.
struct StarburstApertureKey {
  std::uint32_t fft_size = 0;
  bool use_lens_system_aperture = false;
  std::uint32_t blade_count = 0;
  std::uint32_t seed = 0;
  float imperfection_strength = 0.0f;
  float imperfection_density = 0.0f;
  float imperfection_scale = 0.0f;
  float imperfection_rotation_deg = 0.0f;
  float chromatic_aberration = 0.0f;
  float radius = 0.0f;
  float rotation_deg = 0.0f;
  float roundness = 0.0f;
  // Plain float comparison, so a NaN field never matches.
  bool operator==(const StarburstApertureKey&) const = default;
};

// What the blurred pattern was generated from.
struct StarburstSpectrumKey {
  StarburstApertureKey aperture;
  float blur_strength = 0.0f;
  float brightness = 0.0f;
  float gamma = 0.0f;
  float fade = 0.0f;
  float clamping = 0.0f;
  bool operator==(const StarburstSpectrumKey&) const = default;
};

// The keys describe what the starburst targets hold on the GPU. Keys of passes recorded into an
// encoder stay pending until that encoder is known to be submitted, so a frame dropped after
// recording cannot leave a key that claims a pattern never generated.
struct StarburstCache {
  std::optional<StarburstApertureKey> aperture_key;
  std::optional<StarburstSpectrumKey> spectrum_key;
  gpu::CommandEncoder pending_encoder;  // empty when nothing is pending
  std::optional<StarburstApertureKey> pending_aperture_key;
  std::optional<StarburstSpectrumKey> pending_spectrum_key;
};

struct ImagePasses {
  // Spectral filter.
  ImagePass spectral_real_adjust_first;
  ImagePass spectral_real_adjust_last;
  FftPassSet spectral_fft;
  ImagePass spectral_chirp_mul;
  ImagePass spectral_chirp_generate;
  ImagePass fft_complex_mul;
  // Dark-pixel filter; the one that adds its result onto its target (the sum of several lights'
  // filtered scenes) is made on first use.
  ImagePass dark_pixel_filter;
  ImagePass dark_pixel_filter_add;
  // Starburst.
  ImagePass starburst_aperture_generate;
  FftPassSet starburst_fft;
  ImagePass starburst_blur;
  gpu::Sampler starburst_blur_sampler;
  ImagePass starburst_pattern_level;
  ImagePass starburst_composite;
  gpu::Sampler starburst_composite_sampler;
  StarburstCache starburst_cache;
  // Adds the ghosts drawn at a reduced resolution onto the scene.
  ImagePass ghost_upsample;
  // Glow and light blur.
  ImagePass glow;
  ImagePass light_blur;
};

// Created in the renderer's set-up order; each group goes just before its targets.
// `scene_format`: the format of the scene target the spectral filter writes its result into and
// the dark-pixel filter's result is copied into.
void create_spectral_passes(ImagePasses& passes, gpu::Device& device,
                            gpu::TextureFormat scene_format);
void create_dark_pixel_pass(ImagePasses& passes, gpu::Device& device,
                            gpu::TextureFormat scene_format);
void create_dark_pixel_add_pass(ImagePasses& passes, gpu::Device& device,
                                gpu::TextureFormat scene_format);
void create_ghost_upsample_pass(ImagePasses& passes, gpu::Device& device,
                                gpu::TextureFormat scene_format);
void create_starburst_passes(ImagePasses& passes, gpu::Device& device);
void create_glow_and_light_blur_passes(ImagePasses& passes, gpu::Device& device);

}  // namespace zelvik::core
