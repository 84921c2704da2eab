/*
 * Draws the preset browser with Dear ImGui and carries out what is picked in it.
 * draw_preset_browser runs once a frame over one shared BrowserState: the panels change that state
 * directly, and a request that leaves the browser comes back as a BrowserAction. Panel order
 * matters, since a folder clicked in the tree is already the one the cards are drawn from in the
 * same frame. Deleting takes two stages: the details panel records a pending delete, and after the
 * panels the prompt's answer leads to delete_library_preset, which checks the file against a fresh
 * scan, removes it and rebuilds the library.
 */
#include "gui/browser/browser_window.hpp"

#include <fcntl.h>
#include <imgui.h>
#include <imgui_stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "core/model/container.hpp"
#include "core/util/capped_read.hpp"
#include "core/util/log.hpp"
#include "gui/ui/controls.hpp"
#include "gui/ui/item_probe.hpp"
#include "gui/ui/theme.hpp"

namespace zelvik::gui {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "zelvik_gui::browser";
constexpr const char* kRootVariable = "ZELVIK_BROWSER_ROOT";
constexpr float kMinCardWidth = 220.0f;
constexpr float kMaxCardWidth = 320.0f;
// Width over height: a picture 200 wide is drawn about 155.6 high. draw_card and card_height both
// divide by it, so the card grows with its picture.
constexpr float kThumbnailAspect = 1.2857143f;
constexpr ImU32 kDeleteFill = IM_COL32(150, 32, 36, 255);

ImU32 rgb(ui::Rgb c, int alpha = 255) {
  return IM_COL32(c.r, c.g, c.b, alpha);
}
ImVec4 rgb_vec(ui::Rgb c) {
  return ImGui::ColorConvertU32ToFloat4(rgb(c));
}

const ui::Palette& palette(ui::Toolkit& toolkit) {
  return toolkit.theme().dark() ? ui::dark_palette() : ui::light_palette();
}

void heading(ui::Toolkit& toolkit, const char* text) {
  // The heading font may be null, and then the current font is kept. Push and pop hang on the same
  // test so that the font stack stays balanced.
  ImFont* font = toolkit.theme().fonts().heading;
  if (font != nullptr) ImGui::PushFont(font);
  ImGui::TextUnformatted(text);
  if (font != nullptr) ImGui::PopFont();
}

void vspace(float points) {
  ImGui::Dummy(ImVec2(0, points));
}

void wrapped(const std::string& text) {
  // Position 0 wraps at the right edge of the window's content. The text goes through
  // TextUnformatted, so a percent sign in a path or a label is not taken for a format.
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopTextWrapPos();
}

void wrapped_coloured(const std::string& text, ImVec4 colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  wrapped(text);
  ImGui::PopStyleColor();
}

bool filled_button(const char* label, ImU32 fill) {
  // One fill for the idle, hovered and pressed states, so the button keeps its colour under the
  // pointer. The pop count below must match the four pushes.
  ImGui::PushStyleColor(ImGuiCol_Button, fill);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, fill);
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, fill);
  ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 255, 255, 255));
  const bool pressed = ui::probed_button(label);
  ImGui::PopStyleColor(4);
  return pressed;
}

// The label in a 92 x 18 cell, the value wrapping beside it.
void labelled_value_row(const std::string& label, const std::string& value) {
  const ImVec2 start = ImGui::GetCursorPos();
  ImGui::TextUnformatted((label + ":").c_str());
  ImGui::SameLine(start.x + 92.0f);
  // The group makes the wrapped lines of a long value start at the value column instead of
  // returning to the left margin.
  ImGui::BeginGroup();
  wrapped(value);
  ImGui::EndGroup();
  // A short value may end above the row's 18 points, and the cursor is then moved down to that
  // line. A longer value has already passed it, and the larger position keeps the next row clear
  // of it.
  ImGui::SetCursorPosY(std::max(ImGui::GetCursorPosY(), start.y + 18.0f));
}

// The text of a path by its components, so "a/b", "a/b/" and "a//b" name one folder.
std::string component_key(const fs::path& path) {
  // Works on the text alone and never asks the disk, so links and ".." are not resolved. "/a/./b/"
  // splits into "/", "a", ".", "b" and an empty last part; the "." and the empty part are skipped,
  // and no second slash is added after the root, which gives "/a/b".
  std::string key;
  for (const fs::path& part : path) {
    const std::string text = path_text(part);
    if (text.empty() || text == ".") continue;
    if (!key.empty() && key.back() != '/') key += '/';
    key += text;
  }
  return key;
}

bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  const std::string p = component_key(path), q = component_key(prefix);
  if (p.size() < q.size() || p.compare(0, q.size(), q) != 0) return false;
  // A shared beginning is not enough: the match must end at a component boundary. "/lib/ab" begins
  // with the text "/lib/a", but the next character is "b", so it lies outside. The root already
  // ends in a slash, and an empty prefix holds any path.
  return p.size() == q.size() || q.empty() || q.back() == '/' || p[q.size()] == '/';
}

const PresetEntry* find_selected(const BrowserState& state) {
  // The result points into state.folder_presets and must not be kept past a rebuild of the
  // library. It is null when the selected preset is not listed under the selected folder, as after
  // a click on another folder in the tree: the selection itself stays set.
  if (!state.selected_preset) return nullptr;
  const auto found = state.folder_presets.find(state.selected_dir);
  if (found == state.folder_presets.end()) return nullptr;
  for (const PresetEntry& entry : found->second) {
    if (same_path(entry.path, *state.selected_preset)) return &entry;
  }
  return nullptr;
}

