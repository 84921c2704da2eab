#pragma once
// The editor's engine thread: it takes one `WorkerTask` after the other from the job channel,
// validates the task's copy of the document, checks its ghost lists against the paths of the
// lens and answers the job with one or more `EngineResult`s. Previews stay on the GPU (the
// result shares the output texture with the viewer); thumbnails are read back.
//
// The thread owns its frame renderer (with the ghost tracer), render size and texture cache; it
// ends when the GUI drops either end of its channels, after the task it is working on.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/model/ghost_setup.hpp"
#include "core/render/frame_renderer.hpp"
#include "core/sim/mesh/ghost_mesh_batch.hpp"
#include "core/sim/tracer/ghost_tracer.hpp"
#include "gui/engine/channel.hpp"
#include "gui/engine/engine_types.hpp"
#include "platform/gpu/device.hpp"
#include "platform/gpu/instance.hpp"

namespace zelvik::gui {

inline constexpr std::string_view engine_log_target = "zelvik_gui::worker";

// Identifies a host image cheaply enough to run for every task: a hash of the pixel bits with
// the size and the mapping's bits.
struct HostTextureKey {
  std::uint64_t hash = 0;
  std::array<std::uint32_t, 4> mapping_bits{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const HostTextureKey&) const = default;
};
std::expected<HostTextureKey, std::string> host_texture_key(const core::HostTexture& texture);

// What the renderer's texture slots hold, so that an unchanged host image is not converted and
// uploaded again.
struct ApertureInputCache {
  std::optional<HostTextureKey> iris;
  std::optional<HostTextureKey> dirtmap;
  enum class Barrel { None, Default, Custom } barrel = Barrel::None;
  std::optional<HostTextureKey> barrel_key;
  bool barrel_known = false;  // false until the first task sets the slot
};

// What the engine is busy with, for the viewer to say while it has no image yet.
enum class EngineStage : std::uint8_t { Preparing, CompilingShaders, Rendering, Idle };
// The short text the flare view shows for a stage; none for Idle.
const char* engine_stage_text(EngineStage stage);

// Counted for tests and benchmarks; the stage is read by the GUI.
struct EngineCounters {
  std::atomic<std::uint64_t> texture_uploads{0};
  std::atomic<std::uint64_t> tasks{0};
  std::atomic<std::uint64_t> display_copies{0};
  // Times a task set the renderer's scene (a task of the scene set last keeps it, and with it
  // the Standard trace scene it prepared).
  std::atomic<std::uint64_t> scene_sets{0};
  // Starburst patterns made ahead of the first preview while the engine waited for it.
  std::atomic<std::uint64_t> starbursts_prepared{0};
  std::atomic<EngineStage> stage{EngineStage::Preparing};
};

// The window's device, when the engine renders on a device of its own: the driver then runs the
// engine's work beside the window's frames instead of before their presentation, and each image
// the viewer gets is a copy on this device.
struct DisplayDevice {
  gpu::Device device;
  gpu::Queue queue;
};
// Makes the engine's own device (on the engine thread, which then waits for nothing but it).
using EngineDeviceFactory = std::function<std::expected<gpu::Device, std::string>()>;

// A device on an adapter like `like` (same name, vendor, device and driver) of a Vulkan
// instance of its own, made on the calling thread. The software driver starts a device's
// drawing threads, and an instance's compute threads, on the thread that makes them; they take
// its scheduling priority, so an engine thread of low priority keeps all of its driver's work
// below the window's.
std::expected<gpu::Device, std::string> device_on_own_instance(
    const gpu::AdapterInfo& like,
    const std::function<gpu::DeviceDescriptor(const gpu::Adapter&)>& descriptor);

// How far below the window's threads the engine's run (a nice value added to the thread's own,
// 0-19). ZELVIK_EDITOR_ENGINE_NICE overrides it.
inline constexpr int kEngineNice = 5;
// The setting's value: unset or empty gives the default, anything but a whole number from 0 to
// 19 none (the engine then warns and keeps the default).
std::optional<int> engine_nice_from(const char* text);
// Lowers the calling thread's scheduling priority by `nice` (threads it starts inherit it).
// False when the system refuses.
bool lower_thread_priority(int nice);

// The renderer's images copied to the window's device. Each goes into a texture other than the
// one published last (which the viewer shows), preferring one of the image's size, so that a
// quick preview and the settled previews of another size that follow it reuse their textures
// instead of making fresh ones. The upload is submitted at once, so the window's device copies
// it in a submission of its own rather than within the window's next frame.
class DisplayCopies {
 public:
  DisplayCopies(gpu::Device render_device, DisplayDevice display);
  std::expected<PreviewTexture, std::string> publish(const gpu::Texture& source,
                                                     std::uint32_t width, std::uint32_t height);

 private:
  // The slot the next image of this size and format goes into.
  std::size_t slot_for(std::uint32_t width, std::uint32_t height, gpu::TextureFormat format) const;

