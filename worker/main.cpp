// ZelvikStudioWorker: the render worker the plug-in starts, or with "--test" the self-test.

#include "worker/self_test.hpp"
#include "worker/session.hpp"
#include "worker/worker.hpp"

int main(int argc, char** argv) {
  using namespace zelvik::worker;
  const WorkerProgram program{create_worker_gpu, [] { return run_self_test(create_worker_gpu); }};
  return worker_main(argc, argv, program);
}
