/*
 * Builds the GPU objects a renderer keeps between frames and returns them in one RenderPipelines.
 * Set-up picks the scene format first, since targets and passes depend on it, then makes layouts,
 * buffers, samplers and the fallback texture before the bind group that refers to them. The
 * ghost-draw builds and the composites are left empty; their accessors make them on first use from
 * the device, layouts and scene format stored in the same struct, and keep them there. Shader text
 * is looked up by path in three embedded stores, the ghost-draw paths being built from a feature
 * key. A failed creation or a missing shader ends in fatal, so callers get no error to handle.
 */
#include "core/render/render_pipelines.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/render/color_space.hpp"
#include "core/render/frame_renderer.hpp"
#include "core/render/post_process.hpp"
#include "core/render/uniforms.hpp"
#include "core/sim/fatal.hpp"
#include "ghost_draw_variant_shaders.hpp"
#include "image_pass_shaders.hpp"
#include "render_shaders.hpp"

namespace zelvik::core {
namespace {

// Creation failures at set-up are programming or device errors, never input errors.
template <typename T>
T created(std::expected<T, gpu::GpuError> result, std::string_view what) {
  // `what` names the object in the message. The dereference below relies on fatal not returning.
  if (!result) fatal(fmt::format("renderer set-up: {}: {}", what, result.error().message));
  return std::move(*result);
}

// Swaps colons for underscores, so "zelvik:ghost_draw:i2t_d1_b0" names its module
// "zelvik_ghost_draw_i2t_d1_b0"; the pipeline itself keeps the label with colons.
std::string module_label(const std::string& pipeline_label) {
  std::string label = pipeline_label;
  std::replace(label.begin(), label.end(), ':', '_');
  return label;
}

// Unfilterable unless asked otherwise: a 32-bit float texture, which the scene target may be, can
// then be bound without the device's float-filtering feature. Such a binding cannot be sampled
// through a filtering sampler, so the choice goes together with sampler_entry's.
gpu::BindGroupLayoutEntry texture_entry(std::uint32_t binding, bool filterable = false,
                                        gpu::ShaderStage stages = gpu::ShaderStage::Fragment) {
  return {binding, stages,
          gpu::TextureBindingLayout{filterable ? gpu::TextureSampleType::Float
                                               : gpu::TextureSampleType::UnfilterableFloat}};
}

// `size` is the smallest range that may be bound here and has to cover the shader's uniform
// struct. With `dynamic`, each use of the bind group must also supply an offset.
gpu::BindGroupLayoutEntry uniform_entry(std::uint32_t binding, std::uint64_t size,
                                        gpu::ShaderStage stages = gpu::ShaderStage::Fragment,
                                        bool dynamic = false) {
  return {binding, stages,
          gpu::BufferBindingLayout{gpu::BufferBindingType::Uniform, dynamic, size}};
}

// The default matches texture_entry's: a non-filtering binding accepts nearest sampling and
// refuses a sampler with linear filtering.
gpu::BindGroupLayoutEntry sampler_entry(std::uint32_t binding, bool filtering = false,
                                        gpu::ShaderStage stages = gpu::ShaderStage::Fragment) {
  return {binding, stages,
          gpu::SamplerBindingLayout{filtering ? gpu::SamplerBindingType::Filtering
                                              : gpu::SamplerBindingType::NonFiltering}};
}

gpu::BindGroupLayout make_layout(gpu::Device& device, const std::string& label,
                                 std::vector<gpu::BindGroupLayoutEntry> entries) {
  return created(device.create_bind_group_layout({label, std::move(entries)}), label);
}

// The length of `contents` fixes the buffer's size, so a larger record set needs a new buffer.
// CopyDst is what lets later queue writes replace the values in place.
gpu::Buffer uniform_buffer_with(gpu::Device& device, const std::string& label,
                                std::span<const std::byte> contents) {
  return created(device.create_buffer_init(
                     {label, contents, gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst}),
                 label);
}

// A render pipeline of our own vertex and fragment entries with one colour target.
gpu::RenderPipeline make_render_pipeline(
    gpu::Device& device, const std::string& label, const gpu::BindGroupLayout& layout,
    std::string_view shader_path, std::vector<gpu::VertexBufferLayout> buffers,
    std::optional<gpu::BlendState> blend, gpu::FrontFace front_face,
    gpu::TextureFormat format = gpu::TextureFormat::Rgba16Float) {
  gpu::ShaderModule module = created(
      device.create_shader_module(shader_module_for(shader_path, module_label(label))), label);
  gpu::PipelineLayout pipeline_layout =
      created(device.create_pipeline_layout({label, {layout}}), label);
  gpu::RenderPipelineDescriptor desc;
  desc.label = label;
  desc.layout = pipeline_layout;
  // An empty `buffers` is valid: the vertex shader then has to derive its positions from the
  // vertex index alone, as the composite and post-process pipelines here do.
  desc.vertex = {module, "vs_main", std::move(buffers)};
  // With culling off, `front_face` discards no triangle, so mirrored ghost triangles are drawn
  // whichever way they wind. It can affect only what a shader reads as front-facing.
  desc.primitive = {gpu::PrimitiveTopology::TriangleList, front_face, gpu::CullMode::None};
  // Without a blend state the fragment overwrites the target. `format` must equal that of the
  // attachment the pass draws into, or the pipeline cannot be used there.
  desc.fragment = gpu::FragmentState{
      module, "fs_main", {gpu::ColorTargetState{format, blend, gpu::ColorWrite::All}}};
  return created(device.create_render_pipeline(desc), label);
}

// Each entry is format, byte offset, shader location. Locations do not follow byte order at the
// end: location 8 lies at byte 36, between 6 at 32 and 7 at 40. The last value takes bytes 44 and
// 45, leaving two unused bytes before the 48-byte stride. A change to the vertex record must be
// made here and in the shaders together.
gpu::VertexBufferLayout ghost_vertex_layout() {
  using gpu::VertexFormat;
  return {48,
          gpu::VertexStepMode::Vertex,
          {{VertexFormat::Float16x2, 0, 0},
           {VertexFormat::Float16x2, 4, 1},
           {VertexFormat::Float16x4, 8, 2},
           {VertexFormat::Float16x4, 16, 3},
           {VertexFormat::Float16x2, 24, 4},
           {VertexFormat::Float16x2, 28, 5},
           {VertexFormat::Float16x2, 32, 6},
           {VertexFormat::Float16x2, 40, 7},
           {VertexFormat::Float16x2, 36, 8},
           {VertexFormat::Float16, 44, 9}}};
}

}  // namespace

// `stride` must be at least the size of the record, because the whole record is copied; a value
// from ghost_tweak_stride is 128 or more. Bytes after the record stay zero as padding up to the
// next ghost's offset.
std::vector<std::byte> default_ghost_tweak_bytes(std::uint64_t stride) {
  std::vector<std::byte> bytes(stride, std::byte{0});
  GhostTweakRecord record;
  record.color_matrix =
      working_space_color_transform({1.0f, 1.0f, 1.0f}, WorkingColorSpace::AcesCg);
  std::memcpy(bytes.data(), &record, sizeof record);
  return bytes;
}

// Dynamic uniform offsets must be multiples of the device's alignment, so records are spaced by
// this rounded size. For 256: (128 + 255) / 256 = 1, giving 256. For 64: 191 / 64 = 2, giving 128.
// Treating 0 as 1 avoids a division by zero and gives 128.
std::uint64_t ghost_tweak_stride(std::uint32_t min_uniform_buffer_offset_alignment) {
  const std::uint64_t a =
      min_uniform_buffer_offset_alignment == 0 ? 1 : min_uniform_buffer_offset_alignment;
  return (128 + a - 1) / a * a;
}

namespace {

// Searches the stores in a fixed order, so the first holds precedence if a path is in several. A
// miss returns null, which lets shader_source_exists ask without ending the program.
const gpu::EmbeddedShader* find_shader(std::string_view path) {
  const gpu::EmbeddedShader* shader = gpu::find_embedded_shader(render_shaders(), path);
  if (shader == nullptr) shader = gpu::find_embedded_shader(ghost_draw_variant_shaders(), path);
  if (shader == nullptr) shader = gpu::find_embedded_shader(image_pass_shaders(), path);
  return shader;
}

constexpr std::string_view kGhostDrawLabel = "zelvik:ghost_draw";

// An empty key selects the build with all features, "ghost_draw.wgsl". Otherwise the key joins
// both names after a colon: "i2t_d1_b0" loads "src/render/shaders/ghost_draw:i2t_d1_b0.wgsl". The
// colon is part of the stored path and must match it exactly.
gpu::RenderPipeline make_ghost_draw_pipeline(gpu::Device& device,
                                             const gpu::BindGroupLayout& layout,
                                             std::string_view key,
                                             gpu::TextureFormat scene_format) {
  const std::string suffix = key.empty() ? std::string() : fmt::format(":{}", key);
  return make_render_pipeline(device, fmt::format("{}{}", kGhostDrawLabel, suffix), layout,
                              fmt::format("src/render/shaders/ghost_draw{}.wgsl", suffix),
                              {ghost_vertex_layout()}, gpu::BlendState::additive(),
                              gpu::FrontFace::Cw, scene_format);
}

// The build of `key` that draws small triangles by area: no vertex buffer, the chunk's buffers in
// the second group.
gpu::RenderPipeline make_ghost_draw_area_pipeline(gpu::Device& device,
                                                  const gpu::BindGroupLayout& layout,
                                                  const gpu::BindGroupLayout& chunk_layout,
                                                  std::string_view key,
                                                  gpu::TextureFormat scene_format) {
  // The "a_" prefix separates this build's shader and label from the ordinary variant with the
  // same key.
  const std::string label = fmt::format("{}:a_{}", kGhostDrawLabel, key);
  gpu::ShaderModule module = created(
      device.create_shader_module(shader_module_for(
          fmt::format("src/render/shaders/ghost_draw:a_{}.wgsl", key), module_label(label))),
      label);
  // Group 0 has the same layout as the ordinary ghost draw, so one bind group and its tweak offset
  // serve both kinds of pipeline. Group 1 changes with the geometry chunk.
  gpu::PipelineLayout pipeline_layout =
      created(device.create_pipeline_layout({label, {layout, chunk_layout}}), label);
  gpu::RenderPipelineDescriptor desc;
  desc.label = label;
  desc.layout = pipeline_layout;
  desc.vertex = {module, "vs_main", {}};
  desc.primitive = {gpu::PrimitiveTopology::TriangleList, gpu::FrontFace::Cw, gpu::CullMode::None};
  desc.fragment = gpu::FragmentState{
      module,
      "fs_main",
      {gpu::ColorTargetState{scene_format, gpu::BlendState::additive(), gpu::ColorWrite::All}}};
  return created(device.create_render_pipeline(desc), label);
}

}  // namespace

// Reduces feature sets that draw alike to one key, so they share a cached pipeline. Five crossings
// with a texture, no dirt map and a textured barrel give "i3t_d0_b2"; an iris texture without
// crossings gives "i0", and a barrel texture without a barrel gives "b0". Seven iris forms, two
// dirt states and three barrel states make 42 possible keys, and each needs its shader in the
// stores.
std::string ghost_draw_feature_key(const GhostDrawFeatures& f) {
  const std::uint32_t crossings = std::min<std::uint32_t>(f.iris_crossings, 3);
  const bool iris_texture = crossings > 0 && f.iris_texture;
  const int barrel = !f.barrel ? 0 : f.barrel_texture ? 2 : 1;
  return fmt::format("i{}{}_d{}_b{}", crossings, iris_texture ? "t" : "", f.dirt_map ? 1 : 0,
                     barrel);
}

// The result refers to the field inside `r`, so it lasts no longer than `r`. It is an empty
// pipeline if there is no device and none was made before.
const gpu::RenderPipeline& ghost_draw_all_features_pipeline(RenderPipelines& r) {
  if (!r.ghost_draw_pipeline && r.device) {
    r.ghost_draw_pipeline =
        make_ghost_draw_pipeline(r.device, r.ghost_draw_layout, "", r.scene_format);
  }
  return r.ghost_draw_pipeline;
}

// Looks up the key and builds the pipeline on a miss, so the first frame with a new feature set
// pays for its creation. The returned reference stays valid when other variants are added, because
// std::map does not move its elements on insertion.
const gpu::RenderPipeline& ghost_draw_variant_pipeline(RenderPipelines& r,
                                                       const GhostDrawFeatures& features) {
  if (!r.device) return ghost_draw_all_features_pipeline(r);
  const std::string key = ghost_draw_feature_key(features);
  auto it = r.ghost_draw_variants.find(key);
  if (it == r.ghost_draw_variants.end()) {
    it = r.ghost_draw_variants
             .emplace(key,
                      make_ghost_draw_pipeline(r.device, r.ghost_draw_layout, key, r.scene_format))
             .first;
  }
  return it->second;
}

const gpu::RenderPipeline& ghost_draw_area_pipeline(RenderPipelines& r,
                                                    const GhostDrawFeatures& features) {
  // An empty pipeline that outlives the call, so a reference can still be returned without a
  // device. Callers must test for it before drawing.
  static const gpu::RenderPipeline kNone;
  if (!r.device) return kNone;
  const std::string key = ghost_draw_feature_key(features);
  auto it = r.ghost_area_variants.find(key);
  // Kept in a map of its own: the key carries no "a_" prefix, so in ghost_draw_variants the two
  // builds would take each other's place.
  if (it == r.ghost_area_variants.end()) {
    it = r.ghost_area_variants
             .emplace(key,
                      make_ghost_draw_area_pipeline(r.device, r.ghost_draw_layout,
                                                    r.ghost_area_chunk_layout, key, r.scene_format))
             .first;
  }
  return it->second;
}

// Uses make_render_pipeline's default format, rgba16float, which is that of final_target.
const gpu::RenderPipeline& rgb_composite_pipeline(RenderPipelines& r) {
  if (!r.rgb_composite_pipeline && r.device) {
    r.rgb_composite_pipeline =
        make_render_pipeline(r.device, "zelvik:rgb_composite", r.rgb_composite_layout,
                             "src/render/shaders/rgb_composite.wgsl", {},
                             gpu::BlendState::additive_keep_alpha(), gpu::FrontFace::Ccw);
  }
  return r.rgb_composite_pipeline;
}

// Same shader, layout and blend as rgb_composite_pipeline, but built for the scene's format, since
// a pipeline fits only passes whose colour format it was made with. Here a missing device gives a
// null pointer rather than an empty pipeline.
const gpu::RenderPipeline* light_sum_composite_pipeline(RenderPipelines& r) {
  if (!r.device) return nullptr;
  if (!r.light_sum_composite_pipeline) {
    r.light_sum_composite_pipeline = make_render_pipeline(
        r.device, "zelvik:light_sum_composite", r.rgb_composite_layout,
        "src/render/shaders/rgb_composite.wgsl", {}, gpu::BlendState::additive_keep_alpha(),
        gpu::FrontFace::Ccw, r.scene_format);
  }
  return &r.light_sum_composite_pipeline;
}

bool shader_source_exists(std::string_view path) {
  return find_shader(path) != nullptr;
}

// Use shader_source_exists first where a shader may be absent, since here a miss is fatal.
gpu::ShaderModuleDescriptor shader_module_for(std::string_view path, std::string label) {
  const gpu::EmbeddedShader* shader = find_shader(path);
  if (shader == nullptr) fatal(fmt::format("encoded WGSL shader was not generated: {}", path));
  return gpu::shader_module_descriptor(std::move(label), *shader);
}

gpu::RenderPipeline create_fullscreen_render_pipeline(
    gpu::Device& device, const std::string& label, const gpu::BindGroupLayout& layout,
    std::string_view shader_path, const std::vector<gpu::TextureFormat>& formats,
    std::optional<gpu::BlendState> blend) {
  gpu::ShaderModule module = created(
      device.create_shader_module(shader_module_for(shader_path, module_label(label))), label);
  gpu::PipelineLayout pipeline_layout =
      created(device.create_pipeline_layout({label, {layout}}), label);
  gpu::RenderPipelineDescriptor desc;
  desc.label = label;
  desc.layout = pipeline_layout;
  desc.vertex = {module, "vs_main", {}};
  desc.primitive = {gpu::PrimitiveTopology::TriangleList, gpu::FrontFace::Ccw, gpu::CullMode::None};
  gpu::FragmentState fragment{module, "fs_main", {}};
  // Targets follow the order of `formats`, so the shader's output at location i goes to
  // formats[i]. One blend state applies to each of them, so when it is set the device must be able
  // to blend each format; otherwise creation fails and is fatal.
  for (gpu::TextureFormat f : formats) fragment.targets.push_back({f, blend, gpu::ColorWrite::All});
  desc.fragment = std::move(fragment);
  return created(device.create_render_pipeline(desc), label);
}

// The answer depends on the features the device was created with: an adapter able to blend 32-bit
// floats is not enough if the feature was not requested.
gpu::TextureFormat scene_target_format(const gpu::Device& device) {
  // The scene is only ever read texel by texel, so filtering does not matter here.
  return gpu::is_blendable(gpu::TextureFormat::Rgba32Float, device.features())
             ? gpu::TextureFormat::Rgba32Float
             : gpu::TextureFormat::Rgba16Float;
}

// Starts from the default limits and sets three from the adapter, each capped. An adapter offering
// a texture side of 32768 yields 16384, and one offering 8192 yields 8192. Taking the smaller
// value matters, because a device request above the adapter's limits fails.
gpu::Limits render_device_limits(const gpu::Limits& adapter) {
  constexpr std::uint64_t kOneGiB = std::uint64_t{1} << 30;
  gpu::Limits limits = gpu::Limits::defaults();
  limits.max_texture_dimension_2d =
      std::min<std::uint32_t>(adapter.max_texture_dimension_2d, 16384);
  limits.max_storage_buffer_binding_size =
      std::min(adapter.max_storage_buffer_binding_size, kOneGiB);
  limits.max_buffer_size = std::min(adapter.max_buffer_size, kOneGiB);
  return limits;
}

RenderPipelines render_pipelines_new(gpu::Device& device, gpu::Queue& queue) {
  using gpu::TextureFormat;
  RenderPipelines r;
  // Must come before the targets and passes below that take the scene format; a pass built for
  // another format could not draw into the scene target.
  r.scene_format = scene_target_format(device);

  // Frame targets at their smallest sizes; the first frame sizes them.
  r.scene_target = create_render_target_or_fatal(device, 2, 2, r.scene_format);
  r.output_target = create_render_target_or_fatal(device, 1, 1, TextureFormat::Rgba16Float);
  r.final_target = create_render_target_or_fatal(device, 1, 1, TextureFormat::Rgba16Float);

  // Adds one light's image into the final target, keeping its alpha; the pipeline is made by the
  // first frame of several lights.
  r.rgb_composite_layout = make_layout(device, "zelvik:rgb_composite:layout", {texture_entry(0)});

  // Needed before the default tweak bytes are built, as it sets their length.
  r.ghost_tweak_stride = ghost_tweak_stride(device.limits().min_uniform_buffer_offset_alignment);

  // The images and their record also in the vertex stage: the draw by area takes each small
  // triangle's light at its corners.
  const auto vertex_fragment = gpu::ShaderStage::Vertex | gpu::ShaderStage::Fragment;
  // Binding 1 alone is dynamic: each draw selects its ghost's 128 bytes by an offset that is a
  // multiple of the tweak stride. The sizes, binding numbers and order of entries here must agree
  // with the shaders and with the bind group made below.
  r.ghost_draw_layout = make_layout(
      device, "zelvik:ghost_draw",
      {uniform_entry(0, 32, vertex_fragment), uniform_entry(1, 128, vertex_fragment, true),
       uniform_entry(2, 48, vertex_fragment), uniform_entry(3, 64, vertex_fragment),
       sampler_entry(4, false, vertex_fragment), sampler_entry(5, false, vertex_fragment),
       texture_entry(6, false, vertex_fragment), texture_entry(7, false, vertex_fragment),
       texture_entry(8, false, vertex_fragment)});
  // Read-only, because the vertex stage may not bind writable storage. The size of 0 sets no
  // minimum, so chunks of differing lengths fit the same layout.
  const gpu::BufferBindingLayout chunk_words{gpu::BufferBindingType::ReadOnlyStorage, false, 0};
  r.ghost_area_chunk_layout = make_layout(
      device, "zelvik:ghost_draw:area_chunk",
      {{0, gpu::ShaderStage::Vertex, chunk_words}, {1, gpu::ShaderStage::Vertex, chunk_words}});
  // The draw of all features is made by the first frame that draws without the variants.
  r.device = device;

  DrawSettings draw_settings;
  // Half extents of 0.5 mm and 10 instances agree with the 1 mm sensor and the instance count
  // stored in `r` at the end, so buffer and frame state start in step.
  draw_settings.half_width_mm = 0.5f;
  draw_settings.half_height_mm = 0.5f;
  draw_settings.instance_count = 10;
  r.draw_settings_buffer =
      uniform_buffer_with(device, "zelvik_draw_settings", record_bytes(draw_settings));
  const std::vector<std::byte> tweaks = default_ghost_tweak_bytes(r.ghost_tweak_stride);
  r.ghost_tweaks_buffer = uniform_buffer_with(device, "zelvik_ghost_tweaks", tweaks);
  // Counted in ghosts, not bytes: the buffer just made holds one stride. Drawing more ghosts needs
  // a larger buffer and, with it, a new bind group.
  r.ghost_tweak_capacity = 1;
  r.iris_settings_buffer =
      uniform_buffer_with(device, "zelvik_iris_settings", record_bytes(IrisSettings{}));
  r.texture_settings_buffer =
      uniform_buffer_with(device, "zelvik_texture_settings", record_bytes(TextureSettings{}));
  // Neither sampler asks for a filter. Linear filtering would clash with the non-filtering entries
  // at bindings 4 and 5.
  r.repeat_sampler =
      created(device.create_sampler({"zelvik_repeat_sampler", gpu::AddressMode::Repeat,
                                     gpu::AddressMode::Repeat, gpu::AddressMode::Repeat}),
              "zelvik_repeat_sampler");
  r.clamp_sampler =
      created(device.create_sampler({"zelvik_clamp_sampler"}), "zelvik_clamp_sampler");
  r.fallback_texture = created(
      device.create_texture({"zelvik_fallback_texture",
                             {1, 1, 1},
                             1,
                             1,
                             gpu::TextureDimension::D2,
                             TextureFormat::Rgba16Float,
                             gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst}),
      "zelvik_fallback_texture");
  // 0x3C00 is 1.0 as a 16-bit float, so this is one opaque white texel: four channels of two
  // bytes, the 8 bytes per row passed to the write below.
  const std::uint16_t white[4] = {0x3C00, 0x3C00, 0x3C00, 0x3C00};
  queue.write_texture({r.fallback_texture}, std::as_bytes(std::span(white)), {0, 8, 1}, {1, 1, 1});
  r.fallback_view = created(r.fallback_texture.create_view(), "zelvik_fallback_texture");

  // Binding 1 covers 128 bytes rather than the whole buffer, because the dynamic offset is added
  // to this range; with the whole buffer bound, a non-zero offset would run past its end. The
  // fallback view fills the three texture slots, since a bind group must supply each entry of its
  // layout. The group keeps the resources it was made with, so replacing one of them calls for a
  // new group.
  r.ghost_draw_bind_group =
      created(device.create_bind_group({"zelvik_ghost_draw",
                                        r.ghost_draw_layout,
                                        {{0, gpu::BufferBinding{r.draw_settings_buffer}},
                                         {1, gpu::BufferBinding{r.ghost_tweaks_buffer, 0, 128}},
                                         {2, gpu::BufferBinding{r.iris_settings_buffer}},
                                         {3, gpu::BufferBinding{r.texture_settings_buffer}},
                                         {4, r.repeat_sampler},
                                         {5, r.clamp_sampler},
                                         {6, r.fallback_view},
                                         {7, r.fallback_view},
                                         {8, r.fallback_view}}}),
              "zelvik_ghost_draw");

  create_spectral_passes(r.image_passes, device, r.scene_format);
  for (RenderTargetPair& pair : r.spectral_pairs) pair = create_render_target_pair(device, 1, 1);
  r.spectral_target = create_render_target_or_fatal(device, 1, 1, TextureFormat::Rgba16Float);

  // Its result is copied back into the scene, so it has the scene's format.
  create_dark_pixel_pass(r.image_passes, device, r.scene_format);
  r.dark_pixel_target = create_render_target_or_fatal(device, 1, 1, r.scene_format);

  create_starburst_passes(r.image_passes, device);
  for (RenderTargetPair& pair : r.starburst_pairs) pair = create_render_target_pair(device, 1, 1);
  for (RenderTarget& t : r.starburst_targets) {
    t = create_render_target_or_fatal(device, 1, 1, TextureFormat::Rgba16Float);
  }

  create_glow_and_light_blur_passes(r.image_passes, device);
  r.light_blur_target = create_render_target_or_fatal(device, 1, 1, TextureFormat::Rgba16Float);

  r.gpu_preview = gpu_preview_resources_new(device, queue, r.scene_format);

  // No sampler is bound, so the shader has to load the image texel by texel, which suits the
  // unfilterable entry.
  r.post_process_layout =
      make_layout(device, "zelvik:post_process", {texture_entry(0), uniform_entry(1, 80)});
  // With no blend state, each pass replaces what the rgba16float target held.
  r.post_process_pipeline = make_render_pipeline(
      device, "zelvik:post_process", r.post_process_layout, "src/render/shaders/post_process.wgsl",
      {}, std::nullopt, gpu::FrontFace::Ccw);
  PostProcessImageSettings image_settings;
  image_settings.exposure = 100.0f;
  image_settings.clamping = 20.0f;
  // The scene is in XYZ; this matrix takes it to ACEScg, the same working space as in the default
  // ghost tweak.
  image_settings.xyz_to_rgb = color_rows(xyz_to_rgb_matrix(WorkingColorSpace::AcesCg));
  r.post_process_image_settings = uniform_buffer_with(device, "zelvik:post_process:image_settings",
                                                      record_bytes(image_settings));
  // Is handed the whole of `r`, so it comes after the layout, settings buffer and targets are in
  // place.
  r.post_process_bind_group = create_post_process_bind_group(r, device);
  queue.write_buffer(r.post_process_image_settings, 0, record_bytes(image_settings));

  r.sensor_offset_x_mm = 0.0f;
  r.sensor_offset_y_mm = 0.0f;
  r.sensor_width_mm = 1.0f;
  r.sensor_height_mm = 1.0f;
  // The default geometry, 1 by 1 output and 2 by 2 padded, matches the sizes the output and scene
  // targets were created with above, so the recorded frame describes the real targets from the
  // start.
  r.frame = FrameGeometry{};
  r.instance_count = 10;
  r.scene_padding = kScenePadding;
  return r;
}

}  // namespace zelvik::core
