#pragma once
// The messages between the GUI thread and the editor's engine thread: the task the GUI sends
// (one job with its own copy of the document inputs) and the results that answer it, each
// naming its task by id. Both are moved between the threads, never serialised.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/model/ghost_setups.hpp"
#include "core/model/host_texture.hpp"
#include "core/model/lens_system.hpp"
#include "core/model/render_settings.hpp"
#include "gui/editing/ghost_selection.hpp"
#include "gui/editing/preview_update.hpp"
#include "gui/engine/ray_viz.hpp"
#include "gui/engine/trace_input_messages.hpp"
#include "gui/session/settings_file.hpp"  // DisplayTransform
#include "platform/gpu/resources.hpp"

namespace zelvik::gui {

enum class PreviewIntent : std::uint8_t { ProgressiveInteractive = 0, FinalSettle = 1 };

// The quick Standard preview that answers an edit at once: a quarter of the settled preview's
// trace grid side (a sixteenth of its rays) and sixteen times as many ghosts in a batch (each
// batch then holds about as many records), so that it is drawn in one go; the settled preview
// follows.
struct QuickPreview {
  std::uint32_t pixel_budget = 1;
  std::uint32_t ghost_batch_size = 1;
};
QuickPreview quick_preview(std::uint32_t settled_budget, std::uint32_t ghost_batch_size);
// The size a quick preview of a `width` x `height` preview renders at: halved (each side rounded
// up) as long as both sides of the half keep at least kQuickPreviewMinSide pixels. The flare view
// shows the whole frame in a panel about that size, so the quick image looks there much as a full
// one would, while its draws, image passes and copy to the window handle a quarter of the pixels.
inline constexpr std::uint32_t kQuickPreviewMinSide = 480;
std::array<std::uint32_t, 2> quick_preview_size(std::uint32_t width, std::uint32_t height);

const char* debug_name(PreviewUpdate update);
const char* debug_name(PreviewIntent intent);
const char* debug_name(DisplayTransform transform);
// The display gamma a thumbnail is encoded with (an OCIO view counts as 2.2).
float thumbnail_gamma(DisplayTransform transform);

namespace jobs {
struct RefreshGhosts {
  bool operator==(const RefreshGhosts&) const = default;
};
struct RenderPreview {
  PreviewUpdate update = PreviewUpdate::Retrace;
  PreviewIntent intent = PreviewIntent::FinalSettle;
  bool operator==(const RenderPreview&) const = default;
};
struct SortGhostsByBrightness {
  core::GhostKind kind = core::GhostKind::Lens;
  bool operator==(const SortGhostsByBrightness&) const = default;
};
struct ComputeSelectedRayViz {
  SelectedGhostVizRequest request;
  bool operator==(const ComputeSelectedRayViz&) const = default;
};
struct GenerateThumbnail {
  std::uint32_t width = 270;
  std::uint32_t height = 210;
  DisplayTransform display_transform = DisplayTransform::Gamma22;
  bool operator==(const GenerateThumbnail&) const = default;
};
}  // namespace jobs

using EngineJob =
    std::variant<jobs::RefreshGhosts, jobs::RenderPreview, jobs::SortGhostsByBrightness,
                 jobs::ComputeSelectedRayViz, jobs::GenerateThumbnail>;

// For logs: the variant's name with its fields in braces, e.g.
// RenderPreview { update: Retrace, intent: FinalSettle }.
std::string debug_string(const EngineJob& job);

// The GPU preview tracer's settings as the editor keeps them: three values only the editor's
// panel reads, then the record handed unchanged to the tracer (its refinement switch is taken
// from the render settings when a task is built).
struct StandardPreviewParams {
  std::uint32_t scout_grid_limit = 128;
  std::uint32_t scout_samples_per_cell = 1;
  std::uint32_t adaptive_mode = 1;
  std::uint32_t subdivision_limit = 12;
  float trace_param_a = 3.0f;
  float trace_param_b = 6.0f;
  float trace_param_c = 1.0f;
  float intensity_scale = 300.0f;
  std::uint64_t trace_threshold_bits = 0;
  std::uint8_t trace_mode = 0;
  bool additional_refinement = false;
  bool operator==(const StandardPreviewParams&) const = default;
};
struct EditorPreviewParams {
  std::uint32_t editor_value_a = 4096;
  std::uint32_t editor_value_b = 64;
  std::uint32_t editor_value_c = 7;
  StandardPreviewParams record;
  bool operator==(const EditorPreviewParams&) const = default;
};

struct WorkerTask {
  std::vector<core::Element> elements;
  std::optional<std::string> label;
  std::vector<core::GhostSetup> lens_ghosts;
  std::vector<core::GhostSetup> lens_body_ghosts;
  std::uint64_t lens_ghost_render_count = 0;
  std::uint64_t body_ghost_render_count = 0;
  core::RenderSettings render_settings;
  std::optional<core::HostTexture> iris_texture;
  std::optional<core::HostTexture> dirtmap_texture;
  std::optional<core::HostTexture> barrel_texture;  // none: the built-in default barrel
  std::uint32_t pixel_budget = 0;
  std::uint32_t ghost_batch_size = 0;
  std::uint32_t spectral_interpolation_steps = 0;
  StandardPreviewParams standard_preview_params;
  bool additional_refinement = false;
  std::optional<core::GhostIdentity> highlighted_ghost;
  std::optional<SelectedGhostVizRequest> ray_viz;
  std::optional<core::GhostIdentity> selected_ghost;
  core::GhostVisibilityFilter ghost_visibility_filter = core::GhostVisibilityFilter::None;
  EngineJob job;
  std::uint64_t task_id = 0;
  std::uint32_t render_width = 1;
  std::uint32_t render_height = 1;
  // The size of the settled preview a quick one stands in for (zero: the render size): the quick
  // preview decides which bands to split at its pixels.
  std::uint32_t settled_width = 0;
  std::uint32_t settled_height = 0;

