#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <span>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/render/ghost_draw.hpp"
#include "core/render/gpu_preview/cpu_rays.hpp"
#include "core/render/gpu_preview/gpu_preview.hpp"
#include "core/render/input_textures.hpp"
#include "core/render/post_process.hpp"
#include "core/render/readback.hpp"
#include "core/render/render_pipelines.hpp"
#include "core/sim/fatal.hpp"
#include "core/sim/mesh/band_split.hpp"
#include "core/util/log.hpp"
#include "core/util/thread_pool.hpp"
#include "gpu_preview_draw_shaders.hpp"
#include "gpu_preview_shaders.hpp"
#include "gpu_preview_trace_shaders.hpp"

namespace zelvik::core {

namespace {

using gpu::BufferUsage;

constexpr std::uint64_t kMiB = 1u << 20;
constexpr const char* kLogTarget = "zelvik_core::render::gpu_preview::pipeline";
// Counters after the two record counts and the traced rays: the batch's longest walk in tiles,
// the trace's indirect workgroup counts and workgroup total, the round's samples and the next
// round's, whether the walk is done, then each ghost's first workgroup and first unit.
constexpr std::uint64_t kWalkTilesOffset = 12;
constexpr std::uint64_t kTraceArgsOffset = 16;
constexpr std::uint64_t kNextRoundOffset = 40;
constexpr std::uint64_t kFirstWorkerOffset = 52;
// The rounds recorded between two read-backs of the walk's progress. A round past the walk's end
// costs a software driver about 0.7 ms in the set-up of its passes, a read-back about as much.
constexpr std::size_t kRoundsPerWalkReadback = 4;
// Where the accumulation's work (accumulate_small.glsl) holds the workgroups of its drawing passes:
// of the records that sample no image beyond the dirt map, of the others, of both, of the splats.
constexpr std::uint64_t kAccumulatePlainOffset = 60;
constexpr std::uint64_t kAccumulateImageOffset = 72;
constexpr std::uint64_t kAccumulateBothOffset = 84;
constexpr std::uint64_t kAccumulateSplatOffset = 96;
// Then the fragments its sort sent each way over the frame, for profiles (three 64-bit counts).
constexpr std::uint64_t kAccumulateFragmentsOffset = 112;
// The compute draw's classes of work, each with a list of an entry per record at most.
constexpr std::uint64_t kAccumulateWorkClasses = 4;
// A pixel of the accumulation: three low words and one of the channels' high parts.
constexpr std::uint64_t kAccumulationPixelBytes = 16;
// In the draw parameters' accumulate_small: the accumulation holds a reduced target's pixels.
constexpr std::uint32_t kAccumulateReducedCanvas = 4;
// Where the mesh draw's indirect arguments for its large triangles that sample the iris image or
// the barrel texture begin, after those of the others.
constexpr std::uint64_t kImageTrianglesOffset = 16;

template <typename T>
T created(std::expected<T, gpu::GpuError> result, std::string_view what) {
  if (!result) fatal(fmt::format("renderer set-up: {}: {}", what, result.error().message));
  return std::move(*result);
}

gpu::BindGroupLayoutEntry buffer_entry(std::uint32_t binding, gpu::BufferBindingType type,
                                       gpu::ShaderStage stages, std::uint64_t size = 0) {
  return {binding, stages, gpu::BufferBindingLayout{type, false, size}};
}

gpu::ShaderModuleDescriptor preview_module(std::string_view path, std::string label) {
  const gpu::EmbeddedShader* shader = gpu::find_embedded_shader(gpu_preview_shaders(), path);
  if (shader == nullptr) shader = gpu::find_embedded_shader(gpu_preview_draw_shaders(), path);
  if (shader == nullptr) shader = gpu::find_embedded_shader(gpu_preview_trace_shaders(), path);
  if (shader == nullptr) fatal(fmt::format("encoded WGSL shader was not generated: {}", path));
  return gpu::shader_module_descriptor(std::move(label), *shader);
}

GrowableBuffer growable(gpu::Device& device, std::string label,
                        BufferUsage extra = BufferUsage::None) {
  const BufferUsage usage =
      BufferUsage::Storage | BufferUsage::CopyDst | BufferUsage::CopySrc | extra;
  gpu::Buffer buffer = created(device.create_buffer({label, 16, usage, false}), label);
  return {std::move(label), std::move(buffer), 16, usage};
}

gpu::Buffer plain_buffer(gpu::Device& device, const std::string& label, std::uint64_t size,
                         BufferUsage usage) {
  return created(device.create_buffer({label, size, usage, false}), label);
}

gpu::RenderPipeline draw_pipeline(gpu::Device& device, const std::string& label,
                                  const gpu::ShaderModule& module,
                                  const gpu::PipelineLayout& layout, gpu::TextureFormat format) {
  gpu::RenderPipelineDescriptor desc;
  desc.label = label;
  desc.layout = layout;
  desc.vertex = {module, "vs_main", {}};
  desc.primitive = {gpu::PrimitiveTopology::TriangleList, gpu::FrontFace::Ccw, gpu::CullMode::None};
  desc.fragment = gpu::FragmentState{
      module,
      "fs_main",
      {gpu::ColorTargetState{format, gpu::BlendState::additive(), gpu::ColorWrite::All}}};
  return created(device.create_render_pipeline(desc), label);
}

// The mesh or splat draw built for one set of bound textures, made on first use and kept;
// `raster_only`: the mesh draw's build for frames without the accumulation.
gpu::RenderPipeline& draw_variant_slot(GpuPreviewResources& res, bool splat,
                                       std::uint32_t texture_flags, bool raster_only) {
  raster_only = raster_only && !splat;
  return (splat         ? res.splat_draw_variants
          : raster_only ? res.raster_draw_variants
                        : res.draw_variants)[texture_flags];
}
const gpu::RenderPipeline& draw_variant(GpuPreviewResources& res, gpu::Device& device, bool splat,
                                        std::uint32_t texture_flags, bool raster_only = false) {
  raster_only = raster_only && !splat;
  gpu::RenderPipeline& pipeline = draw_variant_slot(res, splat, texture_flags, raster_only);
  if (!pipeline) {
    const char* shader = splat ? "draw_splat" : "draw_mesh";
    const char kind = raster_only ? 'p' : 't';
    const std::string label = fmt::format(
        "{}:{}{}",
        splat ? "zelvik_gpu_preview_splat_draw_pipeline" : "zelvik_gpu_preview_draw_pipeline", kind,
        texture_flags);
    gpu::ShaderModule module = created(
        device.create_shader_module(preview_module(
            fmt::format("src/render/gpu_preview/shaders/{}:{}{}.wgsl", shader, kind, texture_flags),
            label)),
        label);
    pipeline = draw_pipeline(device, label, module, res.draw_pipeline_layout, res.scene_format);
  }
  return pipeline;
}

// The mesh or splat draw of every set of bound textures, made on first use and kept.
const gpu::RenderPipeline& all_textures_draw(GpuPreviewResources& res, gpu::Device& device,
                                             bool splat) {
  gpu::RenderPipeline& pipeline = splat ? res.splat_draw_pipeline : res.draw_pipeline;
  if (!pipeline) {
    const std::string module_label =
        splat ? "zelvik_gpu_preview_draw_splat" : "zelvik_gpu_preview_draw";
    const gpu::ShaderModule module =
        created(device.create_shader_module(
                    preview_module(splat ? "src/render/gpu_preview/shaders/draw_splat.wgsl"
                                         : "src/render/gpu_preview/shaders/draw_mesh.wgsl",
                                   module_label)),
                module_label);
    pipeline = draw_pipeline(
        device,
        splat ? "zelvik_gpu_preview_splat_draw_pipeline" : "zelvik_gpu_preview_draw_pipeline",
        module, res.draw_pipeline_layout, res.scene_format);
  }
  return pipeline;
}

// The reduced draw that splits its light between two float targets, made on first use and kept.
const gpu::RenderPipeline& split_reduced_pipeline(GpuPreviewResources& res, gpu::Device& device) {
  if (!res.split_reduced_pipeline) {
    const std::string label = "zelvik_gpu_preview_draw_pipeline:r";
    const gpu::ShaderModule module =
        created(device.create_shader_module(
                    preview_module("src/render/gpu_preview/shaders/draw_mesh:r.wgsl", label)),
                label);
    gpu::RenderPipelineDescriptor desc;
    desc.label = label;
    desc.layout = res.draw_pipeline_layout;
    desc.vertex = {module, "vs_main", {}};
    desc.primitive = {gpu::PrimitiveTopology::TriangleList, gpu::FrontFace::Ccw,
                      gpu::CullMode::None};
    const gpu::ColorTargetState target{res.scene_format, gpu::BlendState::additive(),
                                       gpu::ColorWrite::All};
    desc.fragment = gpu::FragmentState{module, "fs_main", {target, target}};
    res.split_reduced_pipeline = created(device.create_render_pipeline(desc), label);
  }
  return res.split_reduced_pipeline;
}

gpu::ComputePipeline compute_pipeline(gpu::Device& device, const std::string& label,
                                      const gpu::ShaderModule& module, const char* entry,
                                      const gpu::PipelineLayout& layout) {
  return created(device.create_compute_pipeline({label, layout, {module, entry}}), label);
}

// Runs the makers of pipelines side by side on the data-parallel pool: a software driver
// compiles each for tens of milliseconds on the thread that makes it. Each maker fills a slot
// of its own; a failure is thrown here once the others are done.
void make_side_by_side(const std::vector<std::function<void()>>& makers) {
  if (makers.size() == 1) makers.front()();
  if (makers.size() <= 1) return;
  data_parallel_pool().for_each_index(makers.size(), [&](std::size_t i) { makers[i](); });
}

// The small records' compute draw of every set of bound textures, made on first use and kept.
const gpu::ComputePipeline& all_textures_accumulate(GpuPreviewResources& res, gpu::Device& device) {
  if (!res.accumulate_pipeline) {
    res.accumulate_pipeline =
        compute_pipeline(device, "zelvik_gpu_preview_accumulate_small", res.accumulate_module,
                         "main", res.accumulate_pipeline_layout);
  }
  return res.accumulate_pipeline;
}

// The small records' compute draw built for one set of bound textures, made on first use and
// kept.
const gpu::ComputePipeline& accumulate_variant(GpuPreviewResources& res, gpu::Device& device,
                                               const gpu::PipelineLayout& layout,
                                               std::uint32_t texture_flags) {
  gpu::ComputePipeline& pipeline = res.accumulate_variants[texture_flags];
  if (!pipeline) {
    const std::string label = fmt::format("zelvik_gpu_preview_accumulate_small:t{}", texture_flags);
    gpu::ShaderModule module = created(
        device.create_shader_module(preview_module(
            fmt::format("src/render/gpu_preview/shaders/accumulate_small:t{}.wgsl", texture_flags),
            label)),
        label);
    pipeline = compute_pipeline(device, label, module, "main", layout);
  }
  return pipeline;
}

// The tracer build for a set of surface kinds: the plain build for all of them, else the
// variant "trace_ghost:k<kinds>".
gpu::ShaderModule trace_module(gpu::Device& device, std::uint32_t kinds) {
  const bool all = kinds >= kTraceKindsAll;
  const std::string key =
      all ? "src/render/gpu_preview/shaders/trace_ghost.wgsl"
          : fmt::format("src/render/gpu_preview/shaders/trace_ghost:k{}.wgsl", kinds);
  const std::string label =
      all ? "zelvik_gpu_preview_trace" : fmt::format("zelvik_gpu_preview_trace:k{}", kinds);
  return created(device.create_shader_module(preview_module(key, label)), label);
}

// The trace that reads the CPU's rays, for batches without barrels or with them.
const gpu::ComputePipeline& cpu_ray_trace(GpuPreviewResources& res, gpu::Device& device,
                                          bool barrels, bool edges) {
  gpu::ComputePipeline& pipeline = res.cpu_ray_traces[(barrels ? 1 : 0) + (edges ? 2 : 0)];
  if (!pipeline) {
    const std::uint32_t kinds = barrels ? kTraceKindsAll : kTraceKindCylinders | kTraceKindFlats;
    const char build = edges ? 'e' : 'c';
    const std::string key =
        fmt::format("src/render/gpu_preview/shaders/trace_ghost:{}{}.wgsl", build, kinds);
    const std::string label = fmt::format("zelvik_gpu_preview_trace:{}{}", build, kinds);
    const gpu::ShaderModule module =
        created(device.create_shader_module(preview_module(key, label)), label);
    pipeline = compute_pipeline(device,
                                fmt::format("zelvik_gpu_preview_trace_pipeline:{}{}", build, kinds),
                                module, "main", res.trace_pipeline_layout);
  }
  return pipeline;
}

// The scout or the trace of the tracer build for `kinds`, made on first use and kept.
const gpu::ComputePipeline& trace_entry(GpuPreviewResources& res, gpu::Device& device,
                                        std::uint32_t kinds, bool scout) {
  kinds = res.trace_variants_on ? std::min(kinds, kTraceKindsAll) : kTraceKindsAll;
  GpuTraceVariant& variant = res.trace_variants[kinds];
  gpu::ComputePipeline& pipeline = scout ? variant.scout : variant.trace;
  if (!pipeline) {
    if (!variant.module) variant.module = trace_module(device, kinds);
    const std::string suffix = kinds == kTraceKindsAll ? "" : fmt::format(":k{}", kinds);
    pipeline = scout ? compute_pipeline(device, "zelvik_gpu_preview_scout_pipeline" + suffix,
                                        variant.module, "scout_main", res.trace_pipeline_layout)
                     : compute_pipeline(device, "zelvik_gpu_preview_trace_pipeline" + suffix,
                                        variant.module, "main", res.trace_pipeline_layout);
  }
  return pipeline;
}

gpu::TextureView input_view(const RenderPipelines& r, std::size_t slot,
                            const gpu::TextureView& fallback) {
  return r.input_textures[slot] ? r.input_textures[slot]->view : fallback;
}

struct TraceBinding {
  gpu::Buffer ghosts;
  std::uint64_t ghost_bytes = 0;
  gpu::Buffer tiles;  // the adaptive tiles of the batch's parity
  std::uint64_t tile_bytes = 16;
  gpu::Buffer events;  // the batch's trace tables, kTraceTableBytes each
  gpu::Buffer shapes;
  gpu::Buffer indices;
};

// The batch's trace tables as uniform buffers of the blocks' full size.
std::expected<void, std::string> upload_trace_tables(gpu::Device& device,
                                                     const GpuTraceTables& tables,
                                                     TraceBinding& binding) {
  const auto table =
      [&](const char* label,
          std::span<const std::byte> bytes) -> std::expected<gpu::Buffer, std::string> {
    std::vector<std::byte> block(kTraceTableBytes);
    std::memcpy(block.data(), bytes.data(), std::min<std::size_t>(bytes.size(), block.size()));
    auto buffer = device.create_buffer_init({label, block, BufferUsage::Uniform});
    if (!buffer) return std::unexpected(buffer.error().message);
    return std::move(*buffer);
  };
  auto e = table("zelvik_gpu_preview_trace_events", std::as_bytes(std::span(tables.events)));
  if (!e) return std::unexpected(e.error());
  auto s = table("zelvik_gpu_preview_trace_shapes", std::as_bytes(std::span(tables.shapes)));
  if (!s) return std::unexpected(s.error());
  auto i = table("zelvik_gpu_preview_refractive_indices", std::as_bytes(std::span(tables.indices)));
  if (!i) return std::unexpected(i.error());
  binding.events = std::move(*e);
  binding.shapes = std::move(*s);
  binding.indices = std::move(*i);
  return {};
}

std::expected<gpu::BindGroup, std::string> trace_bind_group(GpuPreviewResources& res,
                                                            gpu::Device& device,
                                                            const GpuTraceParams& params,
                                                            const TraceBinding& b) {
  auto buffer = device.create_buffer_init(
      {"zelvik_gpu_preview_trace_params", record_bytes(params), BufferUsage::Uniform});
  if (!buffer) return std::unexpected(buffer.error().message);
  auto group = device.create_bind_group(
      {"zelvik_gpu_preview_trace_bind_group",
       res.trace_layout,
       {{0, gpu::BufferBinding{*buffer}},
        {1, gpu::BufferBinding{res.surfaces.buffer, 0, kMaxTraceSurfaces * sizeof(GpuSurface)}},
        {2, gpu::BufferBinding{b.events}},
        {3, gpu::BufferBinding{res.wavelengths.buffer, 0,
                               kMaxTraceWavelengths * sizeof(GpuWavelength)}},
        {4, gpu::BufferBinding{res.triangle_page.buffer}},
        {5, gpu::BufferBinding{b.tiles, 0, b.tile_bytes}},
        {6, gpu::BufferBinding{res.splat_page.buffer}},
        {7, gpu::BufferBinding{b.ghosts, 0, b.ghost_bytes}},
        {8, gpu::BufferBinding{res.counters.buffer}},
        {9, gpu::BufferBinding{res.iris_settings}},
        {10, gpu::BufferBinding{b.indices}},
        {11, gpu::BufferBinding{b.shapes}},
        {12, gpu::BufferBinding{res.cpu_ray_slots.buffer}},
        {13, gpu::BufferBinding{res.cpu_rays.buffer}}}});
  if (!group) return std::unexpected(group.error().message);
  return std::move(*group);
}

void run_pass(gpu::CommandEncoder& encoder, const char* label, const gpu::ComputePipeline& pipeline,
              const gpu::BindGroup& group, std::array<std::uint32_t, 2> groups) {
  gpu::ComputePass pass = encoder.begin_compute_pass({label});
  pass.set_pipeline(pipeline);
  pass.set_bind_group(0, group);
  pass.dispatch_workgroups(groups[0], groups[1], 1);
  pass.end();
}

void dispatch(gpu::CommandEncoder& encoder, const char* label, const gpu::ComputePipeline& pipeline,
              const gpu::BindGroup& group, std::uint64_t invocations) {
  run_pass(encoder, label, pipeline, group, gpu_preview_dispatch_groups(invocations));
}

std::expected<void, std::string> upload_scene(GpuPreviewResources& res, gpu::Device& device,
                                              gpu::Queue& queue, const GpuTraceScene& scene) {
  const auto bytes = [](const auto& list) { return std::as_bytes(std::span(list)); };
  if (scene.surfaces.size() > kMaxTraceSurfaces ||
      scene.wavelengths.size() > kMaxTraceWavelengths) {
    if (auto ok = gpu_preview_check_scene(scene); !ok) return ok;
  }
  if (auto ok = gpu_preview_ensure_buffer_capacity(res.surfaces, device,
                                                   kMaxTraceSurfaces * sizeof(GpuSurface));
      !ok)
    return ok;
  queue.write_buffer(res.surfaces.buffer, 0, bytes(scene.surfaces));
  if (auto ok = gpu_preview_ensure_buffer_capacity(res.wavelengths, device,
                                                   kMaxTraceWavelengths * sizeof(GpuWavelength));
      !ok)
    return ok;
  queue.write_buffer(res.wavelengths.buffer, 0, bytes(scene.wavelengths));
  return {};
}

std::expected<void, std::string> size_output_pages(GpuPreviewResources& res, gpu::Device& device) {
  const gpu::Limits& limits = device.limits();
  auto capacity =
      gpu_preview_page_capacity(limits.max_buffer_size, limits.max_storage_buffer_binding_size);
  if (!capacity) return std::unexpected(capacity.error());
  const std::uint32_t g = *capacity;
  if (g == res.triangle_capacity && g == res.splat_capacity) return {};
  const std::uint64_t triangle_bytes = *next_power_of_two(g * kTriangleRecordBytes);
  const std::uint64_t splat_bytes = *next_power_of_two(g * kSplatRecordBytes);
  if (auto ok = gpu_preview_check_binding_size(device, "triangle output page", triangle_bytes); !ok)
    return ok;
  if (auto ok = gpu_preview_check_binding_size(device, "splat output page", splat_bytes); !ok)
    return ok;
  if (auto ok = gpu_preview_ensure_buffer_capacity(res.triangle_page, device, triangle_bytes); !ok)
    return ok;
  if (auto ok = gpu_preview_ensure_buffer_capacity(res.splat_page, device, splat_bytes); !ok)
    return ok;
  res.triangle_capacity = g;
  res.splat_capacity = g;
  const std::uint64_t limit =
      std::min(limits.max_storage_buffer_binding_size, limits.max_buffer_size);
  log_debug(
      kLogTarget,
      "Standard renderer output page: device max_buffer_size={} MiB, device "
      "max_storage_buffer_binding_size={} MiB, usable storage-binding limit={} MiB, combined page "
      "budget={} MiB; triangle capacity={} ({} MiB), splat capacity={} ({} MiB), total "
      "allocation={} MiB",
      limits.max_buffer_size / kMiB, limits.max_storage_buffer_binding_size / kMiB, limit / kMiB,
      std::min(limit, kPageBudgetBytes) / kMiB, g, triangle_bytes / kMiB, g, splat_bytes / kMiB,
      (triangle_bytes + splat_bytes) / kMiB);
  return {};
}

GpuTraceParams base_trace_params(const GpuPreviewResources& res, const GpuTraceScene& scene,
                                 const GpuPreviewFrame& frame, const GpuPreviewSettings& settings,
                                 const TraceGrid& grid, std::uint32_t batch) {
  GpuTraceParams p;
  std::copy(std::begin(scene.light_position), std::end(scene.light_position), p.light_position);
  p.offset_x_mm = frame.draw_params_source[0];
  p.offset_y_mm = frame.draw_params_source[1];
  p.param_a = std::fmax(settings.trace_param_a, 0.0f);
  p.threshold = std::fmax(settings.trace_threshold, 1e-12f);
  p.intensity_scale = settings.intensity_scale;
  p.half_extent_mm[0] = std::fmax(frame.draw_params_source[2] * 0.5f, 0x1p-23f);
  p.half_extent_mm[1] = std::fmax(frame.draw_params_source[3] * 0.5f, 0x1p-23f);
  p.target_size[0] = static_cast<float>(std::max(frame.target_width, 1u));
  p.target_size[1] = static_cast<float>(std::max(frame.target_height, 1u));
  p.param_c = std::fmax(settings.trace_param_c, 0.0f);
  p.param_b = std::fmax(settings.trace_param_b, 0.0f);
  p.surface_count = static_cast<std::uint32_t>(scene.surfaces.size());
  p.batch_ghosts = batch;
  p.triangle_capacity = res.triangle_capacity;
  p.splat_capacity = res.splat_capacity;
  p.wavelength_count = static_cast<std::uint32_t>(scene.wavelengths.size());
  p.trace_mode = settings.trace_mode;
  p.grid = grid.g;
  p.subdivision_limit = std::clamp<std::uint32_t>(settings.subdivision_limit, 1, 24);
  p.merge_pixels = res.cell_merge_pixels;
  p.merge_light = res.cell_merge_light;
  return p;
}

}  // namespace

GpuPreviewResources gpu_preview_resources_new(gpu::Device& device, gpu::Queue& queue,
                                              gpu::TextureFormat scene_format) {
  using gpu::BufferBindingType;
  using gpu::ShaderStage;
  GpuPreviewResources res;
  res.scene_format = scene_format;
  const ShaderStage cs = ShaderStage::Compute;
  const ShaderStage vf = ShaderStage::Vertex | ShaderStage::Fragment;
  const gpu::ShaderModule plain_trace_module = trace_module(device, kTraceKindsAll);
  gpu::ShaderModule prepare_module = created(
      device.create_shader_module(preview_module("src/render/gpu_preview/shaders/prepare_draw.wgsl",
                                                 "zelvik_gpu_preview_prepare_draw")),
      "zelvik_gpu_preview_prepare_draw");

  res.trace_layout = created(
      device.create_bind_group_layout(
          {"zelvik_gpu_preview_trace_bind_group_layout",
           {buffer_entry(0, BufferBindingType::Uniform, cs, 128),
            buffer_entry(1, BufferBindingType::Uniform, cs, kMaxTraceSurfaces * sizeof(GpuSurface)),
            buffer_entry(2, BufferBindingType::Uniform, cs, kTraceTableBytes),
            buffer_entry(3, BufferBindingType::Uniform, cs,
                         kMaxTraceWavelengths * sizeof(GpuWavelength)),
            buffer_entry(4, BufferBindingType::Storage, cs),
            buffer_entry(5, BufferBindingType::Storage, cs),
            buffer_entry(6, BufferBindingType::Storage, cs),
            buffer_entry(7, BufferBindingType::ReadOnlyStorage, cs),
            buffer_entry(8, BufferBindingType::Storage, cs),
            buffer_entry(9, BufferBindingType::Uniform, cs, 48),
            buffer_entry(10, BufferBindingType::Uniform, cs, kTraceTableBytes),
            buffer_entry(11, BufferBindingType::Uniform, cs, kTraceTableBytes),
            buffer_entry(12, BufferBindingType::ReadOnlyStorage, cs),
            buffer_entry(13, BufferBindingType::ReadOnlyStorage, cs)}}),
      "zelvik_gpu_preview_trace_bind_group_layout");
  res.prepare_draw_layout = created(
      device.create_bind_group_layout({"zelvik_gpu_preview_prepare_draw_bind_group_layout",
                                       {buffer_entry(0, BufferBindingType::Uniform, cs, 48),
                                        buffer_entry(1, BufferBindingType::ReadOnlyStorage, cs),
                                        buffer_entry(2, BufferBindingType::Storage, cs),
                                        buffer_entry(3, BufferBindingType::Storage, cs),
                                        buffer_entry(4, BufferBindingType::Storage, cs),
                                        buffer_entry(5, BufferBindingType::Storage, cs)}}),
      "zelvik_gpu_preview_prepare_draw_bind_group_layout");
  // The iris record and the images are read by both stages: the splat draw works out a splat's
  // whole light in its vertices.
  const auto texture = [&](std::uint32_t b) {
    return gpu::BindGroupLayoutEntry{
        b, vf, gpu::TextureBindingLayout{gpu::TextureSampleType::UnfilterableFloat}};
  };
  const auto sampler = [&](std::uint32_t b) {
    return gpu::BindGroupLayoutEntry{
        b, vf, gpu::SamplerBindingLayout{gpu::SamplerBindingType::NonFiltering}};
  };
  res.draw_layout = created(
      device.create_bind_group_layout(
          {"zelvik_gpu_preview_draw_bind_group_layout",
           {buffer_entry(0, BufferBindingType::Uniform, vf, sizeof(GpuPreviewDrawParams)),
            buffer_entry(1, BufferBindingType::ReadOnlyStorage, vf),
            buffer_entry(2, BufferBindingType::Uniform, vf, 48),
            buffer_entry(3, BufferBindingType::Uniform, vf, 64), sampler(4), sampler(5), texture(6),
            texture(7), texture(8), buffer_entry(9, BufferBindingType::ReadOnlyStorage, vf)}}),
      "zelvik_gpu_preview_draw_bind_group_layout");
  // The small records' compute draw reads what the draws read, and writes the list of large
  // triangles and the mesh draw's vertex count (and the accumulation, through its address).
  const auto compute_texture = [&](std::uint32_t b) {
    return gpu::BindGroupLayoutEntry{
        b, cs, gpu::TextureBindingLayout{gpu::TextureSampleType::UnfilterableFloat}};
  };
  const auto compute_sampler = [&](std::uint32_t b) {
    return gpu::BindGroupLayoutEntry{
        b, cs, gpu::SamplerBindingLayout{gpu::SamplerBindingType::NonFiltering}};
  };
  res.accumulate_layout =
      created(device.create_bind_group_layout(
                  {"zelvik_gpu_preview_accumulate_bind_group_layout",
                   {buffer_entry(0, BufferBindingType::Uniform, cs, sizeof(GpuPreviewDrawParams)),
                    buffer_entry(1, BufferBindingType::ReadOnlyStorage, cs),
                    buffer_entry(2, BufferBindingType::Uniform, cs, 48),
                    buffer_entry(3, BufferBindingType::Uniform, cs, 64), compute_sampler(4),
                    compute_sampler(5), compute_texture(6), compute_texture(7), compute_texture(8),
                    buffer_entry(9, BufferBindingType::Storage, cs),
                    buffer_entry(10, BufferBindingType::ReadOnlyStorage, cs),
                    buffer_entry(12, BufferBindingType::Storage, cs),
                    buffer_entry(13, BufferBindingType::Storage, cs),
                    buffer_entry(14, BufferBindingType::Storage, cs),
                    buffer_entry(15, BufferBindingType::Storage, cs)}}),
              "zelvik_gpu_preview_accumulate_bind_group_layout");
  res.resolve_layout = created(
      device.create_bind_group_layout(
          {"zelvik_gpu_preview_resolve_bind_group_layout",
           {buffer_entry(0, BufferBindingType::Uniform, vf, sizeof(GpuPreviewDrawParams)),
            {2, ShaderStage::Fragment, gpu::TextureBindingLayout{gpu::TextureSampleType::Float}},
            {3, ShaderStage::Fragment,
             gpu::SamplerBindingLayout{gpu::SamplerBindingType::Filtering}},
            {4, ShaderStage::Fragment, gpu::TextureBindingLayout{gpu::TextureSampleType::Float}}}}),
      "zelvik_gpu_preview_resolve_bind_group_layout");

  gpu::PipelineLayout trace_pl =
      created(device.create_pipeline_layout(
                  {"zelvik_gpu_preview_trace_pipeline_layout", {res.trace_layout}}),
              "trace layout");
  gpu::PipelineLayout prepare_pl =
      created(device.create_pipeline_layout(
                  {"zelvik_gpu_preview_prepare_draw_pipeline_layout", {res.prepare_draw_layout}}),
              "prepare layout");
  gpu::PipelineLayout draw_pl = created(
      device.create_pipeline_layout({"zelvik_gpu_preview_draw_pipeline_layout", {res.draw_layout}}),
      "draw layout");
  gpu::PipelineLayout accumulate_pl =
      created(device.create_pipeline_layout(
                  {"zelvik_gpu_preview_accumulate_pipeline_layout", {res.accumulate_layout}}),
              "accumulate layout");
  gpu::PipelineLayout resolve_pl =
      created(device.create_pipeline_layout(
                  {"zelvik_gpu_preview_resolve_pipeline_layout", {res.resolve_layout}}),
              "resolve layout");
  res.accumulate_module = created(device.create_shader_module(preview_module(
                                      "src/render/gpu_preview/shaders/accumulate_small.wgsl",
                                      "zelvik_gpu_preview_accumulate_small")),
                                  "zelvik_gpu_preview_accumulate_small");
  const gpu::ShaderModule& accumulate_module = res.accumulate_module;
  const gpu::ShaderModule resolve_module = created(
      device.create_shader_module(preview_module(
          "src/render/gpu_preview/shaders/resolve_small.wgsl", "zelvik_gpu_preview_resolve_small")),
      "zelvik_gpu_preview_resolve_small");
  // The scout and the trace are built per set of surface kinds, on first use; these side by side.
  make_side_by_side({
      [&] {
        res.trace_args_pipeline = compute_pipeline(device, "zelvik_gpu_preview_trace_args_pipeline",
                                                   plain_trace_module, "trace_args_main", trace_pl);
      },
      [&] {
        res.fallback_args_pipeline =
            compute_pipeline(device, "zelvik_gpu_preview_fallback_args_pipeline",
                             plain_trace_module, "fallback_args_main", trace_pl);
      },
      [&] {
        res.tile_list_pipeline = compute_pipeline(device, "zelvik_gpu_preview_tile_list_pipeline",
                                                  plain_trace_module, "tile_list_main", trace_pl);
      },
      [&] {
        res.prepare_draw_pipeline = compute_pipeline(
            device, "zelvik_gpu_preview_prepare_draw_pipeline", prepare_module, "main", prepare_pl);
      },
      [&] {
        res.accumulate_sort_pipeline =
            compute_pipeline(device, "zelvik_gpu_preview_sort_records", accumulate_module,
                             "sort_main", accumulate_pl);
      },
      [&] {
        res.accumulate_splat_pipeline =
            compute_pipeline(device, "zelvik_gpu_preview_accumulate_splats", accumulate_module,
                             "splat_main", accumulate_pl);
      },
      [&] {
        res.resolve_pipeline = draw_pipeline(device, "zelvik_gpu_preview_resolve_small",
                                             resolve_module, resolve_pl, scene_format);
      },
  });
  res.trace_pipeline_layout = std::move(trace_pl);
  // The mesh, splat and small records' draws of every set of textures serve only frames with the
  // builds per set of textures off, and are made by the first of them.
  res.draw_pipeline_layout = std::move(draw_pl);

  const BufferUsage uniform = BufferUsage::Uniform | BufferUsage::CopyDst;
  res.draw_params =
      plain_buffer(device, "zelvik_gpu_preview_draw_params", sizeof(GpuPreviewDrawParams), uniform);
  res.reduced_draw_params = plain_buffer(device, "zelvik_gpu_preview_reduced_draw_params",
                                         sizeof(GpuPreviewDrawParams), uniform);
  res.iris_settings = plain_buffer(device, "zelvik_gpu_preview_iris_settings", 48, uniform);
  res.texture_settings = plain_buffer(device, "zelvik_gpu_preview_texture_settings", 64, uniform);
  res.repeat_sampler =
      created(device.create_sampler({"zelvik_gpu_preview_repeat_sampler", gpu::AddressMode::Repeat,
                                     gpu::AddressMode::Repeat, gpu::AddressMode::Repeat}),
              "zelvik_gpu_preview_repeat_sampler");
  res.clamp_sampler = created(device.create_sampler({"zelvik_gpu_preview_clamp_sampler"}),
                              "zelvik_gpu_preview_clamp_sampler");
  res.fallback_texture = created(
      device.create_texture({"zelvik_gpu_preview_fallback_texture",
                             {1, 1, 1},
                             1,
                             1,
                             gpu::TextureDimension::D2,
                             gpu::TextureFormat::Rgba16Float,
                             gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst}),
      "zelvik_gpu_preview_fallback_texture");
  const std::uint16_t white[4] = {0x3C00, 0x3C00, 0x3C00, 0x3C00};
  queue.write_texture({res.fallback_texture}, std::as_bytes(std::span(white)), {0, 8, 1},
                      {1, 1, 1});
  res.fallback_view =
      created(res.fallback_texture.create_view(), "zelvik_gpu_preview_fallback_texture");

  res.surfaces = growable(device, "zelvik_gpu_preview_elements", BufferUsage::Uniform);
  res.wavelengths = growable(device, "zelvik_gpu_preview_wavelengths", BufferUsage::Uniform);
  res.triangle_page = growable(device, "zelvik_gpu_preview_triangle_spans");
  res.splat_page = growable(device, "zelvik_gpu_preview_splat_spans");
  res.adaptive_tiles = growable(device, "zelvik_gpu_preview_adaptive_tiles");
  res.adaptive_tiles_next = growable(device, "zelvik_gpu_preview_adaptive_tiles");
  res.cpu_ray_slots = growable(device, "zelvik_gpu_preview_cpu_ray_slots");
  res.cpu_rays = growable(device, "zelvik_gpu_preview_cpu_rays");
  // Every read of the rays is bounded by the slots written with them.
  res.cpu_rays.zero_filled = false;
  // Indirect too: the counters hold the trace's own workgroup counts.
  res.counters = growable(device, "zelvik_gpu_preview_counters", BufferUsage::Indirect);
  res.overflow_readback = plain_buffer(device, "zelvik_gpu_preview_overflow_readback", 8,
                                       BufferUsage::MapRead | BufferUsage::CopyDst);
  res.walk_readback = plain_buffer(device, "zelvik_gpu_preview_walk_readback", 8,
                                   BufferUsage::MapRead | BufferUsage::CopyDst);
  const BufferUsage indirect =
      BufferUsage::Indirect | BufferUsage::Storage | BufferUsage::CopyDst | BufferUsage::CopySrc;
  res.triangle_indirect =
      plain_buffer(device, "zelvik_gpu_preview_triangle_indirect", 48, indirect);
  res.splat_indirect = plain_buffer(device, "zelvik_gpu_preview_splat_indirect", 16, indirect);
  res.accumulate_work = plain_buffer(device, "zelvik_gpu_preview_accumulate_work", 136, indirect);
  // The shaders reach the accumulation through its address (draw_common.glsl); a device without
  // buffer addresses draws every record through the raster pipeline.
  res.accumulation =
      growable(device, "zelvik_gpu_preview_accumulation",
               device.supports_buffer_addresses() ? BufferUsage::ShaderAddress : BufferUsage::None);
  // Each frame clears what it reads of it.
  res.accumulation.zero_filled = false;
  res.listed_triangles = growable(device, "zelvik_gpu_preview_listed_triangles");
  res.reduced_listed_triangles = growable(device, "zelvik_gpu_preview_reduced_listed_triangles");
  // The reduced draw's arguments, then the entries its list took (accumulate_small.glsl).
  res.reduced_indirect = plain_buffer(device, "zelvik_gpu_preview_reduced_indirect", 20, indirect);
  // The pages and the lists are read only as far as the counts written with them reach; a round
  // fills a small part of the pages, so most of their memory is never touched.
  for (GrowableBuffer* written_first : {&res.triangle_page, &res.splat_page, &res.listed_triangles,
                                        &res.reduced_listed_triangles}) {
    written_first->zero_filled = false;
  }
  gpu::SamplerDescriptor linear{"zelvik_gpu_preview_linear_sampler"};
  linear.mag_filter = gpu::FilterMode::Linear;
  linear.min_filter = gpu::FilterMode::Linear;
  res.linear_sampler = created(device.create_sampler(linear), "zelvik_gpu_preview_linear_sampler");
  // Every tracer build (for a set of surface kinds, or reading the CPU's rays) and every build
  // for a set of bound textures is made when a frame first picks it. A frame needs few of them:
  // the built-in preset's frames never use the build for all kinds, which took about a third of
  // the renderer's set-up, and compiling them all took longer than drawing a small frame.
  res.accumulate_pipeline_layout = std::move(accumulate_pl);
  res.resolve_pipeline_layout = std::move(resolve_pl);
  return res;
}

namespace {

// Submits what `encoder` holds and goes on in a fresh encoder of the same name.
std::expected<void, std::string> submit_so_far(gpu::Device& device, gpu::Queue& queue,
                                               gpu::CommandEncoder& encoder) {
  const std::string label = encoder.label();
  auto commands = encoder.finish();
  if (!commands) return std::unexpected(commands.error().message);
  queue.submit(*commands);
  encoder = device.create_command_encoder({label});
  return {};
}

// Submits what `encoder` holds, goes on in a fresh encoder of the same name, and reads back the
// counters' word at `offset`: how the trace's walk stands.
std::expected<std::uint32_t, std::string> read_walk_word(GpuPreviewResources& res,
                                                         gpu::Device& device, gpu::Queue& queue,
                                                         gpu::CommandEncoder& encoder,
                                                         std::uint64_t offset) {
  encoder.copy_buffer_to_buffer(res.counters.buffer, offset, res.walk_readback, 0, 4);
  if (auto ok = submit_so_far(device, queue, encoder); !ok) return std::unexpected(ok.error());
  const auto word = read_back_words(res.walk_readback, device, 1);
  if (!word) return std::unexpected("GPU preview walk readback failed: " + word.error());
  return (*word)[0];
}

struct WalkAndFlags {
  std::uint32_t walk_tiles = 0;
  std::vector<std::uint32_t> flags;  // each ghost's tile flags, cpu_ray_flag_words apiece
};

// As read_walk_word for the batch's longest walk, and with it each ghost's tile flags, in two
// steps: the copies go to the device with the commands recorded so far, and are read once they
// are done (the commands submitted after them may still run).
std::expected<gpu::Buffer, std::string> request_walk_and_flags(
    GpuPreviewResources& res, gpu::Device& device, gpu::Queue& queue, gpu::CommandEncoder& encoder,
    std::uint32_t batch, std::uint32_t g, const gpu::Buffer& tiles) {
  const std::uint64_t words = cpu_ray_flag_words(g);
  auto readback = device.create_buffer({"zelvik_gpu_preview_flag_readback",
                                        4 + std::uint64_t{batch} * words * 4,
                                        BufferUsage::MapRead | BufferUsage::CopyDst, false});
  if (!readback) return std::unexpected(readback.error().message);
  encoder.copy_buffer_to_buffer(res.counters.buffer, kWalkTilesOffset, *readback, 0, 4);
  for (std::uint32_t ghost = 0; ghost < batch; ++ghost) {
    encoder.copy_buffer_to_buffer(tiles, std::uint64_t{ghost} * g * g * 4, *readback,
                                  4 + std::uint64_t{ghost} * words * 4, words * 4);
  }
  if (auto ok = submit_so_far(device, queue, encoder); !ok) return std::unexpected(ok.error());
  return std::move(*readback);
}

std::expected<WalkAndFlags, std::string> collect_walk_and_flags(const gpu::Buffer& readback,
                                                                gpu::Device& device,
                                                                std::uint32_t batch,
                                                                std::uint32_t g) {
  const std::uint64_t words = cpu_ray_flag_words(g);
  auto read = read_back_words(readback, device, 1 + std::uint64_t{batch} * words);
  if (!read) return std::unexpected("GPU preview walk readback failed: " + read.error());
  WalkAndFlags out;
  out.walk_tiles = read->front();
  out.flags.assign(read->begin() + 1, read->end());
  return out;
}

// One batch of ghosts: the scene and grid it is traced in, its ghosts as the scene's source has
// them and with their events in the batch's trace tables, and what its scout found.
struct TraceBatch {
  const GpuTraceScene* scene = nullptr;
  TraceGrid grid;
  std::vector<GpuGhostParams> source;
  std::uint32_t count = 0;
  std::vector<GpuGhostParams> ghosts;
  std::vector<BandEndFactors> band_factors;  // its ghosts', after their parameters in the binding
  GpuTraceTables tables;
  TraceBinding binding;
  std::uint32_t kinds = 0;
  std::uint64_t walk_tiles = 0;
  // Once the scout ran, its bind group and the tile list's workgroups, to list the tiles again
  // after the CPU cleared some of their flags.
  gpu::BindGroup scout_group;
  std::array<std::uint32_t, 2> list_groups{};
  // Scouted ahead of its turn, the copy of its walk and flags for the host, until read.
  bool scouted = false;
  gpu::Buffer flag_readback;
};

// Traces the rays of a batch's ghosts (as the frame's ghost list has them) from the job's flags;
// false when a ghost's path is not in the scene's source or the rays would take more than
// `limit_bytes`, and the GPU traces them.
bool trace_batch_rays(const GpuTraceScene& scene, std::span<const GpuGhostParams> ghosts,
                      const TraceGrid& grid, bool barrels, std::uint64_t limit_bytes,
                      const CpuRayWindow& window, bool edges, CpuEdgeSearch search,
                      CpuEdgeForm form, CpuRayJob& job) {
  std::vector<const std::vector<PathEvent>*> paths;
  for (const GpuGhostParams& ghost : ghosts) {
    paths.push_back(cpu_ray_path(scene, ghost.first_event, ghost.event_count));
    if (paths.back() == nullptr) return false;
  }
  job.tiles =
      cpu_ray_tiles(job.flags, static_cast<std::uint32_t>(ghosts.size()), grid.g, grid.s, barrels);
  const std::uint64_t bytes =
      cpu_ray_floats(job.tiles, static_cast<std::uint32_t>(scene.wavelengths.size())) * 4;
  if (bytes > limit_bytes || job.tiles.slots.size() * 4 > limit_bytes) return false;
  // The rays of every batch and frame share one block, reserved at the most a batch may take: its
  // pages cost nothing until written, and a batch larger than the one before writes on into it
  // instead of into a fresh copy (a fresh page costs a virtual machine's kernel some
  // microseconds).
  if (job.rays.capacity() < bytes / 4) job.rays.reserve(limit_bytes / 4);
  job.traced_bytes = bytes;
  // The edges placed by the rays' margins need them, on the host only.
  CpuRays* margins = edges && search == CpuEdgeSearch::Margins ? &job.margins : nullptr;
  job.traced = trace_cpu_rays(scene, paths, job.flags, job.tiles, job.rays, margins);
  // The tiles whose cells all lie off the scene are not walked: with the light near the frame's
  // edge, much of a ghost can lie there.
  const auto wavelengths = static_cast<std::uint32_t>(scene.wavelengths.size());
  job.culled = cull_off_scene_tiles(job.tiles, job.rays, wavelengths, window, job.flags);
  // Then the walk is planned from the tiles left, and only their rays go up.
  if (job.culled > 0) {
    job.walk_tiles =
        cpu_ray_walk_tiles(job.flags, static_cast<std::uint32_t>(ghosts.size()), grid.g);
    CpuRayTiles kept = cpu_ray_tiles(job.flags, static_cast<std::uint32_t>(ghosts.size()), grid.g,
                                     grid.s, barrels);
    compact_cpu_rays(job.tiles, kept, wavelengths, job.rays, margins);
    job.tiles = std::move(kept);
  }
  // The edges of the ghosts' light within their cells, on the tiles left.
  if (edges) {
    job.traced +=
        trace_cpu_edge_rays(
            scene, paths, job.flags, job.tiles, window, limit_bytes / 4, job.rays, search,
            margins != nullptr ? std::span<const float>(*margins) : std::span<const float>(), form)
            .rays;
  }
  return true;
}

// The pieces in which the rays go up: the staging memory of the batch before, which can be
// smaller than this batch's rays, takes them as far as it reaches.
constexpr std::uint64_t kRayUploadPieceBytes = std::uint64_t{1} << 20;

// Uploads a traced job for the trace; false when its buffers cannot grow to hold it. The
// device's copy is sized for the rays the job traced before the cull, so that a later batch,
// which keeps more of its rays, mostly finds it large enough.
bool upload_cpu_rays(GpuPreviewResources& res, gpu::Device& device, gpu::Queue& queue,
                     const CpuRayJob& job) {
  const std::uint64_t bytes = job.rays.size() * 4;
  const bool sized =
      (job.traced_bytes > bytes &&
       gpu_preview_ensure_buffer_capacity(res.cpu_rays, device, job.traced_bytes).has_value()) ||
      gpu_preview_ensure_buffer_capacity(res.cpu_rays, device, bytes).has_value();
  if (!sized ||
      !gpu_preview_ensure_buffer_capacity(res.cpu_ray_slots, device, job.tiles.slots.size() * 4)) {
    return false;
  }
  queue.write_buffer(res.cpu_ray_slots.buffer, 0, std::as_bytes(std::span(job.tiles.slots)));
  const std::span<const std::byte> rays = std::as_bytes(std::span(job.rays));
  for (std::uint64_t at = 0; at < rays.size(); at += kRayUploadPieceBytes) {
    queue.write_buffer(
        res.cpu_rays.buffer, at,
        rays.subspan(at, std::min<std::uint64_t>(kRayUploadPieceBytes, rays.size() - at)));
  }
  return true;
}

// One recording of the Standard renderer's frame: what its stages share.
struct PreviewRecording {
  GpuPreviewResources& res;
  gpu::Device& device;
  gpu::Queue& queue;
  gpu::CommandEncoder& encoder;
  const gpu::TextureView& target;
  // The scene the batch being recorded is traced in: the frame's, or that of the ghosts whose
  // bands are split; and the one whose surfaces and wavelengths the device holds.
  const GpuTraceScene* scene;
  const GpuTraceScene* uploaded;
  const GpuPreviewFrame& frame;
  const GpuPreviewSettings& settings;

