// A worker that bootstraps like the real one, then takes requests and answers none of them.
// A shutdown request or a closed request channel ends it. With ZELVIK_SILENT_WORKER_EXIT set to
// a number it exits with that code when the first render request arrives.

#include "platform/ipc/rendezvous.hpp"
#include "worker/protocol/worker_request.hpp"
#include "worker/protocol/worker_response.hpp"

#include <cstdlib>
#include <variant>

int main(int argc, char** argv) {
  using namespace zelvik;
  if (argc != 2) return 2;
  auto requests = ipc::channel<worker::protocol::WorkerRequest>();
  auto responses = ipc::channel<worker::protocol::WorkerResponse>();
  if (!requests || !responses) return 1;
  auto sender = ipc::OneShotSender::connect(argv[1]);
  if (!sender) return 1;
  worker::protocol::BootstrapReady ready{
      std::move(requests->first), std::move(responses->second), {11, "1.6.9"}};
  if (!std::move(*sender).send_as(worker::protocol::WorkerBootstrap{std::move(ready)})) return 1;
  const char* exit_code = std::getenv("ZELVIK_SILENT_WORKER_EXIT");
  for (;;) {
    auto request = requests->second.recv();
    if (!request) return 0;
    if (std::holds_alternative<worker::protocol::ShutdownRequest>(*request)) return 0;
    if (exit_code != nullptr) return std::atoi(exit_code);
  }
}
