/*
 * Records where labelled widgets were drawn, in a probe installed per thread. Each noted widget
 * joins the list being built, and end_frame swaps that list into the one the lookups search, so
 * they see the last ended frame.
 */
#include "gui/ui/item_probe.hpp"

#include <imgui_internal.h>

namespace zelvik::gui::ui {
namespace {
thread_local ItemProbe* current_probe = nullptr;

std::string_view visible_part(std::string_view label) {
  // "Save##top" gives "Save"; a label that starts with the marker gives an empty string.
  const auto hashes = label.find("##");
  return hashes == std::string_view::npos ? label : label.substr(0, hashes);
}
}  // namespace

void set_item_probe(ItemProbe* probe) {
  current_probe = probe;
}
ItemProbe* item_probe() {
  return current_probe;
}

// Reads the toolkit's last-item state, so it must run before another item is submitted.
void ItemProbe::note(std::string_view label, bool enabled) {
  ProbedItem item;
  item.label = std::string(label);
  item.visible = std::string(visible_part(label));
  item.id = ImGui::GetItemID();
  item.min = ImGui::GetItemRectMin();
  item.max = ImGui::GetItemRectMax();
  item.enabled = enabled;
  drawing_.push_back(std::move(item));
}

const ProbedItem* ItemProbe::find(std::string_view label) const {
  for (const auto& item : done_) {
    if (item.label == label || item.visible == label) return &item;
  }
  return nullptr;
}

// The pointers lead into the finished list, which is emptied by the begin_frame after the next
// end_frame.
std::vector<const ProbedItem*> ItemProbe::find_all(std::string_view label) const {
  std::vector<const ProbedItem*> found;
  for (const auto& item : done_) {
    if (item.label == label || item.visible == label) found.push_back(&item);
  }
  return found;
}

bool probed_button(const char* label, ImVec2 size) {
  const bool pressed = ImGui::Button(label, size);
  probe_last_item(label);
  return pressed;
}

}  // namespace zelvik::gui::ui