  // The draws: their parameters, which of them run, and their pipelines and bind groups.
  GpuPreviewDrawParams draw;
  bool accumulate = false;
  bool split_draws = false;
  bool split_reduced = false;  // the reduced draw's light in two float targets (else atomics)
  std::uint32_t bound = 0;     // the texture flags of the bound images
  std::uint32_t factor = 1;
  std::uint64_t cleared_bytes = 0;
  const gpu::RenderPipeline* mesh_pipeline = nullptr;
  const gpu::RenderPipeline* splat_pipeline = nullptr;
  const gpu::ComputePipeline* accumulate_pipeline = nullptr;
  gpu::BindGroup accumulate_group;
  gpu::BindGroup resolve_group;
  gpu::BindGroup triangle_group;
  gpu::BindGroup reduced_group;
  gpu::BindGroup splat_group;
  gpu::BindGroup prepare_group;

  // The ghosts this recording traces, in batches, and the trace's grid.
  std::vector<GpuGhostParams> all;
  std::vector<BandEndFactors> band_factors;  // of `all`, gpu_preview_band_count a ghost
  std::vector<TraceBatch> batches;
  TraceGrid grid;
  std::uint32_t records = 1;  // per trace invocation
  bool edge_rays = false;     // the CPU's rays bound the edges of the ghosts' light in their cells
  CpuEdgeSearch edge_search = CpuEdgeSearch::Margins;  // how they are found (the rays' margins)
  CpuEdgeForm edge_form = CpuEdgeForm::Snapped;        // what they become
  std::uint32_t pages = 0;                             // records each output page holds
  std::uint64_t g2 = 1;

