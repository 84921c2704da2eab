// What the GPU layer costs on this machine's driver: a full-screen rgba16float pass at
// 1920x1080 (record, submit, wait) and a readback of such a frame (copy, map, wait, copy out).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_shaders.hpp"
#include "platform/gpu/instance.hpp"

namespace zelvik::gpu::bench {
namespace {

// Times four operations on 1920x1080 frames of 8 bytes per texel: a full-screen draw, a readback
// into a fresh buffer, a readback into a kept buffer, and an upload. They share one device, queue
// and pair of textures, which setup() builds on its first call, so each benchmark can also run
// alone. The draw goes through record_pass and both readbacks through read_back; these block in
// poll before returning, so iterations never overlap on the GPU.
constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;

struct Setup {
  Device device;
  Queue queue;
  Texture source, target;
  TextureView target_view;
  RenderPipeline pipeline;
  BindGroup group;
};

// Records, submits and waits for one pass. The inner block destroys the pass before finish(),
// which fails while a pass is still open.
void record_pass(Setup& s, const std::string& label) {
  CommandEncoder enc = s.device.create_command_encoder({label});
  {
    RenderPass pass = enc.begin_render_pass({label, {{s.target_view}}});
    pass.set_pipeline(s.pipeline);
    pass.set_bind_group(0, s.group);
    // No vertex buffer is set, so vs_main has to produce the three positions without vertex input.
    pass.draw(3);
  }
  s.queue.submit(*enc.finish());
  s.device.poll(PollType::Wait);
}

// The function-local static is built once and reused however often the library re-enters a
// benchmark. Benchmarks call this before their timed loop, which keeps device and pipeline
// creation out of the results.
Setup& setup() {
  static Setup s = [] {
    Setup s;
    auto instance = Instance::create();
    if (!instance) std::abort();
    auto adapters = instance->enumerate_adapters();
    if (adapters.empty()) std::abort();
    Adapter adapter = adapters.front();
    // The first adapter is the fallback and the last discrete one wins: for integrated, discrete
    // A, discrete B the loop ends on B.
    for (auto& a : adapters) {
      if (a.info().device_type == DeviceType::DiscreteGpu) adapter = a;
    }
    std::printf("adapter: %s (%s)\n", adapter.info().name.c_str(),
                device_type_name(adapter.info().device_type));
    Limits limits;
    // Only this limit departs from the defaults. It may not exceed what the adapter offers: an
    // adapter with 8192 gets 8192, one with 32768 gets 16384.
    limits.max_texture_dimension_2d =
        std::min<uint32_t>(adapter.limits().max_texture_dimension_2d, 16384);
    auto device = adapter.request_device({"bench_device", limits});
    if (!device) std::abort();
    s.device = *device;
    s.queue = s.device.queue();
    auto usage = TextureUsage::TextureBinding | TextureUsage::RenderAttachment |
                 TextureUsage::CopySrc | TextureUsage::CopyDst;
    s.source = *s.device.create_texture({"bench_source",
                                         {kWidth, kHeight, 1},
                                         1,
                                         1,
                                         TextureDimension::D2,
                                         TextureFormat::Rgba16Float,
                                         usage});
    s.target = *s.device.create_texture({"bench_target",
                                         {kWidth, kHeight, 1},
                                         1,
                                         1,
                                         TextureDimension::D2,
                                         TextureFormat::Rgba16Float,
                                         usage});
    s.target_view = *s.target.create_view();
    // Binding numbers and kinds must agree with the bind group entries below. The 16-byte minimum
    // is exactly the four floats of `gain`.
    auto layout = s.device.create_bind_group_layout(
        {"bench:layout",
         {{0, ShaderStage::Fragment, TextureBindingLayout{TextureSampleType::UnfilterableFloat}},
          {1, ShaderStage::Fragment, BufferBindingLayout{BufferBindingType::Uniform, false, 16}}}});
    auto pl = s.device.create_pipeline_layout({"bench", {*layout}});
    auto module = s.device.create_shader_module(shader_module_descriptor(
        "bench_fullscreen", *find_embedded_shader(bench_shaders(), "fullscreen")));
    auto pipeline = s.device.create_render_pipeline(
        {"bench",
         *pl,
         {*module, "vs_main", {}},
         {},
         FragmentState{*module, "fs_main", {{TextureFormat::Rgba16Float}}}});
    if (!pipeline) {
      std::fprintf(stderr, "%s\n", pipeline.error().message.c_str());
      std::abort();
    }
    s.pipeline = *pipeline;
    std::vector<float> gain = {1.0f, 0.5f, 0.25f, 1.0f};
    auto params = s.device.create_buffer_init(
        {"bench:params", std::as_bytes(std::span(gain)), BufferUsage::Uniform});
    s.group = *s.device.create_bind_group(
        {"bench", *layout, {{0, *s.source.create_view()}, {1, BufferBinding{*params}}}});
    // The driver compiles the pipeline on first use; keep that out of the figures.
    record_pass(s, "bench_warm_up");
    return s;
  }();
  return s;
}

void BM_FullscreenPass_1920x1080_Rgba16Float(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) record_pass(s, "bench_pass");
  // kIsRate divides the total by elapsed time. One frame is 2,073,600 pixels, so 1 ms per
  // iteration reports about 2074 Mpixel/s.
  state.counters["Mpixel/s"] = benchmark::Counter(
      double(kWidth) * kHeight * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}
// The thread spends much of each iteration blocked on the GPU, which CPU time would miss, so wall
// time is used.
BENCHMARK(BM_FullscreenPass_1920x1080_Rgba16Float)->Unit(benchmark::kMillisecond)->UseRealTime();

// One frame read back through `readback`: copy with 256-byte rows, map, wait, copy out.
bool read_back(Setup& s, const Buffer& readback, std::vector<std::byte>& host) {
  // Rounds the row size up to a multiple of 256. Here 1920 * 8 = 15360 is already 60 * 256 and
  // stays as it is; a width of 1900 would give 15200 and round up to 15360.
  const uint32_t padded = (kWidth * 8 + 255) / 256 * 256;
  CommandEncoder enc = s.device.create_command_encoder({"bench_readback"});
  enc.copy_texture_to_buffer({s.target}, {readback, {0, padded, kHeight}}, s.target.size());
  s.queue.submit(*enc.finish());
  bool ok = false;
  // Requested after the submit, so the mapping becomes ready only once the copy is done. The
  // callback writes to a local by reference, and the poll below fires it before this function
  // returns. A request dropped without an answer leaves `ok` false.
  readback.map_async(MapMode::Read, 0, readback.size(),
                     [&](std::expected<void, GpuError> r) { ok = r.has_value(); });
  s.device.poll(PollType::Wait);
  if (!ok) return false;
  auto range = readback.get_mapped_range();
  // Copies row by row because source rows are `padded` apart while host rows are tight. `host`
  // must already hold 1920 * 1080 * 8 = 16,588,800 bytes.
  for (uint32_t y = 0; y < kHeight; ++y) {
    std::memcpy(host.data() + size_t(y) * kWidth * 8, range.data() + size_t(y) * padded,
                kWidth * 8);
  }
  // `range` must not be used after this. The buffer has to be unmapped before it can be the
  // destination of another copy, which the reused-buffer benchmark depends on.
  readback.unmap();
  benchmark::DoNotOptimize(host.data());
  return true;
}

// The row size must be computed as in read_back, which writes kHeight rows of that size and maps
// the whole buffer.
Buffer readback_buffer(Setup& s) {
  const uint32_t padded = (kWidth * 8 + 255) / 256 * 256;
  return *s.device.create_buffer({"bench_readback", uint64_t(padded) * kHeight,
                                  BufferUsage::MapRead | BufferUsage::CopyDst, false});
}

void BM_Readback_1920x1080_Rgba16Float(benchmark::State& state) {
  Setup& s = setup();
  std::vector<std::byte> host(size_t(kWidth) * kHeight * 8);
  for (auto _ : state) {
    // A fresh buffer per readback, as the renderer does.
    if (!read_back(s, readback_buffer(s), host)) {
      state.SkipWithError("mapping failed");
      // SkipWithError does not leave the loop by itself, so the break is needed.
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(host.size()));
}
BENCHMARK(BM_Readback_1920x1080_Rgba16Float)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with one buffer kept across frames: what buffer creation and zeroing cost.
void BM_ReadbackReusedBuffer_1920x1080_Rgba16Float(benchmark::State& state) {
  Setup& s = setup();
  std::vector<std::byte> host(size_t(kWidth) * kHeight * 8);
  // Created before the loop, so only the copy, the mapping and the host copy are timed.
  Buffer readback = readback_buffer(s);
  for (auto _ : state) {
    if (!read_back(s, readback, host)) {
      state.SkipWithError("mapping failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(host.size()));
}
BENCHMARK(BM_ReadbackReusedBuffer_1920x1080_Rgba16Float)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_WriteTexture_1920x1080_Rgba16Float(benchmark::State& state) {
  Setup& s = setup();
  std::vector<std::byte> pixels(size_t(kWidth) * kHeight * 8, std::byte{0x3C});
  for (auto _ : state) {
    // Replaces the whole source texture. Rows are passed tightly packed at 15360 bytes, since
    // queue writes have no row alignment rule.
    s.queue.write_texture({s.source}, pixels, {0, kWidth * 8, kHeight}, s.source.size());
    s.device.poll(PollType::Wait);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pixels.size()));
}
BENCHMARK(BM_WriteTexture_1920x1080_Rgba16Float)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zelvik::gpu::bench

BENCHMARK_MAIN();
