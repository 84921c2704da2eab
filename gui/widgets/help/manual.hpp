#pragma once
// The built-in quick manual: five constant pages and the window body that shows one at a time.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace zelvik::gui::ui {
class InputLog;
struct Fonts;
}  // namespace zelvik::gui::ui

namespace zelvik::gui::widgets {

struct ManualItem {
  std::string_view term;
  std::string_view text;
};
struct ManualSection {
  std::string_view heading;
  std::vector<ManualItem> items;
};
struct ManualPage {
  std::string_view title;
  std::string_view intro;
  std::vector<ManualSection> sections;
};

const std::vector<ManualPage>& manual_pages();

// One text split at every "**": segments alternate plain and bold, starting plain; the
// markers are dropped, and text after an unmatched marker stays bold.
struct MarkupSegment {
  std::string_view text;
  bool bold = false;
  bool operator==(const MarkupSegment&) const = default;
};
std::vector<MarkupSegment> split_markup(std::string_view text);

// The page index after this frame's arrow presses: one step each way at most.
std::size_t manual_page_after_keys(std::size_t page, std::size_t page_count, int left_presses,
                                   int right_presses);

void draw_markup_label(std::string_view text, const ui::Fonts& fonts);
void draw_quick_manual(std::span<const ManualPage> pages, std::size_t& page, ui::InputLog& input,
                       const ui::Fonts& fonts);

}  // namespace zelvik::gui::widgets