  // The CPU's part of the trace: each batch's rays, traced while the GPU runs the batch before.
  bool cpu_rays = false;
  std::uint64_t ray_bytes_limit = 0;
  CpuRayWindow window;
  std::future<void> running;  // the job of the next batch; joined before anything it reads goes

  bool profiling = false;

  PreviewRecording(GpuPreviewResources& res, gpu::Device& device, gpu::Queue& queue,
                   gpu::CommandEncoder& encoder, const gpu::TextureView& target,
                   const GpuTraceScene& scene, const GpuPreviewFrame& frame,
                   const GpuPreviewSettings& settings)
      : res(res),
        device(device),
        queue(queue),
        encoder(encoder),
        target(target),
        scene(&scene),
        uploaded(&scene),
        frame(frame),
        settings(settings) {}

  void mark(GpuPreviewPass pass) {
    if (!profiling) return;
    GpuPreviewProfiler& prof = res.profiler;
    if (prof.marks.size() + 1 >= prof.queries.count()) {
      prof.complete = false;
      return;
    }
    encoder.write_timestamp(prof.queries, static_cast<std::uint32_t>(prof.marks.size() + 1));
    prof.marks.push_back(pass);
  }
};

// The accumulation grows in powers of two up to the device's largest buffer, then to that.
std::expected<void, std::string> ensure_accumulation_capacity(GrowableBuffer& buffer,
                                                              gpu::Device& device,
                                                              std::uint64_t bytes) {
  const std::uint64_t required = std::max<std::uint64_t>(bytes, 16);
  if (buffer.size >= required) return {};
  const std::uint64_t largest = device.limits().max_buffer_size;
  if (required > largest) {
    return std::unexpected(
        fmt::format("GPU preview {} of {} MiB exceeds the largest buffer ({} MiB)", buffer.label,
                    required / kMiB, largest / kMiB));
  }
  const std::uint64_t grown = std::min(next_power_of_two(required).value_or(largest), largest);
  auto created =
      device.create_buffer({buffer.label, grown, buffer.usage, false, buffer.zero_filled});
  if (!created) {
    return std::unexpected(
        fmt::format("GPU preview {}: {}", buffer.label, created.error().message));
  }
  buffer.buffer = std::move(*created);
  buffer.size = grown;
  return {};
}

// The draw parameters and the draws' pipelines and image bind groups: the accumulation of the
// small records, and the reduced target of the large smooth triangles.
std::expected<void, std::string> prepare_preview_draws(PreviewRecording& rec,
                                                       const IrisSettings& iris,
                                                       const RenderPipelines& textures) {
  GpuPreviewResources& res = rec.res;
  gpu::Device& device = rec.device;
  const GpuPreviewFrame& frame = rec.frame;
  GpuPreviewDrawParams& draw = rec.draw;
  draw.offset_mm[0] = frame.draw_params_source[0];
  draw.offset_mm[1] = frame.draw_params_source[1];
  draw.half_extent_mm[0] = std::fmax(frame.draw_params_source[2] * 0.5f, 0x1p-23f);
  draw.half_extent_mm[1] = std::fmax(frame.draw_params_source[3] * 0.5f, 0x1p-23f);
  draw.interpolation_steps =
      std::clamp(rec.settings.spectral_interpolation_steps, 1u, kMaxInterpolationSteps);
  draw.triangle_capacity = res.triangle_capacity;
  draw.splat_capacity = res.splat_capacity;
  draw.target_size[0] = static_cast<float>(std::max(frame.target_width, 1u));
  draw.target_size[1] = static_cast<float>(std::max(frame.target_height, 1u));
  // The accumulation holds 16 bytes per scene pixel, then as many per pixel of a reduced target.
  // The shaders reach it through its address, so it is not bound by a storage binding's size: any
  // frame within the device's largest buffer takes it. Without buffer addresses, or beyond that
  // buffer, every record is drawn through the raster pipeline instead.
  const std::uint32_t scene_w = std::max(frame.target_width, 1u),
                      scene_h = std::max(frame.target_height, 1u);
  const std::uint64_t scene_bytes = std::uint64_t{scene_w} * scene_h * kAccumulationPixelBytes;
  const GpuPreviewReducedTarget reduced = gpu_preview_reduced_target(
      scene_w, scene_h,
      rec.settings.reduced_factor != 0 ? rec.settings.reduced_factor : res.reduced_factor);
  const std::uint32_t wanted_factor =
      reduced.width > 0 ? static_cast<std::uint32_t>(std::ceil(reduced.factor)) : 1;
  const std::uint64_t reduced_bytes =
      std::uint64_t{reduced.width} * reduced.height * kAccumulationPixelBytes;
  draw.listed_capacity = saturating_mul_u32(res.triangle_capacity, res.listed_steps_per_record);
  if (res.listed_entry_limit != 0)
    draw.listed_capacity = std::min(draw.listed_capacity, res.listed_entry_limit);
  const std::uint64_t listed_bytes = std::uint64_t{draw.listed_capacity} * 4;
  // After the mesh draw's entries, the compute draw's lists of work.
  const std::uint64_t work_list_bytes =
      listed_bytes + kAccumulateWorkClasses * res.triangle_capacity * 4;
  const std::uint64_t accumulation_bytes = scene_bytes + reduced_bytes;
  rec.accumulate =
      res.accumulate_small_on && device.supports_buffer_addresses() &&
      ensure_accumulation_capacity(res.accumulation, device, accumulation_bytes).has_value() &&
      gpu_preview_ensure_buffer_capacity(res.listed_triangles, device, work_list_bytes).has_value();
  const bool reduced_canvas = rec.accumulate && reduced_bytes > 0;
  if (rec.accumulate) {
    const std::uint64_t address = res.accumulation.buffer.device_address();
    draw.accumulation_address[0] = static_cast<std::uint32_t>(address);
    draw.accumulation_address[1] = static_cast<std::uint32_t>(address >> 32);
  }
  // With a build per set of images, the large triangles that sample the iris image or the barrel
  // texture are listed apart and drawn by the build that has them; the others (and the reduced
  // draw's, which sample no image) by one without, which spares every fragment the sampling.
  rec.split_draws = rec.accumulate && res.draw_variants_on;
  draw.accumulate_small =
      rec.accumulate ? (rec.split_draws ? 3 : 1) | (reduced_canvas ? kAccumulateReducedCanvas : 0)
                     : 0;
  const TextureSettings texture_record = texture_settings(textures);
  rec.bound = texture_record.flags & 7u;
  // The reduced target needs the accumulation's lists (which leave out the records that read an
  // image).
  std::uint32_t factor = rec.accumulate ? wanted_factor : 1;
  // On float targets the reduced draw splits its light between two of them, whose sums are exact
  // (draw_mesh.glsl); else (and with the draws not built per set of images) it adds its light
  // into the accumulation's reduced part, at the cost of an atomic per fragment and channel.
  rec.split_reduced =
      factor > 1 && rec.split_draws && res.scene_format == gpu::TextureFormat::Rgba32Float;
  if (factor > 1) {
    const std::uint32_t w = reduced.width, h = reduced.height;
    const auto sized = [&](RenderTarget& t) {
      if (t.texture) return ensure_render_target_size(t, device, w, h).has_value();
      auto created_target = create_render_target(device, w, h, res.scene_format);
      if (created_target) t = std::move(*created_target);
      return created_target.has_value();
    };
    const bool ready =
        gpu_preview_ensure_buffer_capacity(res.reduced_listed_triangles, device, listed_bytes)
            .has_value() &&
        sized(res.reduced_target) && (!rec.split_reduced || sized(res.reduced_fine_target));
    // Without its targets, or light to split and no room in the accumulation, none.
    if (!ready || (!rec.split_reduced && !reduced_canvas)) factor = 1;
  }
  rec.split_reduced = rec.split_reduced && factor > 1;
  rec.factor = factor;
  draw.reduced_factor = factor;
  if (factor > 1) {
    draw.reduced_size[0] = reduced.width;
    draw.reduced_size[1] = reduced.height;
    draw.reduced_scale = reduced.factor;
  }
  draw.compute_side = res.compute_side;
  rec.cleared_bytes = factor > 1 ? accumulation_bytes : scene_bytes;
  rec.queue.write_buffer(res.draw_params, 0, record_bytes(draw));
  GpuPreviewDrawParams reduced_draw = draw;
  reduced_draw.canvas = 1;
  rec.queue.write_buffer(res.reduced_draw_params, 0, record_bytes(reduced_draw));
  rec.queue.write_buffer(res.iris_settings, 0, record_bytes(iris));
  rec.queue.write_buffer(res.texture_settings, 0, record_bytes(texture_record));

  auto accumulate_group =
      device.create_bind_group({"zelvik_gpu_preview_accumulate_bind_group",
                                res.accumulate_layout,
                                {{0, gpu::BufferBinding{res.draw_params}},
                                 {1, gpu::BufferBinding{res.triangle_page.buffer}},
                                 {2, gpu::BufferBinding{res.iris_settings}},
                                 {3, gpu::BufferBinding{res.texture_settings}},
                                 {4, res.repeat_sampler},
                                 {5, res.clamp_sampler},
                                 {6, input_view(textures, kDirtMapSlot, res.fallback_view)},
                                 {7, input_view(textures, kIrisSlot, res.fallback_view)},
                                 {8, input_view(textures, kBarrelSlot, res.fallback_view)},
                                 {9, gpu::BufferBinding{res.listed_triangles.buffer}},
                                 {10, gpu::BufferBinding{res.splat_page.buffer}},
                                 {12, gpu::BufferBinding{res.accumulate_work}},
                                 {13, gpu::BufferBinding{res.triangle_indirect}},
                                 {14, gpu::BufferBinding{res.reduced_listed_triangles.buffer}},
                                 {15, gpu::BufferBinding{res.reduced_indirect}}}});
  // The resolve samples both reduced targets where there is a reduced draw: without a split, its
  // one target, which then receives nothing (its light is in the accumulation), stands for both.
  const gpu::TextureView& reduced_second = factor > 1 ? res.reduced_target.view : res.fallback_view;
  auto resolve_group = device.create_bind_group(
      {"zelvik_gpu_preview_resolve_bind_group",
       res.resolve_layout,
       {{0, gpu::BufferBinding{res.draw_params}},
        {2, factor > 1 ? res.reduced_target.view : res.fallback_view},
        {3, res.linear_sampler},
        {4, rec.split_reduced ? res.reduced_fine_target.view : reduced_second}}});
  if (!accumulate_group || !resolve_group)
    return std::unexpected("GPU preview bind groups could not be created");
  rec.accumulate_group = std::move(*accumulate_group);
  rec.resolve_group = std::move(*resolve_group);
  return {};
}

// The pipelines of the frame's draws, made once a frame first needs them: while the device runs
// the first batch's scout where there is one (making them takes a software driver some tens of
// milliseconds), else before the first round's draws are recorded.
void make_draw_pipelines(PreviewRecording& rec) {
  if (rec.mesh_pipeline != nullptr) return;
  GpuPreviewResources& res = rec.res;
  gpu::Device& device = rec.device;
  const std::uint32_t bound = rec.bound;
  // Those still missing are made side by side, with the first batch's trace of the CPU's rays
  // (the next pipeline the frame needs), each once.
  std::vector<const void*> slots;
  std::vector<std::function<void()>> makers;
  const auto need = [&](const auto& slot, std::function<void()> make) {
    if (slot || std::find(slots.begin(), slots.end(), &slot) != slots.end()) return;
    slots.push_back(&slot);
    makers.push_back(std::move(make));
  };
  const auto variant = [&](bool splat, std::uint32_t flags, bool raster_only) {
    need(draw_variant_slot(res, splat, flags, raster_only),
         [&res, &device, splat, flags, raster_only] {
           draw_variant(res, device, splat, flags, raster_only);
         });
  };
  const auto accumulate = [&](std::uint32_t flags) {
    need(res.accumulate_variants[flags], [&res, &device, flags] {
      accumulate_variant(res, device, res.accumulate_pipeline_layout, flags);
    });
  };
  if (res.draw_variants_on) {
    variant(false, bound, !rec.accumulate);
    if (rec.accumulate) {
      accumulate(bound);
    } else {
      variant(true, bound, false);
    }
  } else {
    need(res.draw_pipeline, [&res, &device] { all_textures_draw(res, device, false); });
    if (rec.accumulate) {
      need(res.accumulate_pipeline, [&res, &device] { all_textures_accumulate(res, device); });
    } else {
      need(res.splat_draw_pipeline, [&res, &device] { all_textures_draw(res, device, true); });
    }
  }
  if (rec.split_draws) {
    accumulate(bound & 1u);
    variant(false, bound & 1u, false);
  }
  if (rec.factor > 1 && rec.split_reduced) {
    need(res.split_reduced_pipeline, [&res, &device] { split_reduced_pipeline(res, device); });
  } else if (rec.factor > 1 && rec.split_draws) {
    variant(false, 0, false);
  }
  if (rec.cpu_rays && !rec.batches.empty()) {
    const bool barrels = (rec.batches.front().kinds & kTraceKindBarrels) != 0;
    const bool edges = rec.edge_rays && rec.edge_form == CpuEdgeForm::Rays;
    need(res.cpu_ray_traces[(barrels ? 1 : 0) + (edges ? 2 : 0)],
         [&res, &device, barrels, edges] { cpu_ray_trace(res, device, barrels, edges); });
  }
  make_side_by_side(makers);
  rec.mesh_pipeline = res.draw_variants_on
                          ? &draw_variant(res, device, false, bound, !rec.accumulate)
                          : &all_textures_draw(res, device, false);
  // With the accumulation on, the splats are all drawn there and their raster build is not made.
  rec.splat_pipeline = rec.accumulate         ? nullptr
                       : res.draw_variants_on ? &draw_variant(res, device, true, bound)
                                              : &all_textures_draw(res, device, true);
  if (rec.accumulate) {
    rec.accumulate_pipeline =
        res.draw_variants_on
            ? &accumulate_variant(res, device, res.accumulate_pipeline_layout, bound)
            : &all_textures_accumulate(res, device);
  }
  // The builds without images that split draws take for the records that sample none.
  if (rec.split_draws) {
    accumulate_variant(res, device, res.accumulate_pipeline_layout, bound & 1u);
    draw_variant(res, device, false, bound & 1u);
  }
  if (rec.factor > 1 && rec.split_reduced) {
    split_reduced_pipeline(res, device);
  } else if (rec.factor > 1 && rec.split_draws) {
    draw_variant(res, device, false, 0);
  }
}

// The ghosts of the recording's range, and the bind groups of the draws and of prepare-draw.
// The counters grow before any bind group takes them: they hold each ghost's first workgroup.
std::expected<void, std::string> bind_preview_ghosts(
    PreviewRecording& rec, const GhostSetups& ghosts, SelectedGhost selected,
    std::array<float, 3> light_color, WorkingColorSpace space, const GpuPreviewGhostRange& range,
    const RenderPipelines& textures) {
  GpuPreviewResources& res = rec.res;
  gpu::Device& device = rec.device;
  rec.all =
      collect_gpu_preview_ghosts(*rec.scene, ghosts, selected, rec.settings, light_color, space);
  if (range.first > 0 || range.count < rec.all.size()) {
    const std::size_t first = std::min(range.first, rec.all.size());
    const std::size_t last = first + std::min(range.count, rec.all.size() - first);
    rec.all = std::vector<GpuGhostParams>(rec.all.begin() + first, rec.all.begin() + last);
  }
  rec.band_factors =
      res.band_factors_on
          ? gpu_preview_band_factors(*rec.scene, rec.all, rec.frame)
          : std::vector<BandEndFactors>(rec.all.size() * gpu_preview_band_count(*rec.scene));
  const std::uint64_t most_ghosts =
      std::min<std::uint64_t>(rec.all.size(), std::max(rec.settings.ghost_batch_size, 1u));
  if (auto ok = gpu_preview_ensure_buffer_capacity(res.counters, device,
                                                   kFirstWorkerOffset + most_ghosts * 8);
      !ok) {
    return ok;
  }
  const auto draw_group = [&](const char* label, const gpu::Buffer& params, const gpu::Buffer& page,
                              const gpu::Buffer& listed) {
    return device.create_bind_group({label,
                                     res.draw_layout,
                                     {{0, gpu::BufferBinding{params}},
                                      {1, gpu::BufferBinding{page}},
                                      {2, gpu::BufferBinding{res.iris_settings}},
                                      {3, gpu::BufferBinding{res.texture_settings}},
                                      {4, res.repeat_sampler},
                                      {5, res.clamp_sampler},
                                      {6, input_view(textures, kDirtMapSlot, res.fallback_view)},
                                      {7, input_view(textures, kIrisSlot, res.fallback_view)},
                                      {8, input_view(textures, kBarrelSlot, res.fallback_view)},
                                      {9, gpu::BufferBinding{listed}}}});
  };
  auto triangle_group = draw_group("zelvik_gpu_preview_triangle_draw_bind_group", res.draw_params,
                                   res.triangle_page.buffer, res.listed_triangles.buffer);
  auto reduced_group =
      draw_group("zelvik_gpu_preview_reduced_draw_bind_group", res.reduced_draw_params,
                 res.triangle_page.buffer, res.reduced_listed_triangles.buffer);
  auto splat_group = draw_group("zelvik_gpu_preview_splat_draw_bind_group", res.draw_params,
                                res.splat_page.buffer, res.listed_triangles.buffer);
  auto prepare_group = device.create_bind_group({"zelvik_gpu_preview_prepare_draw_bind_group",
                                                 res.prepare_draw_layout,
                                                 {{0, gpu::BufferBinding{res.draw_params}},
                                                  {1, gpu::BufferBinding{res.counters.buffer}},
                                                  {2, gpu::BufferBinding{res.triangle_indirect}},
                                                  {3, gpu::BufferBinding{res.splat_indirect}},
                                                  {4, gpu::BufferBinding{res.accumulate_work}},
                                                  {5, gpu::BufferBinding{res.reduced_indirect}}}});
  if (!triangle_group || !reduced_group || !splat_group || !prepare_group)
    return std::unexpected("GPU preview bind groups could not be created");
  rec.triangle_group = std::move(*triangle_group);
  rec.reduced_group = std::move(*reduced_group);
  rec.splat_group = std::move(*splat_group);
  rec.prepare_group = std::move(*prepare_group);
  return {};
}

// The reduced draw's targets: the one that gives it its pixels, and the second of a split draw.
std::vector<gpu::RenderPassColorAttachment> reduced_attachments(const PreviewRecording& rec,
                                                                gpu::LoadOp load) {
  std::vector<gpu::RenderPassColorAttachment> out = {
      {rec.res.reduced_target.view, load, gpu::StoreOp::Store, {0, 0, 0, 0}}};
  if (rec.split_reduced)
    out.push_back({rec.res.reduced_fine_target.view, load, gpu::StoreOp::Store, {0, 0, 0, 0}});
  return out;
}

// Clears what the frame accumulates into, and starts the profile of the frame when it is on.
void begin_preview_frame(PreviewRecording& rec) {
  GpuPreviewResources& res = rec.res;
  gpu::CommandEncoder& encoder = rec.encoder;
  encoder.clear_buffer(res.counters.buffer, 0, 16);
  if (rec.accumulate) encoder.clear_buffer(res.accumulation.buffer, 0, rec.cleared_bytes);
  // The profile reads the sort's fragment counts whether or not a sort ran: a frame without the
  // accumulation counts none, rather than the last frame's.
  encoder.clear_buffer(res.accumulate_work, kAccumulateFragmentsOffset, 24);
  if (rec.factor > 1) {
    gpu::RenderPass pass = encoder.begin_render_pass(
        {"zelvik_gpu_preview_reduced_clear", reduced_attachments(rec, gpu::LoadOp::Clear)});
    pass.end();
  }
  GpuPreviewProfiler& prof = res.profiler;
  rec.profiling = static_cast<bool>(prof.queries);
  if (rec.profiling) {
    prof.marks.clear();
    prof.chunks = 0;
    prof.batches = 0;
    prof.scout_rays = 0;
    prof.cpu_rays = 0;
    prof.cpu_rays_read = 0;
    prof.cpu_seconds = 0.0;
    prof.sorted = rec.accumulate;
    prof.recorded = true;
    prof.complete = true;
    encoder.write_timestamp(prof.queries, 0);
  }
}

// The batches: at most the batch size of a group's ghosts, and within the trace tables.
std::expected<void, std::string> plan_preview_batches(PreviewRecording& rec) {
  GpuPreviewResources& res = rec.res;
  const GpuPreviewSettings& settings = rec.settings;
  const std::uint32_t group_size = std::max(settings.ghost_batch_size, 1u);
  rec.records = 1 + (settings.additional_refinement ? 1 : 0);
  rec.g2 = static_cast<std::uint64_t>(rec.grid.g) * rec.grid.g;
  rec.pages = std::min(res.triangle_capacity, res.splat_capacity);
  if (rec.pages == 0) return std::unexpected("GPU preview output page has zero capacity");
  if (rec.pages < rec.records) {
    return std::unexpected(fmt::format(
        "GPU preview output page holds {} records, but one trace invocation can emit {} records",
        rec.pages, rec.records));
  }
  const std::vector<GpuGhostParams>& all = rec.all;
  const std::size_t bands = gpu_preview_band_count(*rec.scene);
  if (rec.band_factors.size() != all.size() * bands) fatal("ghost band factors out of step");
  for (std::size_t g0 = 0; g0 < all.size(); g0 += group_size) {
    const std::size_t group_end = std::min(all.size(), g0 + group_size);
    const gpu::Limits& limits = rec.device.limits();
    auto batch_size =
        gpu_preview_batch_size(limits.max_buffer_size, limits.max_storage_buffer_binding_size,
                               rec.grid, static_cast<std::uint32_t>(group_end - g0),
                               kGhostParamsBytes + bands * sizeof(BandEndFactors));
    if (!batch_size) return std::unexpected(batch_size.error());
    for (std::size_t b0 = g0; b0 < group_end;) {
      TraceBatch b;
      b.scene = rec.scene;
      b.grid = rec.grid;
      std::size_t b1 = b0;
      while (b1 < std::min(group_end, b0 + *batch_size)) {
        const auto first =
            add_trace_path(b.tables, *rec.scene, {all[b1].first_event, all[b1].event_count});
        if (!first) break;
        b.ghosts.push_back(all[b1]);
        b.ghosts.back().first_event = *first;
        b.band_factors.insert(b.band_factors.end(),
                              rec.band_factors.begin() + std::ptrdiff_t(b1 * bands),
                              rec.band_factors.begin() + std::ptrdiff_t((b1 + 1) * bands));
        ++b1;
      }
      if (b1 == b0) {
        return std::unexpected(
            fmt::format("ghost path {} of {} events does not fit the GPU tracer's tables",
                        all[b0].path_id, all[b0].event_count));
      }
      b.count = static_cast<std::uint32_t>(b1 - b0);
      b.source.assign(all.begin() + std::ptrdiff_t(b0), all.begin() + std::ptrdiff_t(b1));
      b0 = b1;
      rec.batches.push_back(std::move(b));
    }
  }
  return {};
}

// Makes batch `b`'s scene and grid those of what is recorded next, and puts its scene on the
// device after the commands recorded so far, which read the scene they were recorded for.
std::expected<void, std::string> use_batch_scene(PreviewRecording& rec, const TraceBatch& b) {
  rec.scene = b.scene;
  rec.grid = b.grid;
  rec.g2 = static_cast<std::uint64_t>(b.grid.g) * b.grid.g;
  if (rec.uploaded == b.scene) return {};
  if (auto ok = submit_so_far(rec.device, rec.queue, rec.encoder); !ok) return ok;
  if (auto ok = upload_scene(rec.res, rec.device, rec.queue, *b.scene); !ok) return ok;
  rec.uploaded = b.scene;
  return {};
}

// A batch's ghost parameters and trace tables, then (with the scout) its scout and tile list
// into the tile buffer of its parity, so that the next batch's scout can run before this one's
// rounds.
std::expected<void, std::string> scout_preview_batch(PreviewRecording& rec, std::size_t k) {
  GpuPreviewResources& res = rec.res;
  gpu::Device& device = rec.device;
  gpu::CommandEncoder& encoder = rec.encoder;
  const GpuPreviewSettings& settings = rec.settings;
  TraceBatch& b = rec.batches[k];
  if (auto ok = use_batch_scene(rec, b); !ok) return ok;
  const TraceGrid& grid = rec.grid;
  const std::uint64_t g2 = rec.g2;
  if (rec.profiling) ++res.profiler.batches;
  // The ghosts' parameters, then their bands' end factors.
  std::vector<std::byte> ghost_bytes(b.ghosts.size() * kGhostParamsBytes +
                                     b.band_factors.size() * sizeof(BandEndFactors));
  std::memcpy(ghost_bytes.data(), b.ghosts.data(), b.ghosts.size() * kGhostParamsBytes);
  std::memcpy(ghost_bytes.data() + b.ghosts.size() * kGhostParamsBytes, b.band_factors.data(),
              b.band_factors.size() * sizeof(BandEndFactors));
  auto ghost_buffer = device.create_buffer_init(
      {"zelvik_gpu_preview_ghost_params_batch", std::span(ghost_bytes), BufferUsage::Storage});
  if (!ghost_buffer) return std::unexpected(ghost_buffer.error().message);
  GrowableBuffer& tile_buffer = k % 2 == 0 ? res.adaptive_tiles : res.adaptive_tiles_next;
  b.binding = TraceBinding{*ghost_buffer, ghost_bytes.size(), tile_buffer.buffer, 16, {}, {}, {}};
  if (auto ok = upload_trace_tables(device, b.tables, b.binding); !ok) return ok;
  b.kinds = gpu_preview_trace_kinds(*rec.scene, b.tables);
  b.walk_tiles = g2;
  if (!grid.scout) return {};
  const std::uint64_t tiles = std::max<std::uint64_t>(b.count * g2, 1) * 4;
  if (auto ok = gpu_preview_ensure_buffer_capacity(tile_buffer, device, tiles); !ok) return ok;
  b.binding.tiles = tile_buffer.buffer;
  encoder.clear_buffer(tile_buffer.buffer, 0, b.count * g2 * 4);
  encoder.clear_buffer(res.counters.buffer, kWalkTilesOffset, 4);
  b.binding.tile_bytes = std::max<std::uint64_t>(tiles, 16);
  const std::uint32_t per_cell = std::max(settings.scout_samples_per_cell, 1u);
  GpuTraceParams p = base_trace_params(res, *rec.scene, rec.frame, settings, grid, b.count);
  p.adaptive = 0;
  p.sample_count = saturating_mul_u32(saturating_mul_u32(saturating_mul_u32(b.count, g2), per_cell),
                                      rec.scene->wavelengths.size());
  p.samples_per_interval = std::max(saturating_mul_u32(g2, per_cell), 1u);
  p.sub_grid = per_cell;
  p.interval_count = 1;
  auto group = trace_bind_group(res, device, p, b.binding);
  if (!group) return std::unexpected(group.error());
  if (p.sample_count == 0) return {};
  // Only the spectrum's two ends trace: the invocations of the other wavelengths would end at
  // once, yet each of their workgroups costs a software driver its launch.
  const std::uint64_t scout_rays =
      std::min<std::uint64_t>(p.sample_count, std::uint64_t{2} * b.count * g2 * per_cell);
  const auto scout_groups = gpu_preview_dispatch_groups(scout_rays);
  // Then each ghost's list of the units to trace, a workgroup per ghost.
  const auto list_groups = gpu_preview_dispatch_groups(std::uint64_t{b.count} * kWorkgroupSize);
  run_pass(encoder, "zelvik_gpu_preview_scout", trace_entry(res, device, b.kinds, true), *group,
           scout_groups);
  rec.mark(GpuPreviewPass::Scout);
  run_pass(encoder, "zelvik_gpu_preview_tile_list", res.tile_list_pipeline, *group, list_groups);
  rec.mark(GpuPreviewPass::TileList);
  b.scout_group = std::move(*group);
  b.list_groups = list_groups;
  if (rec.profiling) res.profiler.scout_rays += scout_rays;
  return {};
}

// With the scene's tracer source, the CPU traces each batch's rays: the first batch's once its
// scout is read back, each later one's while the GPU runs the rounds of the batch before. The
// job's rays are copied for the GPU before the next job starts, which reuses their memory.
void plan_cpu_rays(PreviewRecording& rec) {
  GpuPreviewResources& res = rec.res;
  rec.cpu_rays =
      rec.grid.scout && res.read_back_walk && res.cpu_rays_on && rec.scene->source != nullptr;
  const gpu::Limits& limits = rec.device.limits();
  rec.ray_bytes_limit = std::min(
      {limits.max_storage_buffer_binding_size, limits.max_buffer_size, kCpuRayBudgetBytes});
  CpuRayWindow& window = rec.window;
  window.offset_mm[0] = rec.frame.draw_params_source[0];
  window.offset_mm[1] = rec.frame.draw_params_source[1];
  window.half_extent_mm[0] = rec.draw.half_extent_mm[0];
  window.half_extent_mm[1] = rec.draw.half_extent_mm[1];
  window.target_px[0] = rec.draw.target_size[0];
  window.target_px[1] = rec.draw.target_size[1];
  window.threshold = std::fmax(rec.settings.trace_threshold, 1e-12f);
  // The CPU's rays bound the edges of the ghosts' light within their cells, placed by the rays'
  // margins. The unlit corners of the cells there move onto the edges, and the cells draw their
  // lit parts as the grid's triangles; with the additional refinement the edge rays are appended
  // instead and a cell triangle there can draw its lit part as two triangles of its own, as the
  // rounds are planned for.
  rec.edge_rays = rec.cpu_rays && res.edge_rays_on;
  rec.edge_form = rec.settings.additional_refinement && rec.records >= 2 ? CpuEdgeForm::Rays
                                                                         : CpuEdgeForm::Snapped;
}

// Reads batch `k`'s scout back and traces its rays on the CPU, here (`wait`) or on a thread of
// its own that the next batch joins.
std::expected<void, std::string> start_cpu_rays(PreviewRecording& rec, std::size_t k, bool wait) {
  GpuPreviewResources& res = rec.res;
  CpuRayJob& job = res.cpu_ray_job;
  TraceBatch& b = rec.batches[k];
  const auto started = std::chrono::steady_clock::now();
  if (!b.flag_readback) {
    auto requested = request_walk_and_flags(res, rec.device, rec.queue, rec.encoder, b.count,
                                            b.grid.g, b.binding.tiles);
    if (!requested) return std::unexpected(requested.error());
    b.flag_readback = std::move(*requested);
  }
  // While the device runs what was submitted.
  make_draw_pipelines(rec);
  auto read = collect_walk_and_flags(b.flag_readback, rec.device, b.count, b.grid.g);
  b.flag_readback = {};
  if (!read) return std::unexpected(read.error());
  b.walk_tiles = read->walk_tiles;
  job.flags = std::move(read->flags);
  job.ready = false;
  job.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::span<const GpuGhostParams> ghosts(b.source);
  const bool barrels = (b.kinds & kTraceKindBarrels) != 0;
  const auto run = [&job, &scene = *b.scene, &grid = b.grid, &window = rec.window, ghosts, barrels,
                    ray_bytes_limit = rec.ray_bytes_limit, edges = rec.edge_rays,
                    search = rec.edge_search, form = rec.edge_form, profiling = rec.profiling] {
    const auto traced_from = std::chrono::steady_clock::now();
    job.ready = trace_batch_rays(scene, ghosts, grid, barrels, ray_bytes_limit, window, edges,
                                 search, form, job);
    job.read = 0;
    if (job.ready && profiling) {
      // The grid's rays of the walked cells, and the edge rays after them.
      const auto wavelengths = static_cast<std::uint32_t>(scene.wavelengths.size());
      job.read = cpu_ray_walked_rays(job.flags, static_cast<std::uint32_t>(ghosts.size()), grid.g,
                                     grid.s, wavelengths) +
                 (job.rays.size() - cpu_ray_floats(job.tiles, wavelengths)) / job.tiles.ray_floats;
    }
    job.seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - traced_from).count();
  };
  if (wait) {
    run();
  } else {
    rec.running = std::async(std::launch::async, run);
  }
  return {};
}

// Batch `k`'s scout and rays: by the GPU alone, or with the CPU's rays of the batch (traced while
// the GPU ran the batch before) uploaded and the next batch's scout and rays started. Whether
// the trace reads the CPU's rays.
std::expected<bool, std::string> prepare_batch_rays(PreviewRecording& rec, std::size_t k) {
  GpuPreviewResources& res = rec.res;
  TraceBatch& b = rec.batches[k];
  if (!rec.cpu_rays) {
    if (auto ok = scout_preview_batch(rec, k); !ok) return std::unexpected(ok.error());
    if (b.scout_group && res.read_back_walk) {
      auto tiles_walked = read_walk_word(res, rec.device, rec.queue, rec.encoder, kWalkTilesOffset);
      if (!tiles_walked) return std::unexpected(tiles_walked.error());
      b.walk_tiles = *tiles_walked;
    }
    return false;
  }
  CpuRayJob& job = res.cpu_ray_job;
  GpuPreviewProfiler& prof = res.profiler;
  if (auto ok = use_batch_scene(rec, b); !ok) return std::unexpected(ok.error());
  if (k == 0) {
    if (auto ok = scout_preview_batch(rec, 0); !ok) return std::unexpected(ok.error());
    if (rec.batches.size() > 1 && res.batch_order_on) {
      // The second batch's scout runs while the CPU traces the first one's rays, which the device
      // waits for; its walk and flags are copied before the scout of a later batch writes them.
      auto requested = request_walk_and_flags(res, rec.device, rec.queue, rec.encoder, b.count,
                                              b.grid.g, b.binding.tiles);
      if (!requested) return std::unexpected(requested.error());
      b.flag_readback = std::move(*requested);
      TraceBatch& next = rec.batches[1];
      if (auto ok = scout_preview_batch(rec, 1); !ok) return std::unexpected(ok.error());
      requested = request_walk_and_flags(res, rec.device, rec.queue, rec.encoder, next.count,
                                         next.grid.g, next.binding.tiles);
      if (!requested) return std::unexpected(requested.error());
      next.flag_readback = std::move(*requested);
      next.scouted = true;
      if (auto ok = use_batch_scene(rec, b); !ok) return std::unexpected(ok.error());
    }
    if (auto ok = start_cpu_rays(rec, 0, true); !ok) return std::unexpected(ok.error());
  }
  // The rays go up after the commands recorded so far, which may still read the last batch's:
  // those go to the device first, and its last rounds run while the CPU ends this batch's rays.
  if (auto ok = submit_so_far(rec.device, rec.queue, rec.encoder); !ok)
    return std::unexpected(ok.error());
  if (rec.running.valid()) rec.running.get();
  const auto uploaded_from = std::chrono::steady_clock::now();
  const bool batch_rays = job.ready && upload_cpu_rays(res, rec.device, rec.queue, job);
  if (rec.profiling) {
    prof.cpu_rays += batch_rays ? job.traced : 0;
    prof.cpu_rays_read += batch_rays ? job.read : 0;
    prof.cpu_seconds +=
        job.seconds +
        std::chrono::duration<double>(std::chrono::steady_clock::now() - uploaded_from).count();
  }
  rec.mark(GpuPreviewPass::CpuRays);
  if (batch_rays && job.culled > 0 && b.scout_group) {
    // The flags the CPU left, and the list of the units to walk made again from them.
    const std::uint64_t words = cpu_ray_flag_words(b.grid.g);
    const std::uint64_t g2 = static_cast<std::uint64_t>(b.grid.g) * b.grid.g;
    for (std::uint32_t ghost = 0; ghost < b.count; ++ghost) {
      rec.queue.write_buffer(b.binding.tiles, std::uint64_t{ghost} * g2 * 4,
                             std::as_bytes(std::span(job.flags).subspan(ghost * words, words)));
    }
    run_pass(rec.encoder, "zelvik_gpu_preview_tile_list", res.tile_list_pipeline, b.scout_group,
             b.list_groups);
    rec.mark(GpuPreviewPass::TileList);
    b.walk_tiles = job.walk_tiles;
  }
  if (k + 1 < rec.batches.size()) {
    if (!rec.batches[k + 1].scouted) {
      if (auto ok = scout_preview_batch(rec, k + 1); !ok) return std::unexpected(ok.error());
    }
    if (auto ok = start_cpu_rays(rec, k + 1, false); !ok) return std::unexpected(ok.error());
  }
  return batch_rays;
}

// One round's draws of the records its trace wrote: the accumulation of the small ones, the mesh
// draw of the rest (and the reduced draw), then the round's counts where they are kept.
std::expected<void, std::string> draw_preview_round(PreviewRecording& rec) {
  GpuPreviewResources& res = rec.res;
  gpu::Device& device = rec.device;
  gpu::CommandEncoder& encoder = rec.encoder;
  const std::uint32_t bound = rec.bound;
  make_draw_pipelines(rec);
  run_pass(encoder, "zelvik_gpu_preview_prepare_draw", res.prepare_draw_pipeline, rec.prepare_group,
           {1, 1});
  rec.mark(GpuPreviewPass::Prepare);
  if (rec.accumulate) {
    // The sort lists the records; the drawing passes take its lists, then the splats.
    gpu::ComputePass sort = encoder.begin_compute_pass({"zelvik_gpu_preview_sort_records"});
    sort.set_pipeline(res.accumulate_sort_pipeline);
    sort.set_bind_group(0, rec.accumulate_group);
    sort.dispatch_workgroups_indirect(res.accumulate_work, 0);
    sort.end();
    rec.mark(GpuPreviewPass::Sort);
    gpu::ComputePass pass = encoder.begin_compute_pass({"zelvik_gpu_preview_accumulate_small"});
    pass.set_bind_group(0, rec.accumulate_group);
    if (rec.split_draws) {
      // As the mesh draws: the records that sample no iris image or barrel texture with
      // a build without them.
      pass.set_pipeline(
          accumulate_variant(res, device, res.accumulate_pipeline_layout, bound & 1u));
      pass.dispatch_workgroups_indirect(res.accumulate_work, kAccumulatePlainOffset);
      if ((bound & 6u) != 0) {
        pass.set_pipeline(*rec.accumulate_pipeline);
        pass.dispatch_workgroups_indirect(res.accumulate_work, kAccumulateImageOffset);
      }
    } else {
      pass.set_pipeline(*rec.accumulate_pipeline);
      pass.dispatch_workgroups_indirect(res.accumulate_work, kAccumulateBothOffset);
    }
    pass.end();
    rec.mark(GpuPreviewPass::Accumulate);
    gpu::ComputePass splats = encoder.begin_compute_pass({"zelvik_gpu_preview_accumulate_splats"});
    splats.set_pipeline(res.accumulate_splat_pipeline);
    splats.set_bind_group(0, rec.accumulate_group);
    splats.dispatch_workgroups_indirect(res.accumulate_work, kAccumulateSplatOffset);
    splats.end();
    rec.mark(GpuPreviewPass::Splats);
  }
  {
    gpu::RenderPass pass = encoder.begin_render_pass(
        {"zelvik_gpu_preview_draw", {{rec.target, gpu::LoadOp::Load, gpu::StoreOp::Store, {}}}});
    pass.set_bind_group(0, rec.triangle_group);
    if (rec.split_draws) {
      pass.set_pipeline(draw_variant(res, device, false, bound & 1u));
      pass.draw_indirect(res.triangle_indirect, 0);
      if ((bound & 6u) != 0) {
        pass.set_pipeline(*rec.mesh_pipeline);
        pass.draw_indirect(res.triangle_indirect, kImageTrianglesOffset);
      }
    } else {
      pass.set_pipeline(*rec.mesh_pipeline);
      pass.draw_indirect(res.triangle_indirect, 0);
    }
    // With the accumulation on, the splats are all drawn there.
    if (!rec.accumulate) {
      pass.set_pipeline(*rec.splat_pipeline);
      pass.set_bind_group(0, rec.splat_group);
      pass.draw_indirect(res.splat_indirect, 0);
    }
    pass.end();
  }
  rec.mark(GpuPreviewPass::Draw);
  if (rec.factor > 1) {
    gpu::RenderPass pass = encoder.begin_render_pass(
        {"zelvik_gpu_preview_reduced_draw", reduced_attachments(rec, gpu::LoadOp::Load)});
    pass.set_pipeline(rec.split_reduced ? split_reduced_pipeline(res, device)
                      : rec.split_draws ? draw_variant(res, device, false, 0)
                                        : *rec.mesh_pipeline);
    pass.set_bind_group(0, rec.reduced_group);
    pass.draw_indirect(res.reduced_indirect, 0);
    pass.end();
    rec.mark(GpuPreviewPass::ReducedDraw);
  }
  if (res.keep_chunk_counts && rec.accumulate) {
    auto counts = device.create_buffer({"zelvik_gpu_preview_listed_counts", 12,
                                        BufferUsage::MapRead | BufferUsage::CopyDst, false});
    if (!counts) return std::unexpected(counts.error().message);
    encoder.copy_buffer_to_buffer(res.triangle_indirect, 0, *counts, 0, 4);
    encoder.copy_buffer_to_buffer(res.reduced_indirect, 0, *counts, 4, 4);
    encoder.copy_buffer_to_buffer(res.triangle_indirect, kImageTrianglesOffset, *counts, 8, 4);
    res.listed_counts.push_back(std::move(*counts));
  }
  // After its fallback the counters hold the records the round drew.
  if (rec.profiling) {
    GpuPreviewProfiler& prof = res.profiler;
    if (prof.chunks < kProfileChunks) {
      const std::uint64_t at =
          kProfileHeaderBytes + kProfileRoundBytes * std::uint64_t{prof.chunks};
      encoder.copy_buffer_to_buffer(res.counters.buffer, 0, prof.counts, at, 8);
      encoder.copy_buffer_to_buffer(res.triangle_indirect, 0, prof.counts, at + 8, 4);
      encoder.copy_buffer_to_buffer(res.triangle_indirect, kImageTrianglesOffset, prof.counts,
                                    at + 12, 4);
      encoder.copy_buffer_to_buffer(res.reduced_indirect, 0, prof.counts, at + 16, 4);
    }
    ++prof.chunks;
  }
  if (res.keep_chunk_counts) {
    auto counts = device.create_buffer(
        {"zelvik_gpu_preview_chunk_counts", 8, BufferUsage::MapRead | BufferUsage::CopyDst, false});
    if (!counts) return std::unexpected(counts.error().message);
    encoder.copy_buffer_to_buffer(res.counters.buffer, 0, *counts, 0, 8);
    res.chunk_counts.push_back(std::move(*counts));
  }
  return {};
}

// The planned chunks of a batch, a run of rounds per range of wavelength intervals: the GPU sizes
// each round from what the rounds before emitted (trace_args_main), and the planned count of
// rounds always covers the range's samples. Of those, the rounds that the batch's walk can need
// are recorded: a round past the walk's end launches no workgroup and draws nothing, yet its
// passes cost a software driver their set-up.
std::expected<void, std::string> trace_preview_batch(PreviewRecording& rec, const TraceBatch& b,
                                                     bool batch_rays) {
  GpuPreviewResources& res = rec.res;
  gpu::Device& device = rec.device;
  if (auto ok = use_batch_scene(rec, b); !ok) return ok;
  gpu::CommandEncoder& encoder = rec.encoder;
  const GpuPreviewSettings& settings = rec.settings;
  const TraceGrid& grid = rec.grid;
  const bool appended_edges = batch_rays && rec.edge_rays && rec.edge_form == CpuEdgeForm::Rays;
  const gpu::ComputePipeline& trace_pipeline =
      batch_rays ? cpu_ray_trace(res, device, (b.kinds & kTraceKindBarrels) != 0, appended_edges)
                 : trace_entry(res, device, b.kinds, false);
  const std::vector<TraceChunk> chunks = gpu_preview_chunks(b.count, rec.records, rec.pages, grid);
  const std::uint64_t walk_samples = gpu_preview_walk_samples(b.walk_tiles, grid);
  for (std::size_t c0 = 0; c0 < chunks.size();) {
    std::size_t c1 = c0 + 1;
    while (c1 < chunks.size() && chunks[c1].first_interval == chunks[c0].first_interval) ++c1;
    const TraceChunk& planned = chunks[c0];
    const std::size_t rounds = gpu_preview_walk_rounds(c1 - c0, planned.sample_count, walk_samples);
    c0 = c1;
    if (rounds == 0 || std::uint64_t{b.count} * planned.sample_count * planned.interval_count == 0)
      continue;
    GpuTraceParams p = base_trace_params(res, *rec.scene, rec.frame, settings, grid, b.count);
    p.adaptive = grid.scout ? settings.adaptive_mode : 0xFFFFFFFFu;
    p.sample_count = planned.sample_count;
    p.samples_per_interval = grid.samples;
    p.first_sample = 0;
    p.sub_grid = grid.s;
    p.interval_count = std::max(planned.interval_count, 1u);
    p.first_interval = planned.first_interval;
    p.edge_rays = appended_edges ? 1 : 0;
    auto group = trace_bind_group(res, device, p, b.binding);
    if (!group) return std::unexpected(group.error());
    encoder.clear_buffer(res.counters.buffer, kNextRoundOffset, 8);
    if (res.first_round_samples != 0) {
      const std::array<std::uint32_t, 2> next = {0, res.first_round_samples};
      auto words = device.create_buffer_init(
          {"zelvik_gpu_preview_first_round", std::as_bytes(std::span(next)), BufferUsage::CopySrc});
      if (!words) return std::unexpected(words.error().message);
      encoder.copy_buffer_to_buffer(*words, 0, res.counters.buffer, kNextRoundOffset, 8);
    }
    for (std::size_t round = 0; round < rounds; ++round) {
      // The round's trace, then its fallback: a round whose pages overflowed is traced again
      // in a part its pages always hold, else the fallback launches nothing. Then the
      // records are drawn once, whichever trace wrote them.
      for (const gpu::ComputePipeline* args :
           {&res.trace_args_pipeline, &res.fallback_args_pipeline}) {
        // The trace is sized on the GPU to the cells the scout left: a launch of mostly idle
        // invocations costs a software driver nearly as much as traced ones.
        run_pass(encoder, "zelvik_gpu_preview_trace_args", *args, *group, {1, 1});
        rec.mark(GpuPreviewPass::TraceArgs);
        gpu::ComputePass pass = encoder.begin_compute_pass({"zelvik_gpu_preview_trace_mesh"});
        pass.set_bind_group(0, *group);
        pass.set_pipeline(trace_pipeline);
        pass.dispatch_workgroups_indirect(res.counters.buffer, kTraceArgsOffset);
        pass.end();
        rec.mark(GpuPreviewPass::Trace);
      }
      if (auto ok = draw_preview_round(rec); !ok) return ok;
      // Every few rounds, whether the walk has reached its end.
      if (res.read_back_walk && round + 1 < rounds && (round + 1) % kRoundsPerWalkReadback == 0) {
        auto next_first = read_walk_word(res, device, rec.queue, encoder, kNextRoundOffset);
        if (!next_first) return std::unexpected(next_first.error());
        if (*next_first >= walk_samples) break;
      }
    }
  }
  return {};
}

// The ghosts of a recording whose bands are split, with the scene of the finer samples they are
// traced in and their band factors there.
struct SplitGhosts {
  std::optional<GpuTraceScene> scene;
  std::vector<GpuGhostParams> ghosts;
  std::vector<BandEndFactors> band_factors;
};

// Takes the ghosts whose bands need splitting out of the recording's list. They share one scene,
// each band that any of them needs split cut into the most parts: the decision sees the vertices
// lit at three neighbouring samples only, while such a ghost's light can reach the sensor over
// the middle of a band alone, from cells lost at both its ends, which the trace draws nothing for
// (ghost 75 of the built-in preset at the parts the decision asks for kept 3 % less light and
// strayed 4 pixels from the traced outline, at the most parts 1.6 % and a pixel). A ghost whose
// path does not fit the tracer's tables at the finer samples stays in the list.
SplitGhosts take_split_ghosts(PreviewRecording& rec) {
  SplitGhosts out;
  const GpuTraceScene& scene = *rec.scene;
  const std::size_t n = scene.wavelengths.size();
  if (!rec.res.band_splits_on || !rec.res.read_back_walk || !scene.source || n < 3 ||
      rec.all.empty()) {
    return out;
  }
  GpuPreviewFrame judged = rec.frame;
  if (rec.settings.split_target[0] > 0 && rec.settings.split_target[1] > 0) {
    judged.target_width = rec.settings.split_target[0];
    judged.target_height = rec.settings.split_target[1];
  }
  const std::vector<std::uint32_t> splits = gpu_preview_band_splits(scene, rec.all, judged);
  std::vector<std::uint32_t> parts(n, 1);
  std::vector<std::uint8_t> taken(rec.all.size(), 0);
  for (std::size_t g = 0; g < rec.all.size(); ++g) {
    for (std::size_t k = 1; k < n; ++k) {
      if (splits[g * n + k] <= 1) continue;
      taken[g] = 1;
      parts[k] = kMaxBandSplit;
    }
  }
  if (std::find(taken.begin(), taken.end(), 1) == taken.end()) return out;
  out.scene = gpu_preview_split_scene(scene, parts);
  if (!out.scene) return {};
  const std::vector<BandEndFactors> factors = gpu_preview_split_band_factors(parts);
  const std::size_t bands = gpu_preview_band_count(scene);
  std::vector<GpuGhostParams> whole;
  std::vector<BandEndFactors> whole_factors;
  for (std::size_t g = 0; g < rec.all.size(); ++g) {
    GpuTraceTables tables;
    if (taken[g] != 0 &&
        add_trace_path(tables, *out.scene, {rec.all[g].first_event, rec.all[g].event_count})) {
      out.ghosts.push_back(rec.all[g]);
      out.band_factors.insert(out.band_factors.end(), factors.begin(), factors.end());
      continue;
    }
    whole.push_back(rec.all[g]);
    const auto first = rec.band_factors.begin() + std::ptrdiff_t(g * bands);
    whole_factors.insert(whole_factors.end(), first, first + std::ptrdiff_t(bands));
  }
  rec.all = std::move(whole);
  rec.band_factors = std::move(whole_factors);
  return out;
}

// With the CPU tracing the rays, the first batch's rays are traced while the device waits, and
// each later batch's while the device runs the batch before. So the smallest batch of the frame's
// scene goes first, and the batches of the ghosts whose bands are split, whose rays take little
// time but whose rounds are short, stay last, their rays traced while the device draws the batch
// before. A batch keeps its ghosts and its scene, and so its rounds and records, in any place, and
// the draws add their light in sums that do not depend on the order.
void order_batches_for_cpu_rays(std::vector<TraceBatch>& batches,
                                const GpuTraceScene* frame_scene) {
  const auto frame_end =
      std::find_if(batches.begin(), batches.end(),
                   [frame_scene](const TraceBatch& b) { return b.scene != frame_scene; });
  const auto smallest =
      std::min_element(batches.begin(), frame_end,
                       [](const TraceBatch& a, const TraceBatch& b) { return a.count < b.count; });
  if (smallest != frame_end) std::rotate(batches.begin(), smallest, smallest + 1);
}

// The recording's ghosts in batches, those whose bands are split in batches of their own in
// their scene; each batch's scout and rays, then its rounds; then the frame's scene on the
// device again.
std::expected<void, std::string> trace_preview_ghosts(PreviewRecording& rec, SplitGhosts& split) {
  const GpuTraceScene* frame_scene = rec.scene;
  const TraceGrid frame_grid = rec.grid;
  if (auto ok = plan_preview_batches(rec); !ok) return ok;
  if (!split.ghosts.empty()) {
    std::swap(rec.all, split.ghosts);
    std::swap(rec.band_factors, split.band_factors);
    rec.scene = &*split.scene;
    rec.grid = gpu_preview_trace_grid(rec.settings,
                                      static_cast<std::uint32_t>(split.scene->wavelengths.size()));
    auto ok = plan_preview_batches(rec);
    std::swap(rec.all, split.ghosts);
    std::swap(rec.band_factors, split.band_factors);
    rec.scene = frame_scene;
    rec.grid = frame_grid;
    if (!ok) return ok;
  }
  plan_cpu_rays(rec);
  if (rec.cpu_rays && rec.res.batch_order_on) order_batches_for_cpu_rays(rec.batches, frame_scene);
  for (std::size_t k = 0; k < rec.batches.size(); ++k) {
    auto batch_rays = prepare_batch_rays(rec, k);
    if (!batch_rays) return std::unexpected(batch_rays.error());
    if (auto ok = trace_preview_batch(rec, rec.batches[k], *batch_rays); !ok) return ok;
  }
  TraceBatch frame_batch;
  frame_batch.scene = frame_scene;
  frame_batch.grid = frame_grid;
  return use_batch_scene(rec, frame_batch);
}

// The accumulated light added onto the scene, and the counts the overflow check and the profile
// read once the frame is done.
void end_preview_frame(PreviewRecording& rec) {
  GpuPreviewResources& res = rec.res;
  gpu::CommandEncoder& encoder = rec.encoder;
  if (rec.accumulate) {
    gpu::RenderPass pass =
        encoder.begin_render_pass({"zelvik_gpu_preview_resolve_small",
                                   {{rec.target, gpu::LoadOp::Load, gpu::StoreOp::Store, {}}}});
    pass.set_pipeline(res.resolve_pipeline);
    pass.set_bind_group(0, rec.resolve_group);
    pass.draw(3, 1, 0, 0);
    pass.end();
    rec.mark(GpuPreviewPass::Resolve);
  }
  encoder.copy_buffer_to_buffer(res.counters.buffer, 0, res.overflow_readback, 0, 8);
  if (rec.profiling) {
    encoder.copy_buffer_to_buffer(res.counters.buffer, 8, res.profiler.counts, 0, 8);
    encoder.copy_buffer_to_buffer(res.accumulate_work, kAccumulateFragmentsOffset,
                                  res.profiler.counts, 8, 24);
  }
}

}  // namespace

