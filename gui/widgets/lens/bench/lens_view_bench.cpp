// The lens view of the built-in preset at the editor's default panel size (the lower 0.3 of the
// central panel of a 1520 x 920 window: about 1000 x 258 points): a frame whose camera moved
// (three offscreen passes at the view's size, then the composite), one of the still frames after
// it that draws a band of the twice-size picture, a still frame once that is done (the composite
// only), and one pick. On whatever Vulkan driver the loader picks (lavapipe here).

#include <benchmark/benchmark.h>

#include <cmath>

#include "assets/presets/builtin_preset.hpp"
#include "core/model/container.hpp"
#include "gui/widgets/lens/pipeline.hpp"

namespace {

using namespace zelvik;
using namespace zelvik::gui::lens;

constexpr std::uint32_t kWidth = 1000, kHeight = 258;

struct Fixture {
  gpu::Instance instance;
  gpu::Device device;
  std::shared_ptr<LensViewResources> view;
  PickChannel::Sender sender;
  PickChannel::Receiver receiver;
  LensViewCallback callback;

  Fixture() {
    instance = gpu::Instance::create({}).value();
    device = instance.enumerate_adapters().front().request_device({}).value();
    view = LensViewResources::create(device, gpu::TextureFormat::Bgra8Unorm).value();
    auto [s, r] = PickChannel::create();
    sender = s;
    receiver = std::move(r);
    auto bytes = assets::builtin_preset_container();
    auto preset =
        core::read_preset_container(std::vector<std::uint8_t>(bytes.begin(), bytes.end())).value();
    const auto& elements = preset.lens_system.elements;
    const LensScene scene = build_lens_scene(elements);
    LensViewState state;
    fit_lens_view(state, scene, kWidth, kHeight);
    callback.pick_sender = sender;
    callback.bodies = scene.bodies;
    callback.barrels = scene.barrels;
    callback.sensor = scene.sensor;
    callback.iris = scene.iris;
    callback.target_width = kWidth;
    callback.target_height = kHeight;
    callback.aspect = float(kWidth) / float(kHeight);
    callback.camera = state;
    callback.half_length = lens_half_length(elements);
    callback.element_count = static_cast<std::uint32_t>(elements.size());
    // The driver builds its programs on first use: not part of any timed frame.
    frame();
    LensViewCallback pick = callback;
    pick.pick = PickRequest{kWidth / 2, kHeight / 2, kWidth, kHeight};
    view->prepare(pick);
    receiver.try_receive();
  }

  void frame() {
    device.queue().submit(view->prepare(callback));
    auto image = view->composite_to_image(kWidth, kHeight);
    benchmark::DoNotOptimize(image);
    device.poll(gpu::PollType::Wait);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_LensViewFrameCameraMoved(benchmark::State& state) {
  Fixture& f = fixture();
  float yaw = f.callback.camera.yaw;
  for (auto _ : state) {
    yaw += 0.001f;  // a new key each frame: the offscreen passes run
    f.callback.camera.yaw = yaw;
    f.frame();
  }
}
BENCHMARK(BM_LensViewFrameCameraMoved)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_LensViewFrameStillBand(benchmark::State& state) {
  Fixture& f = fixture();
  float yaw = f.callback.camera.yaw;
  for (auto _ : state) {
    if (!f.view->refining()) {
      state.PauseTiming();
      yaw += 0.001f;
      f.callback.camera.yaw = yaw;
      f.frame();
      state.ResumeTiming();
    }
    f.frame();
  }
}
BENCHMARK(BM_LensViewFrameStillBand)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_LensViewFrameStill(benchmark::State& state) {
  Fixture& f = fixture();
  while (f.view->refining()) f.frame();
  for (auto _ : state) f.frame();
}
BENCHMARK(BM_LensViewFrameStill)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LensViewPick(benchmark::State& state) {
  Fixture& f = fixture();
  while (f.view->refining()) f.frame();  // the scene is current, so only the pick runs
  LensViewCallback cb = f.callback;
  cb.pick = PickRequest{kWidth / 2, kHeight / 2, kWidth, kHeight};
  for (auto _ : state) {
    auto buffers = f.view->prepare(cb);
    benchmark::DoNotOptimize(buffers);
    benchmark::DoNotOptimize(f.receiver.try_receive());
  }
}
BENCHMARK(BM_LensViewPick)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
