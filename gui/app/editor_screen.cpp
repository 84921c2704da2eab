/*
 * Carries a document from a chosen path to a written preset file, or sends it to a host session
 * instead. The system dialog and the typed path prompt both end in a MetadataPrompt;
 * confirm_metadata turns that into a PendingSave and requests a thumbnail, and save_preset_to_path
 * later does the write. Until the write succeeds the document keeps its old label, metadata,
 * origin and saved_state, so a failed or abandoned save leaves it as it was. Saving and applying
 * to the node both move saved_state, the baseline for unsaved changes.
 */
#include "gui/app/editor_screen.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/model/container.hpp"
#include "core/util/atomic_file.hpp"
#include "core/util/log.hpp"
#include "gui/app/preset_file_names.hpp"

namespace zelvik::gui {
namespace {

constexpr std::string_view kTarget = "zelvik_gui::app";

// A host session stays a host session after a save: only its source path changes, so
// apply_preset_to_ofx_node still finds the session id.
void set_origin_path(DocumentOrigin& origin, const std::filesystem::path& path) {
  if (auto* host = std::get_if<OriginHostSession>(&origin)) {
    host->source_path = path;
  } else {
    std::get<OriginFile>(origin).path = path;
  }
}

}  // namespace

MetadataPrompt metadata_prompt_for(const DocumentState& doc, std::filesystem::path path) {
  MetadataPrompt prompt;
  prompt.path = std::move(path);
  // Reads prompt.path because the path parameter has already been moved from.
  prompt.label = metadata_prompt_label(prompt.path, doc.lens_system.label);
  prompt.author = doc.author_name.value_or("");
  prompt.description = doc.description.value_or("");
  return prompt;
}

// The result refers into the origin itself, so it must not be used after the origin is replaced or
// destroyed.
const std::optional<std::filesystem::path>& origin_path(const DocumentOrigin& origin) {
  if (const auto* host = std::get_if<OriginHostSession>(&origin)) return host->source_path;
  return std::get<OriginFile>(origin).path;
}

std::expected<std::optional<MetadataPrompt>, std::string> save_as_dialog(
    const DocumentState& doc, dialogs::FileDialogService& dialogs) {
  const auto& path = origin_path(doc.origin);
  dialogs::FileDialogRequest request;
  request.kind = dialogs::FileDialogKind::SaveFile;
  request.start_folder = save_dialog_start_folder(path);
  request.file_name = default_preset_file_name(path, doc.lens_system.label);
  request.filter = dialogs::FileDialogFilter{std::string(kPresetFilterName),
                                             {"*." + std::string(kPresetExtension)}};
  auto answer = dialogs.ask(request);
  if (!answer) return std::unexpected(answer.error());
  // A cancel is a success holding an empty optional; callers have to test both layers before they
  // use the prompt.
  if (!*answer) return std::optional<MetadataPrompt>{};
  return std::optional<MetadataPrompt>{metadata_prompt_for(doc, **answer)};
}

SavePathPrompt save_path_prompt(const DocumentState& doc, const std::optional<std::string>& home) {
  const auto& path = origin_path(doc.origin);
  SavePathPrompt prompt;
  if (auto folder = save_dialog_start_folder(path)) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(*folder, ec);
    // On failure absolute() gives an empty path, so the folder is then shown as it was found.
    prompt.folder = (ec ? *folder : absolute).string();
  } else if (home) {
    prompt.folder = *home;
  }
  prompt.file_name = default_preset_file_name(path, doc.lens_system.label);
  return prompt;
}

std::optional<MetadataPrompt> confirm_save_path(const DocumentState& doc, SavePathPrompt& prompt,
                                                const std::optional<std::string>& home) {
  auto checked = check_save_path(prompt.folder, prompt.file_name, home);
  if (!checked) {
    prompt.problem = checked.error();
    // A refused path also withdraws an earlier agreement to replace, so the question is put again.
    prompt.confirm_replace.reset();
    return std::nullopt;
  }
  std::error_code ec;
  // An existing file is only replaced once the artist said so for this very path.
  if (std::filesystem::exists(*checked, ec) && prompt.confirm_replace != *checked) {
    // The first Save on an existing file only records its path and returns; a second Save with the
    // same path passes. If the name changes to another existing file, the paths differ and the
    // question comes back.
    prompt.confirm_replace = *checked;
    prompt.problem.reset();
    return std::nullopt;
  }
  return metadata_prompt_for(doc, *checked);
}

