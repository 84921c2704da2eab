#pragma once
// The renderer: every pipeline, layout, sampler, uniform buffer, fallback texture, render target
// and reusable GPU buffer, created once per device and reused for every request.

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/host_texture.hpp"
#include "core/render/gpu_preview/gpu_preview.hpp"
#include "core/render/image_passes.hpp"
#include "core/render/render_target.hpp"
#include "core/render/uniforms.hpp"
#include "core/sim/mesh/ghost_mesh_batch.hpp"
#include "platform/gpu/device.hpp"

namespace zelvik::core {

// One run of a ghost's triangles inside one geometry chunk.
struct ChunkRange {
  std::uint64_t chunk = 0;
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  bool operator==(const ChunkRange&) const = default;
};

// A place t = p / q (0 < p < q, q even, p odd) in a triangle's band where its corners lie on
// one line, q = 0 for none. The instance i of n sits there where 2n is an odd multiple of q:
// (2i + 1) / (2n) = p / q.
struct ZeroAreaPlace {
  std::uint16_t p = 0;
  std::uint16_t q = 0;
  bool operator==(const ZeroAreaPlace&) const = default;
};

// Where a triangle can reach on the sensor across its band: the box around its corners at both
// of the band's samples (each instance's corners lie between them), in millimetres, and its area
// at the upper sample.
struct TriangleExtent {
  float min_x = 0.0f, min_y = 0.0f, max_x = 0.0f, max_y = 0.0f;
  float area_mm2 = 0.0f;
  float band_move_mm = 0.0f;  // the farthest any corner moves between the samples
  float light = 0.0f;         // the mean luminance of its corners over both samples, per mm²
  // Its smallest altitude (mm) at either sample: a triangle thinner than a pixel of the target it
  // is drawn into is a rim, a fold or a focus whose sharp edge that target would smear.
  float altitude_mm = 0.0f;
  // The longer side of its own box (mm), the larger of the two samples': a triangle that small
  // against a pixel is drawn by area.
  float size_mm = 0.0f;
  // The places in its band, of the instances a draw can have, where it has no area (a fold
  // passing through it as the wavelength changes).
  std::array<ZeroAreaPlace, 2> zero_area{};
};

// A run of a ghost's drawn triangles in one chunk's `drawn_indices`, drawn with one instance count.
// A run in which some triangle has no area at one of its instances is drawn one instance at a
// time, each time without the triangles that have none there: `only_instance` is that instance.
struct InstancedRange {
  ChunkRange range;
  std::uint32_t instances = 0;
  std::optional<std::uint32_t> only_instance;
  bool operator==(const InstancedRange&) const = default;
};

// The instances a run's draw sends of each of its triangles.
inline std::uint32_t sent_instances(const InstancedRange& run) {
  return run.only_instance ? 1u : run.instances;
}

struct GhostDrawRecord {
  std::vector<ChunkRange> ranges;  // every triangle of the ghost, in its chunks' `indices`
  std::uint64_t path_id = 0;
  std::uint32_t iris_crossings = 0;
  float barrel_texture_strength = 0.0f;
  float barrel_edge_fade = 0.1f;
  std::uint8_t kind = 0;
  float colour_scale = 1.0f;  // in its vertices' colours, divided out by its tweak's colour matrix
  // The triangles that can reach the scene window of the last cull (all of them until the first
  // draw), in the chunks' `drawn_indices`: their count, their summed area at the bands' upper
  // samples on the sensor, the area their light fills (faint triangles far out count little)
  // and, of those outside its sharp part below (all of them without one), their count, summed
  // area and the 5th percentile of their areas (where the mesh comes to a focus). Say whether
  // the ghost is large and smooth enough to be drawn at a reduced resolution.
  std::vector<ChunkRange> drawn_ranges;
  std::uint32_t triangles = 0;
  double mesh_area_mm2 = 0.0;
  double lit_area_mm2 = 0.0;
  std::uint32_t smooth_triangles = 0;
  double smooth_area_mm2 = 0.0;
  double small_triangle_area_mm2 = 0.0;
  float band_move_mm = 0.0f;  // the farthest a corner of them moves across its band
  // The brightness (as TriangleExtent::light) from which the last cull took a triangle for part
  // of the ghost's sharp light (its disc, crisp rims and foci), infinite for a ghost without
  // rims, folds or foci thinner than a reduced pixel; and those triangles' summed area.
  float sharp_light = INFINITY;
  double sharp_area_mm2 = 0.0;
  // Whether the ghost has such rims, folds or foci but its sharp part is too large for the
  // scene's resolution: it is drawn into a finer reduced target than the smooth ghosts.
  bool sharp_part_large = false;
  // For a ghost whose sharp part is large: the altitude (mm, a reduced pixel) below which its
  // triangles at least as bright as those holding its brightest tenth of light are still drawn
  // at the scene's resolution (0: none). Those are the slivers along its folds, its caustic
  // lines: drawn into a reduced target, whose pixel centres they cross now and then, a line was
  // a row of dots.
  float sharp_thin_mm = 0.0f;
  // The last ghost draw pass's: the instance count of its fastest-moving triangle, and its drawn
  // triangles in runs that each need the same count (slower triangles need fewer). A ghost drawn
  // at the reduced resolution keeps its sharp triangles out of those runs and draws them at the
  // scene's resolution, in `sharp_ranges`.
  std::uint32_t instances = 0;
  std::vector<InstancedRange> instanced_ranges;
  std::vector<InstancedRange> sharp_ranges;
  // Of the triangles drawn at the scene's resolution, those a few pixels across at most (round a
  // focus), drawn by area: each pixel takes the part of the triangle inside its square. Only a
  // ghost whose focus's cells were refined below a pixel has them (GhostDrawRange): elsewhere the
  // mesh's cells are no smaller than a pixel, and drawn by area its small cells' flat light
  // left a fine speckle round a focus that moves across its bands (ghost 75 of the built-in
  // preset).
  bool small_by_area = false;
  std::vector<InstancedRange> area_ranges;
  // Whether the last ghost draw pass found the ghost's light faint against the brightest ghost
  // it drew (kFaintGhostShare): drawn reduced, it goes to the faint ghosts' coarser target.
  bool faint = false;
  // Likewise at kDimGhostShare: drawn reduced, and smooth at twice the reduced factor, it goes to
  // the dim ghosts' target.
  bool dim = false;
};

// A vertex buffer and an index buffer of ghost geometry, reused from frame to frame. The index
// buffer holds only the triangles that can reach the scene: the rasteriser of a software driver
// spends a single thread on every triangle it is given, seen or not.
struct GeometryChunk {
  gpu::Buffer vertex_buffer;
  gpu::Buffer index_buffer;
  std::uint64_t vertex_capacity = 1;
  std::uint64_t index_capacity = 1;
  std::uint64_t index_count = 0;             // of `indices`
  std::vector<std::uint32_t> indices;        // as uploaded, three per triangle
  std::vector<TriangleExtent> extents;       // one per triangle of `indices`
  std::vector<std::uint32_t> drawn_indices;  // the culled list that index_buffer holds
  // Per triangle of `drawn_indices`: its extent's band move, and whether it is part of its
  // ghost's sharp light. The cull orders each ghost's triangles by the two (the smooth ones
  // first, each kind slowest first), so that those needing the same target and instance count
  // form one run.
  std::vector<float> drawn_moves;
  std::vector<std::uint8_t> drawn_sharp;
  // Per triangle of `drawn_indices`: whether it is small enough at the scene's resolution to be
  // drawn by area there (the cull orders each kind's small ones after the others): 1, or 2 for a
  // sliver of a thin sharp part thinner than a scene pixel, drawn by area where its ghost is
  // drawn reduced.
  std::vector<std::uint8_t> drawn_small;
  // Per triangle of `drawn_indices`: the places in its band where it has no area.
  std::vector<std::array<ZeroAreaPlace, 2>> drawn_zero_area;
  // The vertex and index buffers as the draw by area reads them; made on first use and again
  // when the buffers are.
  gpu::BindGroup area_bind_group;
};

// The lists an upload builds one chunk's geometry in. They are kept from upload to upload and
// swap with the chunks' own, so a steady frame writes into pages it already has.
struct GeometryStaging {
  std::vector<GhostVertex> vertices;
  std::vector<std::uint32_t> indices;
  std::vector<TriangleExtent> extents;
};

// An input texture kept in a slot of the renderer, with what was last uploaded into it.
struct InputTextureSlot {
  gpu::Texture texture;
  gpu::TextureView view;
  std::vector<std::byte> bytes;
  gpu::TextureFormat format = gpu::TextureFormat::Rgba16Float;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  HostTextureMapping mapping;
};

inline constexpr std::size_t kDirtMapSlot = 0;
inline constexpr std::size_t kIrisSlot = 1;
inline constexpr std::size_t kBarrelSlot = 2;

struct FrameGeometry {
  std::uint32_t output_width = 1;
  std::uint32_t output_height = 1;
  std::uint32_t padded_width = 2;
  std::uint32_t padded_height = 2;
  std::uint32_t margin_x = 0;
  std::uint32_t margin_y = 0;
  bool operator==(const FrameGeometry&) const = default;
};

// The feature switches of one ghost's draw. Each set has a fragment shader compiled without the
// code of the features it leaves off; iris_texture only counts with crossings, barrel_texture
// only with barrel.
struct GhostDrawFeatures {
  std::uint32_t iris_crossings = 0;  // 0 to 3
  bool iris_texture = false;
  bool dirt_map = false;
  bool barrel = false;  // a lens-body ghost: edge fade
  bool barrel_texture = false;
  bool operator==(const GhostDrawFeatures&) const = default;
};

// "i<crossings>[t]_d<0|1>_b<0|1|2>", e.g. "i2t_d1_b0"; b2 is the barrel with its texture.
std::string ghost_draw_feature_key(const GhostDrawFeatures& features);

// The format of the scene target: rgba32float where the device blends it (additive draws into
// half floats round every sum to 11 bits and drop small contributions once a pixel is bright),
// else rgba16float.
gpu::TextureFormat scene_target_format(const gpu::Device& device);

// The scene target's side against the output's, each way.
inline constexpr float kScenePadding = 1.08f;

struct RenderPipelines {
  // Ghost draw. ghost_draw_pipeline serves every ghost (all features, switched by uniforms);
  // it and the variant pipelines, keyed by feature key, are made on first use and kept.
  gpu::RenderPipeline ghost_draw_pipeline;
  std::map<std::string, gpu::RenderPipeline, std::less<>> ghost_draw_variants;
  bool ghost_draw_variants_on = true;  // off: every ghost through ghost_draw_pipeline
  // The builds that draw small triangles by area, keyed by feature key, made on first use, and
  // the layout of the chunk's buffers they read. Off: every triangle by pixel centres.
  std::map<std::string, gpu::RenderPipeline, std::less<>> ghost_area_variants;
  gpu::BindGroupLayout ghost_area_chunk_layout;
  bool area_draw_on = true;
  // Off: every ghost with the frame's instance count, however close together its instances are.
  bool merged_instances_on = true;
  gpu::Device device;  // makes the variant pipelines
  gpu::BindGroupLayout ghost_draw_layout;
  gpu::BindGroup ghost_draw_bind_group;
  gpu::Buffer draw_settings_buffer;
  gpu::Buffer ghost_tweaks_buffer;
  std::uint64_t ghost_tweak_capacity = 1;  // in ghosts
  std::uint64_t ghost_tweak_stride = 128;  // bytes
  gpu::Buffer iris_settings_buffer;
  gpu::Buffer texture_settings_buffer;
  gpu::Sampler repeat_sampler;
  gpu::Sampler clamp_sampler;
  gpu::Texture fallback_texture;
  gpu::TextureView fallback_view;

