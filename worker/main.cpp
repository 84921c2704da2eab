// ZelvikStudioWorker: the render worker the plug-in starts, or with "--test" the self-test.

#include "core/render/frame_renderer.hpp"
#include "core/util/heap.hpp"
#include "core/util/thread_pool.hpp"
#include "worker/self_test.hpp"
#include "worker/session.hpp"
#include "worker/worker.hpp"

int main(int argc, char** argv) {
  using namespace zelvik::worker;
  // Before anything is allocated: the first frame touches hundreds of megabytes of fresh heap.
  zelvik::core::restart_with_heap_huge_pages(argv);
  // Serving, the worker prepares both renderers with the built-in preset before its first
  // request; the self-test renders its one frame straight away.
  const auto serve = []() -> std::expected<std::unique_ptr<RenderSession>, WorkerError> {
    auto preset = load_builtin_preset();
    if (!preset) return create_worker_gpu();
    return create_prepared_worker_gpu(*preset);
  };
  // While the self-test's device is made, the frame's ghosts' band factors and band splits are
  // worked out. The pool they run on starts first: starting it loads a library, which would wait
  // for the driver's libraries to load.
  const auto self_test = [] {
    zelvik::core::data_parallel_pool().for_each_index(2, [](std::size_t) {});
    SelfTestVariant frame;
    frame.while_session_is_made =
        [width = frame.width, height = frame.height](const zelvik::core::RenderPreset& preset) {
          zelvik::core::warm_standard_frame(preset, false, width, height);
        };
    return run_self_test(create_worker_gpu, frame);
  };
  const WorkerProgram program{serve, self_test};
  return worker_main(argc, argv, program);
}
