/*
 * Holds the logic behind the library's state: it picks the starting folders from the environment
 * and saved settings, scans them, and derives the sorted, filtered list of the selected folder.
 * Opening a state loads the cache and choices first and then runs the same rebuild that later
 * rescans use. The rebuild replaces the tree and the per-folder presets together, then repairs the
 * selection against them before anything is saved. Listing works purely on that scanned data and
 * does not touch the disk.
 */
#include "gui/browser/library_model.hpp"

#include <algorithm>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

namespace zelvik::gui {
namespace {

namespace fs = std::filesystem;

constexpr const char* kShippedLabel = "Bundled Presets";
constexpr const char* kCustomLabel = "Custom Directory";

// The error_code overload keeps a failed lookup from throwing; such a path counts as absent.
bool exists(const fs::path& p) {
  std::error_code error;
  return fs::exists(p, error);
}

// Bytes of multi-byte UTF-8 characters are 0x80 or above, so they pass through untouched: "É"
// keeps its case while "E" becomes "e".
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return text;
}

// The code point of the UTF-8 sequence starting at `i` and its length; 0 length when invalid.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  // The lead byte gives the length: 0xE3 means 3. A stray continuation byte (0x80 to 0xBF) gives 0
  // and is reported as invalid, as is a sequence cut off by the end of the text.
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0, 0};
  // The mask drops the length bits of the lead byte, 0x0F for n = 3. E3 80 80 starts as 3, and two
  // rounds of six more bits make it 0x3000, the ideographic space.
  char32_t cp = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Walks forward only, since UTF-8 is decoded from lead bytes. For "  a b " start stops at 2 and
// end moves to 3 after "a" and 5 after "b", leaving "a b". Invalid bytes count as text and are
// kept; text of spaces alone yields an empty view. The result points into `s`.
std::string_view trim_unicode(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const auto [cp, n] = decode(s, start);
    if (n == 0 || !unicode_space(cp)) break;
    start += n;
  }
  std::size_t end = start;  // one past the last non-space character
  for (std::size_t i = start; i < s.size();) {
    const auto [cp, n] = decode(s, i);
    const std::size_t step = n == 0 ? 1 : n;
    if (n == 0 || !unicode_space(cp)) end = i + step;
    i += step;
  }
  return s.substr(start, end - start);
}

// Days from 1970-01-01 to the first of January of `year` (proleptic Gregorian).
std::int64_t days_to_year(std::int64_t year) {
  // The leap day of `year` itself comes after its first of January, so only earlier years count.
  // For 1973, leaps(1972) - leaps(1969) is 1, giving 3 * 365 + 1 = 1096 days.
  const std::int64_t y = year - 1;
  // Integer division rounds toward zero, which would miscount leap years before year 1: -1 / 4 is
  // 0, but the floor is -1.
  const auto floor_div = [](std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
  };
  const auto leaps = [&](std::int64_t v) {
    return floor_div(v, 4) - floor_div(v, 100) + floor_div(v, 400);
  };
  return (year - 1970) * 365 + (leaps(y) - leaps(1969));
}

// Puts a local time on the UTC scale so that times with different offsets compare correctly. Day
// of year starts at 1, hence the -1, and the offset is subtracted: 01:00 at +1 hour on 1970-01-01
// becomes 0 seconds. The pair compares seconds first, then nanoseconds.
std::pair<std::int64_t, std::uint32_t> instant(const core::OffsetDateTime& t) {
  const std::int64_t days = days_to_year(t.year) + std::int64_t(t.day_of_year) - 1;
  const std::int64_t seconds = days * 86400 + std::int64_t(t.hour) * 3600 +
                               std::int64_t(t.minute) * 60 + t.second -
                               (std::int64_t(t.offset_hours) * 3600 +
                                std::int64_t(t.offset_minutes) * 60 + t.offset_seconds);
  return {seconds, t.nanosecond};
}