std::expected<void, std::string> record_gpu_preview(
    GpuPreviewResources& res, gpu::Device& device, gpu::Queue& queue, gpu::CommandEncoder& encoder,
    const gpu::TextureView& target, const GpuTraceScene& scene, const GhostSetups& ghosts,
    SelectedGhost selected, const GpuPreviewFrame& frame, const GpuPreviewSettings& settings,
    const IrisSettings& iris, const RenderPipelines& textures, std::array<float, 3> light_color,
    WorkingColorSpace space, const GpuPreviewGhostRange& range) {
  // A lens the tracer's tables cannot hold is refused before anything is recorded.
  if (auto ok = gpu_preview_check_scene(scene); !ok) return ok;
  if (range.clear_target) {
    gpu::RenderPass pass = encoder.begin_render_pass(
        {"zelvik_gpu_preview_clear",
         {{target, gpu::LoadOp::Clear, gpu::StoreOp::Store, {0, 0, 0, 0}}}});
    pass.end();
  }
  res.chunk_counts.clear();
  res.listed_counts.clear();
  if (scene.surfaces.empty() || scene.lens_path_ranges.empty() || scene.wavelengths.empty() ||
      settings.trace_budget == 0) {
    return {};
  }
  if (auto ok = upload_scene(res, device, queue, scene); !ok) return ok;
  if (auto ok = size_output_pages(res, device); !ok) return ok;

  PreviewRecording rec(res, device, queue, encoder, target, scene, frame, settings);
  if (auto ok = prepare_preview_draws(rec, iris, textures); !ok) return ok;
  if (auto ok = bind_preview_ghosts(rec, ghosts, selected, light_color, space, range, textures);
      !ok)
    return ok;
  rec.grid = gpu_preview_trace_grid(settings, static_cast<std::uint32_t>(scene.wavelengths.size()));
  SplitGhosts split = take_split_ghosts(rec);
  if (rec.all.empty() && split.ghosts.empty()) return {};
  begin_preview_frame(rec);
  if (auto ok = trace_preview_ghosts(rec, split); !ok) return ok;
  end_preview_frame(rec);
  return {};
}

