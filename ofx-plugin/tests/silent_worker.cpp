// A worker that bootstraps like the real one, then takes requests and answers none of them.
// A shutdown request or a closed request channel ends it. With ZELVIK_SILENT_WORKER_EXIT set to
// a number it exits with that code when the first render request arrives.

#include "ofx-plugin/tests/stand_in_worker.hpp"

#include <cstdlib>
#include <variant>

int main(int argc, char** argv) {
  using namespace zelvik;
  if (argc != 2) return 2;
  auto worker = test::bootstrap_stand_in_worker(argv[1], {11, "1.6.9"});
  if (!worker) return 1;
  const char* exit_code = std::getenv("ZELVIK_SILENT_WORKER_EXIT");
  for (;;) {
    auto request = worker->requests.recv();
    if (!request) return 0;
    if (std::holds_alternative<worker::protocol::ShutdownRequest>(*request)) return 0;
    if (exit_code != nullptr) return std::atoi(exit_code);
  }
}
