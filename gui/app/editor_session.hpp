#pragma once
// One editor session: the document with its undo history, the preview scheduler, the engine
// thread with its channels and the GPU-preparation thread, and the session's starting values.
// Everything here runs on the GUI thread except the two threads it owns; both are joined when
// the session is dropped (its channels are closed first, so the engine ends after its task).
//
// The editor screen drives it once per frame with `frame_step` and reports panel edits with
// `request_preview_update`; see gui/app/README.md.

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gui/app/app_types.hpp"
#include "gui/app/document_state.hpp"
#include "gui/app/preview_scheduler.hpp"
#include "gui/engine/engine.hpp"
#include "gui/session/settings_file.hpp"
#include "platform/gpu/device.hpp"

namespace zelvik::gui::flare_view {
struct FlareViewPanel;
struct PreparedFlareView;
}  // namespace zelvik::gui::flare_view

namespace zelvik::gui {

// The viewer's colour-management state as the session sets it up.
struct ViewerColourState {
  DisplayTransform display_transform = DisplayTransform::Gamma22;
  std::string viewing_color_space = "Linear Rec.709";
  bool configured = false;  // an OpenColorIO configuration was loaded
  std::optional<std::string> config_path;
  std::optional<std::string> source_color_space;
  std::optional<std::string> display;
  std::optional<std::string> view;
  std::optional<std::string> error_text;     // a configuration that failed to load
  std::optional<std::string> failed_config;  // the configuration `error_text` is about
};

// Reads the `OCIO` variable's value (none: unset) once per session with the saved choices. The
// colour bridge plugs in here; `raw_colour_management` is the stand-in without it.
using ColourManagementLoader = std::function<ViewerColourState(
    const std::optional<std::string>& ocio, const OcioSessionSettings& saved)>;

// No configuration, no error: the viewer shows the raw view with its gamma choice. A saved
// OpenColorIO choice falls back to Gamma22 because nothing is configured.
ViewerColourState raw_colour_management(const std::optional<std::string>& ocio,
                                        const OcioSessionSettings& saved);

struct FlareViewFraming {
  std::array<float, 2> position{0, 0};
  std::array<float, 2> target{0, 0};
  float visible_width = 15.0f;
  float visible_height = 15.0f;
  float view_scale = 0.2f;
};
float flare_view_visible_height(const core::SensorWindow& window);

enum class GpuViewState { Preparing, Ready, Failed };

struct RetryMarker {
  std::uint64_t task_id = 0;
  EngineJob job;
};

inline constexpr const char* kEngineStoppedTitle = "Preview engine stopped";

struct EditorSessionInputs {
  core::Preset preset;
  DocumentOrigin origin;
  std::optional<HostInputs> host_inputs;
  GuiSessionSettings settings;      // as loaded at session start
  std::optional<std::string> ocio;  // the OCIO variable
  ColourManagementLoader colour = raw_colour_management;
  // The window's GPU device and queue, shared with the engine thread.
  std::optional<gpu::Device> device;
  std::optional<gpu::Queue> queue;
  // The engine's own device on the same adapter (none: the engine renders on the window's).
  EngineDeviceFactory engine_device;
  // The lens view's pipeline preparation, run on the session's second thread; none: ready.
  std::function<std::expected<void, std::string>()> prepare_gpu_views;
  // Tests and tools: an engine body in place of the GPU engine (run on the engine thread).
  std::function<void(Receiver<WorkerTask>, Sender<EngineResult>)> engine_body;
  // Wakes the window, on the engine's thread, when a result comes (none: the session looks
  // in every `kInFlightRepaint` while the engine works; with it, every `kInFlightPoll`).
  std::function<void()> wake_window;
  std::shared_ptr<EngineCounters> engine_counters;
};

class EditorSession {
 public:
  EditorSession(EditorSessionInputs inputs, Instant now);
  ~EditorSession();
  EditorSession(const EditorSession&) = delete;
  EditorSession& operator=(const EditorSession&) = delete;

  // ---- the per-frame entry ----
  // Takes in at most one engine result, notices a stopped engine, runs the scheduler and
  // returns the repaint the frame must ask for (none: no timed repaint needed).
  RepaintRequest frame_step(Instant now);
  // The end of the frame: the frame's edits become an undo entry.
  void end_frame(FramePointer pointer) { end_of_frame_snapshot(doc, pointer); }

