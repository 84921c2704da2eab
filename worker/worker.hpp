#pragma once
// The worker program's entry: it meets the plug-in that launched it, announces itself, and
// serves render requests one at a time until it is told to stop.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "platform/ipc/channel.hpp"
#include "platform/ipc/error.hpp"
#include "platform/ipc/rendezvous.hpp"
#include "protocol/worker_request.hpp"
#include "protocol/worker_response.hpp"

namespace zelvik::worker {

// The error of the start-up and of the loop: no usable GPU adapter, or a message.
class WorkerError {
 public:
  static WorkerError no_suitable_device() { return WorkerError(NoDevice{}); }
  static WorkerError other(std::string message) { return WorkerError(std::move(message)); }

  bool is_no_suitable_device() const noexcept { return std::holds_alternative<NoDevice>(value_); }
  // "NoSuitableDevice", or "Other(" + message + ")".
  std::string display() const;

 private:
  struct NoDevice {};
  explicit WorkerError(std::variant<NoDevice, std::string> value) : value_(std::move(value)) {}
  std::variant<NoDevice, std::string> value_;
};

// The long-lived render state of a worker: GPU device, renderer and tracer. One session serves
// every request of the process, one after the other.
class RenderSession {
 public:
  virtual ~RenderSession() = default;
  // Renders one request. Never fails: a failure becomes the result's error text. The result
  // carries the request's generation.
  virtual protocol::RenderResult render_generation(protocol::RenderRequest request) = 0;
};

// Creates the GPU device and the session; NoSuitableDevice is its only expected failure.
using SessionFactory = std::function<std::expected<std::unique_ptr<RenderSession>, WorkerError>()>;
// Renders a fixed image without any plug-in.
using SelfTest = std::function<std::expected<void, WorkerError>()>;

struct WorkerProgram {
  SessionFactory create_worker_gpu;
  SelfTest self_test;
};

inline constexpr std::string_view worker_log_target = "zelvik_worker";
inline constexpr std::string_view worker_loop_log_target = "zelvik_worker::worker";

// Logging for the worker program: "zelvik-worker.log" in the log directory, or standard error.
void init_worker_logging();

std::expected<void, ipc::IpcError> send_worker_bootstrap(ipc::OneShotSender sender,
                                                         protocol::WorkerBootstrap bootstrap);
std::expected<void, ipc::IpcError> send_worker_response(
    const ipc::Sender<protocol::WorkerResponse>& sender, protocol::WorkerResponse response);

// Serves requests until Shutdown, until the plug-in closes the request channel, or until a
// reply cannot be sent (its reader is gone); each of those returns normally.
std::expected<void, WorkerError> run_request_loop(
    const ipc::Receiver<protocol::WorkerRequest>& requests,
    const ipc::Sender<protocol::WorkerResponse>& responses, RenderSession& session);

// Connects to the plug-in's rendezvous named by `token`, makes the two channels and the
// session, sends the bootstrap and serves the plug-in. Returning normally means exit status 0.
std::expected<void, WorkerError> serve_plugin(std::string_view token,
                                              const SessionFactory& create_worker_gpu);

// The whole program after its logging is set up: arguments, self-test or serving, and the
// fatal path. Returns the exit status.
int run_worker(int argc, const char* const* argv, const WorkerProgram& program);

// Sets up logging, then run_worker.
int worker_main(int argc, const char* const* argv, const WorkerProgram& program);

}  // namespace zelvik::worker