// Reads a card's thumbnail once; any failure marks the path so it is not tried again.
void load_thumbnail(ui::Toolkit& toolkit, BrowserState& state, const fs::path& path) {
  auto bytes = core::read_regular_file(path, kMaxPresetFileBytes, false);
  if (bytes) {
    auto header = core::read_preset_header(*bytes);
    // Tested in steps because the read may fail, may succeed without a header, or may give a
    // header that carries no thumbnail. All three cases, like a file that cannot be read or a
    // texture that is not made, fall through to the failed mark at the end.
    if (header && *header && (*header)->thumbnail) {
      const core::Thumbnail& picture = *(*header)->thumbnail;
      // The GUI renderer blends straight alpha, so the pixels go up as they are.
      ui::RgbaImage image{picture.width, picture.height, picture.rgba};
      if (auto texture = toolkit.load_texture("preset_thumbnail:" + path_text(path), image)) {
        state.thumbnails[path] = std::move(texture);
        return;
      }
    }
  }
  state.failed_thumbnails.insert(path);
}

void draw_placeholder(ImDrawList* draw, ImVec2 min, ImVec2 max) {
  draw->AddRectFilled(min, max, IM_COL32(34, 41, 53, 255));
  draw->AddRect(min, max, IM_COL32(85, 109, 138, 255), 0.0f, 0, 1.0f);
  const float h = max.y - min.y;
  ImFont* font = ImGui::GetFont();
  // The argument "at" is the share of the height where the middle of the text goes. In a box 150
  // high the first word is centred 33 below the top and the second 87 below it, with font sizes
  // held at their upper limits of 13 and 22.
  const auto centred = [&](const char* text, float size, float at, ImU32 colour) {
    const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text);
    draw->AddText(font, size,
                  ImVec2((min.x + max.x - extent.x) * 0.5f, min.y + h * at - extent.y * 0.5f),
                  colour, text);
  };
  centred("PREVIEW", std::clamp(h * 0.15f, 10.0f, 13.0f), 0.22f, IM_COL32(180, 196, 216, 255));
  centred("ZELVIK", std::clamp(h * 0.28f, 16.0f, 22.0f), 0.58f, IM_COL32(225, 231, 238, 255));
}

// A file that could not be read: marked in the error colour, with what is wrong in words.
void draw_unreadable_placeholder(ImDrawList* draw, ImVec2 min, ImVec2 max,
                                 const std::string& problem) {
  draw->AddRectFilled(min, max, IM_COL32(58, 30, 32, 255));
  draw->AddRect(min, max, rgb(ui::error_text), 0.0f, 0, 1.0f);
  const float h = max.y - min.y;
  // Leaves 12 on either side of the text, but never wraps narrower than 40. The same width is used
  // to measure and to draw, so the block that is centred is the block that appears.
  const float wrap = std::max(max.x - min.x - 24.0f, 40.0f);
  ImFont* font = ImGui::GetFont();
  const auto centred = [&](const char* text, float size, float at, ImU32 colour) {
    const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, wrap, text);
    draw->AddText(font, size,
                  ImVec2((min.x + max.x - extent.x) * 0.5f, min.y + h * at - extent.y * 0.5f),
                  colour, text, nullptr, wrap);
  };
  centred("CANNOT OPEN", std::clamp(h * 0.15f, 10.0f, 13.0f), 0.30f, rgb(ui::error_text));
  centred(problem.c_str(), std::clamp(h * 0.12f, 12.0f, 15.0f), 0.60f,
          IM_COL32(236, 222, 222, 255));
}

// Filled by draw_card and acted on by draw_preset_cards once its loop is done, so the selection
// stays the same for all the cards of one frame.
struct CardClicks {
  std::optional<fs::path> opened;
  std::optional<fs::path> clicked;
};

// Draws one card as a single invisible button with everything else painted over its rectangle.
// Only the button takes part in the layout, so the painted parts do not move the cursor and the
// next card's place depends on the button's size alone.
void draw_card(ui::Toolkit& toolkit, BrowserState& state, const PresetEntry& entry, float width,
               CardClicks& clicks) {
  const float height = card_height(width);
  // Read before the button is submitted, because the button moves the cursor on.
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 max(min.x + width, min.y + height);
  // The path, not the shown name, tells the cards apart for ImGui, so two files with the same stem
  // do not share a button.
  ImGui::PushID(path_text(entry.path).c_str());
  const bool pressed = ImGui::InvisibleButton("##card", ImVec2(width, height));
  ui::probe_last_item("card:" + entry.file_stem);
  const std::optional<std::string>& problem = entry.summary.load_error;
  if (problem) {
    ui::probe_last_item(*problem);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", problem->c_str());
  }
  // This turns true on the second press, while the button itself reports on release. The first
  // release of a double click has therefore already come through as a plain click, and the card is
  // selected before it is opened.
  const bool double_clicked =
      ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
  ImGui::PopID();

  const bool selected = state.selected_preset && same_path(*state.selected_preset, entry.path);
  const ui::Palette& p = palette(toolkit);
  const ui::DerivedColours derived = ui::derive(p);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(min, max, selected ? rgb(p.selection_fill) : rgb(p.surface), 10.0f);
  draw->AddRect(min, max, selected ? rgb(p.selection_stroke) : rgb(derived.idle_border), 10.0f, 0,
                1.0f);

  const ImVec2 thumb_min(min.x + 10.0f, min.y + 10.0f);
  const ImVec2 thumb_max(thumb_min.x + (width - 20.0f),
                         thumb_min.y + std::max((width - 20.0f) / kThumbnailAspect, 48.0f));
  // The picture is read when its card is first drawn, and then one of the two collections answers
  // for the path. A preset whose summary already failed is not read again here; its problem is
  // drawn in place of a picture.
  if (!problem && !state.thumbnails.contains(entry.path) &&
      !state.failed_thumbnails.contains(entry.path)) {
    load_thumbnail(toolkit, state, entry.path);
  }
  if (problem) {
    draw_unreadable_placeholder(draw, thumb_min, thumb_max, *problem);
  } else if (const auto found = state.thumbnails.find(entry.path);
             found != state.thumbnails.end() && found->second) {
    draw->AddImage(reinterpret_cast<ImTextureID>(found->second->texture_id()), thumb_min,
                   thumb_max);
  } else {
    draw_placeholder(draw, thumb_min, thumb_max);
  }

  float y = thumb_max.y + 6.0f;
  const ImU32 text = rgb(p.text);
  ImFont* title_font =
      toolkit.theme().fonts().semibold ? toolkit.theme().fonts().semibold : ImGui::GetFont();
  const float size = ImGui::GetFontSize();
  // Names and info lines are not wrapped but cut off 10 before the card's right edge, so a long
  // file name cannot run into the neighbouring card.
  const ImVec4 clip(min.x + 10.0f, min.y, max.x - 10.0f, max.y);
  draw->AddText(title_font, size, ImVec2(min.x + 10.0f, y), text, entry.file_stem.c_str(), nullptr,
                0.0f, &clip);
  y += size + 2.0f;
  const std::string info =
      problem ? fmt::format("Cannot be opened | {}", preset_size_text(entry.file_size))
              : fmt::format("{} elements | {}", entry.summary.element_count.value_or(0),
                            preset_size_text(entry.file_size));
  const ImU32 info_colour = problem ? rgb(ui::error_text) : rgb(selected ? p.text : p.muted_text);
  draw->AddText(ImGui::GetFont(), size * 0.9f, ImVec2(min.x + 10.0f, y), info_colour, info.c_str(),
                nullptr, 0.0f, &clip);

  // The flag is used up by the first draw of the selected card; left set, it would pull the list
  // back on every frame and the user could not scroll away. If the search hides that card, the
  // flag waits until the card is drawn.
  if (selected && state.scroll_to_selected) {
    ImGui::SetScrollHereY(0.5f);
    state.scroll_to_selected = false;
  }
  // Tested first, so a frame that has both a double click and a release counts as opening.
  if (double_clicked) {
    clicks.opened = entry.path;
  } else if (pressed) {
    clicks.clicked = entry.path;
  }
}

