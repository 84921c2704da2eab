#pragma once
// What the artist reads when the lens system or the render settings cannot be traced: a short
// title, whole-sentence advice, the element at fault where there is one, and which half of the
// inputs is wrong. Also the compact per-ghost summaries kept beside a traced batch.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sim/lens/validation.hpp"
#include "core/sim/mesh/ghost_mesh_batch.hpp"

namespace zelvik::gui {

enum class TraceInputScope : std::uint8_t { LensSystem = 0, RenderSettings = 1 };

struct TraceInputProblem {
  std::optional<std::uint64_t> element_index;  // zero-based
  std::string title;
  std::string message;
  TraceInputScope scope = TraceInputScope::RenderSettings;
  bool operator==(const TraceInputProblem&) const = default;
};

TraceInputProblem describe_trace_input_error(const core::TraceInputError& error);

// A problem the engine finds itself (render size, renderer, host textures): no element, scope
// render settings.
TraceInputProblem engine_problem(std::string title, std::string message);

// The header's text: the title, with " at element N" (one-based) when an element is named.
std::string problem_heading(const TraceInputProblem& problem);

struct DrawSummary {
  std::optional<std::uint64_t> barrel_element_index;
  std::uint64_t path_id = 0;
  core::GhostKind kind = core::GhostKind::Lens;
  bool operator==(const DrawSummary&) const = default;
};

std::vector<DrawSummary> summarize_draw_ranges(const std::vector<core::GhostDrawRange>& ranges);

}  // namespace zelvik::gui