GpuPreviewFrame gpu_preview_frame(const RenderPipelines& r) {
  return {{r.sensor_offset_x_mm, r.sensor_offset_y_mm, r.sensor_width_mm, r.sensor_height_mm},
          r.frame.padded_width,
          r.frame.padded_height};
}

std::optional<GpuPreviewFrame> gpu_preview_frame_for(const RenderSettings& settings,
                                                     std::uint32_t width, std::uint32_t height) {
  const auto geometry =
      frame_geometry(std::max(width, 1u), std::max(height, 1u), kScenePadding, kMaxTextureSide);
  if (!geometry) return std::nullopt;
  // As update_ghost_draw_uniforms and resize_frame_targets leave the renderer.
  const DrawSettings d = draw_settings_record(settings, kScenePadding);
  return GpuPreviewFrame{
      {d.offset_x_mm, d.offset_y_mm, 2.0f * d.half_width_mm, 2.0f * d.half_height_mm},
      geometry->padded_width,
      geometry->padded_height};
}

std::expected<RgbHalfImage, std::string> read_back_render_variant(
    RenderPipelines& r, gpu::Device& device, gpu::Queue& queue, const FrameDrawInputs& inputs,
    const GpuTraceScene& scene, const GpuPreviewSettings& settings, std::uint32_t width,
    std::uint32_t height) {
  if (!inputs.render_settings || !inputs.ghost_setups || !inputs.lens_system)
    fatal("No render settings!");
  const RenderSettings& rs = *inputs.render_settings;
  const std::uint32_t w = std::max(width, 1u), h = std::max(height, 1u);
  // Refused before anything is drawn: a frame too large to read back (the output target holds
  // half floats) or a lens the tracer cannot hold.
  if (auto ok = check_readback_size(device, w, h, 8, ReadbackUse::Raw); !ok)
    return std::unexpected(ok.error());
  if (auto ok = gpu_preview_check_scene(scene); !ok) return std::unexpected(ok.error());
  if (auto ok = resize_frame_targets(r, device, w, h); !ok) return std::unexpected(ok.error());
  gpu::CommandEncoder encoder =
      device.create_command_encoder({"zelvik_raw_render_readback_encoder"});
  update_ghost_draw_uniforms(r, queue, rs, inputs.lens_system->elements);
  const FrameEffects effects =
      prepare_frame_effects(rs, inputs.lens_system->elements, inputs.light_in_front);
  write_post_process_image_settings(r, queue, rs.image, rs.working_color_space);
  const GpuPreviewFrame frame = gpu_preview_frame(r);
  auto view = r.scene_target.texture.create_view();
  if (!view) return std::unexpected(view.error().message);
  if (auto ok =
          record_gpu_preview(r.gpu_preview, device, queue, encoder, *view, scene,
                             *inputs.ghost_setups, {inputs.selected_path_id, inputs.selected_kind},
                             frame, settings, iris_settings_record(inputs.lens_system->elements), r,
                             frame_light_color(rs.light), rs.working_color_space);
      !ok) {
    return std::unexpected(ok.error());
  }
  // The trace's last rounds go to the device before the image passes are recorded: the first
  // frame makes their targets then, and the device draws meanwhile.
  if (auto ok = submit_so_far(device, queue, encoder); !ok) return std::unexpected(ok.error());
  return read_back_frame(r, device, queue, encoder, inputs, effects, w, h);
}