// -1, 0 or 1 as a is before, with, or after b in ascending order.
int ascending_order(PresetSortField field, const PresetEntry& a, const PresetEntry& b) {
  // Plain byte order, so "B" comes before "a".
  const auto bytes = [](const std::string& x, const std::string& y) {
    return x < y ? -1 : y < x ? 1 : 0;
  };
  const int by_name = bytes(a.file_name, b.file_name);
  int order = 0;
  switch (field) {
    case PresetSortField::Name:
      return by_name;
    case PresetSortField::Author: {
      // Authors differing only in ASCII case or surrounding space are equal here; a missing author
      // is the empty text and comes first in ascending order.
      const auto key = [](const PresetEntry& e) {
        return ascii_lower(std::string(trim_unicode(e.summary.author_name.value_or(""))));
      };
      order = bytes(key(a), key(b));
      break;
    }
    // A missing count ranks as 0.
    case PresetSortField::ElementCount: {
      const std::uint64_t x = a.summary.element_count.value_or(0),
                          y = b.summary.element_count.value_or(0);
      order = x < y ? -1 : y < x ? 1 : 0;
      break;
    }
    case PresetSortField::Created: {
      const auto& x = a.summary.last_edited_utc;
      const auto& y = b.summary.last_edited_utc;
      // Undated presets come before dated ones in ascending order; two undated ones tie and fall
      // through to the name.
      if (x.has_value() != y.has_value()) {
        order = x ? 1 : -1;
      } else if (x) {
        const auto ix = instant(*x), iy = instant(*y);
        order = ix < iy ? -1 : iy < ix ? 1 : 0;
      }
      break;
    }
  }
  // Ties are settled by file name, which keeps the order steady for presets with equal keys.
  return order != 0 ? order : by_name;
}

bool has_entry(const FolderPresets& folders, const fs::path& path) {
  for (const auto& [folder, entries] : folders) {
    for (const PresetEntry& e : entries) {
      if (same_path(e.path, path)) return true;
    }
  }
  return false;
}

}  // namespace

// Neither path before the other means equal, so "/a/b/" and "/a/./b" match. The comparison is on
// text alone: links and ".." are not resolved.
bool same_path(const fs::path& a, const fs::path& b) {
  if (a.native() == b.native()) return true;
  const PathComponentsLess less;
  return !less(a, b) && !less(b, a);
}

// The shipped folder must stay first, because the rebuild falls back to the first child of the
// tree.
std::vector<LibraryRoot> library_roots(const BrowserState& state) {
  std::vector<LibraryRoot> roots{{shipped_presets_dir(), kShippedLabel}};
  if (state.custom_root && !same_path(*state.custom_root, roots[0].path)) {
    roots.push_back({*state.custom_root, kCustomLabel});
  }
  return roots;
}

BrowserState open_browser_state(std::optional<std::uint64_t> host_request_id,
                                const core::EnvLookup& env) {
  BrowserState state;
  state.host_request_id = host_request_id;
  state.cache_path = browser_cache_path(env);
  if (state.cache_path) state.cache = load_cache_index(*state.cache_path);
  const GuiSessionSettings saved = load_gui_session(env);
  const BrowserSessionSettings& b = saved.browser;
  // A folder from the environment wins over the saved one and is selected at once. The flag keeps
  // save_browser_session from writing it over the user's saved folder.
  const auto from_env = env("ZELVIK_BROWSER_ROOT");
  if (from_env && !from_env->empty()) {
    state.custom_root = fs::path(*from_env);
    state.custom_root_from_env = true;
    state.selected_dir = *state.custom_root;
  } else {
    if (b.custom_root_path && !b.custom_root_path->empty())
      state.custom_root = fs::path(*b.custom_root_path);
    if (b.selected_dir && exists(*b.selected_dir)) {
      state.selected_dir = *b.selected_dir;
    } else if (state.custom_root) {
      state.selected_dir = *state.custom_root;
    } else {
      state.selected_dir = shipped_presets_dir();
    }
  }
  if (b.selected_preset && exists(*b.selected_preset))
    state.selected_preset = fs::path(*b.selected_preset);
  state.sort_field = b.sort_field.value_or(PresetSortField::Name);
  state.sort_direction = b.sort_direction.value_or(PresetSortDirection::Ascending);
  // Must come last: the scan reads the cache and the custom folder set above, and the repair needs
  // the restored selection.
  build_preset_library(state, env);
  return state;
}

