#pragma once
// The preset browser: the whole window in library mode. Drawn every frame from the BrowserState:
// the custom-folder and search rows on top, the folder tree on the left, the selected folder's
// presets as cards in the middle, the selected preset's details and actions on the right, a
// status bar, the folder help window and the delete confirmation.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/model/preset.hpp"
#include "core/util/environment.hpp"
#include "gui/browser/library_model.hpp"
#include "gui/dialogs/file_dialog.hpp"
#include "gui/ui/layout.hpp"
#include "gui/ui/toolkit.hpp"

namespace zelvik::gui {

struct OpenInEditor {
  std::filesystem::path path;
};
struct ApplyToNode {
  std::uint64_t host_request_id = 0;
  core::RenderPreset preset;
  std::filesystem::path path;
};
// What the shell carries out after the frame; at most one a frame.
using BrowserAction = std::variant<OpenInEditor, ApplyToNode>;

// What the browser uses of the program around it.
struct BrowserServices {
  core::EnvLookup env = core::process_environment();
  // Without one, "Choose Custom Folder" changes nothing.
  dialogs::FileDialogService* file_dialog = nullptr;
};

std::optional<BrowserAction> draw_preset_browser(ui::Toolkit& toolkit, ui::PanelLayout& layout,
                                                 BrowserState& state,
                                                 const BrowserServices& services);

// The parts, each drawing into the current window.
std::optional<std::filesystem::path> draw_custom_folder_row(BrowserState& state,
                                                            const BrowserServices& services);
void draw_browser_folders(ui::Toolkit& toolkit,
                          const std::optional<std::filesystem::path>& custom_root,
                          std::filesystem::path& selected_dir,
                          const std::vector<FolderNode>& top_level);
void draw_folder_tree(const FolderNode& node, std::filesystem::path& selected_dir);
void draw_browser_status_bar(ui::Toolkit& toolkit, BrowserState& state,
                             const BrowserServices& services);
std::optional<BrowserAction> draw_preset_list(ui::Toolkit& toolkit, BrowserState& state,
                                              const BrowserServices& services);
std::optional<BrowserAction> draw_preset_details(ui::Toolkit& toolkit, BrowserState& state);
void draw_browser_help();
enum class DeletePromptAnswer { None, Cancel, Delete };
DeletePromptAnswer draw_delete_preset_prompt(const PendingDelete& pending);

// Deletes a confirmed preset and sets the action message. Only a regular preset file that a
// fresh scan of the library's folders lists is removed.
void delete_library_preset(BrowserState& state, const PendingDelete& pending,
                           const core::EnvLookup& env);

// "1023 B", "1.0 KB", "1.0 MB".
std::string preset_size_text(std::uint64_t bytes);
// "2026-12-16 03:04:05 UTC", or "-".
std::string preset_created_text(const std::optional<core::OffsetDateTime>& when);

struct CardGrid {
  int columns = 1;
  float column_width = 0;
  float gap = 16;
};
CardGrid card_grid(float available_width, float item_spacing_x);
// A card's width in a column of `column_width`, and its height.
float card_width(float column_width);
float card_height(float width);

}  // namespace zelvik::gui
