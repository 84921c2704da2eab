/*
 * Turns worker requests into compact bytes and back. The bytes carry no field names, so
 * write_request and read_request must visit the fields in the same order, and a change to one
 * needs the same change in the other. Writing notes errors in the writer and checks them once at
 * the end, while reading stops at the first field that fails. The buffer functions and the channel
 * hooks share these routines, so both use one format.
 */
#include "protocol/worker_request.hpp"

#include "core/model/compact.hpp"
#include "core/util/try.hpp"
#include "protocol/codec_support.hpp"

namespace zelvik::worker::protocol {
namespace {

using core::CompactError;
using core::CompactReader;
using core::CompactWriter;
using detail::read_into;
using detail::store;

// Returns nothing because a failed write is remembered in w, where write_worker_request looks for
// it afterwards.
void write_request(CompactWriter& w, const RenderRequest& r) {
  w.write_u64(r.generation);
  // The tag is written even without lights. A present but empty list becomes 01 00 and stays
  // distinct from an absent one, which is 00.
  w.write_option_tag(r.lights.has_value());
  if (r.lights) {
    w.write_u64(r.lights->size());
    for (const auto& light : *r.lights) core::write_compact_value(w, light);
  }
  w.write_variant_index(r.reserved_kind);
  w.write_f64(r.time);
  core::write_compact_value(w, r.render_window);
  w.write_f64(r.render_scale_x);
  w.write_f64(r.render_scale_y);
  w.write_bool(r.full_quality);
  // The enumerator's number is the wire value, so renumbering RenderField would change the format.
  w.write_variant_index(static_cast<std::uint32_t>(r.field));
  w.write_i32(r.tile_x);
  w.write_i32(r.tile_y);
  w.write_u32(r.tile_width);
  w.write_u32(r.tile_height);
  core::write_compact_value(w, r.tile_format);
  core::write_compact_value(w, r.region_of_definition);
  // This order is the wire order and is repeated in read_request.
  for (const auto* texture : {&r.format_texture, &r.drive_texture, &r.iris_texture,
                              &r.dirtmap_texture, &r.barrel_texture, &r.occlusion_texture}) {
    core::write_compact_value(w, *texture);
  }
  core::write_compact_value(w, r.preset);
}

std::expected<std::vector<core::RenderPreset>, CompactError> read_lights(CompactReader& r) {
  auto count = r.read_u64();
  if (!count) return std::unexpected(count.error());
  std::vector<core::RenderPreset> lights;
  // Every preset takes many bytes, so a count beyond the bytes left cannot be honest.
  lights.reserve(core::compact_reservation(*count, r.remaining(), sizeof(core::RenderPreset)));
  // A count that is too high ends in an error at the first preset the bytes cannot supply, so the
  // loop does not run on to the claimed number.
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto preset = core::read_compact_value<core::RenderPreset>(r);
    if (!preset) return std::unexpected(preset.error());
    lights.push_back(std::move(*preset));
  }
  return lights;
}

// Fills a local request and returns early on the first error, so a half-read one never reaches the
// caller.
std::expected<RenderRequest, CompactError> read_request(CompactReader& r) {
  RenderRequest q;
  ZELVIK_TRY(store(r.read_u64(), q.generation));
  auto has_lights = r.read_option_tag();
  if (!has_lights) return std::unexpected(has_lights.error());
  if (*has_lights) {
    auto lights = read_lights(r);
    if (!lights) return std::unexpected(lights.error());
    q.lights = std::move(*lights);
  }
  // The argument is the number of allowed values: 2 admits 0 and 1.
  ZELVIK_TRY(store(r.read_variant_index(2), q.reserved_kind));
  ZELVIK_TRY(store(r.read_f64(), q.time));
  ZELVIK_TRY(read_into(r, q.render_window));
  ZELVIK_TRY(store(r.read_f64(), q.render_scale_x));
  ZELVIK_TRY(store(r.read_f64(), q.render_scale_y));
  ZELVIK_TRY(store(r.read_bool(), q.full_quality));
  // Admits 0 to 3, so a number outside these is refused before it can be stored in the enum.
  ZELVIK_TRY(store(r.read_variant_index(4), q.field));
  ZELVIK_TRY(store(r.read_i32(), q.tile_x));
  ZELVIK_TRY(store(r.read_i32(), q.tile_y));
  ZELVIK_TRY(store(r.read_u32(), q.tile_width));
  ZELVIK_TRY(store(r.read_u32(), q.tile_height));
  ZELVIK_TRY(read_into(r, q.tile_format));
  ZELVIK_TRY(read_into(r, q.region_of_definition));
  for (auto* texture : {&q.format_texture, &q.drive_texture, &q.iris_texture, &q.dirtmap_texture,
                        &q.barrel_texture, &q.occlusion_texture}) {
    ZELVIK_TRY(read_into(r, *texture));
  }
  ZELVIK_TRY(read_into(r, q.preset));
  return q;
}

std::expected<WorkerRequest, CompactError> read_worker_request(CompactReader& r) {
  auto index = r.read_variant_index(2);
  if (!index) return std::unexpected(index.error());
  // Shutdown has no fields, so nothing more is read. The only other index let through is 0, a
  // render request.
  if (*index == 1) return WorkerRequest(ShutdownRequest{});
  auto request = read_request(r);
  if (!request) return std::unexpected(request.error());
  return WorkerRequest(std::move(*request));
}

#undef ZELVIK_TRY

std::expected<void, ipc::IpcError> write_worker_request(CompactWriter& w,
                                                        const WorkerRequest& request) {
  // The position in the WorkerRequest variant is the tag, so reordering its alternatives would
  // break the reader, which expects render at 0 and shutdown at 1.
  w.write_variant_index(static_cast<std::uint32_t>(request.index()));
  if (const auto* render = std::get_if<RenderRequest>(&request)) write_request(w, *render);
  if (w.error()) return std::unexpected(ipc::IpcError::encode(*w.error()));
  return {};
}

}  // namespace

