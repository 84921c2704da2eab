// The worker program with a stand-in for the GPU render session: it "renders" a full frame whose
// pixels name their own position, then crops it like the real worker. Driven by the tests that
// play the plug-in's side.
//
//   ZELVIK_FORCE_CPU           no software adapter here: reports NoSuitableDevice
//   ZELVIK_FAKE_DEVICE_ERROR   device creation fails with this message
//   ZELVIK_FAKE_WORKDIR        works in this directory, standard output to its "stdout.txt"
//   request time > 0           the render takes that many seconds

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include "worker/pixels.hpp"
#ifdef ZELVIK_FAKE_WITH_SELF_TEST
#include "worker/self_test.hpp"
#endif
#include "worker/worker.hpp"

namespace {

using namespace zelvik::worker;

class FakeSession final : public RenderSession {
 public:
  protocol::RenderResult render_generation(protocol::RenderRequest request) override {
    protocol::RenderResult result;
    result.generation = request.generation;
    if (request.time > 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(request.time));
    }
    auto size = check_region_of_definition("region of definition", request.region_of_definition);
    if (!size) {
      result.error = size.error();
      return result;
    }
    const auto w = static_cast<std::uint32_t>(size->width);
    const auto h = static_cast<std::uint32_t>(size->height);
    std::vector<float> frame(std::size_t{w} * h * 4);
    for (std::uint32_t row = 0; row < h; ++row) {
      for (std::uint32_t x = 0; x < w; ++x) {
        float* p = &frame[(std::size_t{row} * w + x) * 4];
        p[0] = static_cast<float>(x);
        p[1] = static_cast<float>(row);
        p[2] = static_cast<float>(request.lights ? request.lights->size() : 0);
        p[3] = 1.0f;
      }
    }
    auto tile = crop_full_frame_pixels(frame, w, h, request);
    if (!tile) {
      result.error = tile.error();
      return result;
    }
    result.image = protocol::RenderedImage{tile->width, tile->height,
                                           protocol::PixelFormat::RgbaF32, std::move(tile->pixels)};
    return result;
  }
};

}  // namespace

std::expected<std::unique_ptr<RenderSession>, WorkerError> create_fake_session() {
  if (std::getenv("ZELVIK_FORCE_CPU") != nullptr) {
    return std::unexpected(WorkerError::no_suitable_device());
  }
  if (const char* message = std::getenv("ZELVIK_FAKE_DEVICE_ERROR")) {
    return std::unexpected(WorkerError::other(message));
  }
  return std::make_unique<FakeSession>();
}

int main(int argc, char** argv) {
  if (const char* dir = std::getenv("ZELVIK_FAKE_WORKDIR")) {
    if (::chdir(dir) != 0 || std::freopen("stdout.txt", "w", stdout) == nullptr) return 99;
  }
#ifdef ZELVIK_FAKE_WITH_SELF_TEST
  const WorkerProgram program{create_fake_session,
                              [] { return run_self_test(create_fake_session); }};
#else
  const WorkerProgram program{create_fake_session, []() -> std::expected<void, WorkerError> {
                                std::printf("fake self-test\n");
                                return {};
                              }};
#endif
  return worker_main(argc, argv, program);
}
