/*
 * Records two-dimensional FFTs of image fields, with the passes that pack an image into a complex
 * field, re-index or multiply fields, and unpack a transformed one. Work is only recorded into the
 * caller's encoder, in the order pack, transform, unpack. The transform takes one of two routes,
 * chosen by `grouped_layout`: full-screen passes of one stage each between two target pairs, or
 * compute passes of several stages each through scratch buffers. Both leave the result in the pair
 * given by the parity of the stage count. Pipelines, layouts and scratch buffers of the compute
 * route are kept in `set.radix` between calls.
 */
#include "core/render/fft/fft_passes.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/render/pass_util.hpp"
#include "core/render/render_pipelines.hpp"
#include "core/sim/fatal.hpp"
#include "core/util/thread_pool.hpp"

namespace zelvik::core {

void record_fft_pack_real(const FftPassSet& set, gpu::Device& device, gpu::CommandEncoder& encoder,
                          const gpu::TextureView& source, const gpu::TextureView& field_a,
                          const gpu::TextureView& field_b) {
  const gpu::BindGroup group = create_pass_bind_group(device, set.pack_real, {{0, source}});
  record_fullscreen_pass(encoder, "zelvik_fft_pack_real", set.pack_real, group, {field_a, field_b});
}

void record_fft_pass(const FftPassSet& set, gpu::Device& device, gpu::CommandEncoder& encoder,
                     const gpu::TextureView& source, const gpu::TextureView& destination,
                     const FftStage& stage) {
  // The parameters go into a buffer made for this call, not a shared one: stages recorded into one
  // encoder run later, and each has to see its own values.
  const FftStageParams params = fft_stage_params(stage);
  const gpu::Buffer buffer = create_params_buffer(device, set.fft, record_bytes(params));
  const gpu::BindGroup group =
      create_pass_bind_group(device, set.fft, {{0, source}, {1, gpu::BufferBinding{buffer}}});
  // The pass samples `source` while it renders to `destination`, so the two have to be different
  // textures.
  record_fullscreen_pass(encoder, "zelvik_fft_fft", set.fft, group, {destination});
}

void record_fft_remap(const FftPassSet& set, gpu::Device& device, gpu::CommandEncoder& encoder,
                      const gpu::TextureView& source, const gpu::TextureView& destination,
                      float mode) {
  RemapParams params;
  params.mode = mode;
  const gpu::Buffer buffer = create_params_buffer(device, set.remap, record_bytes(params));
  const gpu::BindGroup group =
      create_pass_bind_group(device, set.remap, {{0, source}, {1, gpu::BufferBinding{buffer}}});
  record_fullscreen_pass(encoder, "zelvik_fft_remap", set.remap, group, {destination});
}

void record_fft_unpack_real(const FftPassSet& set, gpu::Device& device,
                            gpu::CommandEncoder& encoder, const gpu::TextureView& field_a,
                            const gpu::TextureView& field_b, const gpu::TextureView& destination) {
  // Both targets are read, so the field must have been transformed with `FieldTargets::Both`.
  const gpu::BindGroup group =
      create_pass_bind_group(device, set.unpack_real, {{0, field_a}, {1, field_b}});
  record_fullscreen_pass(encoder, "zelvik_fft_unpack_real", set.unpack_real, group, {destination});
}

void record_fft_pack_rgb(const FftPassSet& set, gpu::Device& device, gpu::CommandEncoder& encoder,
                         const gpu::TextureView& source, const gpu::TextureView& field) {
  const gpu::BindGroup group = create_pass_bind_group(device, set.pack_rgb, {{0, source}});
  // Only one target is written, so the transform after it can run with `FieldTargets::FirstOnly`,
  // at half the passes.
  record_fullscreen_pass(encoder, "zelvik_fft_pack_rgb", set.pack_rgb, group, {field});
}

void record_fft_unpack_rgb(const FftPassSet& set, gpu::Device& device, gpu::CommandEncoder& encoder,
                           const gpu::TextureView& field, const gpu::TextureView& destination) {
  const gpu::BindGroup group = create_pass_bind_group(device, set.unpack_rgb, {{0, field}});
  record_fullscreen_pass(encoder, "zelvik_fft_unpack_rgb", set.unpack_rgb, group, {destination});
}

void record_fft_complex_mul(const ImagePass& pass, gpu::Device& device,
                            gpu::CommandEncoder& encoder, const gpu::TextureView& first,
                            const gpu::TextureView& second, const gpu::TextureView& destination) {
  const gpu::BindGroup group = create_pass_bind_group(device, pass, {{0, first}, {1, second}});
  record_fullscreen_pass(encoder, "zelvik_fft_complex_mul", pass, group, {destination});
}

// `from` and `to` have to be different pairs, since each pass reads one and renders to the other.
// With `FirstOnly`, `to.b` keeps whatever it held.
void record_field_remap(const FftPassSet& set, gpu::Device& device, gpu::CommandEncoder& encoder,
                        const RenderTargetPair& from, const RenderTargetPair& to, float mode,
                        FieldTargets targets) {
  record_fft_remap(set, device, encoder, from.a.view, to.a.view, mode);
  if (targets == FieldTargets::Both)
    record_fft_remap(set, device, encoder, from.b.view, to.b.view, mode);
}

RenderTargetPair* record_fft_2d_by_stage(const FftPassSet& set, gpu::Device& device,
                                         gpu::CommandEncoder& encoder,
                                         const std::vector<FftStage>& stages,
                                         RenderTargetPair& start, RenderTargetPair& other,
                                         FieldTargets targets) {
  // Three stages go start to other, other to start, start to other, and the result is in `other`.
  // From the second stage on `start` is overwritten, so its input is lost. An empty list records
  // nothing and returns `start`.
  RenderTargetPair* current = &start;
  RenderTargetPair* next = &other;
  for (const FftStage& stage : stages) {
    record_fft_pass(set, device, encoder, current->a.view, next->a.view, stage);
    if (targets == FieldTargets::Both) {
      record_fft_pass(set, device, encoder, current->b.view, next->b.view, stage);
    }
    // Only the local pointers change places; the caller's pairs keep their own targets.
    std::swap(current, next);
  }
  return current;
}

namespace {

constexpr std::uint32_t kMaxLog2Radix = 6;
constexpr std::uint32_t kRadixWorkgroupSize = 64;

// Uniform record of one radix pass: eight four-byte fields, matching the 32 bytes that binding 2
// asks for in `make_radix_module`. The order of the fields is part of the layout that the shader
// reads.
struct FftRadixParams {
  std::uint32_t n = 0;
  std::uint32_t done = 1;
  std::uint32_t horizontal = 0;
  std::uint32_t row_texels = 0;
  float direction = -1.0f;
  float scale = 1.0f;
  std::uint32_t lines = 0;
  std::uint32_t lower_texels = 0;
};
static_assert(sizeof(FftRadixParams) == 32);

// Unwraps a device result or ends in `fatal`. `fatal` must not return, because the next line
// dereferences the result.
template <typename T>
T created(std::expected<T, gpu::GpuError> result, std::string_view what) {
  if (!result) fatal(fmt::format("FFT passes: {}: {}", what, result.error().message));
  return std::move(*result);
}

// Smallest l with 2^l >= n, which is the exact logarithm for a power of two; 0 for n of 0 or 1.
std::uint32_t log2_of(std::uint32_t n) {
  std::uint32_t l = 0;
  while ((1u << l) < n) ++l;
  return l;
}

// `stages` split into `passes` groups as even as possible, the larger first.
void split_axis(std::vector<FftRadixPass>& plan, bool horizontal, std::uint32_t stages,
                std::uint32_t passes) {
  std::uint32_t done = 1;
  for (std::uint32_t i = 0; i < passes; ++i) {
    // The remainder goes to the first passes, one stage each: 7 stages in 2 passes give 4 and 3,
    // with `done` 1 and then 16. With `passes` 0 the loop never runs, so nothing is divided by
    // zero.
    const std::uint32_t l = stages / passes + (i < stages % passes ? 1 : 0);
    // The scale of 1 holds for every pass but the plan's last, which `fft_radix_plan` sets
    // afterwards.
    plan.push_back({horizontal, l, done, 1.0f});
    done <<= l;
  }
}

// The module and layouts the radix pipelines share, made on first use.
void make_radix_module(const FftPassSet& set, gpu::Device& device) {
  FftRadixPasses& radix = *set.radix;
  if (!radix.module) {
    const gpu::ShaderStage compute = gpu::ShaderStage::Compute;
    // The first pass of a plan reads the field's texture, later ones a scratch buffer, hence two
    // layouts. 32-bit float textures cannot be filtered by default, so the texture is declared
    // unfilterable. The 16 is the size of one texel.
    const gpu::BindingLayout sources[2] = {
        gpu::TextureBindingLayout{gpu::TextureSampleType::UnfilterableFloat},
        gpu::BufferBindingLayout{gpu::BufferBindingType::ReadOnlyStorage, false, 16}};
    const gpu::BufferBindingLayout storage{gpu::BufferBindingType::Storage, false, 16};
    for (int i = 0; i < 2; ++i) {
      std::vector<gpu::BindGroupLayoutEntry> entries = {
          {0, compute, sources[i]},
          {1, compute, storage},
          {2, compute, gpu::BufferBindingLayout{gpu::BufferBindingType::Uniform, false, 32}},
          {3, compute, storage}};
      // Bindings 1 and 3 are the lower and upper halves of the buffer written. A source buffer is
      // split the same way, its lower half at 0 and its upper half here.
      if (i == 1) entries.push_back({4, compute, sources[1]});
      radix.layout[i] =
          created(device.create_bind_group_layout({"zelvik:fft:radix:layout", std::move(entries)}),
                  "zelvik:fft:radix:layout");
      radix.pipeline_layout[i] =
          created(device.create_pipeline_layout({"zelvik:fft:radix", {radix.layout[i]}}),
                  "zelvik:fft:radix");
    }
    // Set last, so that a module in place means both layouts are there too; the test at the top
    // relies on it.
    radix.module = created(device.create_shader_module(shader_module_for(
                               "src/render/fft/shaders/fft_radix.wgsl", "zelvik_fft_radix")),
                           "zelvik:fft:radix");
  }
}

const gpu::ComputePipeline& radix_pipeline(const FftPassSet& set, gpu::Device& device,
                                           std::uint32_t log2_radix, bool from_buffer) {
  make_radix_module(set, device);
  FftRadixPasses& radix = *set.radix;
  const int source = from_buffer ? 1 : 0;
  gpu::ComputePipeline& pipeline = radix.pipelines[source][log2_radix];
  if (!pipeline) {
    // The shader has one entry point for each radix and source: a `log2_radix` of 4 read from a
    // buffer gives "radix16_buffer".
    const std::string entry =
        fmt::format("radix{}{}", 1u << log2_radix, from_buffer ? "_buffer" : "");
    pipeline =
        created(device.create_compute_pipeline(
                    {"zelvik:fft:radix", radix.pipeline_layout[source], {radix.module, entry}}),
                entry);
  }
  return pipeline;
}

// Row length of the scratch buffer: copies into a texture need rows of 256 bytes.
std::uint32_t scratch_row_texels(std::uint32_t width) {
  // Sixteen texels of 16 bytes make 256 bytes. A width of 100 rounds up to 112 texels, and a
  // multiple of 16 stays as it is.
  return (width + 15) / 16 * 16;
}

}  // namespace

std::vector<FftRadixPass> fft_radix_plan(const std::vector<FftStage>& stages, std::uint32_t nx,
                                         std::uint32_t ny) {
  // The list is compared whole with the canonical one, because a grouped pass replaces several
  // stages at once and cannot honour a stage that differs. The empty test comes first, as `front`
  // needs an element.
  if (stages.empty() || stages != build_fft_stage_list(nx, ny, stages.front().inverse != 0))
    return {};
  const std::uint32_t lx = log2_of(nx), ly = ny > 1 ? log2_of(ny) : 0;
  // Each axis starts with its stages divided by six, rounded up. For 64 x 32 that is 6 and 5
  // stages in one pass each, but 2 passes do not match the parity of 11 stages, so the horizontal
  // axis gets another: the plan is 3, 3 and then 5 stages.
  std::uint32_t px = (lx + kMaxLog2Radix - 1) / kMaxLog2Radix;
  std::uint32_t py = (ly + kMaxLog2Radix - 1) / kMaxLog2Radix;
  // Always possible: when neither axis can take another pass, every pass is one stage.
  if ((px + py) % 2 != (lx + ly) % 2) (px < lx ? px : py) += 1;
  std::vector<FftRadixPass> plan;
  split_axis(plan, true, lx, px);
  split_axis(plan, false, ly, py);
  // The whole transform is scaled once, in its final pass, as the last stage of the list does.
  plan.back().scale = stages.back().scale;
  return plan;
}

namespace {

// The scratch buffers of the grouped passes for an nx x ny field, each bound as two halves split
// at a row; none when the stages are not a canonical list or the device cannot bind a half.
struct GroupedLayout {
  std::vector<FftRadixPass> plan;
  std::uint64_t row_bytes = 0;
  std::uint64_t scratch_bytes = 0;
  std::uint64_t lower_bytes = 0;
  std::uint64_t upper_bytes = 0;
};

std::optional<GroupedLayout> grouped_layout(const FftPassSet& set, const gpu::Device& device,
                                            const std::vector<FftStage>& stages, std::uint32_t nx,
                                            std::uint32_t ny) {
  GroupedLayout g;
  // Sizes are 64-bit because a 16384 x 16384 field takes 2^32 bytes, one more than 32 bits can
  // hold.
  g.row_bytes = std::uint64_t(scratch_row_texels(nx)) * 16;
  g.scratch_bytes = g.row_bytes * ny;
  // An odd row goes to the lower half, so the upper is never the larger and testing the lower
  // against the binding limit covers both. One row gives a lower half of one row and an upper half
  // of 0 bytes.
  g.lower_bytes = g.row_bytes * ((ny + 1) / 2);
  g.upper_bytes = g.scratch_bytes - g.lower_bytes;
  const gpu::Limits& limits = device.limits();
  if (!set.radix || g.lower_bytes > limits.max_storage_buffer_binding_size ||
      g.scratch_bytes > limits.max_buffer_size) {
    return std::nullopt;
  }
  g.plan = fft_radix_plan(stages, nx, ny);
  if (g.plan.empty()) return std::nullopt;
  return g;
}

}  // namespace

bool fft_2d_uses_other(const FftPassSet& set, const gpu::Device& device,
                       const std::vector<FftStage>& stages, std::uint32_t nx, std::uint32_t ny) {
  // The route of one stage a pass writes `other` in its first stage even when the result ends in
  // `start`. The test is the one `record_fft_2d` makes, so the answer holds only for the same
  // stages and size.
  return stages.size() % 2 != 0 || !grouped_layout(set, device, stages, nx, ny);
}

RenderTargetPair* record_fft_2d(const FftPassSet& set, gpu::Device& device,
                                gpu::CommandEncoder& encoder, const std::vector<FftStage>& stages,
                                RenderTargetPair& start, RenderTargetPair& other,
                                FieldTargets targets) {
  // The size is read from `start.a` alone and used for every target, so all targets of both pairs
  // must share it.
  const std::uint32_t nx = start.a.width, ny = start.a.height;
  const auto layout = grouped_layout(set, device, stages, nx, ny);
  if (!layout) return record_fft_2d_by_stage(set, device, encoder, stages, start, other, targets);
  const std::vector<FftRadixPass>& plan = layout->plan;
  // The plan's pipelines still missing, side by side on the data-parallel pool once their
  // module is made: a software driver compiles each for tens of milliseconds on the thread that
  // makes it.
  make_radix_module(set, device);
  std::vector<std::pair<std::uint32_t, bool>> missing;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    // The key is the radix and whether the pass reads a buffer, true for all but the first. A plan
    // of four 16-point passes needs just two pipelines, and the search keeps the second from being
    // listed three times.
    const std::pair<std::uint32_t, bool> key{plan[i].log2_radix, i > 0};
    if (!set.radix->pipelines[key.second ? 1 : 0][key.first] &&
        std::find(missing.begin(), missing.end(), key) == missing.end()) {
      missing.push_back(key);
    }
  }
  // The module already exists, so `make_radix_module` changes nothing inside the workers, and as
  // `missing` holds no key twice, each worker fills a pipeline slot of its own.
  data_parallel_pool().for_each_index(missing.size(), [&](std::size_t k) {
    radix_pipeline(set, device, missing[k].first, missing[k].second);
  });
  const std::uint64_t row_bytes = layout->row_bytes;
  const std::uint64_t scratch_bytes = layout->scratch_bytes;
  const std::uint64_t lower_bytes = layout->lower_bytes;
  const std::uint64_t upper_bytes = layout->upper_bytes;
  // Each target runs through the passes on its own: the first pass reads the target, every
  // pass writes a scratch buffer that the next one reads, and the last buffer is copied into
  // the target of the field that the stage count says holds the result. So a target is copied
  // once per transform, not once per pass.
  const std::size_t buffers = plan.size() > 1 ? 2 : 1;
  std::array<gpu::Buffer, 2>& scratch = set.radix->scratch;
  for (std::size_t i = 0; i < buffers; ++i) {
    // Only an exact size is reused, so transforms that alternate between field sizes make their
    // buffers anew each time.
    if (scratch[i] && scratch[i].size() == scratch_bytes) continue;
    scratch[i] = {};  // freed before its replacement is made
    scratch[i] = created(
        device.create_buffer({"zelvik:fft:radix:scratch", scratch_bytes,
                              gpu::BufferUsage::Storage | gpu::BufferUsage::CopySrc, false}),
        "zelvik:fft:radix:scratch");
  }
  // The first stage speaks for the whole list: `fft_radix_plan` accepted it only as a list built
  // for that one direction.
  const float direction = stages.front().inverse ? 1.0f : -1.0f;
  std::vector<gpu::Buffer> params_buffers;
  for (const FftRadixPass& step : plan) {
    FftRadixParams params;
    params.n = step.horizontal ? nx : ny;
    params.done = step.done;
    params.horizontal = step.horizontal ? 1 : 0;
    params.row_texels = scratch_row_texels(nx);
    params.direction = direction;
    params.scale = step.scale;
    params.lines = step.horizontal ? ny : nx;
    // Index of the first texel that lies in the upper binding: a 1024 x 1024 field has 512 rows of
    // 1024 texels below it, so 524288.
    params.lower_texels = std::uint32_t(lower_bytes / 16);
    params_buffers.push_back(
        created(device.create_buffer_init(
                    {"zelvik:fft:radix:params", record_bytes(params), gpu::BufferUsage::Uniform}),
                "zelvik:fft:radix:params"));
  }
  // A field of one row has no upper half: it binds the lower one again, never reached.
  auto lower = [&](const gpu::Buffer& b) { return gpu::BufferBinding{b, 0, lower_bytes}; };
  // The offset is a whole number of rows and so a multiple of 256 bytes, the coarsest storage
  // offset alignment that Vulkan lets a device require.
  auto upper = [&](const gpu::Buffer& b) {
    return upper_bytes == 0 ? lower(b) : gpu::BufferBinding{b, lower_bytes, upper_bytes};
  };
  // Chosen by the number of stages, not of passes, to agree with `record_fft_2d_by_stage`.
  RenderTargetPair* result = stages.size() % 2 == 0 ? &start : &other;
  const int target_count = targets == FieldTargets::Both ? 2 : 1;
  for (int target = 0; target < target_count; ++target) {
    const RenderTarget& from = target == 0 ? start.a : start.b;
    // For an even stage count this is the same target as `from`. That works because only the first
    // pass reads it and it is written by the copy after the last.
    const RenderTarget& to = target == 0 ? result->a : result->b;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      const FftRadixPass& step = plan[i];
      const bool from_buffer = i > 0;
      const gpu::ComputePipeline& pipeline =
          radix_pipeline(set, device, step.log2_radix, from_buffer);
      // With two buffers, pass 1 reads buffer 0 and writes 1, and pass 2 reads 1 and writes 0.
      // With a single buffer both names mean the same one, but the only pass reads the texture and
      // never binds `read`.
      const gpu::Buffer& read = scratch[(i + buffers - 1) % buffers];
      const gpu::Buffer& write = scratch[i % buffers];
      std::vector<gpu::BindGroupEntry> entries = {
          {0, from_buffer ? gpu::BindingResource{lower(read)} : gpu::BindingResource{from.view}},
          {1, lower(write)},
          {2, gpu::BufferBinding{params_buffers[i]}},
          {3, upper(write)}};
      if (from_buffer) entries.push_back({4, upper(read)});
      const gpu::BindGroup group = created(
          device.create_bind_group(
              {"zelvik:fft:radix", set.radix->layout[from_buffer ? 1 : 0], std::move(entries)}),
          "zelvik:fft:radix");
      const std::uint32_t n = step.horizontal ? nx : ny, lines = step.horizontal ? ny : nx;
      // Butterflies along one line: 1024 points at radix 32 make 32.
      const std::uint32_t groups = n >> step.log2_radix;
      gpu::ComputePass pass = encoder.begin_compute_pass({"zelvik_fft_radix"});
      pass.set_pipeline(pipeline);
      pass.set_bind_group(0, group);
      // The 64 invocations of a workgroup lie along x, over the butterflies of a row or over the
      // columns. For 1024 x 1024 at radix 32 that is 1 x 1024 workgroups horizontally and 16 x 32
      // vertically, rounded up so that no remainder is dropped.
      if (step.horizontal) {
        pass.dispatch_workgroups((groups + kRadixWorkgroupSize - 1) / kRadixWorkgroupSize, lines,
                                 1);
      } else {
        pass.dispatch_workgroups((lines + kRadixWorkgroupSize - 1) / kRadixWorkgroupSize, groups,
                                 1);
      }
      pass.end();
    }
    // The source steps by the padded row while only `nx` texels of each row are copied, so the
    // padding stays behind. The copy is recorded before the second target's passes, which reuse
    // the same scratch buffers.
    encoder.copy_buffer_to_texture(
        {scratch[(plan.size() - 1) % buffers], {0, std::uint32_t(row_bytes), ny}}, {to.texture},
        {nx, ny, 1});
  }
  return result;
}

}  // namespace zelvik::core
