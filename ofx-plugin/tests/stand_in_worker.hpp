#pragma once
// The bootstrap of the test programs that stand in for the render worker: the two channels and
// the ready message on the plug-in's rendezvous, announcing `version`.

#include <optional>
#include <utility>

#include "platform/ipc/rendezvous.hpp"
#include "protocol/worker_request.hpp"
#include "protocol/worker_response.hpp"

namespace zelvik::test {

// The stand-in's own ends: it reads requests and holds the reply channel open (a stand-in that
// dropped it would look like a dead worker).
struct StandInChannels {
  ipc::Receiver<worker::protocol::WorkerRequest> requests;
  ipc::Sender<worker::protocol::WorkerResponse> replies;
};

// The stand-in's ends, or none when the bootstrap failed.
inline std::optional<StandInChannels> bootstrap_stand_in_worker(
    const char* rendezvous, worker::protocol::WorkerVersionInfo version) {
  auto requests = ipc::channel<worker::protocol::WorkerRequest>();
  auto responses = ipc::channel<worker::protocol::WorkerResponse>();
  if (!requests || !responses) return std::nullopt;
  auto sender = ipc::OneShotSender::connect(rendezvous);
  if (!sender) return std::nullopt;
  worker::protocol::BootstrapReady ready{std::move(requests->first), std::move(responses->second),
                                         std::move(version)};
  if (!std::move(*sender).send_as(worker::protocol::WorkerBootstrap{std::move(ready)})) {
    return std::nullopt;
  }
  return StandInChannels{std::move(requests->second), std::move(responses->first)};
}

}  // namespace zelvik::test