  gpu::Device render_;
  DisplayDevice display_;
  gpu::Buffer readback_;
  std::uint64_t readback_bytes_ = 0;
  std::array<std::optional<PreviewTexture>, 3> slots_;
  // When each slot was last written (0: never), and the slot published last.
  std::array<std::uint64_t, 3> written_{};
  std::uint64_t publishes_ = 0;
  std::optional<std::size_t> last_;
};

// The ghost lists to run a job with, or the refresh the GUI must make first.
using GhostCheck = std::variant<core::GhostSetups, results::GhostRefreshRequired>;
GhostCheck check_task_ghost_setups(const core::GhostPathCounts& paths, const WorkerTask& task);

// Brightness of each traced ghost: the largest colour channel of its vertices that pass the
// iris (none given: all pass), ordered brightest first, ties by ascending path id.
struct GhostScore {
  std::uint64_t path_id = 0;
  float score = 0.0f;
  core::GhostKind kind = core::GhostKind::Lens;
};
std::vector<GhostScore> score_ghosts(const core::GhostMeshBatch& batch,
                                     const std::optional<core::IrisParameters>& iris);
bool compare_ghost_scores(const GhostScore& a, const GhostScore& b);
// Moves the named ghosts of `list` to the front in the order of `sorted`.
void reorder_by_scores(std::vector<core::GhostSetup>& list, const std::vector<GhostScore>& sorted);

// The ghosts a trace runs, cut into slices of at most `ghosts_per_slice` (0 counts as 1): the
// leading `render_count` entries of the lens list, then those of the lens-body list, in order.
// Traced one after the other and appended, the slices give the batch of the whole list; between
// them the engine looks for a newer task (within them the trace gives way to one too).
std::vector<core::GhostSetups> ghost_trace_slices(const core::GhostSetups& ghosts,
                                                  std::size_t ghosts_per_slice);
inline constexpr std::size_t kPickTraceSlice = 8;

// The document of a task whose previews render with the Standard renderer, as a preset in the
// renderer's convention (for warm_standard_frame); none for a thumbnail or a Legacy document.
std::optional<core::RenderPreset> standard_warm_preset(const WorkerTask& task);

// The 8-bit value of a linear channel under a display gamma.
std::uint8_t encode_thumbnail_channel(float linear, float gamma);

class PreviewEngine {
 public:
  // With `display`, the device given is the engine's own and results carry copies on `display`.
  PreviewEngine(gpu::Device device, gpu::Queue queue, Receiver<WorkerTask> jobs,
                Sender<EngineResult> results, std::shared_ptr<EngineCounters> counters = {},
                std::optional<DisplayDevice> display = {});
  // Serves tasks, `first` first, until a channel closes. `warming` (a thread filling the
  // renderer's caches for the first task) is waited for before the first render.
  void run(std::optional<WorkerTask> first = {}, std::jthread warming = {});

 private:
  bool run_task(WorkerTask task);  // false: the result channel is closed
  bool send(EngineResult result);
  bool fail(const WorkerTask& task, std::string title, std::string message);
  bool render_progressive(WorkerTask& task, const core::GhostSetups& lists);
  bool render_settled(WorkerTask& task, const core::GhostSetups& lists);
  bool sort_ghosts(WorkerTask& task, const core::GhostSetups& lists, core::GhostKind kind);
  bool render_thumbnail(WorkerTask& task, const jobs::GenerateThumbnail& job);
  // True when the targets changed size.
  std::expected<bool, std::string> ensure_render_size(std::uint32_t width, std::uint32_t height);
  std::expected<void, std::string> aperture_inputs(const WorkerTask& task);
  std::expected<core::GhostSetups, std::string> expanded_ghosts(const WorkerTask& task,
                                                                const core::GhostSetups& lists);
  // The image as the viewer gets it: the renderer's own target, or a copy of it.
  std::expected<PreviewTexture, std::string> shown_output();
  bool preview_failed(const WorkerTask& task, const core::PreviewError& error);
  // Traces the owed pick geometry in slices and sends it; a newer task waiting cuts it short,
  // once the ghosts under way are traced (it stays owed). False: the result channel is closed.
  bool trace_owed_pick();

  Receiver<WorkerTask> jobs_;
  Sender<EngineResult> results_;
  std::shared_ptr<EngineCounters> counters_;
  core::FrameRenderer renderer_;
  std::array<std::uint32_t, 2> size_{1, 1};
  ApertureInputCache cache_;
  // The geometry buffer holds something else than the last Legacy preview's trace (nothing yet,
  // a thumbnail's or a sort's trace): the next Legacy preview traces again.
  bool legacy_geometry_stale_ = true;
  std::optional<WorkerTask> next_;
  std::jthread warming_;
  std::optional<DisplayCopies> copies_;
  // A settled Standard preview's pick geometry is traced on the CPU after its image is sent.
  // A newer task goes first; the trace is made once the engine has nothing else to do, for the
  // ghosts of the last preview and named by the last task (what the window asks for then). A
  // retracing preview drops it: its own settled image owes a new one.
  struct OwedPick {
    std::uint64_t task_id = 0;
    core::GhostSetups ghosts;
  };
  std::optional<OwedPick> owed_pick_;
  // The scene set by the last task is the document's (not a thumbnail's).
  bool scene_is_document_ = false;
  // What the renderer's scene was last set from (none: unknown, as after a thumbnail's scene).
  struct SceneInputs {
    std::vector<core::Element> elements;
    core::RenderSettings settings;
    bool iris_texture = false;
  };
  std::optional<SceneInputs> scene_inputs_;
  // Sets the renderer's scene from the task unless it was last set from the same inputs.
  std::expected<void, core::TraceInputError> set_task_scene(const WorkerTask& task);
  // Before the first preview, while no task waits: its starburst pattern is made ahead.
  void prepare_first_preview();
  bool previewed_ = false;  // a preview was asked for, or its starburst made ahead
};

// The thread body: lowers its own priority (by ZELVIK_EDITOR_ENGINE_NICE or `kEngineNice`),
// builds the renderer and serves tasks. With `own_device`, it renders on the device the factory
// makes and copies each image to `device`; when the factory fails, it renders on `device`
// itself.
void engine_worker_loop(gpu::Device device, gpu::Queue queue, Receiver<WorkerTask> jobs,
                        Sender<EngineResult> results, std::shared_ptr<EngineCounters> counters = {},
                        EngineDeviceFactory own_device = {});

}  // namespace zelvik::gui