  // Geometry of the last upload.
  std::vector<GeometryChunk> geometry_chunks;
  std::vector<GhostDrawRecord> ghost_draw_records;
  std::uint64_t chunks_in_use = 0;
  // The upload's working lists: its chunks being built, and each batch vertex's place in the
  // chunk being built.
  std::vector<GeometryStaging> geometry_staging;
  std::vector<std::uint32_t> geometry_vertex_slots;
  // The scene window (offset x, y, width, height in millimetres) the drawn indices were culled
  // for, none since the upload; the altitude (mm) below which that cull took a triangle for one
  // thinner than a reduced pixel; and whether the index buffers hold them yet.
  std::optional<std::array<float, 4>> culled_window;
  float culled_fine_altitude_mm = 0.0f;
  float culled_area_size_mm = 0.0f;  // the size below which that cull took a triangle as small
  bool drawn_indices_written = false;
  // The last cull's kept triangles, per ghost record and range, by their first index.
  std::vector<std::vector<std::vector<std::uint32_t>>> culled_triangles;

  // Input textures: dirt map, iris, barrel.
  std::optional<InputTextureSlot> input_textures[3];

  // Render targets.
  RenderTarget scene_target;  // padded scene, XYZ
  // Large smooth ghosts are drawn here, at 1/factor of the scene's sides, and added onto the
  // scene bilinearly: far fewer fragments for an image within a fraction of a percent. Factor 0
  // chooses by the frame's height, 1 draws every ghost at the scene's resolution. The target
  // and its pass are made on first use.
  RenderTarget reduced_scene_target;
  std::uint32_t reduced_ghost_factor = 0;
  // At half the reduced factor (from a factor of 4), for the reduced ghosts whose large sharp
  // part would be blurred and stepped by the coarser target.
  RenderTarget finer_scene_target;
  // At kFaintGhostFactorTimes the reduced factor, for the reduced ghosts whose light is faint.
  RenderTarget faint_scene_target;
  // At kDimGhostFactorTimes the reduced factor, for the reduced ghosts whose light is dim.
  RenderTarget dim_scene_target;
  // Which of the four reduced targets (the reduced factor's, the finer one's, the dim and the faint
  // ones) hold ghosts not yet added onto the scene: those of the lights of a frame drawn so far,
  // when their ghosts go into one scene and the reduced targets are added onto it once, after the
  // last.
  std::array<bool, 4> reduced_targets_held{};
  // The scene target's format, chosen once; every pipeline that renders into the scene uses it.
  gpu::TextureFormat scene_format = gpu::TextureFormat::Rgba16Float;
  RenderTarget output_target;  // one light's finished image
  RenderTarget final_target;   // the sum of a request's lights
  // A frame of several groups of lights adds the groups' images here, in the scene's format
  // (float where the device blends it), and the sum into final_target once: in half floats each
  // addition would round the whole sum. Target and pipeline are made on first use.
  RenderTarget light_sum_target;
  gpu::RenderPipeline light_sum_composite_pipeline;
  RenderTarget dark_pixel_target;
  RenderTarget light_blur_target;
  RenderTargetPair spectral_pairs[3];
  RenderTarget spectral_target;
  RenderTargetPair starburst_pairs[2];
  RenderTarget starburst_targets[3];
  // Mip levels 1, 2, ... down to 1x1 of the blurred pattern (starburst_targets[2] is level 0).
  std::vector<RenderTarget> starburst_pattern_levels;

