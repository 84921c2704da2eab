/*
 * Finds the record behind an instance's property set and ends the child processes that record
 * owns, asking the worker to stop before killing it.
 */
#include "ofx-plugin/plugins/zelvik/data.hpp"

#include "ofx-plugin/plugins/zelvik/editor/session.hpp"

#include <fmt/format.h>

#include <chrono>

namespace zelvik::ofx_plugin {

// A null pointer is turned into an error, so callers may dereference a successful result. The cast
// is unchecked: the property must hold an InstanceData.
ofx::Result<InstanceData*> get_instance_data(const ofx::CallContext& ctx, const void* instance) {
  auto props = ofx::effect_property_set(ctx, instance);
  if (!props) return std::unexpected(props.error());
  auto pointer = ofx::get_pointer(ctx, *props, kOfxPropInstanceData, 0);
  if (!pointer) return std::unexpected(pointer.error());
  if (*pointer == nullptr) return ofx::ofx_text_error("instance data not set");
  return static_cast<InstanceData*>(*pointer);
}

// A failed wait also gives std::nullopt, so callers fall back to the channel's own error.
std::optional<std::string> child_exit_text(ipc::ChildProcess& child, std::string_view who,
                                           std::chrono::steady_clock::duration grace) {
  auto ended = child.wait_for(grace);
  if (!ended || !*ended) return std::nullopt;
  return fmt::format("{} exited ({})", who, (*ended)->describe());
}

void reset_worker(InstanceData& data) {
  data.worker_requests.reset();
  data.worker_responses.reset();
  if (data.worker_process) {
    (void)data.worker_process->kill();
    (void)data.worker_process->wait();
    data.worker_process.reset();
  }
}

void shutdown_children(InstanceData& data, std::chrono::steady_clock::duration worker_limit) {
  // The reader thread ends once its current request is served; unload joins it.
  data.usd_state.reader.reset();
  data.usd_state.occluders.reset();
  shutdown_editor(data);
  if (data.worker_requests && data.worker_process) {
    // Waiting makes sense only if the request went out; when sending fails, the worker goes
    // straight to the kill in reset_worker.
    if (data.worker_requests->send(
            worker::protocol::WorkerRequest{worker::protocol::ShutdownRequest{}})) {
      // A worker that does not end on its own within the limit is killed below.
      (void)data.worker_process->wait_for(worker_limit);
    }
  }
  reset_worker(data);
}

}  // namespace zelvik::ofx_plugin
