/*
 * Applies a frame's queued edits to the lens, the ghost lists and the element selection, and adds
 * what they changed to the frame's report. It makes two passes over one queue: the element
 * replacements go first and leave the queue, then the remaining actions run in the order they were
 * queued and the queue is emptied. Actions that carry an index or a count check it against the
 * lists as they stand at that moment, so one that no longer fits does nothing or is clamped.
 */
#include "gui/widgets/lens_system_edits.hpp"

#include <algorithm>
#include <utility>

namespace zelvik::gui::widgets {

ChangeReport element_edit_report() {
  ChangeReport r;
  r.mark_changed = true;
  r.update = PreviewUpdate::Retrace;
  return r;
}

ChangeReport structural_report() {
  ChangeReport r = element_edit_report();
  r.structure_changed = true;
  return r;
}

core::Element default_new_element() {
  core::Element e;
  e.default_separation_mm = 10.0;
  e.kind = core::LensSurface{core::SphericalLens{100.0, 20.0}};
  e.material_after = core::SimpleGlass{1.65, 0.0};
  return e;
}

bool tweaks_are_neutral(const core::GhostTweaks& t) {
  return t == core::GhostTweaks{};
}

// Runs in queue order, so of two replacements for one index the later wins. An index past the end
// is dropped. Nothing is reported here, because the window merges the editor's report when it
// queues the replacement.
void apply_element_replacements(LensSystemDocument doc, PendingEdits& pending) {
  for (auto& action : pending.actions) {
    auto* replace = std::get_if<edit::ReplaceElement>(&action);
    if (replace && replace->index < doc.elements.size()) {
      doc.elements[replace->index] = std::move(replace->element);
    }
  }
  // Done: they must not land again once elements have moved.
  std::erase_if(pending.actions, [](const LensSystemAction& a) {
    return std::holds_alternative<edit::ReplaceElement>(a);
  });
}

namespace {

std::vector<core::GhostSetup>& ghost_list(core::GhostSetups& s, core::GhostKind kind) {
  return kind == core::GhostKind::Lens ? s.lens_ghosts : s.lens_body_ghosts;
}
std::uint64_t& render_count(core::GhostSetups& s, core::GhostKind kind) {
  return kind == core::GhostKind::Lens ? s.lens_ghost_render_count : s.body_ghost_render_count;
}

}  // namespace

void apply_lens_system_actions(LensSystemDocument doc, PendingEdits& pending,
                               std::vector<core::GhostKind>& sort_requests) {
  auto& elements = doc.elements;
  ChangeReport& report = pending.report;
  for (auto& action : pending.actions) {
    // Read anew for each action, since the one before may have changed the length: with 4
    // elements, a second removal of index 3 finds n = 3 and does nothing.
    const std::size_t n = elements.size();
    std::visit(
        [&](auto& a) {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, edit::ReplaceElement>) {
            if (a.index < n) elements[a.index] = std::move(a.element);
          } else if constexpr (std::is_same_v<A, edit::InsertElement>) {
            // With n = 5, after = 2 inserts at 3, while after = 9 or no value appends at 5.
            const std::size_t at = a.after ? std::min(*a.after + 1, n) : n;
            elements.insert(elements.begin() + std::ptrdiff_t(at), default_new_element());
            report.merge(structural_report());
          } else if constexpr (std::is_same_v<A, edit::RemoveElement>) {
            if (a.index < n) {
              elements.erase(elements.begin() + std::ptrdiff_t(a.index));
              report.merge(structural_report());
            }
          } else if constexpr (std::is_same_v<A, edit::DuplicateElement>) {
            if (a.index < n) {
              core::Element copy = elements[a.index];
              elements.insert(elements.begin() + std::ptrdiff_t(a.index + 1), std::move(copy));
              report.merge(structural_report());
            }
          } else if constexpr (std::is_same_v<A, edit::MoveElementUp>) {
            if (a.index > 0 && a.index < n) {
              std::swap(elements[a.index - 1], elements[a.index]);
              report.merge(structural_report());
            }
          } else if constexpr (std::is_same_v<A, edit::MoveElementDown>) {
            if (a.index + 1 < n) {
              std::swap(elements[a.index], elements[a.index + 1]);
              report.merge(structural_report());
            }
          } else if constexpr (std::is_same_v<A, edit::SetGhostRenderCount>) {
            // A count above the list length is stored as the length: 50 asked of 12 ghosts stores
            // 12. A count equal to the stored one reports nothing and so costs no retrace.
            const std::uint64_t count =
                std::min<std::uint64_t>(a.count, ghost_list(doc.ghost_setups, a.kind).size());
            std::uint64_t& stored = render_count(doc.ghost_setups, a.kind);
            if (count != stored) {
              stored = count;
              report.mark_changed = true;
              report.raise(PreviewUpdate::Retrace);
            }
          } else if constexpr (std::is_same_v<A, edit::SetGhostTweaks>) {
            auto& list = ghost_list(doc.ghost_setups, a.kind);
            if (a.index < list.size()) {
              // Neutral tweaks become absent, so has_value() tells whether a ghost deviates from
              // the defaults. No report is raised here: the settings section has already raised
              // the Redraw or Retrace its fields need.
              if (a.tweaks && tweaks_are_neutral(*a.tweaks)) a.tweaks.reset();
              list[a.index].tweaks = a.tweaks;
            }
          } else if constexpr (std::is_same_v<A, edit::ResetGhostTweaks>) {
            auto& list = ghost_list(doc.ghost_setups, a.kind);
            const bool any = std::any_of(list.begin(), list.end(),
                                         [](const auto& g) { return g.tweaks.has_value(); });
            if (any) {
              for (auto& g : list) g.tweaks.reset();
              report.mark_changed = true;
              report.raise(PreviewUpdate::Retrace);
            }
          } else if constexpr (std::is_same_v<A, edit::RequestGhostSort>) {
            sort_requests.push_back(a.kind);
          }
        },
        action);
  }
  pending.actions.clear();
  // Checked once, against the final length: with 4 elements and index 3 selected, removing any one
  // of them leaves 3 and clears the selection.
  const bool selection_gone = doc.selected_element && *doc.selected_element >= elements.size();
  if (selection_gone) doc.selected_element.reset();
}

}  // namespace zelvik::gui::widgets