  // Image passes.
  gpu::RenderPipeline rgb_composite_pipeline;
  gpu::BindGroupLayout rgb_composite_layout;
  ImagePasses image_passes;

  // Post-process.
  gpu::RenderPipeline post_process_pipeline;
  gpu::BindGroupLayout post_process_layout;
  gpu::BindGroup post_process_bind_group;
  gpu::Buffer post_process_image_settings;

  // The Standard renderer.
  GpuPreviewResources gpu_preview;

  // Frame state.
  float sensor_offset_x_mm = 0.0f;
  float sensor_offset_y_mm = 0.0f;
  float sensor_width_mm = 1.0f;  // full extents, padding included
  float sensor_height_mm = 1.0f;
  FrameGeometry frame;
  std::uint32_t instance_count = 10;
  float scene_padding = kScenePadding;
  bool iris_present = false;  // as in the last iris record written
};

RenderPipelines render_pipelines_new(gpu::Device& device, gpu::Queue& queue);

// The ghost-draw pipeline of `features`, made on first use; the all-features pipeline when the
// renderer has no device to make one with.
const gpu::RenderPipeline& ghost_draw_variant_pipeline(RenderPipelines& r,
                                                       const GhostDrawFeatures& features);

// The build of `features` that draws small triangles by area, made on first use; none when the
// renderer has no device to make one with.
const gpu::RenderPipeline& ghost_draw_area_pipeline(RenderPipelines& r,
                                                    const GhostDrawFeatures& features);

// The ghost-draw pipeline of all features, made on first use; none when the renderer has no
// device to make one with.
const gpu::RenderPipeline& ghost_draw_all_features_pipeline(RenderPipelines& r);

// The pipeline that adds an image into a target keeping the target's alpha, made on first use;
// none when the renderer has no device to make one with.
const gpu::RenderPipeline& rgb_composite_pipeline(RenderPipelines& r);

// The pipeline that adds an image into light_sum_target, made on first use; none when the
// renderer has no device to make one with.
const gpu::RenderPipeline* light_sum_composite_pipeline(RenderPipelines& r);

// 128 rounded up to the device's uniform offset alignment (0 counts as 1).
std::uint64_t ghost_tweak_stride(std::uint32_t min_uniform_buffer_offset_alignment);

// The tweak bytes of one ghost without tweaks under white light, `stride` long.
std::vector<std::byte> default_ghost_tweak_bytes(std::uint64_t stride);

// The built-in shader stored under `path`; a missing one is fatal.
gpu::ShaderModuleDescriptor shader_module_for(std::string_view path, std::string label);
// Whether the store holds `path`.
bool shader_source_exists(std::string_view path);

// A pipeline of one vertex-less triangle pass per target format, each target blended by `blend`
// (none: written).
gpu::RenderPipeline create_fullscreen_render_pipeline(
    gpu::Device& device, const std::string& label, const gpu::BindGroupLayout& layout,
    std::string_view shader_path, const std::vector<gpu::TextureFormat>& formats,
    std::optional<gpu::BlendState> blend = std::nullopt);

}  // namespace zelvik::core
