#pragma once
// The Legacy renderer's CPU pass: every selected ghost is traced into an adaptive mesh, one job
// per ghost on the data-parallel pool, and the meshes are merged in ghost order into one batch
// for the ghost draw.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/model/ghost_setups.hpp"
#include "core/sim/lens/ghost_path.hpp"
#include "core/sim/mesh/ghost_mesh.hpp"
#include "core/sim/mesh/ghost_mesh_batch.hpp"
#include "core/sim/mesh/ghost_trace_context.hpp"
#include "core/sim/tracer/ghost_tracer.hpp"

namespace zelvik::core {

class ThreadPool;

struct GhostJob {
  std::vector<PathEvent> path;
  std::uint64_t path_id = 0;
  std::uint8_t kind = 0;  // 0 lens, 1 lens-body
  std::uint64_t add_refinement_steps = 0;
  std::uint64_t additional_sampling_density = 0;
};

struct GhostJobResult {
  std::uint64_t path_id = 0;
  std::uint32_t iris_crossings = 0;
  float barrel_texture_strength = 0.0f;
  float barrel_edge_fade = 0.1f;
  std::uint8_t kind = 0;
  GhostMeshBatch mesh;         // the job's bands, without draw ranges
  float colour_scale = 1.0f;   // in the bands' colours
  bool small_by_area = false;  // its focus's cells refined below a pixel (GhostDrawRange)
  std::uint64_t traced_rays = 0;
};

// Figures of one run, for benchmarks and logs.
struct GhostTraceStats {
  std::uint64_t jobs = 0;
  std::uint64_t traced_rays = 0;  // by the jobs that produced triangles
};

// A mesh that outgrew what its 32-bit keys and indices can address; the run fails with this text.
using GhostTraceError = std::string;

// Traces one ghost: start grid, refinement, per-wavelength boundary pass and sensor weights, and
// the export band by band. None when the ghost produced no triangles. `context.path` is replaced
// by the job's path.
std::expected<std::optional<GhostJobResult>, GhostTraceError> trace_ghost_job(
    const GhostTraceContext& context, const TraceQuality& quality, const GhostJob& job,
    std::uint64_t vertex_limit = kMeshVertexLimit);

// Traces the ghosts the expanded setups select and refills `batch`: one vertex list, one index
// list and one draw range per ghost that produced triangles, in job order whatever the
// scheduling. Setups whose ghosts exceed the mesh bounds are refused before any mesh is built.
// On failure the batch is left empty.
std::expected<std::reference_wrapper<GhostMeshBatch>, GhostTraceError> run_ghost_traces(
    GhostTracer& tracer, const GhostSetups& setups, GhostMeshBatch& batch, ThreadPool& pool,
    GhostTraceStats* stats = nullptr);

// The same on the process-wide pool.
std::expected<std::reference_wrapper<GhostMeshBatch>, GhostTraceError> run_ghost_traces(
    GhostTracer& tracer, const GhostSetups& setups, GhostMeshBatch& batch);

// The same, asking `give_way` (from any of the pool's threads) before each ghost is started: once
// it answers true no further ghost is started, the ghosts being traced are finished and the run
// answers false with the batch left empty. True: the batch holds every ghost, as above.
std::expected<bool, GhostTraceError> run_ghost_traces_giving_way(
    GhostTracer& tracer, const GhostSetups& setups, GhostMeshBatch& batch, ThreadPool& pool,
    const std::function<bool()>& give_way);

}  // namespace zelvik::core