  // ---- edits ----
  void request_preview_update(ChangeReport report, Instant now);
  // Benchmarks: once the preview has settled (the first image shown, nothing in flight or
  // pending), moves the light a step sideways as a drag would and logs the times to the first
  // image and to the settled image after it. False while it waits or an edit is being timed.
  bool timed_light_edit(Instant now);
  // The flare view shows a preview of `size` now; a new size asks for a Redraw.
  void follow_view_render_size(std::array<std::uint32_t, 2> size);
  bool undo();
  bool redo();
  std::uint64_t sort_ghosts_by_brightness(core::GhostKind kind);
  // A thumbnail for a save; the save waits for this task (result in `take_thumbnail`).
  std::uint64_t request_thumbnail(DisplayTransform transform, std::uint32_t width = 270,
                                  std::uint32_t height = 210);
  std::optional<results::Thumbnail> take_thumbnail();
  // The renderer choice changed: forget what the scheduler knew about the other renderer.
  void renderer_changed();

  // ---- engine jobs ----
  WorkerTask build_preview_job(EngineJob job) const;
  // The size a preview is rendered at: the host's plate when it sets the resolution, else the
  // sensor window's format; the Standard renderer scales it by `preview_scale`.
  std::array<std::uint32_t, 2> preview_render_size() const;
  std::uint64_t send_job(EngineJob job);
  // Applies one engine result (after the acceptance test); true when it was applied.
  bool apply_engine_result(EngineResult result, Instant now);
  bool engine_stopped() const { return link.engine_stopped; }
  // The engine's first image of this document is in (the flare view shows it from this frame).
  bool first_image_shown() const { return first_image_shown_; }
  // The selected-ghost ray request the lens view stands for now: the effective selection with
  // the ray settings; none without a visible selected ghost.
  std::optional<SelectedGhostVizRequest> wanted_ray_viz() const;

  // ---- state the screen reads and writes ----
  DocumentState doc;
  PreviewScheduler scheduler;
  EngineLink link;
  EditorPreviewParams preview_params;
  bool render_all_body_ghosts = false;
  float preview_scale = 1.0f;
  RayVizSettings ray_settings;
  ViewerColourState colour;
  FlareViewFraming framing;
  std::optional<HostInputs> host_inputs;
  GpuViewState gpu_view = GpuViewState::Preparing;
  std::optional<std::string> gpu_view_error;
  std::optional<TraceInputProblem> engine_problem;
  std::optional<RetryMarker> retry_marker;
  std::optional<std::uint64_t> thumbnail_task;  // the pending save's thumbnail job
  // What the engine last gave the viewer.
  std::optional<PreviewTexture> display_texture;
  // The engine's results taken so far: each may have brought a new image, also in the texture
  // already shown (the viewer paints again when this changes).
  std::uint64_t engine_results = 0;
  // The engine's counters and stage (always set), read by the viewer before its first image.
  std::shared_ptr<EngineCounters> engine_counters;
  std::vector<GhostSelectionMesh> pick_geometry;
  std::vector<DrawSummary> draw_summaries;
  std::optional<std::vector<RayPath>> ray_viz;
  std::optional<SelectedGhostVizRequest> ray_viz_request;
  // The window's GPU device, for the views (none without a GPU).
  std::optional<gpu::Device> gpu_device;
  // The flare view's state, made by the view on first use and dropped with the session.
  std::shared_ptr<flare_view::FlareViewPanel> flare_view;
  // Where the GPU-preparation thread leaves the flare view's resources (none: the view makes
  // them itself once the views are ready).
  std::shared_ptr<flare_view::PreparedFlareView> prepared_flare_view;

 private:
  Instant opened_at_;
  bool first_image_shown_ = false;
  std::uint64_t edits_timed_ = 0;
  bool awaited(std::uint64_t id) const;
  GhostFilterState current_filter_state() const;
  void install_ghost_lists(core::GhostSetups setups);
  void send_retrace_after_lists(Instant now);
  void mark_engine_stopped();

  // What a recent preview task was sent for: the ghosts it draws and the rays it traces.
  struct SentPreview {
    std::uint64_t task_id = 0;
    GhostFilterState filter;
    std::optional<SelectedGhostVizRequest> ray_viz;
    PreviewIntent intent = PreviewIntent::FinalSettle;
  };
  // A timed edit: its time and the first task that answers it.
  struct TimedEdit {
    Instant at;
    std::uint64_t first_task = 0;
    bool first_shown = false;
  };
  std::optional<TimedEdit> timed_edit_;
  Receiver<std::expected<void, std::string>> gpu_result_;
  std::deque<SentPreview> sent_previews_;
  std::optional<results::Thumbnail> thumbnail_;
  std::jthread gpu_thread_;
  std::jthread engine_thread_;
};

}  // namespace zelvik::gui
