#pragma once
// The names the save dialog proposes, and the label the metadata prompt starts from.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelvik::gui {

inline constexpr std::string_view kPresetExtension = "zelvik";
inline constexpr std::string_view kPresetFilterName = "Zelvik Preset";

// The file name the save dialog starts with: the origin's own file name when it has a usable
// one, else the lens label made safe as a file name, with the preset extension.
std::string default_preset_file_name(const std::optional<std::filesystem::path>& origin_path,
                                     const std::optional<std::string>& lens_label);

// The folder the save dialog starts in: the origin's folder, when it exists.
std::optional<std::filesystem::path> save_dialog_start_folder(
    const std::optional<std::filesystem::path>& origin_path);

// The metadata prompt's label for a chosen file: its name without the last extension, else the
// lens label, else "Untitled".
std::string metadata_prompt_label(const std::filesystem::path& chosen,
                                  const std::optional<std::string>& lens_label);

// The path the editor's own save prompt writes to, from the folder and file name the artist
// typed (offered where no file dialog answers), or the sentence that says what is wrong. The
// folder must be a full path (a leading "~" is `home`) of an existing folder the user may write
// into; the name must be a plain name, and gets the preset extension when it has none.
std::expected<std::filesystem::path, std::string> check_save_path(
    std::string_view folder, std::string_view file_name, const std::optional<std::string>& home);

// Trimmed text, or none when only white space remains.
std::optional<std::string> trimmed_or_none(std::string_view text);

}  // namespace zelvik::gui
