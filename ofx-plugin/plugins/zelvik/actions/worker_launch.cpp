/*
 * Gives an instance a running worker process. A worker that still runs and whose two channel ends
 * look idle is kept; otherwise what is left of it is dropped and a new one is spawned with the
 * name of a rendezvous server, then awaited until it sends its bootstrap. The attempts go from the
 * default driver to the software one, and only a worker that reports no suitable device leads on
 * to the next. The process and its channel ends enter the instance together, after the protocol
 * version has matched, so a failed launch leaves no half-connected worker behind.
 */
#include "ofx-plugin/plugins/zelvik/actions/worker_launch.hpp"

#include "ofx-plugin/plugins/zelvik/log.hpp"
#include "platform/ipc/rendezvous.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <poll.h>

namespace zelvik::ofx_plugin {
namespace {

constexpr std::string_view kRenderTarget = "zelvik_ofx::plugins::zelvik::actions::render";
constexpr std::string_view kDataTarget = "zelvik_ofx::plugins::zelvik::data";

std::filesystem::path arch_dir(const std::filesystem::path& bundle) {
  return bundle / "Contents" / "Linux-x86-64";
}

// Checks the shape of each sequence: the lead byte gives its length, which must fit in the text,
// and the bytes after it must have the form 10xxxxxx. The bytes C3 A9 pass as one sequence of two,
// while C3 alone fails because 0 + 2 is past the end.
bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    int length = b < 0x80             ? 1
                 : (b & 0xE0) == 0xC0 ? 2
                 : (b & 0xF0) == 0xE0 ? 3
                 : (b & 0xF8) == 0xF0 ? 4
                                      : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (int k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// A variable that is set but empty comes back as an empty string, not as std::nullopt.
std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Says which way the bootstrap wait ended: the worker's exit, the deadline, or the channel.
std::string bootstrap_failure(const ipc::IpcError& error, ipc::ChildProcess& child,
                              const BootstrapLimit& limit) {
  if (error.kind == ipc::ErrorKind::TimedOut && limit) {
    return fmt::format(
        "render worker sent no bootstrap within {:g} s and was stopped; {} sets this limit in "
        "seconds",
        seconds(*limit), kWorkerReplyTimeoutVariable);
  }
  // A worker that closed the rendezvous without a word has usually just died.
  if (error.kind == ipc::ErrorKind::ChildExited || error.kind == ipc::ErrorKind::Closed) {
    if (auto exited = child_exit_text(child, "render worker", kChildExitGrace)) {
      return *exited + " before it was ready";
    }
  }
  return error.message();
}

// A worker between frames has nothing to say: a channel end that has hung up, failed or holds
// a message means the worker is ending (or has ended) even while its process still runs.
bool idle_channels_intact(const InstanceData& data) {
  // No events are asked for on the sending end, since poll reports hang-up and error there
  // regardless. The receiving end also asks for POLLIN, so that an unexpected message shows. Both
  // optionals must hold a channel.
  pollfd ends[2] = {{data.worker_requests->raw().native_handle(), 0, 0},
                    {data.worker_responses->raw().native_handle(), POLLIN, 0}};
  int ready = 0;
  do {
    ready = ::poll(ends, 2, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return false;
  for (const pollfd& end : ends) {
    if ((end.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) return false;
  }
  return true;
}

}  // namespace

// Only the presence of the variable counts: "0" or an empty value forces the CPU too.
bool force_cpu_requested() {
  return utf8_env("ZELVIK_FORCE_CPU").has_value();
}

// The number is printed anew, so "+08" becomes "8"; signs other than one leading "+", spaces and
// an empty text are refused.
std::optional<std::string> parse_thread_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. At 1844674407370955161
    // a further digit 5 still fits the 64-bit maximum, while a 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return fmt::format("{}", value);
}

std::vector<ipc::EnvChange> worker_environment(const std::filesystem::path& bundle_path,
                                               bool software_driver) {
  std::vector<ipc::EnvChange> env;
  if (software_driver) {
    const auto lvp_dir = arch_dir(bundle_path) / "lvp";
    const auto manifest = lvp_dir / "lvp-icd.json";
    std::error_code error;
    // The driver finds the libraries the bundle carries for it through its own run path.
    if (std::filesystem::is_regular_file(manifest, error)) {
      // The Vulkan loader then uses this manifest in place of its own driver search. When the file
      // is absent the variable is not set and the loader searches as usual.
      env.push_back({"VK_ICD_FILENAMES", manifest.string()});
    }
  }
  if (auto threads = utf8_env("ZELVIK_STUDIO_NUM_THREADS")) {
    if (auto count = parse_thread_count(*threads)) {
      env.push_back({"ZELVIK_POOL_THREADS", *count});
      env.push_back({"LP_NUM_THREADS", *count});
    }
  }
  return env;
}

// Two levels of optional are at work: an unset or unreadable setting gives the 120 s default,
// while a setting of 0 is a present value that holds no limit, and value_or passes it through.
BootstrapLimit bootstrap_limit_setting() {
  return worker_timeout_setting().value_or(BootstrapLimit{kWorkerBootstrapLimit});
}

ofx::Result<> launch_worker(InstanceData& data, std::optional<BootstrapLimit> bootstrap_limit) {
  const BootstrapLimit wait_limit = bootstrap_limit ? *bootstrap_limit : bootstrap_limit_setting();
  if (data.worker_process) {
    // The result has three cases: the query failed, the child has ended (and is reaped), or it
    // still runs. Only the last can lead to reuse.
    auto ended = data.worker_process->try_wait();
    if (!ended) {
      log(LogLevel::Warn, kDataTarget, "Failed to query worker process state: {}",
          ended.error().message());
    } else if (*ended) {
      // The process is already reaped, so clearing the handle here leaves reset_worker below
      // nothing to kill.
      data.worker_requests.reset();
      data.worker_responses.reset();
      data.worker_process.reset();
    } else if (data.worker_requests && data.worker_responses) {
      if (idle_channels_intact(data)) return {};
      log(LogLevel::Info, kDataTarget,
          "the render worker closed its channels between frames; starting a new one");
    }
  }
  // Also reached when the state query failed or a channel was missing, so a worker that may still
  // run is killed before another takes its place.
  reset_worker(data);
  const auto start = std::chrono::steady_clock::now();
  log(LogLevel::Info, kRenderTarget,
      "Zelvik is preparing GPU kernels. This may take a moment after a driver, cache, or Zelvik "
      "update.");
  std::vector<bool> attempts =
      force_cpu_requested() ? std::vector<bool>{true} : std::vector<bool>{false, true};
  const auto program = arch_dir(data.bundle_path) / "ZelvikStudioWorker";
  // Only NoSuitableDevice continues the loop. A failed spawn, a timeout or a protocol mismatch
  // returns at once, without trying the software driver.
  for (bool software : attempts) {
    log(LogLevel::Info, kRenderTarget, "Attempting to launch worker with u_l={}", software);
    // The server must exist before the child, whose only argument is the server's name; each
    // attempt gets its own.
    auto server = ipc::RendezvousServer::create();
    if (!server) return ofx::failed_error(server.error().message());
    log(LogLevel::Info, kRenderTarget, "Launching worker executable at {}", program.string());
    ipc::SpawnRequest spawn{
        program.string(), {server->name()}, worker_environment(data.bundle_path, software)};
    auto child = ipc::ChildProcess::spawn(spawn);
    if (!child) return ofx::failed_error(child.error().message());
    // Bounded, and ended early by the child's exit, so a broken worker never holds the host.
    ipc::WaitLimit limit{std::nullopt, &*child};
    // Without a deadline the wait still ends when the child does, because the limit also watches
    // the process.
    if (wait_limit) limit.deadline = std::chrono::steady_clock::now() + *wait_limit;
    auto bootstrap = server->accept_as<worker::protocol::WorkerBootstrap>(limit);
    if (!bootstrap) {
      // Dropping the child handle kills and reaps a worker that still runs.
      return ofx::failed_error(bootstrap_failure(bootstrap.error(), *child, wait_limit));
    }
    if (std::holds_alternative<worker::protocol::NoSuitableDevice>(*bootstrap)) {
      // That worker ends by itself; waiting briefly lets it, and the handle reaps it.
      (void)child->wait_for(std::chrono::seconds(5));
      continue;
    }
    auto& ready = std::get<worker::protocol::BootstrapReady>(*bootstrap);
    if (ready.version.protocol_version != kExpectedWorkerProtocol) {
      // Copied first, since clearing the message on the next line would also clear the version the
      // error text needs.
      const auto received = ready.version.protocol_version;
      ready = {};  // dropping both ends lets the worker end by itself
      (void)child->wait_for(std::chrono::seconds(5));
      return ofx::failed_error(fmt::format("Worker protocol mismatch: plugin={}, worker={}",
                                           kExpectedWorkerProtocol, received));
    }
    data.worker_process.emplace(std::move(*child));
    data.worker_requests.emplace(std::move(ready.request_sender));
    data.worker_responses.emplace(std::move(ready.response_receiver));
    log(LogLevel::Info, kRenderTarget, "Zelvik GPU worker is ready in {:.3f}s",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return {};
  }
  return ofx::failed_error("Worker did not find a suitable device.");
}

}  // namespace zelvik::ofx_plugin
