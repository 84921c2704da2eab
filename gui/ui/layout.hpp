#pragma once
// Panels around a central area: each panel is a borderless fixed window in what is left of the
// screen, the earlier ones taking their space first. Side panels may be resized with a splitter
// at their inner edge; their widths are kept per id for the life of the program.

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include <imgui.h>

namespace zelvik::gui::ui {

enum class Side { Left, Right, Top, Bottom };

struct PanelSpec {
  std::string id;
  Side side = Side::Left;
  float default_size = 200.0f;
  float min_size = 20.0f;
  std::optional<float> max_size;
  bool resizable = false;
  // Top and bottom panels without a size fit their content's height of the last frame.
  bool fit_content = false;
  // Added to the panel window's flags (a menu bar, for one).
  ImGuiWindowFlags extra_flags = 0;
};

// True when the frame just built hid a window that fits its content (the toolkit measures such
// a window in the frame it appears and shows it from the next): the frame loop draws that next
// frame at once instead of waiting for input. Call after the frame's end.
bool windows_need_next_frame();

class PanelLayout {
 public:
  // Starts a frame's layout over `area` (in points).
  void begin(ImVec2 origin, ImVec2 size);
  void panel(const PanelSpec& spec, const std::function<void()>& body);
  void central(const std::string& id, const std::function<void()>& body);
  // The size of the area that is left.
  ImVec2 remaining_size() const { return size_; }

 private:
  ImVec2 origin_{0, 0};
  ImVec2 size_{0, 0};
  std::unordered_map<std::string, float> sizes_;
};

}  // namespace zelvik::gui::ui
