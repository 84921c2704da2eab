#pragma once
// Where the frame drew its labelled items. Controls note each item they draw; a test that
// installs a probe can then find a widget by its label and point at it, the way an artist would.
// Without a probe installed, noting an item costs one pointer test.

#include <imgui.h>

#include <string>
#include <string_view>
#include <vector>

namespace zelvik::gui::ui {

struct ProbedItem {
  std::string label;    // as given, "##" suffix included
  std::string visible;  // the part before "##"
  ImGuiID id = 0;
  ImVec2 min;
  ImVec2 max;
  bool enabled = true;
  ImVec2 centre() const { return {(min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f}; }
};

class ItemProbe {
 public:
  // Items of the last whole frame, in drawing order.
  const std::vector<ProbedItem>& items() const { return done_; }
  // The first item whose full or visible label is `label`; null when the frame drew none.
  const ProbedItem* find(std::string_view label) const;
  // Every item whose full or visible label is `label`.
  std::vector<const ProbedItem*> find_all(std::string_view label) const;

  void begin_frame() { drawing_.clear(); }
  void end_frame() { done_.swap(drawing_); }
  void note(std::string_view label, bool enabled);

 private:
  std::vector<ProbedItem> drawing_;
  std::vector<ProbedItem> done_;
};

// Installs the probe of this thread's frames (null removes it).
void set_item_probe(ItemProbe* probe);
ItemProbe* item_probe();

// Notes the item just drawn under `label`.
inline void probe_last_item(std::string_view label, bool enabled = true) {
  if (ItemProbe* probe = item_probe()) probe->note(label, enabled);
}

// A plain button that notes itself.
bool probed_button(const char* label, ImVec2 size = ImVec2(0, 0));

}  // namespace zelvik::gui::ui