std::optional<BrowserAction> draw_preset_cards(ui::Toolkit& toolkit, BrowserState& state,
                                               const std::vector<PresetEntry>& entries,
                                               const BrowserServices& services) {
  const CardGrid grid =
      card_grid(ImGui::GetContentRegionAvail().x, ImGui::GetStyle().ItemSpacing.x);
  // ImGui's own spacing sets the distance between rows, so it is set to the grid's gap to make
  // rows and columns equally far apart.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(grid.gap, grid.gap));
  CardClicks clicks;
  const float width = card_width(grid.column_width);
  const float left = ImGui::GetCursorPosX();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const int column = int(i % std::size_t(grid.columns));
    // Column 0 is left where ImGui starts a new line, and the others are placed by their offset.
    // With left 8, columns 236 wide and a gap of 16, column 2 starts at 8 + 2 * 252 = 512. The
    // step uses the column's width, not the card's, which may be smaller.
    if (column > 0) ImGui::SameLine(left + float(column) * (grid.column_width + grid.gap));
    draw_card(toolkit, state, entries[i], width, clicks);
  }
  ImGui::PopStyleVar();
  if (clicks.opened || clicks.clicked) toolkit.request_repaint();  // the details follow at once
  // A double click selects the card as well as opening it, so the browser's selection and the
  // opened preset agree.
  if (clicks.opened) {
    select_browser_preset(state, *clicks.opened, services.env);
    return OpenInEditor{*clicks.opened};
  }
  if (clicks.clicked) select_browser_preset(state, *clicks.clicked, services.env);
  return std::nullopt;
}

const char* sort_label(PresetSortField field) {
  switch (field) {
    case PresetSortField::Name:
      return "Name";
    case PresetSortField::Author:
      return "Author";
    case PresetSortField::ElementCount:
      return "Element Count";
    case PresetSortField::Created:
      return "Created";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "Name";
}

const char* direction_label(PresetSortDirection direction) {
  return direction == PresetSortDirection::Ascending ? "First -> Last" : "Last -> First";
}

// The folder icon: a tab and a body, drawn in the row's text colour.
void draw_folder_icon(ImDrawList* draw, ImVec2 min, ImU32 colour) {
  // Rounded to whole units so that the edges of this small shape do not fall between pixels. The
  // icon fills a box 16 wide, which folder_row reserves for it.
  const ImVec2 a(std::round(min.x), std::round(min.y));
  draw->AddRectFilled(ImVec2(a.x + 1, a.y + 3), ImVec2(a.x + 7, a.y + 6), colour, 1.0f);
  draw->AddRectFilled(ImVec2(a.x + 1, a.y + 5), ImVec2(a.x + 15, a.y + 14), colour, 1.5f);
}

bool folder_row(const FolderNode& node, bool selected) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const float height = ImGui::GetFrameHeight();
  ImGui::PushID(component_key(node.path).c_str());
  const bool pressed = ImGui::InvisibleButton("##folder", ImVec2(width, height));
  ui::probe_last_item("folder:" + component_key(node.path));
  // Keyboard focus counts as hovering, so the row reached with the keys is highlighted as well.
  const bool hovered = ImGui::IsItemHovered() || ImGui::IsItemFocused();
  const bool held = ImGui::IsItemActive();
  ImGui::PopID();
  const ImVec2 max(min.x + width, min.y + height);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
  if (selected) {
    draw->AddRectFilled(min, max, ImGui::GetColorU32(ImGuiCol_Header), style.FrameRounding);
    // The text stays in the text colour: on the selection fill the selection stroke is hard to
    // read in the dark theme and invisible in the light one (the two are one colour there).
  } else if (hovered) {
    draw->AddRectFilled(min, max,
                        ImGui::GetColorU32(held ? ImGuiCol_ButtonActive : ImGuiCol_ButtonHovered),
                        style.FrameRounding);
  }
  const float pad = style.FramePadding.x;
  const float mid = min.y + height * 0.5f;
  // The row is laid out from the right: the icon, then the count ending 8 before it, and the label
  // in what is left. A longer count therefore shortens the label and never runs into the icon.
  const ImVec2 icon_min(max.x - pad - 16.0f, mid - 8.0f);
  draw_folder_icon(draw, icon_min, text);
  const std::string count = std::to_string(node.preset_count);
  const ImVec2 count_size = ImGui::CalcTextSize(count.c_str());
  const float count_x = icon_min.x - 8.0f - count_size.x;
  draw->AddText(ImVec2(count_x, mid - count_size.y * 0.5f), text, count.c_str());
  const std::string label = "| " + (node.name.empty() ? path_text(node.path) : node.name);
  const float start = min.x + pad;
  // In a very narrow row the count can lie left of the label's start; the larger value then gives
  // an empty clip rectangle instead of an inverted one.
  const ImVec4 clip(start, min.y, std::max(count_x - 10.0f, start), max.y);
  draw->AddText(ImGui::GetFont(), ImGui::GetFontSize(),
                ImVec2(start, mid - ImGui::GetFontSize() * 0.5f), text, label.c_str(), nullptr,
                0.0f, &clip);
  return pressed;
}

