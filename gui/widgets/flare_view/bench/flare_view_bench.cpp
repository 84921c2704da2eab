// The flare view's paint step at the editor's default panel size (the upper 0.7 of the central
// panel of a 1520 x 920 window: about 864 x 464 points) showing a 1920 x 1080 half-float
// preview (gamma 2.2, no host plate): a frame after a new engine image, which paints the view
// again, and a frame with nothing new, which keeps the image painted last. On whatever Vulkan
// driver the loader picks (lavapipe here).

#include <benchmark/benchmark.h>

#include <vector>

#include "core/sim/mesh/half_float.hpp"
#include "gui/widgets/flare_view/flare_view_gpu.hpp"
#include "gui/widgets/flare_view/flare_view_panel.hpp"

namespace {

using namespace zelvik;
using namespace zelvik::gui;
using namespace zelvik::gui::flare_view;

constexpr std::uint32_t kWidth = 864, kHeight = 464;
constexpr std::uint32_t kPreviewWidth = 1920, kPreviewHeight = 1080;

struct Fixture {
  gpu::Instance instance;
  gpu::Device device;
  std::shared_ptr<FlareViewResources> view;
  FlareViewCallback callback;

  Fixture() {
    instance = gpu::Instance::create({}).value();
    device = instance.enumerate_adapters().front().request_device({}).value();
    view = FlareViewResources::create(device, kFlareImageFormat).value();
    auto preview =
        device
            .create_texture({"flare_view_bench_preview",
                             {kPreviewWidth, kPreviewHeight, 1},
                             1,
                             1,
                             gpu::TextureDimension::D2,
                             gpu::TextureFormat::Rgba16Float,
                             gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst})
            .value();
    // A soft gradient, so that no pixel is trivially black.
    std::vector<std::uint16_t> halves(std::size_t{kPreviewWidth} * kPreviewHeight * 4);
    for (std::uint32_t y = 0; y < kPreviewHeight; ++y)
      for (std::uint32_t x = 0; x < kPreviewWidth; ++x) {
        const std::size_t i = (std::size_t{y} * kPreviewWidth + x) * 4;
        halves[i] = core::float_to_half(float(x) / kPreviewWidth);
        halves[i + 1] = core::float_to_half(float(y) / kPreviewHeight);
        halves[i + 2] = core::float_to_half(0.5f);
        halves[i + 3] = core::float_to_half(1.0f);
      }
    device.queue().write_texture({preview, 0, {}}, std::as_bytes(std::span(halves)),
                                 {0, kPreviewWidth * 8, kPreviewHeight},
                                 {kPreviewWidth, kPreviewHeight, 1});
    view->set_display_texture(preview, preview.create_view().value(), kPreviewWidth,
                              kPreviewHeight);
    FlareViewState state;
    state.image_width = 16.0f;
    state.image_height = 9.0f;
    callback =
        build_flare_view_callback(state, core::WorkingColorSpace::LinearRec709,
                                  {float(kWidth), float(kHeight)}, true, DisplayTransform::Gamma22);
    // The driver builds its programs on first use: not part of any timed frame.
    frame(true);
  }

  std::uint64_t images = 0;

  void frame(bool new_image) {
    if (new_image) view->display_content(++images);
    auto image = view->render_to_image(callback, kWidth, kHeight);
    benchmark::DoNotOptimize(image);
    device.poll(gpu::PollType::Wait);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_FlareViewNewImage(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) f.frame(true);
}
BENCHMARK(BM_FlareViewNewImage)->UseRealTime()->MinTime(1.0);

void BM_FlareViewNothingNew(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) f.frame(false);
}
BENCHMARK(BM_FlareViewNothingNew)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