  core::GhostSetups ghost_setups() const;
  void set_ghost_setups(core::GhostSetups setups);
};

// The renderer's output image, shared with the viewer without a read-back.
struct PreviewTexture {
  gpu::Texture texture;
  gpu::TextureView view;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
};

namespace results {
struct GhostsRefreshed {
  std::uint64_t task_id = 0;
  core::GhostSetups setups;
};
struct Preview {
  std::uint64_t task_id = 0;
  std::optional<PreviewTexture> output;
  std::optional<std::vector<RayPath>> ray_viz;
  std::optional<std::vector<GhostSelectionMesh>> pick_geometry;  // Legacy retraces
  std::optional<std::vector<DrawSummary>> draw_summaries;
  std::uint32_t complete = 1;
  bool pick_geometry_pending = false;
  bool image_rendered = true;
};
struct GhostPickGeometry {
  std::uint64_t task_id = 0;
  std::vector<GhostSelectionMesh> pick_geometry;
  std::vector<DrawSummary> draw_summaries;
};
struct GhostsSorted {
  std::uint64_t task_id = 0;
  core::GhostSetups setups;
  std::vector<GhostSelectionMesh> pick_geometry;
  std::vector<DrawSummary> draw_summaries;
  std::optional<PreviewTexture> output;
};
struct SelectedRayViz {
  std::uint64_t task_id = 0;
  std::optional<std::vector<RayPath>> ray_viz;
  SelectedGhostVizRequest request;
};
struct Thumbnail {
  std::uint64_t task_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // rows as the render target holds them, alpha 255
};
struct FirstInvalidGhost {
  core::GhostIdentity ghost;
  std::uint64_t current_path_len = 0;
};
struct GhostRefreshRequired {
  std::uint64_t task_id = 0;
  core::GhostSetups setups;
  std::optional<FirstInvalidGhost> first_invalid;
  std::uint64_t lens_ghosts_before = 0;
  std::uint64_t lens_ghosts_after = 0;
  std::uint64_t body_ghosts_before = 0;
  std::uint64_t body_ghosts_after = 0;
  bool requested_refresh = false;
  EngineJob job;
};
struct Failed {
  std::uint64_t task_id = 0;
  TraceInputProblem problem;
};
}  // namespace results

using EngineResult =
    std::variant<results::GhostsRefreshed, results::Preview, results::GhostPickGeometry,
                 results::GhostsSorted, results::SelectedRayViz, results::Thumbnail,
                 results::GhostRefreshRequired, results::Failed>;

std::uint64_t result_task_id(const EngineResult& result);
// Every result but an intermediate progressive image is the last one of its task.
bool result_is_final(const EngineResult& result);

}  // namespace zelvik::gui