// Removes the named file of an opened folder, refusing anything but a regular file.
std::error_code unlink_regular_file(const fs::path& path) {
  // The folder is opened once, and the type check and the removal both work through this
  // descriptor. They act in the same folder even if the path leading to it is renamed in between.
  // A bare file name has no parent path and stands for the current folder.
  const int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return {errno, std::system_category()};
  const std::string name = path.filename().string();
  struct stat st {};
  std::error_code result;
  // Looks at the entry itself, so a symbolic link fails the regular-file test instead of passing
  // for its target. Each errno is stored at once, before the close below can overwrite it.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    result = {errno, std::system_category()};
  } else if (!S_ISREG(st.st_mode)) {
    result = std::make_error_code(std::errc::invalid_argument);
  } else if (::unlinkat(dir, name.c_str(), 0) != 0) {
    result = {errno, std::system_category()};
  }
  ::close(dir);
  return result;
}

// Whether a fresh scan of the library's top-level folders lists `path` as a preset.
bool listed_by_fresh_scan(const BrowserState& state, const fs::path& path) {
  CacheIndex cache = state.cache;  // hits cost one metadata read each
  FolderPresets folders;
  ScanCounts counts;
  // The scan fills local collections only: the state's own folders and cache stay as they were,
  // and delete_library_preset rebuilds them itself after the removal.
  for (const LibraryRoot& root : library_roots(state)) {
    VisitedFolders visited;
    scan_preset_dir(root.path, cache, folders, counts, visited);
  }
  for (const auto& [folder, entries] : folders) {
    for (const PresetEntry& entry : entries) {
      if (same_path(entry.path, path)) return true;
    }
  }
  return false;
}

}  // namespace

std::string preset_size_text(std::uint64_t bytes) {
  // Units step at powers of 1024: 1023 gives "1023 B", 1536 gives "1.5 KB" and 1048576 gives "1.0
  // MB". Rounding comes after the choice of unit, so 1048575 reads "1024.0 KB". MB is the largest
  // unit used.
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1024 * 1024) return fmt::format("{:.1f} KB", double(bytes) / 1024.0);
  return fmt::format("{:.1f} MB", double(bytes) / (1024.0 * 1024.0));
}

std::string preset_created_text(const std::optional<core::OffsetDateTime>& when) {
  if (!when) return "-";
  const core::OffsetDateTime& t = *when;
  // Anything that is not a real time of day or a four-digit year is shown as "-" instead of as a
  // wrong date. Second 60 is let through for leap seconds.
  if (t.year < 0 || t.year > 9999 || t.hour > 23 || t.minute > 59 || t.second > 60) return "-";
  const bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int day = t.day_of_year;
  if (day < 1 || day > (leap ? 366 : 365)) return "-";
  int month = 0;
  // Takes whole months off the day of the year, which counts from 1. Day 61 of 2024 loses 31 for
  // January and 29 for February and becomes 1 March; in 2023 it would be 2 March. The range check
  // above makes sure that the loop stops within the twelve months.
  for (; month < 12; ++month) {
    const int length = kDays[month] + (month == 1 && leap ? 1 : 0);
    if (day <= length) break;
    day -= length;
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", t.year, month + 1, day, t.hour,
                     t.minute, t.second);
}

CardGrid card_grid(float available_width, float item_spacing_x) {
  CardGrid grid;
  grid.gap = std::max(16.0f, item_spacing_x);
  // A row of n cards needs n * 220 plus n - 1 gaps, so n is the whole part of (width + gap) / (220
  // + gap). At 740 wide with a gap of 16 that is 756 / 236, or 3 columns of (740 - 32) / 3 = 236
  // each. Below 220 the width counts as 220, which still gives one column.
  grid.columns = std::max(1, int(std::floor((std::max(available_width, kMinCardWidth) + grid.gap) /
                                            (kMinCardWidth + grid.gap))));
  grid.column_width = (available_width - float(grid.columns - 1) * grid.gap) / float(grid.columns);
  return grid;
}

float card_width(float column_width) {
  // A card need not fill its column: a single column 440 wide holds a card of 320 with 120 left
  // blank beside it, while a column narrower than 220 still gets a card of 220.
  return std::clamp(column_width, kMinCardWidth, kMaxCardWidth);
}

float card_height(float width) {
  // The picture is the card's width less 10 on either side. Below it come 6 of space and 62 for
  // the two text lines, and the last 20 are the margins at top and bottom. A card 320 wide is 300
  // / 1.2857143 + 88, about 321.3 high. draw_card uses the same margins, so change them together.
  return std::max(width - 20.0f, 1.0f) / kThumbnailAspect + 62.0f + 6.0f + 20.0f;
}