void build_preset_library(BrowserState& state, const core::EnvLookup& env) {
  const std::vector<LibraryRoot> roots = library_roots(state);
  ScanCounts counts;
  FolderPresets folders;
  FolderNode tree;
  tree.name = "Preset Library";
  for (const LibraryRoot& root : roots) {
    // A new set for each top-level folder, so a custom folder lying inside the shipped one is
    // still scanned in full under its own node.
    VisitedFolders visited;
    FolderNode node = scan_preset_dir(root.path, state.cache, folders, counts, visited);
    node.name = root.label;
    tree.preset_count += node.preset_count;
    tree.children.push_back(std::move(node));
  }
  state.tree = std::move(tree);
  state.folder_presets = std::move(folders);
  state.status_line = fmt::format("{} source(s), {} folder(s), {} preset(s)", roots.size(),
                                  counts.folders, counts.preset_files);
  // A folder that is gone gives way to the custom folder, then to the first top-level one. A
  // top-level folder that can't be read still has an empty entry from the scan, so it can stay
  // selected.
  if (!state.folder_presets.contains(state.selected_dir)) {
    if (state.custom_root && state.folder_presets.contains(*state.custom_root)) {
      state.selected_dir = *state.custom_root;
    } else {
      state.selected_dir =
          state.tree.children.empty() ? shipped_presets_dir() : state.tree.children[0].path;
    }
  }
  // Looks through every scanned folder, so the preset stays selected even when it lies outside the
  // selected one.
  if (state.selected_preset && !has_entry(state.folder_presets, *state.selected_preset)) {
    state.selected_preset.reset();
  }
  std::erase_if(state.thumbnails,
                [&](const auto& item) { return !has_entry(state.folder_presets, item.first); });
  std::erase_if(state.failed_thumbnails,
                [&](const fs::path& path) { return !has_entry(state.folder_presets, path); });
  // Written after the scan, which has added the summaries it read; the session is saved last so it
  // stores the repaired selection.
  if (state.cache_path) write_cache_index(*state.cache_path, state.cache);
  save_browser_session(state, env);
}

// Descending flips the tie-break by name too. Equal entries give false both ways, as the sort
// requires of a strict order.
bool compare_preset_summaries(PresetSortField field, PresetSortDirection direction,
                              const PresetEntry& a, const PresetEntry& b) {
  const int order = ascending_order(field, a, b);
  return direction == PresetSortDirection::Ascending ? order < 0 : order > 0;
}

// The fields are joined by spaces, so a needle with a space can match across two neighbours. The
// full path is included, which lets folder names match as well.
bool preset_matches_search(std::string_view needle, const PresetEntry& entry) {
  const PresetSummary& s = entry.summary;
  const std::string text = ascii_lower(
      entry.file_name + " " + entry.file_stem + " " + s.label.value_or("") + " " +
      s.author_name.value_or("") + " " + s.description.value_or("") + " " + path_text(entry.path));
  return text.find(needle) != std::string::npos;
}

std::vector<PresetEntry> list_folder_presets(const BrowserState& state) {
  const std::string needle = ascii_lower(std::string(trim_unicode(state.search_text)));
  const auto found = state.folder_presets.find(state.selected_dir);
  if (found == state.folder_presets.end()) return {};
  // Sorts a copy, leaving the scanned entries as they are.
  std::vector<PresetEntry> list = found->second;
  std::stable_sort(list.begin(), list.end(), [&](const PresetEntry& a, const PresetEntry& b) {
    return compare_preset_summaries(state.sort_field, state.sort_direction, a, b);
  });
  if (needle.empty()) return list;
  std::erase_if(list, [&](const PresetEntry& e) { return !preset_matches_search(needle, e); });
  return list;
}

void save_browser_session(const BrowserState& state, const core::EnvLookup& env) {
  // Starts from the stored settings so that those outside the browser's own survive the write.
  GuiSessionSettings settings = load_gui_session(env);
  BrowserSessionSettings& b = settings.browser;
  if (!state.custom_root_from_env) {
    b.custom_root_path =
        state.custom_root ? std::optional(path_text(*state.custom_root)) : std::nullopt;
  }
  b.selected_dir = path_text(state.selected_dir);
  b.selected_preset =
      state.selected_preset ? std::optional(path_text(*state.selected_preset)) : std::nullopt;
  b.sort_field = state.sort_field;
  b.sort_direction = state.sort_direction;
  save_gui_session(settings, env);
}

// The action message speaks of the earlier selection, so it is dropped on a change but kept when
// the same preset is chosen again.
void select_browser_preset(BrowserState& state, const fs::path& path, const core::EnvLookup& env) {
  if (!state.selected_preset || !same_path(*state.selected_preset, path))
    state.action_message.reset();
  state.selected_preset = path;
  save_browser_session(state, env);
}

}  // namespace zelvik::gui