std::expected<std::vector<std::array<float, 4>>, std::string> gpu_preview_trace_rays_for_test(
    GpuPreviewResources& res, gpu::Device& device, gpu::Queue& queue, const GpuTraceScene& scene,
    GpuPathRange path, const std::vector<std::array<float, 3>>& rays) {
  if (auto ok = upload_scene(res, device, queue, scene); !ok) return std::unexpected(ok.error());
  const std::uint64_t bytes = std::max<std::size_t>(rays.size(), 1) * 16;
  if (auto ok = gpu_preview_ensure_buffer_capacity(res.splat_page, device, bytes); !ok)
    return std::unexpected(ok.error());
  if (auto ok = gpu_preview_ensure_buffer_capacity(res.triangle_page, device, bytes); !ok)
    return std::unexpected(ok.error());
  std::vector<float> input;
  for (const auto& ray : rays) input.insert(input.end(), {ray[0], ray[1], ray[2], 0.0f});
  queue.write_buffer(res.splat_page.buffer, 0, std::as_bytes(std::span(input)));
  GpuTraceTables tables;
  const auto first = add_trace_path(tables, scene, path);
  if (!first) return std::unexpected("the path does not fit the GPU tracer's tables");
  GpuGhostParams ghost;
  ghost.first_event = *first;
  ghost.event_count = path.event_count;
  auto ghost_buffer = device.create_buffer_init(
      {"zelvik_gpu_preview_ghost_params_batch", record_bytes(ghost), BufferUsage::Storage});
  if (!ghost_buffer) return std::unexpected(ghost_buffer.error().message);
  GpuTraceParams p = base_trace_params(res, scene, {}, {}, TraceGrid{}, 1);
  p.sample_count = static_cast<std::uint32_t>(rays.size());
  TraceBinding binding{*ghost_buffer, kGhostParamsBytes, res.adaptive_tiles.buffer, 16, {}, {}, {}};
  if (auto ok = upload_trace_tables(device, tables, binding); !ok)
    return std::unexpected(ok.error());
  auto group = trace_bind_group(res, device, p, binding);
  if (!group) return std::unexpected(group.error());
  const std::uint32_t kinds =
      res.trace_variants_on ? gpu_preview_trace_kinds(scene, tables) : kTraceKindsAll;
  gpu::ComputePipeline pipeline =
      compute_pipeline(device, "zelvik_gpu_preview_rays_pipeline", trace_module(device, kinds),
                       "rays_main", res.trace_pipeline_layout);
  gpu::Buffer readback = plain_buffer(device, "zelvik_gpu_preview_rays_readback", bytes,
                                      BufferUsage::MapRead | BufferUsage::CopyDst);
  gpu::CommandEncoder encoder = device.create_command_encoder({"zelvik_gpu_preview_rays"});
  dispatch(encoder, "zelvik_gpu_preview_rays", pipeline, *group, rays.size());
  encoder.copy_buffer_to_buffer(res.triangle_page.buffer, 0, readback, 0, bytes);
  auto commands = encoder.finish();
  if (!commands) return std::unexpected(commands.error().message);
  queue.submit(*commands);
  const auto mapped = gpu::map_and_wait(readback, device, 0, bytes);
  if (!mapped || !*mapped) return std::unexpected("GPU preview ray readback failed");
  std::vector<std::array<float, 4>> out(rays.size());
  std::memcpy(out.data(), readback.get_mapped_range().data(), rays.size() * 16);
  readback.unmap();
  return out;
}

