#pragma once
// The editor screen's working panels and floating settings windows: the Lens System window in
// the right panel, the lens cross-section view under the flare view, the "Starburst Settings",
// "Glow Settings" and "OpenFX" windows with their backups, the lens-view pick and the request
// for the selected ghost's rays. The frame (editor_app.cpp) calls these in its fixed order; every
// edit goes through the session's request_preview_update, and end_frame makes a gesture one
// undo entry.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "gui/app/editor_session.hpp"
#include "gui/ui/toolkit.hpp"
#include "gui/widgets/lens/camera.hpp"
#include "gui/widgets/lens/pipeline.hpp"
#include "gui/widgets/lens_system_controls.hpp"
#include "gui/widgets/render_settings/post_process_windows.hpp"

namespace zelvik::gui {

// The lens view's GPU side as the window provides it. Without one (tests, no GPU) the view draws
// its controls but no picture, and clicks pick nothing.
struct LensViewGpu {
  // Builds the view's pipelines and buffers; runs on the session's preparation thread.
  std::function<std::expected<std::shared_ptr<lens::LensViewResources>, std::string>()> create;
  std::function<void(std::vector<gpu::CommandBuffer>)> submit;
  // The toolkit image of a texture view (null when it cannot be shown).
  std::function<ImTextureID(const gpu::TextureView&)> show;
};

// Where the preparation thread leaves the lens view's resources for the GUI thread.
struct LensViewSlot {
  std::mutex mutex;
  std::shared_ptr<lens::LensViewResources> resources;
};

// The panels' and windows' state of one open document.
struct EditorPanels {
  bool starburst_window_open = false;
  bool glow_window_open = false;
  bool openfx_window_open = false;
  render_settings::PostProcessWindow<core::StarburstSettings> starburst;
  render_settings::PostProcessWindow<core::GlowSettings> glow;
  widgets::AutomaticControlsState automatic_controls;
  bool element_picked = false;
  lens::LensViewState lens_view;
  std::shared_ptr<LensViewSlot> lens_gpu_slot;
  std::shared_ptr<lens::LensViewResources> lens_gpu;
  // Frames the lens view waits, once it has its resources, before it draws its first picture:
  // the first frame with the views paints every panel, the next the flare view.
  int lens_start_frames = 0;
  // The composite shown in the view, redrawn only when the view's scene changed or its size did.
  std::optional<gpu::TextureView> lens_image;
  std::array<std::uint32_t, 2> lens_image_size{0, 0};
  lens::PickChannel::Sender pick_sender;
  lens::PickChannel::Receiver pick_receiver;
  // The selected ghost's rays as the lens view draws them, and the engine's paths they came from.
  std::vector<lens::RayPath> rays;
  std::optional<std::vector<RayPath>> rays_from;

  EditorPanels();
};

// Installs the lens view's preparation into a new session's inputs (unless the inputs bring
// their own) and gives the panels a fresh slot for its resources.
// The flare view's resources are prepared on the same thread; their slot (for the session) is
// returned, none when the inputs bring no device.
std::shared_ptr<flare_view::PreparedFlareView> prepare_lens_view(
    EditorPanels& panels, const std::optional<LensViewGpu>& gpu, EditorSessionInputs& inputs);

// The right panel's body: the Lens System window and its Automatic Controls windows.
void draw_lens_system_side(ui::Toolkit& toolkit, EditorSession& session, EditorPanels& panels,
                           Instant now);

// The lens view child's body: the cross-section, its camera and ray controls, the pick request.
void draw_lens_view_area(ui::Toolkit& toolkit, EditorSession& session, EditorPanels& panels,
                         const std::optional<LensViewGpu>& gpu);

// Opens the settings windows that the flare view's toolbar asked for this frame.
void open_requested_settings_windows(EditorSession& session, EditorPanels& panels);

// "Starburst Settings", "Glow Settings" and (with host clips) "OpenFX", each only while open.
void draw_settings_windows(ui::Toolkit& toolkit, EditorSession& session, EditorPanels& panels,
                           Instant now);

// A pick of the lens view selects its element (or nothing).
void take_lens_view_pick(EditorSession& session, EditorPanels& panels);

// Asks the engine for the rays of the selected ghost when what is shown or asked for is not
// what the lens view wants now; drops them when no ghost is selected.
void request_selected_ghost_rays(ui::Toolkit& toolkit, EditorSession& session);

}  // namespace zelvik::gui
