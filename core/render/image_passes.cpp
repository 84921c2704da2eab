/*
 * Builds the full-screen render passes for spectral filtering, dark pixels, ghost upsampling,
 * starburst, glow and light blur, and records them. The create functions fill their own fields of
 * ImagePasses, making the bind group layout at once and storing a closure that can build the
 * pipeline later. To use a pass, a caller makes its parameter buffer and bind group against that
 * layout, then hands both pass and bind group to record_fullscreen_pass. Passes either overwrite
 * their target or blend onto it additively, and this is fixed when they are created.
 */
#include "core/render/image_passes.hpp"

#include <fmt/format.h>

#include "core/render/pass_util.hpp"
#include "core/render/render_pipelines.hpp"
#include "core/sim/fatal.hpp"

namespace zelvik::core {
namespace {

using gpu::TextureFormat;

// Unwraps a device result. The value is read right after the check, so this relies on fatal not
// returning.
template <typename T>
T created(std::expected<T, gpu::GpuError> result, std::string_view what) {
  if (!result) fatal(fmt::format("renderer set-up: {}: {}", what, result.error().message));
  return std::move(*result);
}

// Unfilterable is the default because the FFT passes read 32-bit float textures, which WebGPU does
// not let a filtering sampler read by default. Ask for filterable only where a shader samples
// through filtering_sampler_entry.
gpu::BindGroupLayoutEntry texture_entry(std::uint32_t binding, bool filterable = false) {
  return {binding, gpu::ShaderStage::Fragment,
          gpu::TextureBindingLayout{filterable ? gpu::TextureSampleType::Float
                                               : gpu::TextureSampleType::UnfilterableFloat}};
}

// The size has to agree with the uniform block that the shader declares at this binding.
gpu::BindGroupLayoutEntry uniform_entry(std::uint32_t binding, std::uint64_t size) {
  return {binding, gpu::ShaderStage::Fragment,
          gpu::BufferBindingLayout{gpu::BufferBindingType::Uniform, false, size}};
}

gpu::BindGroupLayoutEntry filtering_sampler_entry(std::uint32_t binding) {
  return {binding, gpu::ShaderStage::Fragment,
          gpu::SamplerBindingLayout{gpu::SamplerBindingType::Filtering}};
}

gpu::BindGroupLayout make_layout(gpu::Device& device, const std::string& label,
                                 std::vector<gpu::BindGroupLayoutEntry> entries) {
  return created(device.create_bind_group_layout({label + ":layout", std::move(entries)}), label);
}

// Makes a pass that replaces what its target holds. The formats must match the attachments in
// number and order when the pass is recorded.
ImagePass fullscreen(gpu::Device& device, const std::string& label, std::string_view shader,
                     std::vector<gpu::BindGroupLayoutEntry> entries,
                     std::vector<TextureFormat> formats = {TextureFormat::Rgba16Float}) {
  ImagePass pass;
  pass.layout = make_layout(device, label, std::move(entries));
  pass.label = label;
  // The closure owns copies of the shader path, label and layout, as it may run long after the
  // arguments are gone. The layout is the same one the bind groups use, so they stay compatible
  // with the pipeline.
  pass.make = [device, label, layout = pass.layout, shader = std::string(shader),
               formats = std::move(formats)]() mutable {
    return create_fullscreen_render_pipeline(device, label, layout, shader, formats);
  };
  return pass;
}

// Adds onto a target of `format`.
ImagePass additive(gpu::Device& device, const std::string& label, std::string_view shader,
                   std::vector<gpu::BindGroupLayoutEntry> entries,
                   TextureFormat format = TextureFormat::Rgba16Float) {
  ImagePass pass;
  pass.layout = make_layout(device, label, std::move(entries));
  pass.label = label;
  pass.make = [device, label, layout = pass.layout, shader = std::string(shader),
               format]() mutable {
    return create_fullscreen_render_pipeline(device, label, layout, shader, {format},
                                             gpu::BlendState::additive());
  };
  return pass;
}

// Rgba spreads its fields over two complex textures, while Rgb needs only one.
enum class FieldPacking { Rgba, Rgb };

// Fills only the members that belong to the chosen packing; the pack, unpack and remap passes of
// the other one stay default and must not be recorded.
FftPassSet fft_pass_set(gpu::Device& device, FieldPacking packing) {
  FftPassSet set;
  if (packing == FieldPacking::Rgba) {
    set.pack_real =
        fullscreen(device, "zelvik:fft:pack_real", "src/render/fft/shaders/pack_real.wgsl",
                   {texture_entry(0)}, {TextureFormat::Rgba32Float, TextureFormat::Rgba32Float});
    set.unpack_real =
        fullscreen(device, "zelvik:fft:unpack_real", "src/render/fft/shaders/unpack_real.wgsl",
                   {texture_entry(0), texture_entry(1)});
  } else {
    set.pack_rgb = fullscreen(device, "zelvik:fft:pack_rgb", "src/render/fft/shaders/pack_rgb.wgsl",
                              {texture_entry(0)}, {TextureFormat::Rgba32Float});
    set.unpack_rgb = fullscreen(device, "zelvik:fft:unpack_rgb",
                                "src/render/fft/shaders/unpack_rgb.wgsl", {texture_entry(0)});
  }
  // Each FFT step reads one complex texture and writes one, so with Rgba packing the two textures
  // are transformed separately.
  set.fft = fullscreen(device, "zelvik:fft:fft", "src/render/fft/shaders/fft.wgsl",
                       {texture_entry(0), uniform_entry(1, 32)}, {TextureFormat::Rgba32Float});
  // The colour unpacking centres as it reads: only the real fields are re-indexed.
  if (packing == FieldPacking::Rgba) {
    set.remap = fullscreen(device, "zelvik:fft:remap", "src/render/fft/shaders/remap.wgsl",
                           {texture_entry(0), uniform_entry(1, 16)}, {TextureFormat::Rgba32Float});
  }
  // Held by shared pointer, so copies of the set fill and see the same radix passes.
  set.radix = std::make_shared<FftRadixPasses>();  // filled on first use
  return set;
}

gpu::Sampler bilinear_sampler(gpu::Device& device) {
  gpu::SamplerDescriptor desc;
  desc.label = "zelvik:starburst:bilinear";
  desc.mag_filter = gpu::FilterMode::Linear;
  desc.min_filter = gpu::FilterMode::Linear;
  return created(device.create_sampler(desc), desc.label);
}

}  // namespace

// Creates the passes of the spectral filter, including a complex multiplication that is stored
// outside its FFT set.
void create_spectral_passes(ImagePasses& p, gpu::Device& device, TextureFormat scene_format) {
  const char* real_adjust = "src/render/spectral/shaders/real_adjust.wgsl";
  p.spectral_real_adjust_first = fullscreen(device, "zelvik:spectral:real_adjust", real_adjust,
                                            {texture_entry(0), uniform_entry(1, 16)});
  // Same shader and bindings as the first pass, but a pipeline is tied to its target format: the
  // first writes an Rgba16Float intermediate, this one the scene's own format.
  p.spectral_real_adjust_last =
      fullscreen(device, "zelvik:spectral:real_adjust", real_adjust,
                 {texture_entry(0), uniform_entry(1, 16)}, {scene_format});
  p.spectral_fft = fft_pass_set(device, FieldPacking::Rgba);
  p.spectral_chirp_mul =
      fullscreen(device, "zelvik:spectral:chirp_mul", "src/render/spectral/shaders/chirp_mul.wgsl",
                 {texture_entry(0), uniform_entry(1, 32)}, {TextureFormat::Rgba32Float});
  // Takes no input texture: two textures are generated in one draw from the uniforms alone.
  p.spectral_chirp_generate = fullscreen(
      device, "zelvik:spectral:chirp_generate", "src/render/spectral/shaders/chirp_generate.wgsl",
      {uniform_entry(0, 32)}, {TextureFormat::Rgba32Float, TextureFormat::Rgba32Float});
  p.fft_complex_mul =
      fullscreen(device, "zelvik:fft:complex_mul", "src/render/fft/shaders/complex_mul.wgsl",
                 {texture_entry(0), texture_entry(1)}, {TextureFormat::Rgba32Float});
}

void create_dark_pixel_pass(ImagePasses& p, gpu::Device& device, TextureFormat scene_format) {
  p.dark_pixel_filter =
      fullscreen(device, "zelvik:dark_pixel_filter", "src/render/shaders/dark_pixel_filter.wgsl",
                 {texture_entry(0), uniform_entry(1, 16)}, {scene_format});
}

// Runs the same shader and bindings as create_dark_pixel_pass, but blends its output onto the
// scene instead of replacing it.
void create_dark_pixel_add_pass(ImagePasses& p, gpu::Device& device, TextureFormat scene_format) {
  p.dark_pixel_filter_add =
      additive(device, "zelvik:dark_pixel_filter_add", "src/render/shaders/dark_pixel_filter.wgsl",
               {texture_entry(0), uniform_entry(1, 16)}, scene_format);
}

// Additive, so the scene already in the target is kept beneath the upsampled ghosts.
void create_ghost_upsample_pass(ImagePasses& p, gpu::Device& device, TextureFormat scene_format) {
  p.ghost_upsample =
      additive(device, "zelvik:ghost_upsample", "src/render/shaders/ghost_upsample.wgsl",
               {texture_entry(0), uniform_entry(1, 16)}, scene_format);
}

// Creates the passes from the generated aperture, through its transform and blur, to the composite
// added onto the image.
void create_starburst_passes(ImagePasses& p, gpu::Device& device) {
  p.starburst_aperture_generate =
      fullscreen(device, "zelvik:starburst:aperture_generate",
                 "src/render/starburst/shaders/aperture_generate.wgsl", {uniform_entry(0, 80)});
  // The aperture's alpha is constant: only its colour is transformed.
  p.starburst_fft = fft_pass_set(device, FieldPacking::Rgb);
  // Samples between texels, so its input is declared filterable and must not be one of the
  // Rgba32Float textures of the FFT.
  p.starburst_blur =
      fullscreen(device, "zelvik:starburst:blur", "src/render/starburst/shaders/blur.wgsl",
                 {texture_entry(0, true), uniform_entry(1, 32), filtering_sampler_entry(2)});
  p.starburst_blur_sampler = bilinear_sampler(device);
  p.starburst_pattern_level =
      fullscreen(device, "zelvik:starburst:pattern_level",
                 "src/render/starburst/shaders/pattern_level.wgsl", {texture_entry(0)});
  // Binding 3 is a second filterable texture, read through the same sampler slot as binding 0, so
  // the bind group needs four entries.
  p.starburst_composite =
      additive(device, "zelvik:starburst:composite", "src/render/starburst/shaders/composite.wgsl",
               {texture_entry(0, true), uniform_entry(1, 64), filtering_sampler_entry(2),
                texture_entry(3, true)});
  p.starburst_composite_sampler = bilinear_sampler(device);
}

// Glow is computed from uniforms alone and added to the target; the light blur reads a texture and
// overwrites its target.
void create_glow_and_light_blur_passes(ImagePasses& p, gpu::Device& device) {
  p.glow = additive(device, "zelvik:glow", "src/render/shaders/glow.wgsl", {uniform_entry(0, 48)});
  p.light_blur = fullscreen(device, "zelvik:light_blur", "src/render/shaders/light_blur.wgsl",
                            {texture_entry(0), uniform_entry(1, 32)});
}

// The contents are given at creation and the buffer has uniform usage only, so new values call for
// a new buffer. Their size must reach what the pass's uniform_entry asks for.
gpu::Buffer create_params_buffer(gpu::Device& device, const ImagePass& pass,
                                 std::span<const std::byte> contents) {
  const std::string label = pass.label + ":params";
  return created(device.create_buffer_init({label, contents, gpu::BufferUsage::Uniform}), label);
}

// The entries must match the pass's layout binding for binding, in number and in kind.
gpu::BindGroup create_pass_bind_group(gpu::Device& device, const ImagePass& pass,
                                      std::vector<gpu::BindGroupEntry> entries) {
  return created(device.create_bind_group({pass.label, pass.layout, std::move(entries)}),
                 pass.label);
}

// Records one draw of the pass as a render pass of its own. The targets must have the formats the
// pass was created with, and the scissor is x, y, width and height.
void record_fullscreen_pass(gpu::CommandEncoder& encoder, const std::string& pass_label,
                            const ImagePass& pass, const gpu::BindGroup& bind_group,
                            std::vector<gpu::TextureView> targets,
                            const std::optional<std::array<std::uint32_t, 4>>& scissor) {
  gpu::RenderPassDescriptor desc;
  desc.label = pass_label;
  for (gpu::TextureView& v : targets) {
    // Loading keeps the target's contents, which additive passes blend onto and which must survive
    // outside a scissor rectangle.
    desc.color_attachments.push_back({std::move(v), gpu::LoadOp::Load, gpu::StoreOp::Store, {}});
  }
  gpu::RenderPass rp = encoder.begin_render_pass(desc);
  if (scissor) rp.set_scissor_rect((*scissor)[0], (*scissor)[1], (*scissor)[2], (*scissor)[3]);
  rp.set_pipeline(pass.pipeline());
  rp.set_bind_group(0, bind_group);
  // Three vertices and no vertex buffer: the vertex shader makes a single triangle that covers the
  // whole target.
  rp.draw(3, 1);
  rp.end();
}

}  // namespace zelvik::core