const char* gpu_preview_pass_name(GpuPreviewPass pass) {
  switch (pass) {
    case GpuPreviewPass::Scout:
      return "scout";
    case GpuPreviewPass::TileList:
      return "tile list";
    case GpuPreviewPass::TraceArgs:
      return "trace args";
    case GpuPreviewPass::Trace:
      return "trace";
    case GpuPreviewPass::Prepare:
      return "prepare";
    case GpuPreviewPass::CpuRays:
      return "cpu rays";
    case GpuPreviewPass::Sort:
      return "sort";
    case GpuPreviewPass::Accumulate:
      return "accumulate";
    case GpuPreviewPass::Splats:
      return "splats";
    case GpuPreviewPass::Draw:
      return "draw";
    case GpuPreviewPass::ReducedDraw:
      return "reduced draw";
    case GpuPreviewPass::Resolve:
      return "resolve";
  }
  return "?";
}

GpuPreviewProfile& GpuPreviewProfile::operator+=(const GpuPreviewProfile& other) {
  for (std::size_t i = 0; i < seconds.size(); ++i) seconds[i] += other.seconds[i];
  batches += other.batches;
  chunks += other.chunks;
  scout_rays += other.scout_rays;
  traced_rays += other.traced_rays;
  cpu_rays += other.cpu_rays;
  cpu_rays_read += other.cpu_rays_read;
  cpu_seconds += other.cpu_seconds;
  triangles += other.triangles;
  splats += other.splats;
  mesh_triangles += other.mesh_triangles;
  reduced_triangles += other.reduced_triangles;
  mesh_fragments += other.mesh_fragments;
  reduced_fragments += other.reduced_fragments;
  accumulated_fragments += other.accumulated_fragments;
  fragments_counted = fragments_counted && other.fragments_counted;
  complete = complete && other.complete;
  return *this;
}