// Draws the library row and the search row. A newly chosen folder is only returned, and
// draw_preset_browser applies it to the state, whereas the sort, search and help controls write to
// the state here.
std::optional<fs::path> draw_custom_folder_row(BrowserState& state,
                                               const BrowserServices& services) {
  std::optional<fs::path> chosen;
  vspace(6.0f);
  // The library row.
  if (ui::probed_button("Choose Custom Folder") && services.file_dialog != nullptr) {
    dialogs::FileDialogRequest request;
    request.kind = dialogs::FileDialogKind::ChooseFolder;
    request.title = "Choose Custom Folder";
    request.start_folder = state.custom_root ? *state.custom_root : shipped_presets_dir();
    // The answer has three outcomes: an error, which is logged and otherwise ignored; an empty
    // answer, which changes nothing; and a folder.
    auto answer = services.file_dialog->ask(request);
    if (!answer) {
      core::log_warn(kTarget, "Folder dialog failed: {}", answer.error());
    } else if (*answer) {
      chosen = **answer;
    }
  }
  ImGui::SameLine();
  if (ui::probed_button("Refresh")) build_preset_library(state, services.env);
  ImGui::SameLine(0.0f, 8.0f);
  ImGui::TextDisabled("|");
  ImGui::SameLine();
  std::string caption;
  if (!state.custom_root) {
    caption = "Custom Folder: Not set";
  } else if (state.custom_root_from_env) {
    caption = fmt::format("Custom Folder ({}): {}", kRootVariable, path_text(*state.custom_root));
  } else {
    caption = fmt::format("Custom Folder: {}", path_text(*state.custom_root));
  }
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(caption.c_str());
  ui::probe_last_item(caption);
  ImGui::SameLine();
  if (ui::probed_button("?")) state.show_folder_help = true;

  // Right-aligned sort controls: "Sort", the field combo, the direction button.
  const ImGuiStyle& style = ImGui::GetStyle();
  const char* direction = direction_label(state.sort_direction);
  // ImGui places items from left to right, so the group's width has to be added up before its
  // first item is drawn: three widths and the two spacings between them. The button is as wide as
  // its text plus the frame padding on both sides.
  const float direction_width = ImGui::CalcTextSize(direction).x + style.FramePadding.x * 2.0f;
  const float combo_width = 150.0f;
  const float sort_width = ImGui::CalcTextSize("Sort").x;
  const float total = sort_width + combo_width + direction_width + style.ItemSpacing.x * 2.0f;
  const float right = ImGui::GetWindowContentRegionMax().x;
  ImGui::SameLine(std::max(right - total, ImGui::GetCursorPosX()));
  ImGui::TextUnformatted("Sort");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(combo_width);
  if (ImGui::BeginCombo("##sort_field", sort_label(state.sort_field))) {
    for (PresetSortField field : {PresetSortField::Name, PresetSortField::Author,
                                  PresetSortField::ElementCount, PresetSortField::Created}) {
      // A choice here changes the state alone; draw_preset_browser finds the difference at the end
      // of the panels and saves it.
      if (ImGui::Selectable(sort_label(field), field == state.sort_field)) state.sort_field = field;
      ui::probe_last_item(std::string("sort:") + sort_label(field));
    }
    ImGui::EndCombo();
  }
  ui::probe_last_item("##sort_field");
  ImGui::SameLine();
  // The label shows the order now in force, not the one a click would bring.
  if (ui::probed_button(direction)) {
    state.sort_direction = state.sort_direction == PresetSortDirection::Ascending
                               ? PresetSortDirection::Descending
                               : PresetSortDirection::Ascending;
  }

  // The search row.
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Search current folder");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(260.0f);
  // The text is edited in place, through the overload for std::string. It is not among the values
  // draw_preset_browser compares, so typing does not cause a save.
  ImGui::InputTextWithHint("##search", "Name, author, description...", &state.search_text);
  ui::probe_last_item("##search");
  if (!state.search_text.empty()) {
    ImGui::SameLine();
    if (ui::probed_button("Clear")) state.search_text.clear();
  }
  vspace(6.0f);
  return chosen;
}

// Draws a folder and, when it is open, its subfolders by recursion. A click on a row writes to
// selected_dir at once, so rows drawn later in the same frame already compare themselves with the
// new folder.
void draw_folder_tree(const FolderNode& node, fs::path& selected_dir) {
  const bool selected = same_path(node.path, selected_dir);
  if (node.children.empty()) {
    const float indent = std::round(ImGui::GetStyle().IndentSpacing * 32.0f) / 32.0f;
    // A folder without children has no arrow, and this blank takes the arrow's place before the
    // row.
    ImGui::Dummy(ImVec2(indent, ImGui::GetFrameHeight()));
    ImGui::SameLine(0.0f, 0.0f);
    if (folder_row(node, selected)) selected_dir = node.path;
    return;
  }
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID id = ImGui::GetID(("open:" + component_key(node.path)).c_str());
  // The open flag lives in the ImGui window's storage, with -1 for a folder not drawn before. The
  // first draw opens the folder if it is, or contains, the selected one. From then on only the
  // arrow changes the flag, so a later change of selection does not unfold the tree.
  int open = storage->GetInt(id, -1);
  if (open < 0) {
    open = starts_with_components(selected_dir, node.path) ? 1 : 0;
    storage->SetInt(id, open);
  }
  const ImVec2 spacing = ImGui::GetStyle().ItemSpacing;
  // Without horizontal spacing the row starts right at the arrow's edge. The pop has to wait until
  // after SameLine, which reads the spacing when it is called.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.0f, spacing.y));
  ImGui::PushID(int(id));
  ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
  if (ImGui::ArrowButton("##toggle", open ? ImGuiDir_Down : ImGuiDir_Right)) {
    open = open ? 0 : 1;
    storage->SetInt(id, open);
  }
  ui::probe_last_item("toggle:" + component_key(node.path));
  ImGui::PopStyleColor();
  ImGui::PopID();
  ImGui::SameLine();
  ImGui::PopStyleVar();
  if (folder_row(node, selected)) selected_dir = node.path;
  // The body opens and closes over the toolkit's animation time: drawn whole, shown up to the
  // eased share of its height, with what follows moved up to meet it.
  const float openness = ui::animate_bool(id, open != 0);
  // A closed folder's children are left out only once the animation has run down to zero; until
  // then they are still drawn, inside a shrinking clip.
  if (!open && !(openness > 0.0f)) return;
  const ImGuiID height_id = ImGui::GetID(("height:" + component_key(node.path)).c_str());
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const bool animating = openness < 1.0f;
  if (animating) {
    // The height of the body is not known until the children have been drawn, so the clip uses the
    // one stored in the last frame that drew them. On the very first opening that is 0, and
    // nothing shows for one frame.
    const float shown = openness * storage->GetFloat(height_id, 0.0f);
    ImGui::PushClipRect(start, ImVec2(start.x + ImGui::GetContentRegionAvail().x, start.y + shown),
                        true);
  }
  ImGui::Indent();
  for (const FolderNode& child : node.children) draw_folder_tree(child, selected_dir);
  ImGui::Unindent();
  // Measured from the cursor, so a subfolder that is itself half open counts with its reduced
  // height, and nested animations add up correctly.
  const float height = ImGui::GetCursorScreenPos().y - start.y;
  storage->SetFloat(height_id, height);
  if (animating) {
    ImGui::PopClipRect();
    // Moves the cursor back up so that the following rows close the gap: with a body 120 high and
    // openness 0.5 they start 60 below this folder's row instead of 120.
    ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + std::round(openness * height)));
  }
}

