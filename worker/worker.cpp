#include "worker/worker.hpp"

#include <cstdio>
#include <exception>

#include "core/model/compact.hpp"
#include "core/util/heap.hpp"
#include "core/util/log.hpp"
#include "core/util/log_file.hpp"

namespace zelvik::worker {
namespace {

using protocol::WorkerBootstrap;
using protocol::WorkerRequest;
using protocol::WorkerResponse;

WorkerError channel_failure(const ipc::IpcError& error) {
  return WorkerError::other(error.message());
}

// The compact reader holds the one strict UTF-8 check of the tree: give it the text as a
// length-prefixed string.
bool is_utf8(std::string_view text) {
  core::CompactWriter w;
  w.write_text(text);
  core::CompactReader r(w.bytes());
  return r.read_text().has_value();
}

int fatal(const WorkerError& error) {
  if (core::log_enabled(worker_log_target, core::LogLevel::Error)) {
    core::log_record(worker_log_target, core::LogLevel::Error, error.display());
  }
  std::fflush(stdout);
  return 1;
}

}  // namespace

std::string WorkerError::display() const {
  if (is_no_suitable_device()) return "NoSuitableDevice";
  return "Other(" + std::get<std::string>(value_) + ")";
}

void init_worker_logging() {
  core::init_logging("zelvik-worker.log");
}

std::expected<void, ipc::IpcError> send_worker_bootstrap(ipc::OneShotSender sender,
                                                         WorkerBootstrap bootstrap) {
  return std::move(sender).send_as<WorkerBootstrap>(std::move(bootstrap));
}

std::expected<void, ipc::IpcError> send_worker_response(const ipc::Sender<WorkerResponse>& sender,
                                                        WorkerResponse response) {
  return sender.send(std::move(response));
}

std::expected<void, WorkerError> run_request_loop(const ipc::Receiver<WorkerRequest>& requests,
                                                  const ipc::Sender<WorkerResponse>& responses,
                                                  RenderSession& session) {
  for (;;) {
    // Decoding releases whatever came out of band with the request.
    auto request = requests.recv();
    if (!request) {
      if (request.error().kind == ipc::ErrorKind::Closed) return {};  // the plug-in is gone
      return std::unexpected(channel_failure(request.error()));
    }
    auto* render = std::get_if<protocol::RenderRequest>(&*request);
    if (render == nullptr) return {};  // Shutdown: no reply
    auto result = session.render_generation(std::move(*render));
    // A reply that cannot be sent has no reader left to tell: end quietly.
    if (!send_worker_response(responses, WorkerResponse(std::move(result)))) return {};
  }
}

std::expected<void, WorkerError> serve_plugin(std::string_view token,
                                              const SessionFactory& create_worker_gpu) {
  auto bootstrap_sender = ipc::OneShotSender::connect(token);
  if (!bootstrap_sender) return std::unexpected(channel_failure(bootstrap_sender.error()));
  // Declared before the channels, so it outlives them: a worker that ends, even on a fatal
  // error, closes its channels first and the plug-in sees at once that it is going, not only
  // after the GPU device has been torn down.
  std::expected<std::unique_ptr<RenderSession>, WorkerError> session =
      std::unexpected(WorkerError::other("no render session"));
  auto request_channel = ipc::channel<WorkerRequest>();
  if (!request_channel) return std::unexpected(channel_failure(request_channel.error()));
  auto response_channel = ipc::channel<WorkerResponse>();
  if (!response_channel) return std::unexpected(channel_failure(response_channel.error()));

  session = create_worker_gpu();
  if (!session) {
    // A message error is fatal with nothing sent: the plug-in sees the connection close.
    if (!session.error().is_no_suitable_device()) return std::unexpected(session.error());
    auto sent = send_worker_bootstrap(std::move(*bootstrap_sender),
                                      WorkerBootstrap(protocol::NoSuitableDevice{}));
    if (!sent) return std::unexpected(channel_failure(sent.error()));
    return {};
  }

  auto& [request_sender, request_receiver] = *request_channel;
  auto& [response_sender, response_receiver] = *response_channel;
  protocol::BootstrapReady ready{std::move(request_sender), std::move(response_receiver),
                                 protocol::WorkerVersionInfo{}};
  const auto protocol_version = ready.version.protocol_version;
  auto sent =
      send_worker_bootstrap(std::move(*bootstrap_sender), WorkerBootstrap(std::move(ready)));
  if (!sent) {
    session->reset();
    return std::unexpected(channel_failure(sent.error()));
  }
  core::log_info(worker_loop_log_target, "Worker ready with protocol version {}", protocol_version);
  return run_request_loop(request_receiver, response_sender, **session);
}

int run_worker(int argc, const char* const* argv, const WorkerProgram& program) {
  try {
    if (argc > 0 && argv[0] != nullptr && !is_utf8(argv[0])) {
      return fatal(WorkerError::other("worker program name is not valid UTF-8 text"));
    }
    if (argc < 2 || argv[1] == nullptr) {
      return fatal(WorkerError::other("missing worker bootstrap token"));
    }
    const std::string_view first = argv[1];
    if (!is_utf8(first)) {
      return fatal(WorkerError::other("worker bootstrap token is not valid UTF-8 text"));
    }
    if (first == "--test" && !program.self_test) {
      return fatal(WorkerError::other("this worker has no self-test"));
    }
    auto done =
        first == "--test" ? program.self_test() : serve_plugin(first, program.create_worker_gpu);
    if (!done) return fatal(done.error());
    return 0;
  } catch (const std::exception& e) {
    return fatal(WorkerError::other(e.what()));
  } catch (...) {
    return fatal(WorkerError::other("unknown failure"));
  }
}

int worker_main(int argc, const char* const* argv, const WorkerProgram& program) {
  core::keep_freed_memory_for_reuse();
  init_worker_logging();
  return run_worker(argc, argv, program);
}

}  // namespace zelvik::worker
