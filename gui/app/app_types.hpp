#pragma once
// The plain records of the application shell: where a document belongs, what the plug-in last
// asked for, and which screen to open.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/model/host_texture.hpp"
#include "core/model/preset.hpp"
#include "gui/app/host_channel.hpp"
#include "gui/editing/openfx_view_settings.hpp"

namespace zelvik::gui {

// The data of the last open-session request.
struct HostInputs {
  std::optional<double> snapshot_frame;
  std::optional<std::string> context_text;
  std::optional<std::filesystem::path> preset_path;
  std::optional<core::HostTexture> format_texture;
  std::optional<core::HostTexture> drive_texture;
  std::optional<core::HostTexture> iris_texture;
  std::optional<core::HostTexture> dirtmap_texture;
  std::optional<core::HostTexture> barrel_texture;
  std::optional<core::HostTexture> occlusion_texture;
  std::uint64_t session_id = 0;
  OpenFxViewSettings openfx;

  bool has_clip_textures() const {
    return format_texture || drive_texture || iris_texture || dirtmap_texture || barrel_texture ||
           occlusion_texture;
  }
};

HostInputs host_inputs_from(const EditorSessionRequest& request);

struct OriginHostSession {
  std::optional<std::filesystem::path> source_path;
  std::uint64_t session_id = 0;
  bool operator==(const OriginHostSession&) const = default;
};
struct OriginFile {
  std::optional<std::filesystem::path> path;
  bool operator==(const OriginFile&) const = default;
};
using DocumentOrigin = std::variant<OriginHostSession, OriginFile>;

struct SessionLibrary {
  std::optional<std::uint64_t> session_id;
};
struct SessionEditor {
  core::Preset preset;
};
struct SessionOpenFile {
  std::filesystem::path path;
};
using SessionRequest = std::variant<SessionLibrary, SessionEditor, SessionOpenFile>;

// The preset an open-session request carries, as the editor opens it: no metadata, no
// thumbnail, and the GUI state every host session starts with.
core::Preset preset_from_host_request(const EditorSessionRequest& request);

// The screen a host request opens: the editor on its preset, or the library.
SessionRequest session_request_for(const EditorSessionRequest& request);

}  // namespace zelvik::gui