void draw_browser_folders(ui::Toolkit& toolkit, const std::optional<fs::path>& custom_root,
                          fs::path& selected_dir, const std::vector<FolderNode>& top_level) {
  heading(toolkit, "Folders");
  vspace(8.0f);
  if (custom_root) {
    // Asked of the disk on each draw, so the warning comes and goes with the folder itself and
    // needs no Refresh. The overload with an error code reports a failure without throwing.
    std::error_code error;
    (void)fs::status(*custom_root, error);
    if (error) {
      wrapped_coloured("The configured custom folder does not exist.", rgb_vec(ui::warning_text));
      ui::probe_last_item("##missing_root");
      wrapped(
          fmt::format("Set {} to another preset library path if needed, or choose a custom folder.",
                      kRootVariable));
      vspace(8.0f);
    }
  }
  // The child window scrolls on its own, so the heading and the warning stay in view. It also owns
  // the storage in which draw_folder_tree keeps its open flags and heights.
  ImGui::BeginChild("##folder_tree");
  for (const FolderNode& node : top_level) draw_folder_tree(node, selected_dir);
  ImGui::EndChild();
}

void draw_browser_status_bar(ui::Toolkit& toolkit, BrowserState& state,
                             const BrowserServices& services) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(state.status_line.c_str());
  ImGui::SameLine();
  ImGui::TextDisabled("|");
  ImGui::SameLine();
  // Compares what the search lets through with what the folder holds, for example "3 of 12
  // preset(s) shown". A folder without an entry in the map counts as 0.
  const auto found = state.folder_presets.find(state.selected_dir);
  const std::size_t stored = found == state.folder_presets.end() ? 0 : found->second.size();
  const std::string shown =
      fmt::format("{} of {} preset(s) shown", list_folder_presets(state).size(), stored);
  ImGui::TextUnformatted(shown.c_str());
  ui::probe_last_item(shown);
  ui::ThemeState& theme = toolkit.theme();
  const bool dark = theme.dark();
  // The button names the theme that a click would bring, not the current one.
  const char* label = dark ? "Light theme" : "Dark theme";
  const float width = ImGui::CalcTextSize(label).x + ImGui::GetStyle().FramePadding.x * 2.0f;
  ImGui::SameLine(std::max(ImGui::GetWindowContentRegionMax().x - width, ImGui::GetCursorPosX()));
  if (ui::probed_button(label)) {
    theme.install_loaders_and_fonts(!dark);
    // The copy in "dark" still holds the theme from before the switch, so dark leads to Light
    // here. The settings are loaded first and only the theme is replaced, which keeps the other
    // fields in the save.
    GuiSessionSettings settings = load_gui_session(services.env);
    settings.theme = dark ? EditorTheme::Light : EditorTheme::Dark;
    save_gui_session(settings, services.env);
    toolkit.request_repaint();
  }
}

std::optional<BrowserAction> draw_preset_list(ui::Toolkit& toolkit, BrowserState& state,
                                              const BrowserServices& services) {
  ImGui::TextUnformatted(
      fmt::format("Selected Directory: {}", path_text(state.selected_dir)).c_str());
  vspace(2.0f);
  ImGui::Separator();
  vspace(10.0f);
  if (state.open_problem) {
    wrapped_coloured(*state.open_problem, rgb_vec(ui::error_text));
    ui::probe_last_item(*state.open_problem);
    // The reset comes last, because the lines above still use the text.
    if (ui::probed_button("Dismiss##open_problem")) state.open_problem.reset();
    vspace(6.0f);
    ImGui::Separator();
    vspace(10.0f);
  }
  const auto found = state.folder_presets.find(state.selected_dir);
  // An empty folder and a search without matches get different messages, so the unfiltered list is
  // tested before the filtered one is built.
  if (found == state.folder_presets.end() || found->second.empty()) {
    ImGui::TextUnformatted("No .zelvik files found in this folder.");
    return std::nullopt;
  }
  const std::vector<PresetEntry> entries = list_folder_presets(state);
  if (entries.empty()) {
    ImGui::TextUnformatted("No presets match the current search.");
    return std::nullopt;
  }
  std::optional<BrowserAction> action;
  // Only the cards scroll; the folder line and any problem text above them stay in place.
  ImGui::BeginChild("##preset_cards");
  action = draw_preset_cards(toolkit, state, entries, services);
  ImGui::EndChild();
  return action;
}

