#pragma once
// The editor's central flare view: the viewer toolbar, the preview placed by pan and zoom over
// the host's plate, the light cursor and the status card, and every pointer gesture on the image
// (moving the light, panning, zooming, temporary sensor-window changes, picking ghosts by click
// and by Shift-hover). The GPU side is flare_view_gpu.hpp; the toolbar is viewer_toolbar.hpp.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/model/render_settings.hpp"
#include "core/util/environment.hpp"
#include "gui/app/editor_session.hpp"
#include "gui/colour/colour_matrices.hpp"
#include "gui/colour/ocio_config_loading.hpp"
#include "gui/dialogs/file_dialog.hpp"
#include "gui/picking/flare_view_picking.hpp"
#include "gui/ui/toolkit.hpp"
#include "gui/widgets/flare_view/flare_view_gpu.hpp"

namespace zelvik::gui::flare_view {

inline constexpr float kMinZoom = 0.03125f;
inline constexpr float kMaxZoom = 64.0f;
inline constexpr float kTiny = 1.1920929e-7f;  // 2^-23

// The viewer's framing and colour-space choice, for the life of an editor session.
struct FlareViewState {
  std::array<float, 2> image_center{0, 0};  // view units
  float image_width = 15.0f;
  float image_height = 15.0f;  // recomputed every frame
  std::array<float, 2> pan{0, 0};
  float zoom = 0.2f;
  core::WorkingColorSpace viewing_color_space = core::WorkingColorSpace::LinearRec709;
};

// Everything the flare view keeps between frames of one editor session.
struct FlareViewPanel {
  FlareViewState view;
  colour::OcioViewState ocio;
  std::optional<colour::OcioConfigInfo> ocio_config;
  bool ocio_window_open = false;
  // Open flags of the windows the toolbar opens.
  bool starburst_window_open = false;
  bool glow_window_open = false;
  bool openfx_window_open = false;
  std::shared_ptr<FlareViewResources> gpu;
  // The resources came this frame, the editor's first with the views: its panels are laid out
  // for the first time and the view's area changes in the next, so the view paints from then on.
  bool gpu_new = false;
  std::optional<std::string> gpu_error;  // the view's resources could not be made
  std::optional<std::string> format_warning;
  // Which host clip the plate was uploaded from (the host request and the clip's identity).
  bool plate_checked = false;
  std::optional<std::uint64_t> uploaded_session;
  const void* uploaded_clip = nullptr;
  float status_fade = 0.0f;
  double last_time = -1.0;
};

// The toolkit's frame time on the session's clock.
inline Instant frame_instant(const ui::Toolkit& toolkit) {
  return Instant{} + std::chrono::duration_cast<SteadyClock::duration>(
                         std::chrono::duration<double>(toolkit.time()));
}

// What one frame of the view reads. The document is edited in place by the gestures and the
// toolbar; everything else is only read.
struct FlareViewInputs {
  DocumentState& doc;
  const std::optional<HostInputs>& host_inputs;
  const ViewerColourState& colour;
  const std::optional<PreviewTexture>& display_texture;
  // Changes with every engine result (EditorSession::engine_results).
  std::uint64_t display_generation = 0;
  const std::optional<TraceInputProblem>& engine_problem;
  const EngineCounters* engine_counters = nullptr;
  const std::vector<GhostSelectionMesh>& pick_geometry;
  std::array<std::uint32_t, 2> preview_render_size{0, 0};
};

// The inputs of `session`'s view, read this frame.
FlareViewInputs flare_view_inputs(EditorSession& session);

// What one frame of the view asks of the session: its edits, the preview size it shows now (the
// session follows it with a Redraw when it changed), the display transform the viewer shows, and
// whether the host's plate stops being displayed because the view holds none.
struct FlareViewReport {
  ChangeReport change;
  std::array<std::uint32_t, 2> render_size{0, 0};
  DisplayTransform display_transform = DisplayTransform::Gamma22;
  bool hide_format_texture = false;
};

// What the panel needs from the application around it.
struct FlareViewServices {
  core::EnvLookup env;                                // where the session settings live
  dialogs::FileDialogService* file_dialog = nullptr;  // "Load config..."
};

// ---- the panel's arithmetic, also used by the tests ----

// The sensor's height in millimetres from its width, format ratio and height scale.
float sensor_height_mm(const core::SensorWindow& window);
// The image's width / height: the plate's when the host's plate sets the resolution, else the
// sensor's (1 for a flat sensor).
float image_aspect(const core::SensorWindow& window,
                   const std::optional<std::array<std::uint32_t, 2>>& plate);
// (a / zoom, 1 / zoom), a = view width / height (1 when the height is not positive).
std::array<float, 2> view_half_extent(std::array<float, 2> area_size, float zoom);

// Linear colour to the toolkit's sRGB-encoded 8-bit colour, channels clamped to [0, 1].
std::array<std::uint8_t, 4> linear_to_srgb8(const std::array<float, 3>& linear);
// The three background colours of the view in the dark or light theme.
std::array<std::array<std::uint8_t, 4>, 3> view_background_colours(bool dark);
// Where the screen-space light's image point sits in the view area (points).
std::array<float, 2> light_screen_point(const FlareViewState& view, std::array<float, 2> light,
                                        std::array<float, 2> area_center,
                                        std::array<float, 2> area_size);

// The gestures' effect of one frame's pointer movement (dx, dy in points) on the document and
// the view. kx and ky are view units per point.
std::array<float, 2> view_units_per_point(std::array<float, 2> area_size, float zoom);
void pan_view(FlareViewState& view, std::array<float, 2> area_size, float dx, float dy);
void zoom_view(FlareViewState& view, float dx, float dy);
void move_light(core::RenderSettings& settings, const FlareViewState& view,
                std::array<float, 2> area_size, float dx, float dy);

// The callback record of one frame (without the plate fields, which come from the host).
FlareViewCallback build_flare_view_callback(const FlareViewState& view,
                                            core::WorkingColorSpace working,
                                            std::array<float, 2> area_size, bool dark,
                                            DisplayTransform display_transform);

// ---- the editor's entry points ----

// The colour management of a new session: the configuration named by the OCIO variable, with
// the saved choices where the configuration offers them.
ViewerColourState ocio_colour_management(const std::optional<std::string>& ocio,
                                         const OcioSessionSettings& saved);

// The panel of `session`, made on first use.
FlareViewPanel& flare_view_panel(EditorSession& session);

// The flare view's resources as the session's GPU-preparation thread built them, with the lens
// view's; the GUI thread takes them once the views are ready.
struct PreparedFlareView {
  std::mutex mutex;
  std::shared_ptr<FlareViewResources> resources;
  std::optional<std::string> error;
};

// The texture format the flare view is painted into (shown as a toolkit image).
inline constexpr gpu::TextureFormat kFlareImageFormat = gpu::TextureFormat::Rgba8Unorm;

// Builds the view's resources; safe on any thread (the preparation thread runs it). With
// `warm_up` they draw once into a small image (FlareViewResources::warm_up); true when they did.
bool prepare_flare_view_resources(PreparedFlareView& slot, gpu::Device device,
                                  bool warm_up = false);

// Once the session's GPU views are ready: takes the view's resources from the preparation (or
// makes them, for a session without one), shows the placeholder, uploads the host's plate and
// builds the OpenColorIO program. Does nothing the second time.
void prepare_flare_view(EditorSession& session, FlareViewPanel& panel);

// The host's plate is uploaded again in the next frame (the OpenFX window changed its inputs).
void reupload_host_plate(EditorSession& session);

// Draws the toolbar strip and the view into the rest of the current window, handles the
// frame's gestures on the document and paints the view; returns what the frame asks of the
// session.
FlareViewReport draw_flare_view(ui::Toolkit& toolkit, const FlareViewInputs& in,
                                FlareViewPanel& panel, const FlareViewServices& services);

// Hands a frame's report to the session: the display choices, the preview size, then the edits.
void apply_flare_view_report(EditorSession& session, const FlareViewReport& report, Instant now);

// The editor's central flare view in one call: prepares the panel of the session, then draws it.
void draw_editor_flare_view(ui::Toolkit& toolkit, EditorSession& session,
                            const FlareViewServices& services);

}  // namespace zelvik::gui::flare_view
