#pragma once
// The GPU render session of the worker: the device chosen at start-up, the renderer and the
// ghost tracer, kept for the whole process and used by one request after the other.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/render/readback.hpp"
#include "core/render/render_pipelines.hpp"
#include "core/sim/mesh/ghost_mesh_batch.hpp"
#include "core/sim/tracer/ghost_tracer.hpp"
#include "core/util/environment.hpp"
#include "platform/gpu/instance.hpp"
#include "worker/worker.hpp"

namespace zelvik::worker {

inline constexpr std::string_view worker_gpu_log_target = "zelvik_worker::worker::gpu";
inline constexpr std::string_view worker_session_log_target = "zelvik_worker::worker::session";
inline constexpr std::string_view engine_log_target = "zelvik_core::engine";

// Set (to anything that is valid text) to render on the software adapter only.
inline constexpr const char* force_cpu_variable = "ZELVIK_FORCE_CPU";

bool force_cpu_requested(const core::EnvLookup& env);

// The index of the adapter the worker uses: with `force_cpu` the first Cpu adapter, otherwise the
// first discrete GPU, then the first integrated GPU, then the first adapter of all.
std::optional<std::size_t> choose_worker_adapter(std::span<const gpu::AdapterInfo> adapters,
                                                 bool force_cpu);

// Seconds spent in each stage of the renders of a session, summed over its requests.
struct RenderTimings {
  double set_up = 0;  // device and pipelines, input textures, target sizes
  double trace = 0;
  double draw = 0;
  double post_process = 0;
  double readback = 0;
  // The Standard renderer's GPU time per pass within `draw`, and what it traced (none when the
  // GPU cannot write timestamps).
  std::optional<core::GpuPreviewProfile> gpu_passes;
};

struct WorkerSessionParts {
  gpu::Device device;
  gpu::Queue queue;
  core::RenderPipelines renderer;
};

class WorkerSession final : public RenderSession {
 public:
  explicit WorkerSession(WorkerSessionParts parts);
  ~WorkerSession() override;

  protocol::RenderResult render_generation(protocol::RenderRequest request) override;

  // Benchmarks only: waits for the GPU after each stage so that `timings` splits the work.
  // Renders still produce the same pixels.
  // With timestamps, the GPU tracer's passes are timed too.
  void measure_stages(RenderTimings* timings);

  gpu::Device& device() { return device_; }

 private:
  std::expected<protocol::RenderedImage, std::string> render_preset(
      const protocol::RenderRequest& request);
  std::expected<protocol::RenderedImage, std::string> render_lights(
      const protocol::RenderRequest& request);
  std::expected<void, std::string> upload_input_textures(const protocol::RenderRequest& request);
  std::expected<void, std::string> encode_light(const core::RenderPreset& preset,
                                                std::uint64_t generation, std::size_t index,
                                                std::size_t count);
  std::expected<core::RgbHalfImage, std::string> read_back_final(std::uint32_t width,
                                                                 std::uint32_t height);
  void stage_done(double RenderTimings::*stage, std::chrono::steady_clock::time_point& since,
                  bool wait_for_gpu);

  gpu::Device device_;
  gpu::Queue queue_;
  core::GhostTracer tracer_;
  core::GhostMeshBatch traced_;
  core::RenderPipelines renderer_;
  RenderTimings* timings_ = nullptr;
};

// Chooses the adapter, creates the device and the renderer. NoSuitableDevice is its only failure.
std::expected<std::unique_ptr<WorkerSession>, WorkerError> create_worker_session(
    const core::EnvLookup& env = core::process_environment(), RenderTimings* timings = nullptr);

// The session factory of the worker program.
std::expected<std::unique_ptr<RenderSession>, WorkerError> create_worker_gpu();

}  // namespace zelvik::worker