std::expected<void, std::string> gpu_preview_profile_on(GpuPreviewResources& res,
                                                        gpu::Device& device) {
  if (res.profiler.queries) return {};
  if (!device.supports_timestamps()) return std::unexpected("the GPU cannot write timestamps");
  auto queries = device.create_query_set({"zelvik_gpu_preview_pass_times", kProfileTimestamps});
  if (!queries) return std::unexpected(queries.error().message);
  auto counts = device.create_buffer(
      {"zelvik_gpu_preview_profile_counts",
       kProfileHeaderBytes + kProfileRoundBytes * std::uint64_t{kProfileChunks},
       BufferUsage::MapRead | BufferUsage::CopyDst, false});
  if (!counts) return std::unexpected(counts.error().message);
  res.profiler.queries = std::move(*queries);
  res.profiler.counts = std::move(*counts);
  return {};
}

void gpu_preview_profile_off(GpuPreviewResources& res) {
  res.profiler = GpuPreviewProfiler{};
}

std::expected<std::optional<GpuPreviewProfile>, std::string> gpu_preview_read_profile(
    GpuPreviewResources& res, gpu::Device& device) {
  GpuPreviewProfiler& prof = res.profiler;
  if (!prof.queries || !prof.recorded) return std::nullopt;
  prof.recorded = false;
  GpuPreviewProfile out;
  out.batches = prof.batches;
  out.scout_rays = prof.scout_rays;
  out.cpu_rays = prof.cpu_rays;
  out.cpu_rays_read = prof.cpu_rays_read;
  out.cpu_seconds = prof.cpu_seconds;
  out.fragments_counted = prof.sorted;
  out.complete = prof.complete && prof.chunks <= kProfileChunks;
  if (!prof.marks.empty()) {
    auto times =
        prof.queries.read_nanoseconds(0, static_cast<std::uint32_t>(prof.marks.size() + 1));
    if (!times) return std::unexpected(times.error().message);
    for (std::size_t i = 0; i < prof.marks.size(); ++i) {
      const std::uint64_t from = (*times)[i], to = (*times)[i + 1];
      out.seconds[static_cast<std::size_t>(prof.marks[i])] +=
          to > from ? static_cast<double>(to - from) * 1e-9 : 0.0;
    }
  }
  const std::uint64_t bytes =
      kProfileHeaderBytes +
      kProfileRoundBytes * std::uint64_t{std::min(prof.chunks, kProfileChunks)};
  const auto read = read_back_words(prof.counts, device, bytes / 4);
  if (!read)
    return std::unexpected("GPU preview profile counts could not be read back: " + read.error());
  const std::vector<std::uint32_t>& words = *read;
  out.traced_rays = words[0];
  const auto wide = [&](std::size_t k) {
    return std::uint64_t{words[k]} | std::uint64_t{words[k + 1]} << 32;
  };
  out.mesh_fragments = wide(2);
  out.reduced_fragments = wide(4);
  out.accumulated_fragments = wide(6);
  constexpr std::size_t stride = kProfileRoundBytes / 4;
  for (std::size_t k = kProfileHeaderBytes / 4; k + stride <= words.size(); k += stride) {
    out.triangles += std::min(words[k], res.triangle_capacity);
    out.splats += std::min(words[k + 1], res.splat_capacity);
    out.mesh_triangles += (std::uint64_t{words[k + 2]} + words[k + 3]) / 3;
    out.reduced_triangles += words[k + 4] / 3;
    if (words[k] != 0 || words[k + 1] != 0) ++out.chunks;
  }
  return out;
}

}  // namespace zelvik::core
