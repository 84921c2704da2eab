// Times of the costliest image passes on this machine's driver: the starburst at the default
// FFT size (aperture, FFT and blur regenerated every iteration), and glow and light blur on a
// 1920x1080 output.
#include <cstdio>
#include <cstdlib>

#include <benchmark/benchmark.h>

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
    gpu::Limits limits;
    limits.max_texture_dimension_2d = std::min<std::uint32_t>(adapter.limits().max_texture_dimension_2d, 16384);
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
  s.device.poll(gpu::PollType::Wait);
}

void starburst(benchmark::State& state) {
  Setup& s = setup();
  StarburstGlowInputs in;
  in.starburst.enabled = true;
  in.glow.enabled = false;
  in.light_color = {1.0f, 1.0f, 1.0f};
  std::uint32_t seed = 0;
  for (auto _ : state) {
    in.starburst.imperfections.seed = seed++;  // a new key: regenerate everything
    run(s, in);
  }
}
BENCHMARK(starburst)->Unit(benchmark::kMillisecond)->Iterations(2);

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
