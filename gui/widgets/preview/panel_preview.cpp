// Draws the Lens System window on the built-in preset in a real window, for looking at it:
//
//   zelvik-panel-preview [--light] [--select N] [--open Section,Section] [--dialog NAME]
//
// N is a one-based element number; NAME is "coatings", "dispersions", "offsets", "generate",
// "modify" or "remove". With ZELVIK_GUI_SCREENSHOT=path:frame the window writes that frame to a
// PNG and closes after it. Sections are opened and dialogs chosen by clicking their labels, the
// way an artist would.

#include <imgui.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "assets/presets/builtin_preset.hpp"
#include "core/model/container.hpp"
#include "gui/ui/icon_textures.hpp"
#include "gui/ui/item_probe.hpp"
#include "gui/ui/panel_blocks.hpp"
#include "gui/ui/shell.hpp"
#include "gui/widgets/lens_system_panel.hpp"

namespace ui = zelvik::gui::ui;
namespace widgets = zelvik::gui::widgets;
namespace core = zelvik::core;

namespace {

// Splits at commas and drops empty parts: "a,,b" gives "a" and "b", and an empty text gives an
// empty list. After a trailing comma, start equals the text's size, where substr still returns an
// empty part instead of throwing.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string part =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!part.empty()) out.push_back(part);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

// Exits with 2 for a command line it can't use, 1 when the preset, the window or the run fails,
// and 0 otherwise. An option that lacks its value fails the i + 1 < argc test and so ends at the
// usage text.
int main(int argc, char** argv) {
  bool light = false;
  bool list = false;
  std::optional<std::size_t> select;
  std::deque<std::string> clicks;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--list") {
      list = true;
    } else if (arg == "--light") {
      light = true;
    } else if (arg == "--select" && i + 1 < argc) {
      // From one-based to an index: "5" gives 4. Zero, negative numbers and text without a number
      // are raised to 1 first, so the subtraction can't wrap below index 0.
      select = std::size_t(std::max(1, std::atoi(argv[++i])) - 1);
    } else if (arg == "--open" && i + 1 < argc) {
      for (auto& s : split(argv[++i])) clicks.push_back(s);
    } else if (arg == "--dialog" && i + 1 < argc) {
      static const std::map<std::string, std::string> items = {
          {"coatings", "Set Coatings"},
          {"dispersions", "Set Lens Dispersions"},
          {"offsets", "Set Lens Offsets"},
          {"generate", "Generate Body Barrels (Advanced)"},
          {"modify", "Modify Barrel Materials (Advanced)"},
          {"remove", "Remove Body Barrels"}};
      const auto it = items.find(argv[++i]);
      if (it == items.end()) {
        std::fprintf(stderr, "unknown dialog %s\n", argv[i]);
        return 2;
      }
      // Two clicks, in this order: the second label is looked up only after the first has been
      // clicked. They queue behind the labels of options given earlier.
      clicks.push_back("Automatic Controls");
      clicks.push_back(it->second);
    } else {
      std::fprintf(
          stderr,
          "usage: %s [--list] [--light] [--select N] [--open Section,...] [--dialog NAME]\n",
          argv[0]);
      return 2;
    }
  }
  const auto container = zelvik::assets::builtin_preset_container();
  auto preset =
      core::read_preset_container(std::vector<std::uint8_t>(container.begin(), container.end()));
  if (!preset) {
    std::fprintf(stderr, "the built-in preset does not read: %s\n",
                 core::preset_error_display(preset.error()).c_str());
    return 1;
  }
  // Listing needs only the preset, so it returns before a window is created.
  if (list) {
    for (std::size_t i = 0; i < preset->lens_system.elements.size(); ++i) {
      std::printf("%zu %zu\n", i + 1, preset->lens_system.elements[i].kind.index());
    }
    return 0;
  }
  ui::WindowOptions options;
  options.title = "Zelvik panel preview";
  options.width = 1100;
  options.height = 1000;
  options.min_width = 400;
  options.min_height = 400;
  auto shell = ui::Shell::create(options);
  if (!shell) {
    std::fprintf(stderr, "no window: %s\n", shell.error().c_str());
    return 1;
  }
  (*shell)->theme().install_loaders_and_fonts(!light);
  // The window edits these copies, not the preset. They live outside the frame callback because
  // the context, rebuilt each frame, holds references to them.
  std::vector<core::Element> elements = preset->lens_system.elements;
  core::GhostSetups ghosts = preset->ghost_setups;
  std::optional<std::size_t> selected_element = select;
  zelvik::gui::GhostSelectionState selection;
  selection.selected_ghost(core::GhostKind::Lens) = 3;
  widgets::AutomaticControlsState dialogs;
  bool element_picked = select.has_value();
  std::vector<widgets::GhostDrawSummary> summaries;
  ui::ItemProbe probe;
  ui::set_item_probe(&probe);
  bool installed = false;
  std::optional<ui::IconTextures> icons;
  int frame = 0;
  int wait = 0;
  const auto result = (*shell)->run([&](ui::Toolkit& toolkit) {
    // The icons need the toolkit's SVG loader, which is first at hand inside the callback, so they
    // are made once, on the first frame, before the panel draws.
    if (!installed) {
      icons.emplace((*shell)->render_state(), toolkit.theme().svg_loader());
      ui::set_icon_texture_source(
          [&](ui::PanelIcon icon, std::uint32_t px) { return icons->get(icon, px); });
      installed = true;
    }
    probe.begin_frame();
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(size.x - 420, 0));
    ImGui::SetNextWindowSize(ImVec2(420, size.y));
    ImGui::Begin("Lens System", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize);
    widgets::LensSystemPanelContext ctx{elements,
                                        ghosts,
                                        selected_element,
                                        selection,
                                        preset->render_settings.rendering.engine,
                                        summaries,
                                        element_picked,
                                        dialogs};
    // The list height follows the window: a display height of 1000 gives 180.
    const auto keys =
        widgets::lens_system_keys(toolkit.input(), ImGui::GetIO().WantTextInput, 0.18f * size.y);
    // The queued edits are already applied when this returns. The result is dropped, so sort
    // requests go nowhere here.
    widgets::draw_automatic_controls_windows(ctx, keys);
    ImGui::End();
    probe.end_frame();
    ++frame;
    // One scripted click every few frames, at the label's place in the last frame.
    if (!clicks.empty() && ++wait >= 3) {
      wait = 0;
      if (const ui::ProbedItem* item = probe.find(clicks.front())) {
        // The move must come first: the press and release set no position of their own. All three
        // are pushed after this frame's drawing, so the panel reacts in a later frame.
        ui::InputEvent move;
        move.kind = ui::InputKind::PointerMove;
        move.x = item->centre().x;
        move.y = item->centre().y;
        toolkit.input().push(move);
        ui::InputEvent press;
        press.kind = ui::InputKind::PointerButton;
        press.pressed = true;
        toolkit.input().push(press);
        ui::InputEvent release = press;
        release.pressed = false;
        toolkit.input().push(release);
      } else {
        std::fprintf(stderr, "no item labelled %s\n", clicks.front().c_str());
      }
      // A label that wasn't found is dropped too, so one wrong name doesn't hold up the rest.
      clicks.pop_front();
    }
    // Keeps frames coming without user input; the click and screenshot counts advance only with
    // frames.
    toolkit.request_repaint_after(std::chrono::milliseconds(30));
    if (const char* hook = std::getenv("ZELVIK_GUI_SCREENSHOT")) {
      const std::string text = hook;
      // The last colon separates the frame number, so a path may contain colons itself. With
      // "shot.png:40" the close is sent on frame 41, once frame 40 is finished.
      const int last = std::atoi(text.substr(text.rfind(':') + 1).c_str());
      if (frame > last) toolkit.send_close();
    }
  });
  // The source captures the icons by reference, so it is removed before they are destroyed at the
  // end of main.
  ui::set_icon_texture_source(nullptr);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
