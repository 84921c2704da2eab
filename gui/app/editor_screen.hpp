#pragma once
// The editor screen's document commands and prompts, apart from the drawing: the Save As
// dialog, the metadata prompt's confirmation, the write of a pending save once its thumbnail
// is back, and Apply to Node. The frame (editor_app.cpp) calls them from the menu, the
// shortcuts and the engine-result step.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/model/preset.hpp"
#include "gui/app/editor_session.hpp"
#include "gui/app/host_channel.hpp"
#include "gui/dialogs/file_dialog.hpp"

namespace zelvik::gui {

// Which "Discard Current Changes?" prompt is showing.
enum class DiscardPrompt { Leave, Quit, Open };

// A preset read for File > Open, with the origin the document takes with it.
struct PendingOpen {
  core::Preset preset;
  DocumentOrigin origin;
};

struct MetadataPrompt {
  std::filesystem::path path;
  std::string label;
  std::string author;
  std::string description;
};

// A confirmed save waiting for its thumbnail.
struct PendingSave {
  std::filesystem::path path;
  core::Preset preset;
  std::optional<std::vector<std::uint8_t>> saved_state;  // the baseline after the write
  std::uint64_t thumbnail_task = 0;
};

// The editor's own save prompt, offered where no file dialog answers: the folder and the file
// name as text, checked before anything is written.
struct SavePathPrompt {
  std::string folder;
  std::string file_name;
  std::optional<std::string> problem;  // why the last Save was refused
  std::optional<std::filesystem::path>
      confirm_replace;  // an existing file the artist must agree to replace
};

// The origin's file, when it has one.
const std::optional<std::filesystem::path>& origin_path(const DocumentOrigin& origin);

// The Save As dialog: the proposed name and folder from the document, one preset filter. A
// chosen file gives the metadata prompt; a cancel gives nothing; a dialog that could not be
// shown gives its error text.
std::expected<std::optional<MetadataPrompt>, std::string> save_as_dialog(
    const DocumentState& doc, dialogs::FileDialogService& dialogs);

// The metadata prompt for a chosen file: the label from its name, the document's metadata.
MetadataPrompt metadata_prompt_for(const DocumentState& doc, std::filesystem::path path);

// The save prompt's start: the folder and name the dialog would have proposed (the home
// folder when the document has none).
SavePathPrompt save_path_prompt(const DocumentState& doc, const std::optional<std::string>& home);

// The save prompt's Save: the metadata prompt for the checked path, or the prompt kept with
// what is wrong (or with the question whether to replace an existing file).
std::optional<MetadataPrompt> confirm_save_path(const DocumentState& doc, SavePathPrompt& prompt,
                                                const std::optional<std::string>& home);

// The prompt's Save: builds the preset with the prompt's metadata and asks the engine for its
// thumbnail. A later confirmation replaces an earlier pending save.
PendingSave confirm_metadata(EditorSession& session, const MetadataPrompt& prompt);

// Writes the pending save with the thumbnail (none or an empty one: no picture). The file is
// replaced whole or not at all; on success the document takes the saved metadata, label and
// path and becomes clean. The error text is for the header.
std::expected<void, std::string> save_preset_to_path(
    DocumentState& doc, PendingSave save, const std::optional<results::Thumbnail>& thumbnail);

// Sends the document to the plug-in node of a host session. False (nothing sent, nothing
// changed) without a host session or a sender; an error text when the send failed.
std::expected<bool, std::string> apply_preset_to_ofx_node(DocumentState& doc,
                                                          const ipc::Sender<EditorMessage>* sender);

// Keeps the sensor window drawable and traceable whatever a file or an edit left in it:
// non-finite values get their defaults, sizes and crops their ranges.
void sanitize_sensor_window(core::SensorWindow& window);

// The thumbnail of the engine's result as the preset stores it; none for an empty or
// inconsistent image.
std::optional<core::Thumbnail> preset_thumbnail(const results::Thumbnail& image);

}  // namespace zelvik::gui
