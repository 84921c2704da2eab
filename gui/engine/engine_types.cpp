/*
 * Derives the cheap settings of a quick preview, turns jobs and enum values into log text, and
 * gives uniform access to the job and result variants. quick_preview cuts the tracing work and
 * quick_preview_size the pixel count; each depends on its arguments alone. The WorkerTask methods
 * convert between the task's flat ghost fields and core::GhostSetups, while result_task_id and
 * result_is_final let a receiver match a result to its task and decide whether to keep waiting.
 */
#include "gui/engine/engine_types.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace zelvik::gui {
namespace {

const char* kind_name(core::GhostKind kind) {
  return kind == core::GhostKind::Lens ? "Lens" : "LensBody";
}

}  // namespace

const char* debug_name(PreviewUpdate update) {
  switch (update) {
    case PreviewUpdate::None:
      return "None";
    case PreviewUpdate::PostProcess:
      return "PostProcess";
    case PreviewUpdate::Redraw:
      return "Redraw";
    case PreviewUpdate::Retrace:
      return "Retrace";
  }
  return "?";
}

const char* debug_name(PreviewIntent intent) {
  return intent == PreviewIntent::ProgressiveInteractive ? "ProgressiveInteractive" : "FinalSettle";
}

const char* debug_name(DisplayTransform transform) {
  switch (transform) {
    case DisplayTransform::Raw:
      return "Raw";
    case DisplayTransform::Gamma22:
      return "Gamma22";
    case DisplayTransform::Gamma24:
      return "Gamma24";
    case DisplayTransform::Gamma26:
      return "Gamma26";
    case DisplayTransform::Ocio:
      return "Ocio";
  }
  return "?";
}

QuickPreview quick_preview(std::uint32_t settled_budget, std::uint32_t ghost_batch_size) {
  // The floating-point root is only a first guess; the two loops settle it on the exact integer
  // floor of the square root.
  auto side = static_cast<std::uint64_t>(std::sqrt(double(settled_budget)));
  while (side * side > settled_budget) --side;
  while ((side + 1) * (side + 1) <= settled_budget) ++side;
  // Adding 2 rounds the quarter to nearest: a budget of 10000 has side 100, so 102 / 4 = 25 and
  // the quick budget is 625. Tiny budgets still get one sample.
  const std::uint64_t quick_side = std::max<std::uint64_t>((side + 2) / 4, 1);
  QuickPreview q;
  q.pixel_budget = static_cast<std::uint32_t>(quick_side * quick_side);
  // Multiplied in 64 bits and capped, so a huge batch size saturates instead of wrapping; 0 counts
  // as 1 and gives 16.
  q.ghost_batch_size = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{std::max(ghost_batch_size, 1u)} * 16, 0xFFFFFFFFull));
  return q;
}

std::array<std::uint32_t, 2> quick_preview_size(std::uint32_t width, std::uint32_t height) {
  std::uint32_t w = std::max(width, 1u), h = std::max(height, 1u);
  // The halves are written without w + 1, which would wrap at the largest value. 1920 x 1080
  // becomes 960 x 540 and stops there, since 270 is below the minimum side.
  while (w / 2 + w % 2 >= kQuickPreviewMinSide && h / 2 + h % 2 >= kQuickPreviewMinSide) {
    w = w / 2 + w % 2;
    h = h / 2 + h % 2;
  }
  return {w, h};
}

float thumbnail_gamma(DisplayTransform transform) {
  switch (transform) {
    case DisplayTransform::Raw:
      return 1.0f;
    case DisplayTransform::Gamma24:
      return 2.4f;
    case DisplayTransform::Gamma26:
      return 2.6f;
    case DisplayTransform::Gamma22:
    case DisplayTransform::Ocio:
      return 2.2f;
  }
  return 2.2f;
}

std::string debug_string(const EngineJob& job) {
  // std::visit needs an overload for every alternative, so a new job type does not compile until
  // it is given one here.
  struct Print {
    std::string operator()(const jobs::RefreshGhosts&) const { return "RefreshGhosts"; }
    std::string operator()(const jobs::RenderPreview& j) const {
      return fmt::format("RenderPreview {{ update: {}, intent: {} }}", debug_name(j.update),
                         debug_name(j.intent));
    }
    std::string operator()(const jobs::SortGhostsByBrightness& j) const {
      return fmt::format("SortGhostsByBrightness {{ kind: {} }}", kind_name(j.kind));
    }
    std::string operator()(const jobs::ComputeSelectedRayViz& j) const {
      const SelectedGhostVizRequest& r = j.request;
      return fmt::format(
          "ComputeSelectedRayViz {{ request: SelectedGhostVizRequest {{ kind: {}, path_id: {}, "
          "spectrum: {}, wavelength_nm: {}, draw_dead_rays: {}, show_single_alive_ray: {} }} }}",
          kind_name(r.kind), r.path_id, r.spectrum == RayVizSpectrum::Rgb ? "Rgb" : "Laser",
          r.wavelength_nm, r.draw_dead_rays, r.show_single_alive_ray);
    }
    std::string operator()(const jobs::GenerateThumbnail& j) const {
      return fmt::format("GenerateThumbnail {{ width: {}, height: {}, display_transform: {} }}",
                         j.width, j.height, debug_name(j.display_transform));
    }
  };
  return std::visit(Print{}, job);
}

core::GhostSetups WorkerTask::ghost_setups() const {
  core::GhostSetups s;
  s.lens_ghosts = lens_ghosts;
  s.lens_body_ghosts = lens_body_ghosts;
  s.lens_ghost_render_count = lens_ghost_render_count;
  s.body_ghost_render_count = body_ghost_render_count;
  return s;
}

// Takes its argument by value, so a caller can move the lists in or pass a copy and keep its own.
void WorkerTask::set_ghost_setups(core::GhostSetups setups) {
  lens_ghosts = std::move(setups.lens_ghosts);
  lens_body_ghosts = std::move(setups.lens_body_ghosts);
  lens_ghost_render_count = setups.lens_ghost_render_count;
  body_ghost_render_count = setups.body_ghost_render_count;
}

std::uint64_t result_task_id(const EngineResult& result) {
  // Compiles only while every result type has a task_id of the same type.
  return std::visit([](const auto& r) { return r.task_id; }, result);
}

bool result_is_final(const EngineResult& result) {
  const auto* preview = std::get_if<results::Preview>(&result);
  // Looks at `complete` alone: a finished Preview counts as final even with pick_geometry_pending
  // set.
  return preview == nullptr || preview->complete != 0;
}

}  // namespace zelvik::gui
