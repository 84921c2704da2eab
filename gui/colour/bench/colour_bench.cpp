// Prints the time of the OpenColorIO display pass over a 1920x1080 image for each view of the
// test configuration, and the time to build a display pipeline (bridge, compile, GPU objects).
// Target: 20 ms per pass on the software driver with 4 threads (LP_NUM_THREADS=4).
// The device runs without the validation layer, as the editor does. The first build of the
// process also pays glslang's one-time setup, and the first pass after a build the driver's
// compile of the shader for the draw's state; both are printed apart from the medians.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sys/resource.h>

#include "colour_gpu.hpp"
#include "core/sim/mesh/half_float.hpp"

using namespace zelvik;
using namespace zelvik::gui::colour;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of the whole process (the driver's rasteriser threads included): on a shared machine
// it moves less than the wall-clock time.
double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const char* config = argc > 1 ? argv[1] : ZELVIK_OCIO_TEST_CONFIG;
  constexpr std::uint32_t width = 1920, height = 1080;
  constexpr int runs = 15;
  gpu::Device device = test::colour_test_device(gpu::Limits::defaults(), gpu::ValidationMode::Off);
  if (!device) {
    std::fprintf(stderr, "no Vulkan device\n");
    return 1;
  }
  gpu::Queue queue = device.queue();
  std::vector<std::uint16_t> halves;
  halves.reserve(std::size_t(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      halves.push_back(core::float_to_half(1.2f * float(x) / width));
      halves.push_back(core::float_to_half(float(y) / height));
      halves.push_back(core::float_to_half(0.5f));
      halves.push_back(core::float_to_half(1.0f));
    }
  }
  gpu::Texture source = test::upload_half_image(device, width, height, halves, "bench_source");
  auto source_view = source.create_view({"bench_source"});
  std::printf("OCIO display pass at %ux%u, LP_NUM_THREADS=%s, median of %d\n", width, height,
              std::getenv("LP_NUM_THREADS") ? std::getenv("LP_NUM_THREADS") : "(driver default)",
              runs);
  for (const char* view : {"Standard", "Curve", "Raw"}) {
    std::vector<double> builds;
    std::optional<OcioDisplayPipeline> pipeline;
    for (int i = 0; i < 5; ++i) {
      const auto start = Clock::now();
      auto program = create_ocio_gpu_program(config, "linear", "sRGB", view);
      if (!program) {
        std::fprintf(stderr, "%s: %s\n", view, ocio_error_display(program.error()).c_str());
        return 1;
      }
      auto built = compile_ocio_program(device, queue, *program);
      device.poll(gpu::PollType::Wait);
      builds.push_back(ms_since(start));
      if (!built) {
        std::fprintf(stderr, "%s: %s\n", view, ocio_gpu_error_display(built.error()).c_str());
        return 1;
      }
      pipeline = std::move(*built);
    }
    std::optional<OcioRenderTarget> target;
    if (!ensure_ocio_target(device, target, width, height, "ocio_display_output")) return 1;
    auto group = create_ocio_source_group(device, *pipeline, *source_view);
    if (!group) return 1;
    std::vector<double> passes;
    std::vector<double> pass_cpu;
    double first_pass = 0.0;
    for (int i = 0; i < runs + 2; ++i) {
      const auto start = Clock::now();
      const double cpu_start = process_cpu_ms();
      gpu::CommandEncoder encoder = device.create_command_encoder({"bench_display"});
      encode_ocio_display_pass(encoder, *pipeline, *group, target->view);
      auto commands = encoder.finish();
      if (!commands) return 1;
      queue.submit(*commands);
      device.poll(gpu::PollType::Wait);
      if (i == 0) first_pass = ms_since(start);
      if (i >= 2) {
        passes.push_back(ms_since(start));
        pass_cpu.push_back(process_cpu_ms() - cpu_start);
      }
    }
    std::printf(
        "  %-8s display pass %7.2f ms (CPU %7.2f ms)   pipeline build %7.2f ms"
        "   (first build %7.2f ms, first pass %7.2f ms)\n",
        view, median(passes), median(pass_cpu), median(builds), builds.front(), first_pass);
  }
  return 0;
}