PendingSave confirm_metadata(EditorSession& session, const MetadataPrompt& prompt) {
  core::PresetMetadata metadata{trimmed_or_none(prompt.author),
                                trimmed_or_none(prompt.description)};
  PendingSave save;
  save.path = prompt.path;
  save.preset = build_preset_from_document(session.doc, metadata);
  save.preset.lens_system.label = trimmed_or_none(prompt.label);
  save.thumbnail_task = session.request_thumbnail(session.colour.display_transform);
  // The baseline is taken now, from the same state as the preset, and not when the thumbnail
  // arrives. The new label is put into the copy because the document itself receives it only after
  // the write.
  DocumentSnapshot form = document_snapshot(session.doc);
  form.label = save.preset.lens_system.label;
  save.saved_state = snapshot_document_state(form);
  return save;
}

void sanitize_sensor_window(core::SensorWindow& w) {
  // The finite test has to come first, since std::clamp passes NaN through unchanged.
  if (!std::isfinite(w.width_mm)) w.width_mm = 36.0f;
  w.width_mm = std::clamp(w.width_mm, 0.1f, 10000.0f);
  if (!std::isfinite(w.height_scale)) w.height_scale = 1.0f;
  w.height_scale = std::clamp(w.height_scale, 0.000001f, 1000000.0f);
  // Pixel counts end up in 1 to 32768: 0 becomes 1, 40000 becomes 32768, and 1920 stays.
  for (std::uint32_t* px : {&w.format_width_px, &w.format_height_px}) {
    if (*px == 0) *px = 1;
    if (*px > 32767) *px = 32768;
  }
  for (float* crop : {&w.crop_x, &w.crop_y}) {
    // Infinity becomes 0 here rather than 1, while a finite 1.5 is cut to 1 by the next step.
    if (!std::isfinite(*crop) || *crop < 0.0f) *crop = 0.0f;
    *crop = std::min(*crop, 1.0f);
  }
  for (float* offset : {&w.offset_x_mm, &w.offset_y_mm}) {
    if (!std::isfinite(*offset)) *offset = 0.0f;
  }
}

std::optional<core::Thumbnail> preset_thumbnail(const results::Thumbnail& image) {
  // Widened before multiplying, so large sides cannot wrap in 32 bits. The limit on pixels is
  // tested before the size comparison, which keeps pixels * 4 in range too. A 2 by 3 image needs
  // exactly 24 bytes.
  const std::uint64_t pixels = std::uint64_t(image.width) * image.height;
  if (pixels == 0 || pixels > (std::uint64_t(1) << 32) || image.rgba.size() != pixels * 4)
    return std::nullopt;
  return core::Thumbnail{image.width, image.height, image.rgba};
}

std::expected<void, std::string> save_preset_to_path(
    DocumentState& doc, PendingSave save, const std::optional<results::Thumbnail>& thumbnail) {
  // A rejected image clears the field and the save goes on without a picture.
  if (thumbnail) save.preset.thumbnail = preset_thumbnail(*thumbnail);
  auto bytes = core::write_preset_file(save.preset);
  if (!bytes) {
    const std::string text = core::preset_error_display(bytes.error());
    core::log_error(kTarget, "Failed to serialize preset: {}", text);
    return std::unexpected("Failed to serialize preset: " + text);
  }
  // A temporary file beside the target, renamed over it: an interrupted write keeps the old file.
  if (auto written = core::write_file_atomically(save.path, *bytes); !written) {
    core::log_error(kTarget, "Failed to write preset: {}", written.error());
    return std::unexpected("Failed to write preset: " + written.error());
  }
  // Reached only after the file is in place; both error returns above leave the document
  // untouched.
  doc.author_name = save.preset.metadata.author_name;
  doc.description = save.preset.metadata.description;
  doc.lens_system.label = save.preset.lens_system.label;
  set_origin_path(doc.origin, save.path);
  doc.saved_state = std::move(save.saved_state);
  core::log_info(kTarget, "Saved preset {}", save.path.string());
  return {};
}

std::expected<bool, std::string> apply_preset_to_ofx_node(
    DocumentState& doc, const ipc::Sender<EditorMessage>* sender) {
  // Captured before sending but stored only once the send succeeds, so after a failure the changes
  // still count as unsaved.
  auto form = snapshot_document_state(document_snapshot(doc));
  const auto* host = std::get_if<OriginHostSession>(&doc.origin);
  if (host == nullptr || sender == nullptr) return false;
  core::Preset preset =
      build_preset_from_document(doc, core::PresetMetadata{doc.author_name, doc.description});
  ofx_plugin::editor::ApplyPreset message{host->session_id, core::render_preset_of(preset),
                                          host->source_path};
  if (auto sent = encode_gui_message(*sender, std::move(message)); !sent) {
    core::log_error(kTarget, "Failed to apply preset to OFX node: {}", sent.error().message());
    return std::unexpected("Failed to apply preset to OFX node: " + sent.error().message());
  }
  core::log_info(kTarget, "Applied preset to OFX node session {}", host->session_id);
  doc.saved_state = std::move(form);
  return true;
}

}  // namespace zelvik::gui
