// A worker that announces an older protocol, then waits until the plug-in drops its channels.

#include "platform/ipc/rendezvous.hpp"
#include "worker/protocol/worker_response.hpp"

int main(int argc, char** argv) {
  using namespace zelvik;
  if (argc != 2) return 2;
  auto requests = ipc::channel<worker::protocol::WorkerRequest>();
  auto responses = ipc::channel<worker::protocol::WorkerResponse>();
  if (!requests || !responses) return 1;
  auto sender = ipc::OneShotSender::connect(argv[1]);
  if (!sender) return 1;
  worker::protocol::BootstrapReady ready{
      std::move(requests->first), std::move(responses->second), {10, "1.0.0"}};
  if (!std::move(*sender).send_as(worker::protocol::WorkerBootstrap{std::move(ready)})) return 1;
  // Ends once the plug-in has dropped the request channel's sending end.
  auto request = requests->second.recv();
  return request ? 1 : 0;
}
