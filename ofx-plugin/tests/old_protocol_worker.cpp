// A worker that announces an older protocol, then waits until the plug-in drops its channels.

#include "ofx-plugin/tests/stand_in_worker.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto worker = zelvik::test::bootstrap_stand_in_worker(argv[1], {10, "1.0.0"});
  if (!worker) return 1;
  // Ends once the plug-in has dropped the request channel's sending end.
  auto request = worker->requests.recv();
  return request ? 1 : 0;
}
