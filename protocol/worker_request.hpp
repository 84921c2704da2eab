#pragma once
// Requests that the plug-in sends to the render worker on the request channel. They carry no
// channel ends and no shared-memory regions: every pixel travels inline.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/model/host_texture.hpp"
#include "core/model/preset.hpp"
#include "platform/ipc/error.hpp"
#include "platform/ipc/message.hpp"

namespace zelvik::worker::protocol {

using IntRect = core::IntRect;
using PixelFormat = core::PixelFormat;
using HostTexture = core::HostTexture;
// How the renderer maps its texture coordinates onto a clip image (scale then offset, four
// f32). Not the lens barrel's texture mapping of the model, which has only two scales.
using TextureMapping = core::HostTextureMapping;

// The field of an interlaced frame that the host asks for.
enum class RenderField : std::uint32_t { None, Both, Lower, Upper };

// The host's field text, compared whole; anything unknown is None.
RenderField render_field_from_host(std::string_view text);

struct RenderRequest {
  std::uint64_t generation = 0;
  // One preset per light; absent means `preset` alone (the worker's self-test).
  std::optional<std::vector<core::RenderPreset>> lights;
  std::uint32_t reserved_kind = 0;  // 0 or 1, not acted on
  double time = 0.0;
  IntRect render_window;
  double render_scale_x = 1.0;
  double render_scale_y = 1.0;
  bool full_quality = true;
  RenderField field = RenderField::None;
  // The tile to return, lower-left corner and size, in the host's pixel coordinates.
  std::int32_t tile_x = 0;
  std::int32_t tile_y = 0;
  std::uint32_t tile_width = 0;
  std::uint32_t tile_height = 0;
  PixelFormat tile_format = PixelFormat::RgbaF32;
  // The full frame that the worker renders before cropping.
  IntRect region_of_definition;
  std::optional<HostTexture> format_texture;
  std::optional<HostTexture> drive_texture;
  std::optional<HostTexture> iris_texture;
  std::optional<HostTexture> dirtmap_texture;
  std::optional<HostTexture> barrel_texture;
  std::optional<HostTexture> occlusion_texture;
  core::RenderPreset preset;
  bool operator==(const RenderRequest&) const = default;
};

// Tells the worker to leave its request loop without replying.
struct ShutdownRequest {
  bool operator==(const ShutdownRequest&) const = default;
};

// Variant index 0 Render, 1 Shutdown.
using WorkerRequest = std::variant<RenderRequest, ShutdownRequest>;

// The compact form of a request in a fresh buffer.
std::expected<std::vector<std::uint8_t>, ipc::IpcError> serialize_worker_request(
    const WorkerRequest& request);
// Reads one request from the front of `bytes`; the error says how it is malformed.
std::expected<WorkerRequest, ipc::IpcError> parse_worker_request(
    std::span<const std::uint8_t> bytes);

std::expected<void, ipc::IpcError> ipc_encode(ipc::MessageWriter& writer, WorkerRequest&& request);
std::expected<WorkerRequest, ipc::IpcError> ipc_decode(ipc::MessageReader& reader,
                                                       std::type_identity<WorkerRequest>);

}  // namespace zelvik::worker::protocol
