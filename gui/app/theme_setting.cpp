/*
 * Reads and writes the editor's theme as the words "light" and "dark", converting them to and from
 * the settings file's own type; without a path nothing is loaded or saved.
 */
#include "gui/app/theme_setting.hpp"

#include "core/util/app_data_dir.hpp"
#include "gui/session/settings_file.hpp"

namespace zelvik::gui {

std::optional<std::filesystem::path> gui_session_path() {
  auto data = core::app_data_dir();
  if (!data) return std::nullopt;
  return gui_session_path(*data);
}

std::optional<std::string> load_saved_theme(const std::optional<std::filesystem::path>& file) {
  if (!file) return std::nullopt;
  const auto theme = load_gui_session_file(*file).theme;
  if (!theme) return std::nullopt;
  return *theme == EditorTheme::Light ? "light" : "dark";
}

void save_theme(const std::optional<std::filesystem::path>& file, const std::string& theme) {
  if (!file) return;
  GuiSessionSettings settings = load_gui_session_file(*file);
  // Any text other than "light" is stored as dark, so "Light" gives dark too.
  settings.theme = theme == "light" ? EditorTheme::Light : EditorTheme::Dark;
  save_gui_session_file(*file, settings);
}

}  // namespace zelvik::gui
