#pragma once
// What the render worker sends to the plug-in: the bootstrap message on the plug-in's one-shot
// rendezvous, and one reply per render request on the response channel.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/ipc/channel.hpp"
#include "platform/ipc/error.hpp"
#include "platform/ipc/message.hpp"
#include "protocol/worker_request.hpp"

namespace zelvik::worker::protocol {

// The protocol both sides must speak; the plug-in refuses a worker that announces another.
inline constexpr std::uint32_t worker_protocol_version = 11;
inline constexpr std::string_view worker_version_text = "1.6.9";

struct WorkerVersionInfo {
  std::uint32_t protocol_version = worker_protocol_version;
  std::string worker_version{worker_version_text};
  bool operator==(const WorkerVersionInfo&) const = default;
};

// An output tile: `width` x `height` RGBA f32 pixels, rows from the bottom of the tile up.
struct RenderedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelFormat format = PixelFormat::RgbaF32;
  std::vector<float> pixels;
  bool operator==(const RenderedImage&) const = default;
};

// The answer to one render request: the image, or the failure text, never both.
struct RenderResult {
  std::uint64_t generation = 0;
  std::optional<RenderedImage> image;
  std::optional<std::string> error;
  bool operator==(const RenderResult&) const = default;
};

// Variant index 0 Ready (never sent as a reply; the plug-in rejects it), 1 RenderResult.
using WorkerResponse = std::variant<WorkerVersionInfo, RenderResult>;

struct BootstrapReady {
  ipc::Sender<WorkerRequest> request_sender;
  ipc::Receiver<WorkerResponse> response_receiver;
  WorkerVersionInfo version;
};
struct NoSuitableDevice {};

// Variant index 0 Ready, 1 NoSuitableDevice.
using WorkerBootstrap = std::variant<BootstrapReady, NoSuitableDevice>;

// Appends the two fields of a version record; shared by the bootstrap and the Ready reply.
void write_worker_version_info(ipc::MessageWriter& writer, const WorkerVersionInfo& info);

std::expected<void, ipc::IpcError> ipc_encode(ipc::MessageWriter& writer,
                                              WorkerBootstrap&& bootstrap);
std::expected<WorkerBootstrap, ipc::IpcError> ipc_decode(ipc::MessageReader& reader,
                                                         std::type_identity<WorkerBootstrap>);
std::expected<void, ipc::IpcError> ipc_encode(ipc::MessageWriter& writer,
                                              WorkerResponse&& response);
std::expected<WorkerResponse, ipc::IpcError> ipc_decode(ipc::MessageReader& reader,
                                                        std::type_identity<WorkerResponse>);

}  // namespace zelvik::worker::protocol
