// Times of the costliest image passes on this machine's driver: the starburst by FFT size with
// everything regenerated, with the blur, pattern levels and composite only and with the
// composite only, its transform alone grouped and stage by stage, and glow and light blur on a
// 1920x1080 output.
#include <cstdio>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "core/render/fft/fft_passes.hpp"
#include "core/render/post_process.hpp"
#include "core/render/render_pipelines.hpp"
#include "core/render/starburst/starburst.hpp"
#include "platform/gpu/instance.hpp"

namespace zelvik::core {
namespace {

struct Setup {
  gpu::Instance instance;
  gpu::Device device;
  gpu::Queue queue;
  RenderPipelines r;
};

Setup& setup() {
  static Setup s = [] {
    Setup s;
    auto instance = gpu::Instance::create();
    if (!instance) std::abort();
    s.instance = *instance;
    auto adapters = s.instance.enumerate_adapters();
    if (adapters.empty()) std::abort();
    gpu::Adapter adapter = adapters.front();
    std::printf("adapter: %s\n", adapter.info().name.c_str());
    // As the worker asks: large textures, and buffers big enough to bind a whole FFT field
    // target, so that the transform runs as grouped compute passes.
    const gpu::Limits& offered = adapter.limits();
    gpu::Limits limits;
    limits.max_texture_dimension_2d =
        std::min<std::uint32_t>(offered.max_texture_dimension_2d, 16384);
    limits.max_storage_buffer_binding_size =
        std::min<std::uint64_t>(offered.max_storage_buffer_binding_size, std::uint64_t(1) << 30);
    limits.max_buffer_size =
        std::min<std::uint64_t>(offered.max_buffer_size, std::uint64_t(1) << 30);
    auto device = adapter.request_device({"passes_bench_device", limits});
    if (!device) std::abort();
    s.device = *device;
    s.queue = s.device.queue();
    s.r = render_pipelines_new(s.device, s.queue);
    if (!resize_frame_targets(s.r, s.device, 1920, 1080)) std::abort();
    return s;
  }();
  return s;
}

void run(Setup& s, const StarburstGlowInputs& in) {
  gpu::CommandEncoder encoder = s.device.create_command_encoder();
  if (!record_starburst_and_glow(s.r, s.device, encoder, in)) std::abort();
  auto commands = encoder.finish();
  if (!commands) std::abort();
  s.queue.submit(*commands);
  commit_starburst_cache(s.r, encoder);
  s.device.poll(gpu::PollType::Wait);
}

StarburstGlowInputs starburst_inputs(std::int64_t fft_size) {
  StarburstGlowInputs in;
  in.starburst.enabled = true;
  in.starburst.fft_size = std::uint32_t(fft_size);
  in.glow.enabled = false;
  in.light_color = {1.0f, 1.0f, 1.0f};
  return in;
}

// A new aperture key every iteration: aperture, FFT, blur and composite.
void starburst(benchmark::State& state) {
  Setup& s = setup();
  StarburstGlowInputs in = starburst_inputs(state.range(0));
  run(s, in);  // targets at this size
  std::uint32_t seed = 1;
  for (auto _ : state) {
    in.starburst.imperfections.seed = seed++;
    run(s, in);
  }
}
BENCHMARK(starburst)->Unit(benchmark::kMillisecond)->Arg(1024)->Arg(2048)->Arg(4096)->Iterations(2);

// A new spectrum key only: blur and composite.
void starburst_blur(benchmark::State& state) {
  Setup& s = setup();
  StarburstGlowInputs in = starburst_inputs(state.range(0));
  run(s, in);
  float brightness = 1.0f;
  for (auto _ : state) {
    in.starburst.brightness = brightness += 0.25f;
    run(s, in);
  }
}
BENCHMARK(starburst_blur)
    ->Unit(benchmark::kMillisecond)
    ->Arg(1024)
    ->Arg(2048)
    ->Arg(4096)
    ->Iterations(3);

// Cached pattern: the composite alone, on the 1920x1080 output.
void starburst_composite(benchmark::State& state) {
  Setup& s = setup();
  StarburstGlowInputs in = starburst_inputs(state.range(0));
  run(s, in);
  for (auto _ : state) run(s, in);
}
BENCHMARK(starburst_composite)->Unit(benchmark::kMillisecond)->Arg(1024)->Arg(4096)->Iterations(5);

template <typename Record>
void fft_at_size(benchmark::State& state, Record record) {
  Setup& s = setup();
  const auto n = std::uint32_t(state.range(0));
  RenderTargetPair first = create_render_target_pair(s.device, n, n);
  RenderTargetPair second = create_render_target_pair(s.device, n, n);
  const std::vector<FftStage> stages = build_fft_stage_list(n, n, false);
  auto once = [&] {
    gpu::CommandEncoder encoder = s.device.create_command_encoder();
    record(s.r.image_passes.starburst_fft, s.device, encoder, stages, first, second,
           FieldTargets::FirstOnly);
    auto commands = encoder.finish();
    if (!commands) std::abort();
    s.queue.submit(*commands);
    s.device.poll(gpu::PollType::Wait);
  };
  once();  // compiles the pipelines and clears the new targets
  for (auto _ : state) once();
}

// The starburst's transform (the aperture's colour, in one field target), one full-screen pass
// a stage: what the grouped compute passes replace, and what a device with small buffer
// bindings still runs.
void starburst_fft_by_stage(benchmark::State& state) {
  fft_at_size(state, record_fft_2d_by_stage);
}
BENCHMARK(starburst_fft_by_stage)->Unit(benchmark::kMillisecond)->Arg(1024)->Iterations(1);

// The starburst's grouped transform.
void starburst_fft_grouped(benchmark::State& state) {
  fft_at_size(state, record_fft_2d);
}
BENCHMARK(starburst_fft_grouped)
    ->Unit(benchmark::kMillisecond)
    ->Arg(1024)
    ->Arg(2048)
    ->Arg(4096)
    ->Iterations(2);

void glow_and_light_blur(benchmark::State& state) {
  Setup& s = setup();
  StarburstGlowInputs in;
  in.light_color = {1.0f, 1.0f, 1.0f};
  in.light_blur = LightBlur{};
  for (auto _ : state) run(s, in);
}
BENCHMARK(glow_and_light_blur)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace zelvik::core

BENCHMARK_MAIN();
