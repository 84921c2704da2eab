#pragma once
// The GPU render session of the worker: the device chosen at start-up, the renderer and the
// ghost tracer, kept for the whole process and used by one request after the other.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/render/frame_renderer.hpp"
#include "core/util/environment.hpp"
#include "platform/gpu/instance.hpp"
#include "worker/worker.hpp"

namespace zelvik::worker {

inline constexpr std::string_view worker_gpu_log_target = "zelvik_worker::worker::gpu";
inline constexpr std::string_view worker_session_log_target = "zelvik_worker::worker::session";

// Set (to anything that is valid text) to render on the software adapter only.
inline constexpr const char* force_cpu_variable = "ZELVIK_FORCE_CPU";

bool force_cpu_requested(const core::EnvLookup& env);

// The index of the adapter the worker uses: with `force_cpu` the first Cpu adapter, otherwise the
// first discrete GPU, then the first integrated GPU, then the first adapter of all.
std::optional<std::size_t> choose_worker_adapter(std::span<const gpu::AdapterInfo> adapters,
                                                 bool force_cpu);

// Seconds spent in each stage of the renders of a session, summed over its requests.
using RenderTimings = core::FrameTimings;

class WorkerSession final : public RenderSession {
 public:
  explicit WorkerSession(core::FrameRenderer renderer);
  ~WorkerSession() override;

  protocol::RenderResult render_generation(protocol::RenderRequest request) override;

  // Benchmarks only: waits for the GPU after each stage so that `timings` splits the work.
  // Renders still produce the same pixels.
  // With timestamps, the GPU tracer's passes are timed too.
  void measure_stages(RenderTimings* timings);

  gpu::Device& device() { return renderer_.device(); }

  // Renders `preset` once as a one-light request of `width` x `height` with each renderer, so
  // that what a first frame would otherwise make on the way (the specialised pipelines and the
  // driver's compiled shaders, the starburst pattern, the Standard renderer's output pages, the
  // frame's targets and the fresh memory behind them) is made before the first request. A
  // failure is logged and leaves the session as usable as before.
  void prepare(const core::RenderPreset& preset, std::uint32_t width, std::uint32_t height);

 private:
  std::expected<protocol::RenderedImage, std::string> render_preset(
      const protocol::RenderRequest& request);
  std::expected<protocol::RenderedImage, std::string> render_lights(
      const protocol::RenderRequest& request);
  std::expected<void, std::string> upload_input_textures(const protocol::RenderRequest& request);
  // Adds the time since `since` to the set-up stage of a measured session.
  void set_up_done(std::chrono::steady_clock::time_point since);

  core::FrameRenderer renderer_;
  RenderTimings* timings_ = nullptr;
};

// Chooses the adapter, creates the device and the renderer. NoSuitableDevice is its only failure.
std::expected<std::unique_ptr<WorkerSession>, WorkerError> create_worker_session(
    const core::EnvLookup& env = core::process_environment(), RenderTimings* timings = nullptr);

// The session factory of the self-test, whose one frame prepares what it needs on the way.
std::expected<std::unique_ptr<RenderSession>, WorkerError> create_worker_gpu();

// The frame size a serving worker prepares at start-up: "WxH" (each side 1 to 16384) or "0" for
// none; unset or not one of these, the common delivery format 1920x1080.
inline constexpr const char* prepare_variable = "ZELVIK_WORKER_PREPARE";
std::optional<std::array<std::uint32_t, 2>> prepare_size(const core::EnvLookup& env);

// The session factory of the worker program that serves the plug-in: the session is prepared
// with `preset` at prepare_size before it takes its first request.
std::expected<std::unique_ptr<RenderSession>, WorkerError> create_prepared_worker_gpu(
    const core::RenderPreset& preset, const core::EnvLookup& env = core::process_environment());

}  // namespace zelvik::worker
