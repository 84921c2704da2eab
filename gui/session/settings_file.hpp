#pragma once
// The editor's choices kept between runs: `gui-session.json` in the data directory's `config`
// folder. Every writer loads the file afresh, replaces the part it owns and writes it all back,
// so two writers never undo each other's parts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/util/environment.hpp"

namespace zelvik::gui {

enum class EditorTheme { Dark, Light };
enum class PresetSortField { Name, Author, ElementCount, Created };
enum class PresetSortDirection { Ascending, Descending };
enum class DisplayTransform { Raw, Gamma22, Gamma24, Gamma26, Ocio };

struct BrowserSessionSettings {
  std::optional<std::string> custom_root_path;
  std::optional<std::string> selected_dir;
  std::optional<std::string> selected_preset;
  std::optional<PresetSortField> sort_field;
  std::optional<PresetSortDirection> sort_direction;
  bool operator==(const BrowserSessionSettings&) const = default;
};

struct OcioSessionSettings {
  std::optional<DisplayTransform> display_transform;
  std::optional<std::string> source_color_space;
  std::optional<std::string> display;
  std::optional<std::string> view;
  bool operator==(const OcioSessionSettings&) const = default;
};

struct GuiSessionSettings {
  std::uint32_t version = 1;
  std::optional<EditorTheme> theme;
  BrowserSessionSettings browser;
  OcioSessionSettings ocio;
  bool operator==(const GuiSessionSettings&) const = default;
};

// The settings file below a data directory.
std::filesystem::path gui_session_path(const std::filesystem::path& data_dir);

// The file's text as the editor writes it: two-space indents, keys in declaration order, absent
// values as null, no line break at the end.
std::string gui_session_text(const GuiSessionSettings& settings);

// The settings a file's text holds, or none when no value of it may be used: a syntax error,
// trailing text, a duplicate key, a wrong type, an unknown enumeration text or a version other
// than 1. Objects may be arrays of their values in key order; unknown keys are skipped.
std::optional<GuiSessionSettings> parse_gui_session(std::string_view text);

// Files larger than this are not read: the settings are a few hundred bytes.
inline constexpr std::uintmax_t kMaxGuiSessionBytes = 1u << 20;

// The stored settings, or the defaults when there is no data directory or the file cannot be
// used. Never fails and reports nothing.
GuiSessionSettings load_gui_session(const core::EnvLookup& env);
GuiSessionSettings load_gui_session();

// The same for a given settings file.
GuiSessionSettings load_gui_session_file(const std::filesystem::path& path);
void save_gui_session_file(const std::filesystem::path& path, const GuiSessionSettings& settings);

// Writes the whole record, creating the `config` folder and its parents; the file is replaced
// through a temporary file, so a failed write leaves the old one. Failures are passed over.
void save_gui_session(const GuiSessionSettings& settings, const core::EnvLookup& env);
void save_gui_session(const GuiSessionSettings& settings);

// Path text as stored: invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace zelvik::gui
