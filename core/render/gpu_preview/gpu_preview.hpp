#pragma once
// The Standard renderer: the ghosts are traced on the GPU by compute passes (scout, trace,
// prepare-draw) that write triangles and splats into two output pages, which are then drawn
// additively into the padded scene with indirect draws. A trace larger than the pages is cut
// into rounds that each fill, draw and reuse them; the GPU sizes each round from what the ones
// before emitted.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/model/ghost_setups.hpp"
#include "core/model/lens_system.hpp"
#include "core/model/render_settings.hpp"
#include "core/render/gpu_preview/cpu_rays.hpp"
#include "core/render/render_target.hpp"
#include "core/render/uniforms.hpp"
#include "core/sim/tracer/band_weights.hpp"
#include "core/sim/tracer/gpu_trace_scene.hpp"
#include "platform/gpu/device.hpp"

namespace zelvik::core {

struct RenderPipelines;
struct FrameDrawInputs;
struct RgbHalfImage;

inline constexpr std::uint64_t kTriangleRecordBytes = 416;
inline constexpr std::uint64_t kSplatRecordBytes = 224;
// The most interpolation steps a frame draws: a draw numbers the vertices of all its records'
// steps (six to a splat) in 32 bits, for as many records as the pages can hold.
inline constexpr std::uint32_t kMaxInterpolationSteps = 256;
inline constexpr std::uint64_t kGhostParamsBytes = 96;
inline constexpr std::uint64_t kPageBudgetBytes = 536870912;  // both pages together
inline constexpr std::uint32_t kWorkgroupSize = 64;
static_assert(kPageBudgetBytes / kSplatRecordBytes * 6 * kMaxInterpolationSteps <= 0xFFFFFFFFull);

// Each list of large triangles' steps holds this many entries per page record; a list entry
// keeps the record in 24 bits and the step in 8.
inline constexpr std::uint32_t kListedStepsPerRecord = 4;
static_assert(kPageBudgetBytes / kTriangleRecordBytes < (1u << 24) &&
              kMaxInterpolationSteps <= 256);
// The compute draw of the small records takes a workgroup per 64 of a round's records, in one row
// of workgroups.
static_assert(kPageBudgetBytes / (kTriangleRecordBytes + kSplatRecordBytes) * 2 / 64 < 65535);

// A storage buffer that only grows, in powers of two up to the binding limit and then to the whole
// limit; its contents are not kept when it does.
struct GrowableBuffer {
  std::string label;
  gpu::Buffer buffer;
  std::uint64_t size = 0;
  gpu::BufferUsage usage = gpu::BufferUsage::None;
  // Off for the buffers whose every read is bounded by counts the GPU wrote with the contents.
  bool zero_filled = true;
};

// The GPU's time per pass of one frame, and what the frame traced and wrote: for benchmarks.
// Sort: the compute pass that decides where each record is drawn; Accumulate: the small and thin
// triangle records drawn by a compute pass; Splats: the splats, drawn by one too; Draw: the large
// triangles through the raster pipeline at the scene's resolution (with the accumulation off,
// every record); ReducedDraw: those at the reduced resolution; Resolve: the accumulated light
// added to the scene.
// CpuRays: from the tile list's end to the first command after the CPU traced the batch's rays.
enum class GpuPreviewPass : std::uint8_t {
  Scout,
  TileList,
  CpuRays,
  TraceArgs,
  Trace,
  Prepare,
  Sort,
  Accumulate,
  Splats,
  Draw,
  ReducedDraw,
  Resolve
};
inline constexpr std::size_t kGpuPreviewPassCount = 12;
const char* gpu_preview_pass_name(GpuPreviewPass pass);

struct GpuPreviewProfile {
  std::array<double, kGpuPreviewPassCount> seconds{};  // by GpuPreviewPass
  std::uint64_t batches = 0;
  std::uint64_t chunks = 0;  // rounds of the trace that drew records
  std::uint64_t scout_rays = 0;
  // The trace's rays: one per grid vertex and wavelength of each block of cells it walks (a
  // vertex on the border of two blocks counts in each).
  std::uint64_t traced_rays = 0;
  std::uint64_t cpu_rays = 0;  // the rays the CPU traced (each vertex once), the cull's too
  // Of those, the ones the trace reads: the corners of the cells left after the cull (each once)
  // and the edge rays. The rest are the rays of the tiles the cull cleared, which it needs.
  std::uint64_t cpu_rays_read = 0;
  double cpu_seconds = 0.0;     // the CPU's time for them, read-backs and uploads included
  std::uint64_t triangles = 0;  // records written, as far as the pages held them
  std::uint64_t splats = 0;
  // The triangles the raster pipeline drew (a triangle per listed step of a record), at the
  // scene's resolution and at the reduced one; the rest of the records the accumulation drew.
  std::uint64_t mesh_triangles = 0;
  std::uint64_t reduced_triangles = 0;
  // The fragments the triangle records took (their steps times their area, as the sort estimates
  // them): by the mesh draw at the scene's resolution, at the reduced one (in its pixels) and by
  // the accumulation (in the pixels of the canvas it drew them in). Only the accumulation's sort
  // counts them: with the accumulation off (every record through the raster pipeline) they are
  // zero and `fragments_counted` is false.
  std::uint64_t mesh_fragments = 0;
  std::uint64_t reduced_fragments = 0;
  std::uint64_t accumulated_fragments = 0;
  bool fragments_counted = true;
  bool complete = true;  // false when the frame had more passes or chunks than were measured
  GpuPreviewProfile& operator+=(const GpuPreviewProfile& other);
};

// While on (a query set), each frame recorded writes a timestamp after each of its passes and
// keeps each round's record counts; `gpu_preview_read_profile` sums them once the GPU is done.
struct GpuPreviewProfiler {
  gpu::QuerySet queries;
  // The frame's traced rays (two words) and the fragments of GpuPreviewProfile (six), then per
  // round its records (triangles, splats) and the vertices of the mesh draws (those that sample
  // no image, those that do, the reduced one's).
  gpu::Buffer counts;
  std::vector<GpuPreviewPass> marks;  // the pass that ended at each timestamp after the first
  std::uint32_t chunks = 0;
  std::uint32_t batches = 0;
  std::uint64_t scout_rays = 0;
  std::uint64_t cpu_rays = 0;
  std::uint64_t cpu_rays_read = 0;
  double cpu_seconds = 0.0;
  bool sorted = false;  // the frame's records went through the accumulation's sort
  bool recorded = false;
  bool complete = true;
};

// The surface kinds a build of the tracer handles beyond spheres, irises and the sensor, a bit
// each; a ray that meets a kind its build lacks ends there.
inline constexpr std::uint32_t kTraceKindCylinders = 1;
inline constexpr std::uint32_t kTraceKindFlats = 2;
inline constexpr std::uint32_t kTraceKindBarrels = 4;
inline constexpr std::uint32_t kTraceKindsAll = 7;

// The default tolerances of the trace's cell merging, measured on the self-test's frame: its
// image stays as far from that of a much finer, unmerged trace (quality 60) as the unmerged one's
// (PSNR 50.7 against 50.8 dB), with about 55 % fewer triangle records (half these tolerances:
// 47 %, and the frame about a sixth slower to draw). A merged group's inner vertices lie within
// this many pixels of where the merged quad puts them, their light weight, iris transmission and
// light per sensor area within this fraction.
inline constexpr float kCellMergePixels = 2.0f;
inline constexpr float kCellMergeLight = 0.2f;

// The accumulation draws a triangle rather than the mesh draw while its walk (its rows and the
// pixels they cover) is no longer than that of a triangle half of a square this many pixels
// across. A software driver sets up each triangle of a draw on one thread and fills its pixels on
// all of them, and fills small and thin triangles slowly, while the accumulation walks a
// triangle's pixels in one invocation but runs on all threads. Measured on the frames of the
// built-in preset: 8 draws a 1920x1080 frame about a twentieth sooner than 12 on 4 threads and
// than 16 on 8, and a 1280x720 frame a twentieth sooner than 12 on 2 threads (6 as fast).
inline constexpr float kComputeSide = 8.0f;

// The scout and the trace of one tracer build.
// One build of the tracer: its module and its two entries, each made when a frame first runs it
// (a frame whose rays the CPU traces runs only the scout).
struct GpuTraceVariant {
  gpu::ShaderModule module;
  gpu::ComputePipeline scout;
  gpu::ComputePipeline trace;
};

struct GpuPreviewResources {
  // With a scene that carries its tracer source, each batch's rays are traced on the CPU after
  // its scout (cpu_rays.hpp) and the trace reads them through one of these builds (index: 1 when
  // the batch meets barrels); off, or for a batch whose rays exceed a binding, the GPU traces them.
  bool cpu_rays_on = true;
  // With the CPU's rays, the frame's smallest batch is traced first and the next one scouted
  // while the CPU traces the first one's rays, so that the device waits for the fewest rays
  // before it starts (off: the batches in the order of the frame's ghosts, each scouted in turn).
  bool batch_order_on = true;
  // With the CPU's rays, the edges of each ghost's light within its cells are found on the CPU
  // from the rays' margins at the lens faces' rims and the trace draws the cells' lit parts
  // (trace_cpu_edge_rays): the cells' unlit corners moved onto the edges, or with the Standard
  // setting `additional_refinement` the edge rays appended; a batch whose rays the GPU traces
  // draws whole cells only.
  bool edge_rays_on = true;
  // With a scene that carries its tracer source, each ghost's light within a wavelength interval
  // follows its throughput across the interval (gpu_preview_band_factors); off, or without a
  // source, it is spread linearly between the interval's two ends.
  bool band_factors_on = true;
  // With a scene that carries its tracer source and the walk read back, a ghost whose image
  // bends away from the straight sweep between the frame's samples (gpu_preview_band_splits) is
  // traced after the others at finer samples over the bands that need them, each end keeping
  // its own light; off, every ghost is traced at the frame's samples.
  bool band_splits_on = true;
  std::array<gpu::ComputePipeline, 4> cpu_ray_traces;  // and with the edge rays
  GrowableBuffer cpu_ray_slots;
  GrowableBuffer cpu_rays;
  CpuRayJob cpu_ray_job;  // the batch's rays on the host, kept for the next batch and frame
  // Per set of surface kinds (the index): the build of all kinds made with the resources, the
  // others when a batch first needs them; with variants off, every batch traces with the build
  // of all kinds.
  std::array<GpuTraceVariant, kTraceKindsAll + 1> trace_variants;
  bool trace_variants_on = true;
  gpu::PipelineLayout trace_pipeline_layout;
  gpu::ComputePipeline trace_args_pipeline;
  gpu::ComputePipeline fallback_args_pipeline;
  gpu::ComputePipeline tile_list_pipeline;
  gpu::ComputePipeline prepare_draw_pipeline;
  // The draws of every set of bound textures, made on first use.
  gpu::RenderPipeline draw_pipeline;
  gpu::RenderPipeline splat_draw_pipeline;
  // The two draws built for one set of bound textures (index: the texture flags), made when a
  // frame first binds that set; off, every frame draws through the two pipelines above.
  std::array<gpu::RenderPipeline, 8> draw_variants;
  std::array<gpu::RenderPipeline, 8> raster_draw_variants;  // mesh draws without the accumulation
  std::array<gpu::RenderPipeline, 8> splat_draw_variants;
  bool draw_variants_on = true;
  // The small triangles and the splats are drawn by a compute pass that adds their light into
  // `accumulation` (a software driver sets up every triangle of a draw on one thread, but runs
  // compute workgroups on all of them); the large triangles it lists for the mesh draw. Off, every
  // record goes through the draws. Per set of bound textures as the draws (off: the general build).
  bool accumulate_small_on = true;
  // Its first pass sorts the triangle records: those it draws into compact lists of work (after
  // the mesh draw's entries in `listed_triangles`), the large ones into the mesh draw's lists. It
  // reads the texture flags at run time: one build serves every set of textures. The splats, which
  // are few, are drawn by one such build too.
  gpu::ComputePipeline accumulate_sort_pipeline;
  gpu::ComputePipeline accumulate_splat_pipeline;
  gpu::ComputePipeline accumulate_pipeline;  // made on first use, as the two draws above
  gpu::ShaderModule accumulate_module;
  std::array<gpu::ComputePipeline, 8> accumulate_variants;
  gpu::BindGroupLayout accumulate_layout;
  gpu::PipelineLayout accumulate_pipeline_layout;
  gpu::RenderPipeline resolve_pipeline;
  gpu::BindGroupLayout resolve_layout;
  gpu::PipelineLayout resolve_pipeline_layout;
  gpu::Buffer accumulate_work;  // its passes' indirect workgroups and the counts they cover
  // Per scene pixel its three channels' light in fixed point (draw_common.glsl), then per pixel of
  // the reduced target. The shaders reach it through its device address, so it grows past a
  // storage binding's limit, up to the device's largest buffer.
  GrowableBuffer accumulation;
  GrowableBuffer listed_triangles;  // the large triangles' records, for the mesh draw
  // The entries of each list per page record (tests shrink it to fill the lists), and at most
  // this many entries a list (0: no further bound; tests set a few to overflow the lists).
  std::uint32_t listed_steps_per_record = kListedStepsPerRecord;
  std::uint32_t listed_entry_limit = 0;
  // The large triangles that cover many pixels and sample no image (whose detail a reduced pixel
  // would lose) draw at 1/factor the scene's resolution into the accumulation's reduced part, by
  // the mesh draw (over `reduced_target`, which gives it its pixels and receives nothing) or,
  // where they are small there, by the compute draw; the resolve adds that part onto the scene.
  // Its size follows gpu_preview_reduced_target (0: that rule; tests may set a whole factor).
  std::uint32_t reduced_factor = 0;
  // The size of the walks the accumulation draws (kComputeSide; tests may set it).
  float compute_side = kComputeSide;
  GrowableBuffer reduced_listed_triangles;
  gpu::Buffer reduced_indirect;
  RenderTarget reduced_target;
  // On a float scene the reduced draw's light is split between reduced_target and this one, so
  // that its sums do not depend on the order of its fragments (draw_mesh.glsl).
  RenderTarget reduced_fine_target;
  gpu::RenderPipeline split_reduced_pipeline;
  gpu::Sampler linear_sampler;
  gpu::TextureFormat scene_format = gpu::TextureFormat::Rgba16Float;  // the draws' colour target
  gpu::PipelineLayout draw_pipeline_layout;
  gpu::BindGroupLayout trace_layout;
  gpu::BindGroupLayout prepare_draw_layout;
  gpu::BindGroupLayout draw_layout;
  gpu::Sampler repeat_sampler;
  gpu::Sampler clamp_sampler;
  gpu::Texture fallback_texture;
  gpu::TextureView fallback_view;

