#pragma once
// The theme choice kept in the editor's settings file, gui-session.json in the "config" folder
// of the per-user data directory. Other settings in the file are kept as they are.

#include <filesystem>
#include <optional>
#include <string>

namespace zelvik::gui {

std::optional<std::filesystem::path> gui_session_path();

// "dark", "light", or none when the file, the field or the data directory is missing or bad.
std::optional<std::string> load_saved_theme(const std::optional<std::filesystem::path>& file);
// Loads the file afresh, sets the theme and writes the whole file back through a temporary
// file in its folder; failures are passed over.
void save_theme(const std::optional<std::filesystem::path>& file, const std::string& theme);

}  // namespace zelvik::gui
