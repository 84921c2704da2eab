#pragma once
// Messages between the plug-in and the editor program: the editor's bootstrap on the plug-in's
// one-shot rendezvous, the host's requests to the editor, and what the editor sends back. Both
// sides link this, so every message has its writer and its reader here.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/model/host_texture.hpp"
#include "core/model/preset.hpp"
#include "platform/ipc/channel.hpp"
#include "platform/ipc/error.hpp"
#include "platform/ipc/message.hpp"

namespace zelvik::ofx_plugin::editor {

// The only editor protocol the plug-in accepts.
inline constexpr std::uint32_t editor_protocol_version = 9;

// The host inputs of the instance's most recent render, offered to the editor.
struct EditorHostContext {
  std::optional<std::string> context_text;
  std::optional<double> time;
  // Written as a UTF-8 string; a path that is not UTF-8 cannot be written.
  std::optional<std::filesystem::path> context_path;
  std::optional<core::HostTexture> format_texture;
  std::optional<core::HostTexture> drive_texture;
  std::optional<core::HostTexture> iris_texture;
  std::optional<core::HostTexture> dirtmap_texture;
  std::optional<core::HostTexture> barrel_texture;
  std::optional<core::HostTexture> occlusion_texture;
  bool operator==(const EditorHostContext&) const = default;
};

struct EditorSessionRequest {
  std::uint64_t session_id = 0;
  bool edit_baked_lens = false;
  core::RenderPreset preset;
  EditorHostContext context;
  bool trailing_flag = false;
  bool operator==(const EditorSessionRequest&) const = default;
};

struct OpenSession {
  EditorSessionRequest session;
  bool operator==(const OpenSession&) const = default;
};
struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};

// Tag 0 OpenSession, 1 Shutdown.
using HostRequest = std::variant<OpenSession, Shutdown>;

struct ApplyPreset {
  std::uint64_t session_id = 0;
  core::RenderPreset preset;
  std::optional<std::filesystem::path> preset_path;
  bool operator==(const ApplyPreset&) const = default;
};
struct PresetSaved {
  std::uint64_t session_id = 0;
  core::RenderPreset preset;
  std::filesystem::path preset_path;
  bool apply_to_node = false;
  bool operator==(const PresetSaved&) const = default;
};
struct SessionClosed {
  std::uint64_t session_id = 0;
  bool operator==(const SessionClosed&) const = default;
};
struct FatalError {
  std::string message;
  bool operator==(const FatalError&) const = default;
};

// Tag 0 ApplyPreset, 1 PresetSaved, 2 SessionClosed, 3 FatalError.
using EditorMessage = std::variant<ApplyPreset, PresetSaved, SessionClosed, FatalError>;

// The editor's first and only message on the rendezvous: the two channel ends travel out of
// band, the payload names them by index.
struct EditorBootstrap {
  ipc::Sender<HostRequest> request_sender;
  ipc::Receiver<EditorMessage> message_receiver;
  std::uint32_t protocol_version = editor_protocol_version;
  std::string editor_version;
};

// The compact form of a request in a fresh buffer; fails only on a context path that is not
// UTF-8.
std::expected<std::vector<std::uint8_t>, ipc::IpcError> serialize_host_request(
    const HostRequest& request);
std::expected<HostRequest, ipc::IpcError> parse_host_request(std::span<const std::uint8_t> bytes);

std::expected<std::vector<std::uint8_t>, ipc::IpcError> serialize_editor_message(
    const EditorMessage& message);
std::expected<EditorMessage, ipc::IpcError> parse_editor_message(
    std::span<const std::uint8_t> bytes);

// Sends one request on the editor's request channel.
std::expected<void, ipc::IpcError> send_editor_message(HostRequest request,
                                                       const ipc::Sender<HostRequest>& sender);

// One waiting message, nothing when none waits, or the error of a broken channel or of a
// message that does not decode. Never blocks.
std::expected<std::optional<EditorMessage>, ipc::IpcError> receive_editor_messages(
    const ipc::Receiver<EditorMessage>& receiver);

std::expected<void, ipc::IpcError> ipc_encode(ipc::MessageWriter& writer, HostRequest&& request);
std::expected<HostRequest, ipc::IpcError> ipc_decode(ipc::MessageReader& reader,
                                                     std::type_identity<HostRequest>);
std::expected<void, ipc::IpcError> ipc_encode(ipc::MessageWriter& writer, EditorMessage&& message);
std::expected<EditorMessage, ipc::IpcError> ipc_decode(ipc::MessageReader& reader,
                                                       std::type_identity<EditorMessage>);
std::expected<void, ipc::IpcError> ipc_encode(ipc::MessageWriter& writer,
                                              EditorBootstrap&& bootstrap);
std::expected<EditorBootstrap, ipc::IpcError> ipc_decode(ipc::MessageReader& reader,
                                                         std::type_identity<EditorBootstrap>);

// The context a render leaves behind: the new one, with each absent field taken from the stored
// one, so an image that a later render did not fetch is still offered to the editor.
EditorHostContext merge_editor_context(std::optional<EditorHostContext> stored,
                                       EditorHostContext fresh);

}  // namespace zelvik::ofx_plugin::editor