std::optional<BrowserAction> draw_preset_details(ui::Toolkit& toolkit, BrowserState& state) {
  vspace(8.0f);
  // The pointer holds for the whole function, since nothing below rebuilds the library: the delete
  // button merely records its request, and draw_preset_browser carries it out after the panels.
  const PresetEntry* entry = find_selected(state);
  if (entry == nullptr) {
    wrapped("Select a preset card to inspect it and see its details.");
    return std::nullopt;
  }
  std::optional<BrowserAction> action;
  const std::string shown_path = path_text(entry->path);
  if (state.host_request_id && ui::probed_button("Apply to OFX Node")) {
    // The entry holds no more than a summary, so the whole file is read and parsed when the button
    // is pressed. If either step fails, no action is returned, and the message is shown further
    // down in the same frame.
    auto bytes = core::read_regular_file(entry->path, kMaxPresetFileBytes, false);
    if (!bytes) {
      state.action_message =
          fmt::format("Failed to read {}: {}", shown_path, bytes.error().message());
    } else if (auto preset = core::read_preset_container(*bytes); !preset) {
      state.action_message =
          fmt::format("Failed to load {}: {}", shown_path, preset_bytes_problem(*bytes));
    } else {
      // The request id travels with the preset, so the receiver of the action can tell which host
      // request it answers.
      action = ApplyToNode{*state.host_request_id, core::render_preset_of(*preset), entry->path};
    }
  }
  if (ui::probed_button("Open In Lens System GUI")) action = OpenInEditor{entry->path};
  vspace(8.0f);
  if (filled_button("Delete System", kDeleteFill))
    state.pending_delete = PendingDelete{entry->path, entry->file_stem};
  wrapped("You can double click on the preset to open the GUI as well.");
  if (state.action_message) {
    // The colour depends on the first word, so a failure text stored in action_message has to
    // begin with "Failed" to be shown as an error.
    if (state.action_message->starts_with("Failed")) {
      wrapped_coloured(*state.action_message, rgb_vec(ui::error_text));
    } else {
      wrapped(*state.action_message);
    }
    ui::probe_last_item("action_message");
  }
  ImGui::Separator();
  vspace(10.0f);
  heading(toolkit, "Details:");
  const PresetSummary& s = entry->summary;
  const auto count = [](const std::optional<std::uint64_t>& n) {
    // An unknown count is shown as "-", which keeps it apart from a real 0.
    return n ? std::to_string(*n) : std::string("-");
  };
  labelled_value_row("Label", s.label.value_or("Untitled"));
  labelled_value_row("Author", s.author_name.value_or("-"));
  labelled_value_row("Elements", count(s.element_count));
  labelled_value_row("Lens Ghosts", count(s.lens_ghost_count));
  labelled_value_row("Body Ghosts", count(s.body_ghost_count));
  labelled_value_row("Size", preset_size_text(entry->file_size));
  labelled_value_row("Created", preset_created_text(s.last_edited_utc));
  if (s.description) {
    vspace(10.0f);
    ImGui::TextUnformatted("Description");
    wrapped(*s.description);
  }
  if (s.load_error) {
    vspace(10.0f);
    ImGui::TextColored(rgb_vec(ui::error_text), "Summary load warning");
    wrapped(*s.load_error);
    ui::probe_last_item(*s.load_error);
  }
  return action;
}

void draw_browser_help() {
  wrapped(
      "Bundled Presets are the lens systems shipped with Zelvik Studio. They are always shown from "
      "the "
      "installed plugin resources.");
  vspace(8.0f);
  wrapped(
      "Custom Directory is optional. When set, the browser adds .zelvik files from that folder as "
      "a "
      "separate top-level group.");
  vspace(8.0f);
  wrapped(fmt::format(
      "{} sets the Custom Directory for pipeline-managed launches. When it is present, it "
      "overrides the saved custom folder without rewriting the user's saved setting.",
      kRootVariable));
}

DeletePromptAnswer draw_delete_preset_prompt(const PendingDelete& pending) {
  ImGui::TextUnformatted(
      fmt::format("Do you really want to delete {}?", pending.file_name).c_str());
  ImGui::TextUnformatted("This removes the preset file from disk.");
  vspace(6.0f);
  // The full path is shown as well, because presets in different folders may share a name.
  wrapped(path_text(pending.path));
  vspace(12.0f);
  // Reports the button pressed and changes nothing; None means that the question is still open and
  // the prompt is drawn again in the next frame.
  DeletePromptAnswer answer = DeletePromptAnswer::None;
  if (ui::probed_button("Cancel")) answer = DeletePromptAnswer::Cancel;
  ImGui::SameLine();
  if (filled_button("Delete", kDeleteFill)) answer = DeletePromptAnswer::Delete;
  return answer;
}

void delete_library_preset(BrowserState& state, const PendingDelete& pending,
                           const core::EnvLookup& env) {
  const fs::path& path = pending.path;
  const std::string shown = path_text(path);
  struct stat st {};
  std::error_code error;
  // Examines the path itself without following a link, so a link to a preset is refused by the
  // regular-file test below.
  if (::lstat(path.c_str(), &st) != 0) {
    error = {errno, std::system_category()};
  } else if (!S_ISREG(st.st_mode) || !is_preset_file_name(path.filename()) ||
             !listed_by_fresh_scan(state, path)) {
    // Only what the library itself lists goes: never a link, a folder or a file elsewhere.
    state.action_message =
        fmt::format("Failed to delete {}: not a preset file of this library.", shown);
    return;
  } else {
    // This looks at the file type once more, right before the removal, as the scan above may have
    // taken some time.
    error = unlink_regular_file(path);
  }
  if (!error) {
    // A file that someone else removed in the meantime is treated as a success with its own
    // message: the selection, the thumbnail and the library are brought up to date in both cases.
    // Other errors return before any of that is touched.
    state.action_message = fmt::format("Deleted {}", pending.file_name);
  } else if (error == std::errc::no_such_file_or_directory) {
    state.action_message = fmt::format("{} was already deleted", pending.file_name);
  } else {
    const bool permission =
        error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
    state.action_message =
        fmt::format("Failed to delete {}: {}.{}", shown, error.message(),
                    permission ? " Check that you have permission to modify this folder." : "");
    return;
  }
  if (state.selected_preset && same_path(*state.selected_preset, path))
    state.selected_preset.reset();
  // Both marks go, so a new file saved under the same path has its picture read afresh.
  state.thumbnails.erase(path);
  state.failed_thumbnails.erase(path);
  build_preset_library(state, env);
}

