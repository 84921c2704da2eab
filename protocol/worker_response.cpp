/*
 * Turns the worker's messages into bytes and back: the bootstrap that hands over two channel ends,
 * and the replies that hold a version record or a rendered tile. An encoder writes the variant
 * index first and then the fields in a fixed order, and its decoder reads them in that same order,
 * since nothing in the stream names a field. The read helpers stop at the first failure and pass
 * the reader's error up through the two ipc_decode functions. A field added or moved on one side
 * has to change on the other too.
 */
#include "protocol/worker_response.hpp"

#include <bit>
#include <cstring>

#include "core/model/compact.hpp"
#include "protocol/codec_support.hpp"

namespace zelvik::worker::protocol {
namespace {

// write_result and read_pixels copy whole float arrays with memcpy and swap no bytes, so a
// big-endian build has to fail here.
static_assert(std::endian::native == std::endian::little,
              "pixels are copied as little-endian floats");

using core::CompactError;
using core::CompactReader;

// The length counts bytes and no terminator follows, so text with embedded zero bytes keeps its
// full length.
void write_text(ipc::MessageWriter& w, std::string_view text) {
  w.write_varint(text.size());
  w.write_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Mirrors read_result and read_image field for field. Each optional part is preceded by a byte, 1
// when it follows and 0 when it is absent.
void write_result(ipc::MessageWriter& w, const RenderResult& result) {
  w.write_varint(result.generation);
  w.write_u8(result.image ? 1 : 0);
  if (result.image) {
    const auto& image = *result.image;
    w.write_varint(image.width);
    w.write_varint(image.height);
    w.write_varint(static_cast<std::uint32_t>(image.format));
    // Counts floats, not pixels: a 2 x 1 RGBA tile writes 8 here and then 32 bytes.
    w.write_varint(image.pixels.size());
    auto& out = w.buffer();
    // The old size is kept as an offset because resize may move the buffer; a pointer taken before
    // it would dangle.
    const std::size_t at = out.size();
    out.resize(at + image.pixels.size() * sizeof(float));
    // data() of an empty vector may be null, which memcpy does not allow even for zero bytes.
    if (!image.pixels.empty()) {
      std::memcpy(out.data() + at, image.pixels.data(), image.pixels.size() * sizeof(float));
    }
  }
  w.write_u8(result.error ? 1 : 0);
  if (result.error) write_text(w, *result.error);
}

std::expected<WorkerVersionInfo, CompactError> read_version(CompactReader& r) {
  WorkerVersionInfo info;
  auto protocol = r.read_u32();
  if (!protocol) return std::unexpected(protocol.error());
  auto version = r.read_text();
  if (!version) return std::unexpected(version.error());
  info.protocol_version = *protocol;
  info.worker_version = std::move(*version);
  return info;
}

// At most this many floats are reserved before they have been read, whatever the count says.
constexpr std::size_t pixel_chunk = core::kCompactReserveCapBytes / sizeof(float);

// Reads the float count, then copies the floats in chunks of at most pixel_chunk until the count
// is used up. A count of zero gives an empty vector.
std::expected<std::vector<float>, CompactError> read_pixels(CompactReader& r) {
  auto count = r.read_u64();
  if (!count) return std::unexpected(count.error());
  std::vector<float> pixels;
  pixels.reserve(core::compact_reservation(*count, r.remaining(), sizeof(float)));
  // Grow only by what has actually arrived, so a false count costs nothing.
  std::uint64_t left = *count;
  while (left > 0) {
    // The minimum is taken in 64 bits before narrowing, so a huge count cannot be cut short where
    // size_t has 32 bits.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, pixel_chunk));
    // The bytes are taken before the vector grows; if that fails, the pixels read so far are
    // dropped with the error.
    auto bytes = r.take(std::uint64_t{n} * sizeof(float));
    if (!bytes) return std::unexpected(bytes.error());
    const std::size_t at = pixels.size();
    pixels.resize(at + n);
    std::memcpy(pixels.data() + at, bytes->data(), bytes->size());
    left -= n;
  }
  return pixels;
}

std::expected<RenderedImage, CompactError> read_image(CompactReader& r) {
  RenderedImage image;
  auto width = r.read_u32();
  if (!width) return std::unexpected(width.error());
  auto height = r.read_u32();
  if (!height) return std::unexpected(height.error());
  auto format = core::read_compact_value<PixelFormat>(r);
  if (!format) return std::unexpected(format.error());
  auto pixels = read_pixels(r);
  if (!pixels) return std::unexpected(pixels.error());
  image.width = *width;
  image.height = *height;
  image.format = *format;
  image.pixels = std::move(*pixels);
  return image;
}

// Reads the two option tags independently, so the decoder itself accepts a result with both parts
// or with neither.
std::expected<RenderResult, CompactError> read_result(CompactReader& r) {
  RenderResult result;
  auto generation = r.read_u64();
  if (!generation) return std::unexpected(generation.error());
  result.generation = *generation;
  auto has_image = r.read_option_tag();
  if (!has_image) return std::unexpected(has_image.error());
  if (*has_image) {
    auto image = read_image(r);
    if (!image) return std::unexpected(image.error());
    result.image = std::move(*image);
  }
  auto has_error = r.read_option_tag();
  if (!has_error) return std::unexpected(has_error.error());
  if (*has_error) {
    auto text = r.read_text();
    if (!text) return std::unexpected(text.error());
    result.error = std::move(*text);
  }
  return result;
}

std::expected<WorkerResponse, CompactError> read_response(CompactReader& r) {
  // The argument is the number of alternatives in WorkerResponse and has to grow with the variant.
  auto index = r.read_variant_index(2);
  if (!index) return std::unexpected(index.error());
  if (*index == 0) {
    auto version = read_version(r);
    if (!version) return std::unexpected(version.error());
    return WorkerResponse(std::move(*version));
  }
  auto result = read_result(r);
  if (!result) return std::unexpected(result.error());
  return WorkerResponse(std::move(*result));
}

}  // namespace

// read_version depends on this order: the protocol number, then the text.
void write_worker_version_info(ipc::MessageWriter& writer, const WorkerVersionInfo& info) {
  writer.write_varint(info.protocol_version);
  write_text(writer, info.worker_version);
}

std::expected<void, ipc::IpcError> ipc_encode(ipc::MessageWriter& writer,
                                              WorkerBootstrap&& bootstrap) {
  writer.write_varint(bootstrap.index());
  if (auto* ready = std::get_if<BootstrapReady>(&bootstrap)) {
    // Both ends are checked before either is moved, so on this error they still belong to
    // `bootstrap`.
    if (!ready->request_sender.valid() || !ready->response_receiver.valid()) {
      return std::unexpected(ipc::IpcError::encode("worker bootstrap without its channel ends"));
    }
    // The plug-in finds the request sender at index 0 and the response receiver at index 1.
    writer.write_channel(std::move(ready->request_sender));
    writer.write_channel(std::move(ready->response_receiver));
    write_worker_version_info(writer, ready->version);
  }
  return {};
}

// Takes the channel ends in the order in which ipc_encode wrote them, sender first, and reads the
// version from the message bytes after them.
std::expected<WorkerBootstrap, ipc::IpcError> ipc_decode(ipc::MessageReader& reader,
                                                         std::type_identity<WorkerBootstrap>) {
  auto index = detail::read_compact(reader, "worker bootstrap",
                                    [](CompactReader& r) { return r.read_variant_index(2); });
  if (!index) return std::unexpected(index.error());
  // This alternative has no fields, so the index is the whole message.
  if (*index == 1) return WorkerBootstrap(NoSuitableDevice{});
  BootstrapReady ready;
  auto sender = reader.take_channel<ipc::Sender<WorkerRequest>>();
  if (!sender) return std::unexpected(sender.error());
  auto receiver = reader.take_channel<ipc::Receiver<WorkerResponse>>();
  if (!receiver) return std::unexpected(receiver.error());
  auto version = detail::read_compact(reader, "worker bootstrap", read_version);
  if (!version) return std::unexpected(version.error());
  // Filled in once every read has succeeded; an earlier return destroys the ends already taken
  // along with the locals.
  ready.request_sender = std::move(*sender);
  ready.response_receiver = std::move(*receiver);
  ready.version = std::move(*version);
  return WorkerBootstrap(std::move(ready));
}

// Takes an rvalue but moves nothing out of it: the text and pixels are copied into the writer's
// buffer.
std::expected<void, ipc::IpcError> ipc_encode(ipc::MessageWriter& writer,
                                              WorkerResponse&& response) {
  writer.write_varint(response.index());
  if (const auto* version = std::get_if<WorkerVersionInfo>(&response)) {
    write_worker_version_info(writer, *version);
  } else {
    write_result(writer, std::get<RenderResult>(response));
  }
  return {};
}

std::expected<WorkerResponse, ipc::IpcError> ipc_decode(ipc::MessageReader& reader,
                                                        std::type_identity<WorkerResponse>) {
  return detail::read_compact(reader, "worker response", read_response);
}

}  // namespace zelvik::worker::protocol
