/*
 * Turns a plug-in's open-session request into what the application shell works with: the stored
 * inputs, a preset with a fixed GUI state, and the screen to open. The functions keep no state and
 * leave the request unchanged.
 */
#include "gui/app/app_types.hpp"

namespace zelvik::gui {

HostInputs host_inputs_from(const EditorSessionRequest& request) {
  const auto& c = request.context;
  HostInputs inputs;
  inputs.snapshot_frame = c.time;
  inputs.context_text = c.context_text;
  inputs.preset_path = c.context_path;
  inputs.format_texture = c.format_texture;
  inputs.drive_texture = c.drive_texture;
  inputs.iris_texture = c.iris_texture;
  inputs.dirtmap_texture = c.dirtmap_texture;
  inputs.barrel_texture = c.barrel_texture;
  inputs.occlusion_texture = c.occlusion_texture;
  inputs.session_id = request.session_id;
  // openfx is not filled in, so a new request starts again from the default view settings.
  return inputs;
}

core::Preset preset_from_host_request(const EditorSessionRequest& request) {
  core::Preset preset = core::preset_from(request.preset);
  preset.metadata = {};
  preset.thumbnail.reset();
  // Starts from a fresh state, so whatever GUI state came with the request is dropped.
  core::PresetGuiState gui;
  gui.selected_lens_ghost.reset();
  gui.selected_lens_body_ghost.reset();
  gui.cursor.color = {0.0f, 0.12f, 0.15f};
  gui.cursor.scale = 1.0f;
  gui.cursor.render = true;
  gui.ghost_visibility_filter = core::GhostVisibilityFilter::None;
  gui.highlight_selected_ghost = true;
  gui.active_ghost_kind = core::GhostKind::Lens;
  preset.gui_state = gui;
  return preset;
}

SessionRequest session_request_for(const EditorSessionRequest& request) {
  if (request.edit_baked_lens) return SessionEditor{preset_from_host_request(request)};
  return SessionLibrary{request.session_id};
}

}  // namespace zelvik::gui