namespace {

// What the library shows of its presets and folders, for the font atlas: labels, authors,
// descriptions and paths may carry any script.
void cover_folder(ui::ThemeState& theme, const FolderNode& node) {
  theme.cover(node.name);
  theme.cover(node.path.native());
  for (const FolderNode& child : node.children) cover_folder(theme, child);
}

void cover_library_text(ui::ThemeState& theme, const BrowserState& state) {
  for (const auto& [folder, entries] : state.folder_presets) {
    for (const PresetEntry& e : entries) {
      // The three texts are optional, so the loop goes over pointers to them and passes on those
      // that have a value.
      for (const auto* text : {&e.summary.label, &e.summary.author_name, &e.summary.description}) {
        if (*text) theme.cover(**text);
      }
      theme.cover(e.path.native());
    }
  }
  cover_folder(theme, state.tree);
  if (state.custom_root) theme.cover(state.custom_root->native());
  theme.cover(state.selected_dir.native());
  theme.cover(state.search_text);
  theme.cover(state.status_line);
  if (state.action_message) theme.cover(*state.action_message);
}

}  // namespace

std::optional<BrowserAction> draw_preset_browser(ui::Toolkit& toolkit, ui::PanelLayout& layout,
                                                 BrowserState& state,
                                                 const BrowserServices& services) {
  // Runs ahead of the panels, so the theme has been told of the library's text before this frame
  // draws any of it.
  cover_library_text(toolkit.theme(), state);
  // Copies from before the panels, compared after them to find out whether the session needs
  // saving.
  const fs::path remembered_dir = state.selected_dir;
  const PresetSortField remembered_field = state.sort_field;
  const PresetSortDirection remembered_direction = state.sort_direction;
  std::optional<BrowserAction> action;

  const ImGuiIO& io = ImGui::GetIO();
  layout.begin(ImVec2(0, 0), io.DisplaySize);
  layout.panel({"browser_top", ui::Side::Top, 20.0f, 20.0f, std::nullopt, false, true}, [&] {
    if (auto folder = draw_custom_folder_row(state, services)) {
      // A new root also becomes the selected folder, and the old selection and its scroll request
      // are dropped with the old library. The folder is now the user's own choice, so the caption
      // no longer names the environment variable. The library is rebuilt last, from the updated
      // state.
      state.custom_root = *folder;
      state.selected_dir = *folder;
      state.selected_preset.reset();
      state.custom_root_from_env = false;
      state.scroll_to_selected = false;
      save_browser_session(state, services.env);
      build_preset_library(state, services.env);
    }
  });
  if (state.show_folder_help) {
    ImGui::SetNextWindowSize(ImVec2(420, 0), ImGuiCond_Appearing);
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.4f),
                            ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    // Begin sets this to false when the window's close button is pressed, and the state takes it
    // over below. End is called whatever Begin returned, as ImGui requires for windows.
    bool open = true;
    if (ImGui::Begin("Preset Browser Folders", &open,
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                         ImGuiWindowFlags_NoSavedSettings)) {
      draw_browser_help();
    }
    ImGui::End();
    state.show_folder_help = open;
  }
  layout.panel({"browser_status", ui::Side::Bottom, 20.0f, 20.0f, std::nullopt, false, true},
               [&] { draw_browser_status_bar(toolkit, state, services); });
  layout.panel({"browser_folders", ui::Side::Left, 280.0f, 96.0f, std::nullopt, true}, [&] {
    draw_browser_folders(toolkit, state.custom_root, state.selected_dir, state.tree.children);
  });
  // The details are drawn before the cards, so they show a new selection one frame late; that is
  // why draw_preset_cards asks for a repaint after a click.
  layout.panel({"browser_details", ui::Side::Right, 280.0f, 96.0f, std::nullopt, true}, [&] {
    if (auto chosen = draw_preset_details(toolkit, state)) action = std::move(chosen);
  });
  layout.central("browser_presets", [&] {
    if (auto chosen = draw_preset_list(toolkit, state, services)) action = std::move(chosen);
  });

  // Saves only in a frame where the folder or the sort order changed, which keeps an idle browser
  // from writing the file each time it is drawn.
  if (!same_path(remembered_dir, state.selected_dir) || remembered_field != state.sort_field ||
      remembered_direction != state.sort_direction) {
    save_browser_session(state, services.env);
  }

  // Handled after all the panels, because a delete rebuilds the library whose entries they were
  // drawing.
  if (state.pending_delete) {
    // A copy, since the stored request is cleared before the delete runs and the delete still
    // needs the path and the name.
    const PendingDelete pending = *state.pending_delete;
    ImGui::SetNextWindowSize(ImVec2(360, 0), ImGuiCond_Appearing);
    // Its buttons stay in one place above the middle of the window, however long the path.
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f),
                            ImGuiCond_Always, ImVec2(0.5f, 1.0f));
    DeletePromptAnswer answer = DeletePromptAnswer::None;
    // The null pointer leaves out the close button, so the prompt ends only through one of its own
    // two buttons.
    if (ImGui::Begin("Delete System?", nullptr,
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                         ImGuiWindowFlags_NoSavedSettings)) {
      answer = draw_delete_preset_prompt(pending);
      // A window that fits its content settles in the frames after it appears.
      if (ImGui::IsWindowAppearing()) toolkit.request_repaint_after(std::chrono::milliseconds(16));
    }
    ImGui::End();
    if (answer != DeletePromptAnswer::None) {
      state.pending_delete.reset();
      if (answer == DeletePromptAnswer::Delete) delete_library_preset(state, pending, services.env);
    }
  }
  return action;
}

}  // namespace zelvik::gui
