/*
 * Converts the messages between an editor and its host to and from the compact wire form, and
 * hands over the two channel ends at start-up. Each write function has a read counterpart that
 * must handle the same fields in the same order, since the fields carry no names. A variant is
 * written as its index followed by the fields of that alternative. Write errors collect in the
 * CompactWriter and surface in finish(), while read errors return at once and are turned into
 * IpcError at the outer functions. The ipc_encode and ipc_decode overloads connect these codecs to
 * the channel messages.
 */
#include "protocol/editor_protocol.hpp"

#include "core/model/compact.hpp"
#include "core/util/try.hpp"
#include "protocol/codec_support.hpp"

namespace zelvik::ofx_plugin::editor {
namespace {

using core::CompactError;
using core::CompactReader;
using core::CompactWriter;
using worker::protocol::detail::decode_error;
using worker::protocol::detail::read_compact;
using worker::protocol::detail::read_into;
using worker::protocol::detail::store;

// The compact reader holds the one strict UTF-8 rule of the wire form; a path is checked by it
// before it is written, so nothing the other side would refuse ever leaves.
bool is_wire_text(std::string_view text) {
  // Writes the text into a scratch buffer and reads it back, so the answer is exactly what the
  // reader would decide. The cost is an extra copy of each path.
  CompactWriter probe;
  probe.write_text(text);
  const auto bytes = probe.take_bytes();
  CompactReader reader(bytes);
  return reader.read_text().has_value();
}

void write_path(CompactWriter& w, const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!is_wire_text(text)) {
    // Only marks the writer as failed; callers carry on writing further fields. The buffer then
    // lacks this path and must not be sent, which finish() ensures by returning the error in place
    // of the bytes.
    w.fail("path is not valid UTF-8");
    return;
  }
  w.write_text(text);
}

std::expected<std::filesystem::path, CompactError> read_path(CompactReader& r) {
  auto text = r.read_text();
  if (!text) return std::unexpected(text.error());
  return std::filesystem::path(std::move(*text));
}

// An absent path leaves `out` untouched, so callers pass a freshly built object whose field is
// still empty.
std::expected<void, CompactError> read_optional_path(CompactReader& r,
                                                     std::optional<std::filesystem::path>& out) {
  auto present = r.read_option_tag();
  if (!present) return std::unexpected(present.error());
  if (!*present) return {};
  return store(read_path(r), out);
}

// Each optional is a presence tag followed by the value only if there is one. The reader depends
// on the tag to know whether value bytes follow.
void write_context(CompactWriter& w, const EditorHostContext& c) {
  w.write_option_tag(c.context_text.has_value());
  if (c.context_text) w.write_text(*c.context_text);
  w.write_option_tag(c.time.has_value());
  if (c.time) w.write_f64(*c.time);
  w.write_option_tag(c.context_path.has_value());
  if (c.context_path) write_path(w, *c.context_path);
  // The position in this list is the only thing that identifies a texture on the wire. The list in
  // read_context must keep the same order, or textures would silently change places.
  for (const auto* texture : {&c.format_texture, &c.drive_texture, &c.iris_texture,
                              &c.dirtmap_texture, &c.barrel_texture, &c.occlusion_texture}) {
    core::write_compact_value(w, *texture);
  }
}

// Mirrors write_context step by step. Fields whose tag says absent keep the empty state of the new
// object.
std::expected<EditorHostContext, CompactError> read_context(CompactReader& r) {
  EditorHostContext c;
  auto has_text = r.read_option_tag();
  if (!has_text) return std::unexpected(has_text.error());
  if (*has_text) ZELVIK_TRY(store(r.read_text(), c.context_text));
  auto has_time = r.read_option_tag();
  if (!has_time) return std::unexpected(has_time.error());
  if (*has_time) ZELVIK_TRY(store(r.read_f64(), c.time));
  ZELVIK_TRY(read_optional_path(r, c.context_path));
  for (auto* texture : {&c.format_texture, &c.drive_texture, &c.iris_texture, &c.dirtmap_texture,
                        &c.barrel_texture, &c.occlusion_texture}) {
    ZELVIK_TRY(read_into(r, *texture));
  }
  return c;
}

void write_host_request(CompactWriter& w, const HostRequest& request) {
  // The index comes from the order of alternatives in HostRequest, so reordering them changes the
  // wire form and breaks the numbers used in read_host_request.
  w.write_variant_index(static_cast<std::uint32_t>(request.index()));
  const auto* open = std::get_if<OpenSession>(&request);
  // Shutdown has no fields; its index is the whole message.
  if (open == nullptr) return;
  const EditorSessionRequest& s = open->session;
  w.write_u64(s.session_id);
  w.write_bool(s.edit_baked_lens);
  core::write_compact_value(w, s.preset);
  write_context(w, s.context);
  w.write_bool(s.trailing_flag);
}

std::expected<HostRequest, CompactError> read_host_request(CompactReader& r) {
  // Two alternatives: index 1 is Shutdown and returns without reading further, and the other one
  // is OpenSession with its session fields.
  auto index = r.read_variant_index(2);
  if (!index) return std::unexpected(index.error());
  if (*index == 1) return HostRequest(Shutdown{});
  EditorSessionRequest s;
  ZELVIK_TRY(store(r.read_u64(), s.session_id));
  ZELVIK_TRY(store(r.read_bool(), s.edit_baked_lens));
  ZELVIK_TRY(read_into(r, s.preset));
  ZELVIK_TRY(store(read_context(r), s.context));
  ZELVIK_TRY(store(r.read_bool(), s.trailing_flag));
  return HostRequest(OpenSession{std::move(s)});
}

// Writes just the fields of the active alternative; serialize_editor_message has already written
// the index. It holds a reference, so the writer must outlive the visit. A new alternative needs
// an overload here and a case in read_editor_message.
struct MessageWriterVisitor {
  CompactWriter& w;
  void operator()(const ApplyPreset& m) const {
    w.write_u64(m.session_id);
    core::write_compact_value(w, m.preset);
    w.write_option_tag(m.preset_path.has_value());
    if (m.preset_path) write_path(w, *m.preset_path);
  }
  void operator()(const PresetSaved& m) const {
    w.write_u64(m.session_id);
    core::write_compact_value(w, m.preset);
    // Written without a presence tag, unlike the path in ApplyPreset, because a saved preset
    // always carries a path field. The reader accordingly uses read_path here and
    // read_optional_path there.
    write_path(w, m.preset_path);
    w.write_bool(m.apply_to_node);
  }
  void operator()(const SessionClosed& m) const { w.write_u64(m.session_id); }
  void operator()(const FatalError& m) const { w.write_text(m.message); }
};

// The case numbers repeat the order of alternatives in EditorMessage, and the count passed to
// read_variant_index has to grow with them.
std::expected<EditorMessage, CompactError> read_editor_message(CompactReader& r) {
  auto index = r.read_variant_index(4);
  if (!index) return std::unexpected(index.error());
  switch (*index) {
    case 0: {
      ApplyPreset m;
      ZELVIK_TRY(store(r.read_u64(), m.session_id));
      ZELVIK_TRY(read_into(r, m.preset));
      ZELVIK_TRY(read_optional_path(r, m.preset_path));
      return EditorMessage(std::move(m));
    }
    case 1: {
      PresetSaved m;
      ZELVIK_TRY(store(r.read_u64(), m.session_id));
      ZELVIK_TRY(read_into(r, m.preset));
      ZELVIK_TRY(store(read_path(r), m.preset_path));
      ZELVIK_TRY(store(r.read_bool(), m.apply_to_node));
      return EditorMessage(std::move(m));
    }
    case 2: {
      SessionClosed m;
      ZELVIK_TRY(store(r.read_u64(), m.session_id));
      return EditorMessage(m);
    }
    // Index 3, FatalError. Being the default branch, it also makes every way through the switch
    // return.
    default: {
      FatalError m;
      ZELVIK_TRY(store(r.read_text(), m.message));
      return EditorMessage(std::move(m));
    }
  }
}

#undef ZELVIK_TRY_COMPACT

// The last step of each serialize function. The error is checked before the bytes are taken, so a
// failed write never yields a partial buffer.
std::expected<std::vector<std::uint8_t>, ipc::IpcError> finish(CompactWriter& w) {
  if (w.error()) return std::unexpected(ipc::IpcError::encode(*w.error()));
  return w.take_bytes();
}

// The body is usually the first thing in the message: hand the buffer over uncopied.
void append_body(ipc::MessageWriter& writer, std::vector<std::uint8_t> bytes) {
  // Replacing the buffer is right only while it is empty; otherwise the bytes already written
  // would be lost, so the body is appended instead.
  if (writer.buffer().empty()) {
    writer.buffer() = std::move(bytes);
  } else {
    writer.write_bytes(bytes);
  }
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ipc::IpcError> serialize_host_request(
    const HostRequest& request) {
  CompactWriter w;
  write_host_request(w, request);
  return finish(w);
}

// Works on a bare byte span, without a channel message. The label "host request" goes in front of
// the error text, so a failure names the message that could not be read.
std::expected<HostRequest, ipc::IpcError> parse_host_request(std::span<const std::uint8_t> bytes) {
  CompactReader r(bytes);
  auto request = read_host_request(r);
  if (!request) return std::unexpected(decode_error("host request", request.error()));
  return std::move(*request);
}

std::expected<std::vector<std::uint8_t>, ipc::IpcError> serialize_editor_message(
    const EditorMessage& message) {
  CompactWriter w;
  // Has to come before the fields, since read_editor_message chooses the field layout from it.
  w.write_variant_index(static_cast<std::uint32_t>(message.index()));
  std::visit(MessageWriterVisitor{w}, message);
  return finish(w);
}

std::expected<EditorMessage, ipc::IpcError> parse_editor_message(
    std::span<const std::uint8_t> bytes) {
  CompactReader r(bytes);
  auto message = read_editor_message(r);
  if (!message) return std::unexpected(decode_error("editor message", message.error()));
  return std::move(*message);
}

// Passes a HostRequest into the channel by move and returns the result of the send unchanged.
std::expected<void, ipc::IpcError> send_editor_message(HostRequest request,
                                                       const ipc::Sender<HostRequest>& sender) {
  return sender.send(std::move(request));
}

// Gives at most one message per call, so a caller that wants to drain the channel has to call
// again.
std::expected<std::optional<EditorMessage>, ipc::IpcError> receive_editor_messages(
    const ipc::Receiver<EditorMessage>& receiver) {
  return receiver.try_recv();
}

// Serialisation finishes before the writer is touched, so an encoding error leaves the channel
// message as it was.
std::expected<void, ipc::IpcError> ipc_encode(ipc::MessageWriter& writer, HostRequest&& request) {
  auto bytes = serialize_host_request(request);
  if (!bytes) return std::unexpected(bytes.error());
  append_body(writer, std::move(*bytes));
  return {};
}

// The unused type_identity argument selects the overload, because C++ cannot overload on the
// return type alone. read_compact moves the reader past only the bytes this request used.
std::expected<HostRequest, ipc::IpcError> ipc_decode(ipc::MessageReader& reader,
                                                     std::type_identity<HostRequest>) {
  return read_compact(reader, "host request", read_host_request);
}

std::expected<void, ipc::IpcError> ipc_encode(ipc::MessageWriter& writer, EditorMessage&& message) {
  auto bytes = serialize_editor_message(message);
  if (!bytes) return std::unexpected(bytes.error());
  append_body(writer, std::move(*bytes));
  return {};
}

// Uses the same reader function as parse_editor_message, so both entry points accept the same
// layout.
std::expected<EditorMessage, ipc::IpcError> ipc_decode(ipc::MessageReader& reader,
                                                       std::type_identity<EditorMessage>) {
  return read_compact(reader, "editor message", read_editor_message);
}

std::expected<void, ipc::IpcError> ipc_encode(ipc::MessageWriter& writer,
                                              EditorBootstrap&& bootstrap) {
  // Checked before anything is moved, so a refused bootstrap still owns both of its channel ends.
  if (!bootstrap.request_sender.valid() || !bootstrap.message_receiver.valid()) {
    return std::unexpected(ipc::IpcError::encode("editor bootstrap without its channel ends"));
  }
  // The plug-in finds the request sender at index 0 and the message receiver at index 1.
  writer.write_channel(std::move(bootstrap.request_sender));
  writer.write_channel(std::move(bootstrap.message_receiver));
  CompactWriter w;
  // The version number goes first and the text second; ipc_decode reads them back in that order.
  w.write_u32(bootstrap.protocol_version);
  w.write_text(bootstrap.editor_version);
  writer.write_bytes(w.bytes());
  return {};
}

std::expected<EditorBootstrap, ipc::IpcError> ipc_decode(ipc::MessageReader& reader,
                                                         std::type_identity<EditorBootstrap>) {
  // Channels are taken in the order they were written: the request sender first, then the message
  // receiver.
  auto sender = reader.take_channel<ipc::Sender<HostRequest>>();
  if (!sender) return std::unexpected(sender.error());
  auto receiver = reader.take_channel<ipc::Receiver<EditorMessage>>();
  if (!receiver) return std::unexpected(receiver.error());
  // Two separate reads work because each read_compact call advances the message reader; the text
  // starts right after the bytes of the number. The version is returned to the caller without
  // being compared here.
  auto protocol =
      read_compact(reader, "editor bootstrap", [](CompactReader& r) { return r.read_u32(); });
  if (!protocol) return std::unexpected(protocol.error());
  auto version =
      read_compact(reader, "editor bootstrap", [](CompactReader& r) { return r.read_text(); });
  if (!version) return std::unexpected(version.error());
  return EditorBootstrap{std::move(*sender), std::move(*receiver), *protocol, std::move(*version)};
}

// Fields present in `fresh` win and gaps are filled from `stored`. With a fresh time of 12 and no
// path, and a stored time of 10 and a path, the result has time 12 and the stored path. An absent
// fresh field therefore cannot clear a stored one.
EditorHostContext merge_editor_context(std::optional<EditorHostContext> stored,
                                       EditorHostContext fresh) {
  if (!stored) return fresh;
  const auto keep = [](auto& field, auto& old) {
    // Tests presence, not the value, so a fresh time of 0.0 is kept. Moving from the old field is
    // fine because `stored` is this function's own by-value parameter.
    if (!field) field = std::move(old);
  };
  // One call per field of the context. A field left out here would lose its stored value whenever
  // the fresh context does not have it.
  keep(fresh.context_text, stored->context_text);
  keep(fresh.time, stored->time);
  keep(fresh.context_path, stored->context_path);
  keep(fresh.format_texture, stored->format_texture);
  keep(fresh.drive_texture, stored->drive_texture);
  keep(fresh.iris_texture, stored->iris_texture);
  keep(fresh.dirtmap_texture, stored->dirtmap_texture);
  keep(fresh.barrel_texture, stored->barrel_texture);
  keep(fresh.occlusion_texture, stored->occlusion_texture);
  return fresh;
}

}  // namespace zelvik::ofx_plugin::editor
