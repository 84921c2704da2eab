// A worker that answers its first frame and then ends as a worker does after a fatal error: it
// closes both channels at once and lingers, as while it tears down its GPU device, before it
// exits with code 1. Every pixel of its tile is 1.

#include "ofx-plugin/tests/stand_in_worker.hpp"

#include <chrono>
#include <thread>
#include <variant>

int main(int argc, char** argv) {
  using namespace zelvik;
  namespace protocol = worker::protocol;
  if (argc != 2) return 2;
  auto worker = test::bootstrap_stand_in_worker(argv[1], {11, "1.6.9"});
  if (!worker) return 1;
  auto request = worker->requests.recv();
  if (!request) return 0;
  auto* render = std::get_if<protocol::RenderRequest>(&*request);
  if (render == nullptr) return 0;
  protocol::RenderResult result;
  result.generation = render->generation;
  result.image = protocol::RenderedImage{
      render->tile_width, render->tile_height, protocol::PixelFormat::RgbaF32,
      std::vector<float>(std::size_t{render->tile_width} * render->tile_height * 4, 1.0f)};
  if (!worker->replies.send(protocol::WorkerResponse(std::move(result)))) return 1;
  worker.reset();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return 1;
}
