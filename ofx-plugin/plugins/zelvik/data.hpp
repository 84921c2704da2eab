#pragma once
// The record each effect instance owns, reachable through the instance's OfxPropInstanceData.

#include "core/model/preset.hpp"
#include "ofx-plugin/ofx/host.hpp"
#include "ofx-plugin/plugins/zelvik/usd_lights/diagnostics.hpp"
#include "ofx-plugin/plugins/zelvik/usd_lights/occlusion.hpp"
#include "protocol/editor_protocol.hpp"

#include "platform/ipc/child_process.hpp"
#include "protocol/worker_request.hpp"
#include "protocol/worker_response.hpp"
#include "usd/scene_reader.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelvik::ofx_plugin {

// The occluder hierarchy of one scene state, time code and untagged policy; of every time code
// of that state when the geometry is not animated.
struct OccluderCache {
  std::optional<double> time;  // of the occluder query; none for the stage's default time
  bool time_varying = true;
  std::shared_ptr<const OccluderScene> scene;
  std::uint64_t reader_id = 0;
  std::uint64_t revision = 0;
  bool untagged_occluders = false;
};

// The USD scene import's part of the instance.
struct UsdImportState {
  // The reader of the scene file the instance renders; its scene_path() is canonical.
  std::optional<usd::scene::SceneReader> reader;
  // Set by "Reload USD"; the next USD render rereads the scene and clears it.
  bool reload_requested = false;
  // Shared with every reader this instance starts.
  usd::scene::RevisionCounter revision = usd::scene::make_revision_counter();
  std::optional<OccluderCache> occluders;
  std::uint64_t occluder_builds = 0;  // hierarchies built, for tests and benchmarks
  ReportedDiagnostics diagnostics;
};

// The node's render preset as last decoded, with the parameter text it came from: a preset is
// decoded when the text changes, not on every frame. A text that does not decode keeps its error.
struct BakedPresetCache {
  std::string text;
  ofx::Result<core::RenderPreset> preset;
};

struct InstanceData {
  UsdImportState usd_state;
  // Host inputs of the last render, offered to the editor's next session.
  std::optional<editor::EditorHostContext> editor_context;
  // The plug-in bundle directory as the host found it.
  std::filesystem::path bundle_path;
  std::optional<ipc::ChildProcess> worker_process;
  std::optional<ipc::Sender<worker::protocol::WorkerRequest>> worker_requests;
  std::optional<ipc::Receiver<worker::protocol::WorkerResponse>> worker_responses;
  std::uint64_t worker_generation = 0;
  std::optional<ipc::Sender<editor::HostRequest>> editor_requests;
  std::optional<ipc::Receiver<editor::EditorMessage>> editor_messages;
  std::uint64_t editor_session_counter = 0;
  std::optional<ipc::ChildProcess> editor_process;
  // A failed render's error is shown on the node until a render succeeds.
  bool render_failure_shown = false;
  std::optional<BakedPresetCache> baked_preset;
};

ofx::Result<InstanceData*> get_instance_data(const ofx::CallContext& ctx, const void* instance);

// How long a child whose channel has just closed may take to end before it counts as alive: a
// process closes its descriptors a moment before the system reports its end.
inline constexpr std::chrono::seconds kChildExitGrace{2};

// "<who> exited (killed by signal 9)" when the child has ended or ends within `grace` (it is
// reaped then); std::nullopt while it runs.
std::optional<std::string> child_exit_text(ipc::ChildProcess& child, std::string_view who,
                                           std::chrono::steady_clock::duration grace);

// Drops both worker channel ends and kills and reaps the worker, so the next render starts anew.
void reset_worker(InstanceData& data);

// How long a worker asked to shut down may take to end before it is killed.
inline constexpr std::chrono::seconds kWorkerShutdownLimit{10};

// Stops the instance's child programs and its USD reader; runs before the record is freed.
void shutdown_children(InstanceData& data,
                       std::chrono::steady_clock::duration worker_limit = kWorkerShutdownLimit);

}  // namespace zelvik::ofx_plugin