  gpu::Buffer draw_params;
  gpu::Buffer reduced_draw_params;  // the same, for the reduced draw
  gpu::Buffer iris_settings;
  gpu::Buffer texture_settings;
  gpu::Buffer overflow_readback;
  // After each batch's scout and every few rounds, the frame so far is submitted and how far
  // the walk goes (the batch's longest walk, the next round's first sample) read back here, so
  // that only the rounds the walk needs are recorded (off: every planned round is, in one
  // submission).
  gpu::Buffer walk_readback;
  bool read_back_walk = true;
  gpu::Buffer triangle_indirect;
  gpu::Buffer splat_indirect;
  GrowableBuffer surfaces;
  GrowableBuffer wavelengths;
  GrowableBuffer triangle_page;
  GrowableBuffer splat_page;
  // The scout's tiles of the even batches and of the odd ones: the next batch's scout runs
  // before this one's rounds, while the CPU traces its rays.
  GrowableBuffer adaptive_tiles;
  GrowableBuffer adaptive_tiles_next;
  GrowableBuffer counters;
  std::uint32_t triangle_capacity = 0;  // records the pages were last sized for
  std::uint32_t splat_capacity = 0;
  // Off unless a test asks: the last frame's record counts (triangles, splats) of each round of
  // the trace, one map-read copy per round in the order the rounds were drawn.
  bool keep_chunk_counts = false;
  // For tests: the samples the first round of each run tries (0: the planned chunk's).
  std::uint32_t first_round_samples = 0;
  std::vector<gpu::Buffer> chunk_counts;
  // With keep_chunk_counts and the accumulation on, the vertices of the large triangles listed
  // for the mesh draw at the scene's and at the reduced resolution, then those at the scene's that
  // sample the iris image or the barrel texture, one copy (three words) per draw.
  std::vector<gpu::Buffer> listed_counts;
  // Where the rays' mapping is smooth the trace draws 2 x 2 cells as one quad (fewer triangles
  // to draw): the tolerances of its test (GpuTraceParams). Negative pixels turn it off.
  float cell_merge_pixels = kCellMergePixels;
  float cell_merge_light = kCellMergeLight;
  GpuPreviewProfiler profiler;
};

// `scene_format`: the format of the scene target the draws add into.
GpuPreviewResources gpu_preview_resources_new(gpu::Device& device, gpu::Queue& queue,
                                              gpu::TextureFormat scene_format);

struct GpuPreviewSettings {
  std::uint32_t trace_budget = 0;
  std::uint32_t ghost_batch_size = 64;
  std::uint32_t spectral_interpolation_steps = 7;
  std::uint32_t scout_grid_limit = 128;
  std::uint32_t scout_samples_per_cell = 1;
  std::uint32_t adaptive_mode = 1;
  std::uint32_t subdivision_limit = 12;
  float trace_param_a = 3.0f;
  float trace_param_b = 6.0f;
  float trace_param_c = 1.0f;
  float intensity_scale = 300.0f;
  float trace_threshold = 0.0f;
  std::uint32_t trace_mode = 0;
  bool additional_refinement = false;
  // The large smooth triangles' reduced target: 0 the frame size's rule (or the resources'
  // setting), else a whole factor as gpu_preview_reduced_target takes it.
  std::uint32_t reduced_factor = 0;
  // The padded scene whose pixels the band-split decision judges by (zero: the frame's own), so
  // that a smaller preview standing in for a larger one splits the bands that one splits and
  // finds its decision in the cache.
  std::array<std::uint32_t, 2> split_target = {0, 0};
};

// The samples a quality setting buys: side², side = round(min(quality, 100)² / 50 / 100 × 1414).
std::uint32_t gpu_preview_trace_budget(std::uint32_t quality);
GpuPreviewSettings gpu_preview_settings(const StandardRenderSettings& standard);

struct GpuGhostParams {
  std::uint32_t first_event = 0;
  std::uint32_t event_count = 0;
  std::uint32_t path_id = 0;
  std::uint32_t selected = 0;
  float intensity = 1.0f;
  std::uint32_t padding0[3] = {0, 0, 0};
  float barrel_texture_strength = 0.0f;
  float barrel_edge_fade = 0.0f;
  std::uint32_t padding1[2] = {0, 0};
  ColorRows color_matrix = {};
};
static_assert(sizeof(GpuGhostParams) == kGhostParamsBytes);
static_assert(offsetof(GpuGhostParams, intensity) == 16);
static_assert(offsetof(GpuGhostParams, barrel_texture_strength) == 32);
static_assert(offsetof(GpuGhostParams, color_matrix) == 48);

struct GpuTraceParams {
  float light_position[3] = {0, 0, 0};
  float offset_x_mm =
      0.0f;  // the sensor window's offset: the trace leaves out what lies off the scene
  float param_a = 0.0f;
  float threshold = 0.0f;
  float intensity_scale = 0.0f;
  float offset_y_mm = 0.0f;
  float half_extent_mm[2] = {0, 0};
  float target_size[2] = {1, 1};
  float param_c = 0.0f;
  float param_b = 0.0f;
  // The trace's cell merging: how far (pixels) a merged group's inner vertex may lie from where
  // the merged quad puts it, and how far (a fraction) its light weight, iris transmission and
  // light per sensor area may differ from the quad's; negative pixels merge nothing.
  float merge_pixels = -1.0f;
  float merge_light = 0.0f;
  std::uint32_t surface_count = 0;
  std::uint32_t batch_ghosts = 0;
  std::uint32_t triangle_capacity = 0;
  std::uint32_t splat_capacity = 0;
  std::uint32_t wavelength_count = 0;
  std::uint32_t trace_mode = 0;
  std::uint32_t adaptive = 0;
  std::uint32_t sample_count = 0;
  std::uint32_t samples_per_interval = 0;
  std::uint32_t first_sample = 0;
  std::uint32_t grid = 0;
  std::uint32_t sub_grid = 0;
  std::uint32_t interval_count = 1;
  std::uint32_t first_interval = 0;
  std::uint32_t edge_rays = 0;  // the batch's rays carry the edges of its ghosts' light
  std::uint32_t subdivision_limit = 1;
};
static_assert(sizeof(GpuTraceParams) == 128);
static_assert(offsetof(GpuTraceParams, half_extent_mm) == 32);
static_assert(offsetof(GpuTraceParams, param_c) == 48);
static_assert(offsetof(GpuTraceParams, merge_pixels) == 56);
static_assert(offsetof(GpuTraceParams, surface_count) == 64);
static_assert(offsetof(GpuTraceParams, adaptive) == 88);
static_assert(offsetof(GpuTraceParams, grid) == 104);
static_assert(offsetof(GpuTraceParams, subdivision_limit) == 124);

// The reduced target of the large smooth triangles. What drawing them there costs the image is
// their outline, blurred over a reduced pixel: so a reduced pixel is the same share of the scene's
// height from format to format (kReducedRows of them; a 1920x1080 frame's padded scene at a
// quarter of its resolution), which keeps the frame's error in its light and its outlines about
// the same, while the reduced draw's fragments stay about as many. It is never finer than half
// the scene's resolution (a smaller scene has none) nor coarser than kMaxReducedFactor: the
// triangles that cover fewer than four reduced pixels go to the mesh draw at the scene's
// resolution, and at a coarser factor so many do that a 3840x2160 frame costs more (about a
// quarter more CPU time at 1/8 than at 1/4, measured on the built-in preset).
inline constexpr std::uint32_t kReducedRows = 292;
inline constexpr std::uint32_t kMaxReducedFactor = 4;
struct GpuPreviewReducedTarget {
  std::uint32_t width = 0;  // pixels (0: no reduced target)
  std::uint32_t height = 0;
  float factor = 1.0f;  // scene rows per reduced row
  bool operator==(const GpuPreviewReducedTarget&) const = default;
};
// The reduced target of a `width` x `height` scene; `requested`: a whole factor set by hand
// (at most kMaxReducedFactor; 1: none), 0 for the rule above.
GpuPreviewReducedTarget gpu_preview_reduced_target(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t requested);

struct GpuPreviewDrawParams {
  float offset_mm[2] = {0, 0};
  float half_extent_mm[2] = {0, 0};
  std::uint32_t interpolation_steps = 1;
  std::uint32_t triangle_capacity = 0;
  std::uint32_t splat_capacity = 0;
  std::uint32_t accumulate_small = 0;  // the small records go to the accumulation
  float target_size[2] = {1, 1};       // the scene's pixels
  // The large triangles' reduced target: 1 none, else its factor rounded up (the shaders read
  // its size and exact factor below).
  std::uint32_t reduced_factor = 1;
  std::uint32_t listed_capacity = 0;  // entries of each list of large triangles' steps
  float compute_side = kComputeSide;  // the size of the walks the accumulation draws
  // Where a mesh draw adds its light with the accumulation on: 0 the scene's part, 1 the reduced
  // target's (the reduced draw's parameters).
  std::uint32_t canvas = 0;
  // The accumulation's device address, low word first: the shaders reach it there, not through a
  // binding, so that its size is not bound by a storage binding's limit.
  std::uint32_t accumulation_address[2] = {0, 0};
  std::uint32_t reduced_size[2] = {0, 0};  // the reduced target's pixels
  float reduced_scale = 1.0f;              // scene rows per reduced row
  std::uint32_t padding = 0;
};
static_assert(sizeof(GpuPreviewDrawParams) == 80);
static_assert(offsetof(GpuPreviewDrawParams, reduced_size) == 64);
static_assert(offsetof(GpuPreviewDrawParams, reduced_scale) == 72);
static_assert(offsetof(GpuPreviewDrawParams, compute_side) == 48);
static_assert(offsetof(GpuPreviewDrawParams, canvas) == 52);
static_assert(offsetof(GpuPreviewDrawParams, target_size) == 32);
static_assert(offsetof(GpuPreviewDrawParams, accumulation_address) == 56);

// ---- Sizing: plain arithmetic, kept apart from the GPU so it can be checked in tables. ----

std::uint32_t saturating_mul_u32(std::uint64_t a, std::uint64_t b);
// Next power of two >= n (1 for 0); none when it does not fit in 64 bits.
std::optional<std::uint64_t> next_power_of_two(std::uint64_t n);
std::uint64_t largest_power_of_two_at_most(std::uint64_t n);  // 0 for 0

struct TraceGrid {
  bool scout = false;
  std::uint32_t g = 1;          // scout grid side
  std::uint32_t s = 1;          // sub-grid side
  std::uint32_t samples = 0;    // per ghost and wavelength interval: 2 g² s²
  std::uint32_t intervals = 1;  // wavelength intervals
};
TraceGrid gpu_preview_trace_grid(const GpuPreviewSettings& settings, std::uint32_t wavelengths);

// The record capacity of each output page on a device with the given limits.
std::expected<std::uint32_t, std::string> gpu_preview_page_capacity(std::uint64_t max_buffer_size,
                                                                    std::uint64_t max_binding_size);

// Ghosts per batch in a group of `group_ghosts`, each taking `ghost_bytes` of the ghost binding.
std::expected<std::uint32_t, std::string> gpu_preview_batch_size(
    std::uint64_t max_buffer_size, std::uint64_t max_binding_size, const TraceGrid& grid,
    std::uint32_t group_ghosts, std::uint64_t ghost_bytes = kGhostParamsBytes);

struct TraceChunk {
  std::uint32_t first_sample = 0;
  std::uint32_t sample_count = 0;
  std::uint32_t first_interval = 0;
  std::uint32_t interval_count = 0;
  bool operator==(const TraceChunk&) const = default;
};
// Chunks of a batch so that each emits at most `page_records` records of each kind.
std::vector<TraceChunk> gpu_preview_chunks(std::uint32_t batch,
                                           std::uint32_t records_per_invocation,
                                           std::uint32_t page_records, const TraceGrid& grid);

// The samples of a walk of `walk_tiles` tiles (each of the sub-grid's cells, two samples a cell),
// at most the grid's.
std::uint64_t gpu_preview_walk_samples(std::uint64_t walk_tiles, const TraceGrid& grid);
// Of a run of `planned` rounds that each cover at least `chunk_samples` of the walk, those that
// a walk of `walk_samples` can need.
std::size_t gpu_preview_walk_rounds(std::size_t planned, std::uint32_t chunk_samples,
                                    std::uint64_t walk_samples);

// The optics the trace reads per path event, in uniform blocks (a software driver reads storage
// buffers one invocation at a time, uniform blocks at once, but with an index it cannot prove
// the same for all invocations it still gathers every component an invocation at a time): per
// event everything a step of the trace reads of the event and its surface in two vectors; per
// medium slot and wavelength its refractive index, computed here once per frame with the
// kernel's formula. Each batch of ghosts takes its own tables.
inline constexpr std::uint32_t kTraceEventSlots = 4096;   // uvec4s in 64 KiB (each of two tables)
inline constexpr std::uint32_t kTraceIndexSlots = 16384;  // floats in 64 KiB
inline constexpr std::uint32_t kMaxTraceSurfaces = 512;   // 80-byte surfaces in 40 KiB
inline constexpr std::uint32_t kMaxTraceWavelengths = 4096;  // 16-byte wavelengths in 64 KiB
inline constexpr std::uint64_t kTraceTableBytes = 65536;

// The bit fields of an event's first word: the event's kind, its surface's kind (15 for none,
// which ends the ray), the surface's index and the medium slot after the event.
inline constexpr std::uint32_t kTraceEventSurfaceKindShift = 4;
inline constexpr std::uint32_t kTraceEventSurfaceShift = 8;
inline constexpr std::uint32_t kTraceEventSlotShift = 18;
inline constexpr std::uint32_t kTraceEventNoSurface = 15;

struct GpuTraceTables {
  // Per event: the bit fields above, then as float bits the surface's aperture radius squared
  // (spheres, cylinders, flats), the coating thickness (nm) and the coating index.
  std::vector<std::array<std::uint32_t, 4>> events;
  // Per event its surface's place: the vertex and the radius of curvature (spheres, cylinders),
  // the centre and the aperture radius (flats), the centre and the plane's z (irises), the
  // plane's z in z (the sensor); zero for barrels, which the trace reads whole.
  std::vector<std::array<float, 4>> shapes;
  std::vector<std::uint32_t> surfaces;  // per event its surface index
  std::vector<GpuMedium> media;
  std::vector<float> indices;  // media × wavelengths, wavelength fastest
};

// The refractive index of a medium at a wavelength, as the kernel computed it in float.
float gpu_refractive_index(const GpuMedium& medium, float wavelength_nm);

// Appends a path's events; returns where they start in the tables, or none when the tables
// cannot take them (the path is then not added).
std::optional<std::uint32_t> add_trace_path(GpuTraceTables& tables, const GpuTraceScene& scene,
                                            GpuPathRange path);

// Fails with a message when the scene does not fit the GPU tracer: too many surfaces or
// wavelengths, or a path (of either list) whose events and media do not fit the tables alone.
std::expected<void, std::string> gpu_preview_check_scene(const GpuTraceScene& scene);

// The surface kinds (kTraceKind* bits) the batch's tables meet: their events' surfaces and the
// first surface, where every ray starts.
std::uint32_t gpu_preview_trace_kinds(const GpuTraceScene& scene, const GpuTraceTables& tables);

// Workgroups (x, y) of a dispatch of n invocations, 64 to a group; at least one group.
std::array<std::uint32_t, 2> gpu_preview_dispatch_groups(std::uint64_t invocations);

std::expected<void, std::string> gpu_preview_check_binding_size(const gpu::Device& device,
                                                                const std::string& label,
                                                                std::uint64_t bytes);
std::expected<void, std::string> gpu_preview_ensure_buffer_capacity(GrowableBuffer& buffer,
                                                                    gpu::Device& device,
                                                                    std::uint64_t bytes);

// Kind of the selected ghost: 0 lens, 1 lens body, 2 none.
struct SelectedGhost {
  std::uint64_t path_id = 0;
  std::uint8_t kind = 2;
};

std::vector<GpuGhostParams> collect_gpu_preview_ghosts(
    const GpuTraceScene& scene, const GhostSetups& ghosts, SelectedGhost selected,
    const GpuPreviewSettings& settings, std::array<float, 3> light_color, WorkingColorSpace space);

// The bands a ghost of the scene has end factors for: one less than its wavelengths, at least one.
std::uint32_t gpu_preview_band_count(const GpuTraceScene& scene);

// The scene the ghosts whose bands are split are traced in: `scene` with band k (between samples
// k - 1 and k) split into parts[k] equal parts of its wavelength range, the new samples' colour
// weights the straight blend of the band's ends (split_spectral_samples); None when a part count
// lies outside 1..kMaxBandSplit, parts has not an entry per sample, or the samples would not fit
// the tracer.
std::optional<GpuTraceScene> gpu_preview_split_scene(const GpuTraceScene& scene,
                                                     std::span<const std::uint32_t> parts);

// The band factors of a ghost traced in that scene, for each of its bands: each end keeps its own
// light (no share of the other end's), times the share of the split band the part stands for,
// written as the negated share (the trace's rule for factors below zero).
std::vector<BandEndFactors> gpu_preview_split_band_factors(std::span<const std::uint32_t> parts);

struct GpuPreviewFrame {
  std::array<float, 4> draw_params_source = {0, 0, 1, 1};  // offset x, y; full width, height (mm)
  std::uint32_t target_width = 1;
  std::uint32_t target_height = 1;
};

// The padded scene of the renderer's frame, with the sensor window the ghost-draw uniforms set
// last: the trace reads its extents, so they are written first.
GpuPreviewFrame gpu_preview_frame(const RenderPipelines& r);

// The same for a W x H frame (0 counts as 1) of the renderer's settings, without a renderer: what
// gpu_preview_frame gives once such a frame has sized the targets and written the uniforms; none
// for a frame too large for any renderer.
std::optional<GpuPreviewFrame> gpu_preview_frame_for(const RenderSettings& settings,
                                                     std::uint32_t width, std::uint32_t height);

// The part of the sensor a frame shows, with an eighth of its size to spare on each side (min x,
// min y, max x, max y in millimetres): the view the ghosts' band factors and band splits look at.
std::array<float, 4> gpu_preview_view_mm(const GpuPreviewFrame& frame);

// Each ghost's end factors of every band (ghost by ghost, bands fastest; see band_weights.hpp),
// found with the CPU tracer from the scene's source, from the rays that land in the frame's view.
// A ghost whose path the source lacks, and every ghost of a scene of one wavelength, keeps
// factors of 1. The trace reads them after the batch's ghost parameters.
std::vector<BandEndFactors> gpu_preview_band_factors(const GpuTraceScene& scene,
                                                     std::span<const GpuGhostParams> ghosts,
                                                     const GpuPreviewFrame& frame);

// Each ghost's band splits (ghost by ghost, an entry per wavelength of the scene; see
// band_split.hpp): how many parts each band needs for the straight sweep between its samples to
// follow the ghost's image within a pixel of the frame, judged on a start grid the CPU traces from
// the scene's source at the frame's view, and kept across frames. A ghost whose path the source
// lacks, and every ghost of a scene of fewer than three wavelengths, keeps every band whole.
std::vector<std::uint32_t> gpu_preview_band_splits(const GpuTraceScene& scene,
                                                   std::span<const GpuGhostParams> ghosts,
                                                   const GpuPreviewFrame& frame);

// Which of the frame's ghosts (in the order collect_gpu_preview_ghosts lists them) a recording
// traces, and whether it clears the target first: the editor's progressive preview adds one
// batch of ghosts per submission to the image of the batches before.
struct GpuPreviewGhostRange {
  std::size_t first = 0;
  std::size_t count = static_cast<std::size_t>(-1);
  bool clear_target = true;
};

// Records the trace and its draws into `encoder`, which the caller then submits. With
// `read_back_walk` on, the trace submits what the encoder holds so far (the caller's commands
// before the call too, after every queue write made before it) where it reads the walk back, and
// records on into a fresh encoder of the same name, put in its place. A scene that does not fit
// the tracer (gpu_preview_check_scene) is refused before anything is recorded.
std::expected<void, std::string> record_gpu_preview(
    GpuPreviewResources& res, gpu::Device& device, gpu::Queue& queue, gpu::CommandEncoder& encoder,
    const gpu::TextureView& target, const GpuTraceScene& scene, const GhostSetups& ghosts,
    SelectedGhost selected, const GpuPreviewFrame& frame, const GpuPreviewSettings& settings,
    const IrisSettings& iris, const RenderPipelines& textures, std::array<float, 3> light_color,
    WorkingColorSpace space, const GpuPreviewGhostRange& range = {});

// The first `words` 32-bit words of a map-read buffer, once the work before is done (it waits
// for the mapping).
std::expected<std::vector<std::uint32_t>, std::string> read_back_words(const gpu::Buffer& buffer,
                                                                       gpu::Device& device,
                                                                       std::uint64_t words);

// Whether the last recorded frame's output overflowed its pages (triangle page, splat page),
// read once its work is done: none when both held their records, else which one did not.
std::expected<std::optional<std::array<bool, 2>>, std::string> read_back_gpu_preview(
    GpuPreviewResources& res, gpu::Device& device);

// Timestamps and chunks a profiled frame can hold.
inline constexpr std::uint32_t kProfileTimestamps = 16384;
inline constexpr std::uint32_t kProfileChunks = 8192;
inline constexpr std::uint64_t kProfileHeaderBytes = 32;
inline constexpr std::uint64_t kProfileRoundBytes = 24;
// Turns the profiler on; fails when the device cannot write timestamps. A software driver
// finishes all work before each timestamp, so a profiled frame is slower than a plain one.
std::expected<void, std::string> gpu_preview_profile_on(GpuPreviewResources& res,
                                                        gpu::Device& device);
// Turns it off again, dropping what it holds.
void gpu_preview_profile_off(GpuPreviewResources& res);
// The profile of the last frame recorded with the profiler on, once its work is done (the
// caller waits for the GPU first); none when no such frame was recorded since the last read.
std::expected<std::optional<GpuPreviewProfile>, std::string> gpu_preview_read_profile(
    GpuPreviewResources& res, gpu::Device& device);

std::expected<RgbHalfImage, std::string> read_back_render_variant(
    RenderPipelines& r, gpu::Device& device, gpu::Queue& queue, const FrameDrawInputs& inputs,
    const GpuTraceScene& scene, const GpuPreviewSettings& settings, std::uint32_t width,
    std::uint32_t height);

// Test entry: traces rays (u, v, wavelength index) along one path with the GPU kernel and
// returns, per ray, sensor x, sensor y, intensity and 1 when the ray reached the sensor.
std::expected<std::vector<std::array<float, 4>>, std::string> gpu_preview_trace_rays_for_test(
    GpuPreviewResources& res, gpu::Device& device, gpu::Queue& queue, const GpuTraceScene& scene,
    GpuPathRange path, const std::vector<std::array<float, 3>>& rays);

}  // namespace zelvik::core
