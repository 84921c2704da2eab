#pragma once
// The preset library as the browser holds it in library mode: the summary cache, the top-level
// folders and their tree, every folder's presets, and the user's selection, search and sort.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/environment.hpp"
#include "gui/browser/library_scan.hpp"
#include "gui/session/settings_file.hpp"

namespace zelvik::gui {

// A card's thumbnail as the GUI renderer uploaded it; defined by the renderer.
struct ThumbnailTexture;

struct PendingDelete {
  std::filesystem::path path;
  std::string file_name;
};

struct LibraryRoot {
  std::filesystem::path path;
  std::string label;
};

struct BrowserState {
  std::optional<std::uint64_t> host_request_id;
  // Where the cache is kept; none when the user has no folder of their own for it, in which
  // case the cache lives only as long as the library.
  std::optional<std::filesystem::path> cache_path;
  CacheIndex cache;
  std::optional<std::filesystem::path> custom_root;
  bool custom_root_from_env = false;
  std::filesystem::path selected_dir;
  std::optional<std::filesystem::path> selected_preset;
  std::string search_text;
  PresetSortField sort_field = PresetSortField::Name;
  PresetSortDirection sort_direction = PresetSortDirection::Ascending;
  FolderNode tree;
  FolderPresets folder_presets;
  std::string status_line;
  std::optional<std::string> action_message;
  // Why the last preset asked for could not be opened; shown above the cards until dismissed.
  std::optional<std::string> open_problem;
  std::map<std::filesystem::path, std::shared_ptr<ThumbnailTexture>, PathComponentsLess> thumbnails;
  std::set<std::filesystem::path, PathComponentsLess> failed_thumbnails;
  std::optional<PendingDelete> pending_delete;
  bool scroll_to_selected = true;
  bool show_folder_help = false;
};

// Paths as the library compares them: by components (see PathComponentsLess).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// A new library state with the saved choices and the cache read from its file, built once.
BrowserState open_browser_state(std::optional<std::uint64_t> host_request_id,
                                const core::EnvLookup& env);

// The shipped folder, and the custom one when it is another folder, as top-level folders.
std::vector<LibraryRoot> library_roots(const BrowserState& state);

// Rescans the top-level folders, repairs the selection, prunes the thumbnails, writes the cache
// and saves the browser settings. Never fails.
void build_preset_library(BrowserState& state, const core::EnvLookup& env);

// The selected folder's presets, sorted, filtered by the search text.
std::vector<PresetEntry> list_folder_presets(const BrowserState& state);

bool compare_preset_summaries(PresetSortField field, PresetSortDirection direction,
                              const PresetEntry& a, const PresetEntry& b);
// `needle` is already trimmed and lower-cased (ASCII letters only).
bool preset_matches_search(std::string_view needle, const PresetEntry& entry);

// Stores the browser's choices into the settings file, keeping everything else.
void save_browser_session(const BrowserState& state, const core::EnvLookup& env);
// Makes `path` the selected preset (clearing the action message when it changes) and saves.
void select_browser_preset(BrowserState& state, const std::filesystem::path& path,
                           const core::EnvLookup& env);

}  // namespace zelvik::gui