// Compares the whole text, and whatever it does not recognise, including an empty text, counts as
// None.
RenderField render_field_from_host(std::string_view text) {
  if (text == "OfxFieldBoth") return RenderField::Both;
  if (text == "OfxFieldLower") return RenderField::Lower;
  if (text == "OfxFieldUpper") return RenderField::Upper;
  return RenderField::None;
}

std::expected<std::vector<std::uint8_t>, ipc::IpcError> serialize_worker_request(
    const WorkerRequest& request) {
  CompactWriter w;
  if (auto done = write_worker_request(w, request); !done) return std::unexpected(done.error());
  return w.take_bytes();
}

std::expected<WorkerRequest, ipc::IpcError> parse_worker_request(
    std::span<const std::uint8_t> bytes) {
  CompactReader r(bytes);
  auto request = read_worker_request(r);
  // Adds which kind of message failed to the reader's error.
  if (!request) return std::unexpected(detail::decode_error("worker request", request.error()));
  return std::move(*request);
}

// Encodes into a separate buffer first, so a request that fails leaves the writer as it was.
std::expected<void, ipc::IpcError> ipc_encode(ipc::MessageWriter& writer, WorkerRequest&& request) {
  auto bytes = serialize_worker_request(request);
  if (!bytes) return std::unexpected(bytes.error());
  // The request is usually the first thing in the message: hand the buffer over uncopied.
  if (writer.buffer().empty()) {
    // The move replaces the writer's whole buffer, so it is right only while that is empty;
    // otherwise earlier bytes would be lost.
    writer.buffer() = std::move(*bytes);
  } else {
    writer.write_bytes(*bytes);
  }
  return {};
}

// Uses the same reader as parse_worker_request, here on a message that may hold other values too.
std::expected<WorkerRequest, ipc::IpcError> ipc_decode(ipc::MessageReader& reader,
                                                       std::type_identity<WorkerRequest>) {
  return detail::read_compact(reader, "worker request",
                              [](CompactReader& r) { return read_worker_request(r); });
}

}  // namespace zelvik::worker::protocol
