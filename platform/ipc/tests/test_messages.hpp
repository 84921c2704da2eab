/*
 * Defines the two messages that travel between the tests and the helper, and turns them into bytes
 * and back. Each encoder writes fields into a MessageWriter in one fixed order, and its decoder
 * reads them in the same order, because nothing on the wire names a field. The encoders take their
 * message as an rvalue since channel ends are moved out of it. A decoder hands back the first read
 * error it meets and then returns no message.
 */
#pragma once

// Small message types for the tests and the helper program, encoded the way real message types
// are: fields in order, lengths as varints, channel ends as varint indexes.

#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/ipc/channel.hpp"

namespace zelvik::ipc::testing {

// The numbers go on the wire as the first byte of a Packet, so both programs must agree on them.
enum class Kind : std::uint8_t { Echo = 0, EchoBlob = 1, ReplyVia = 2, Exit = 3 };

// What the tests send to the helper, and what it sends back.
struct Packet {
  // Selects which other fields are encoded; a decoded Packet keeps the defaults in the rest.
  Kind kind = Kind::Echo;
  std::string text;                // Echo, ReplyVia
  std::vector<std::uint8_t> blob;  // EchoBlob
  Sender<Packet> reply_to;         // ReplyVia: where the helper sends `text`
  std::uint32_t code = 0;          // Exit: the helper's exit status
};

// The helper's first message on the rendezvous, shaped like a worker's bootstrap.
struct Hello {
  Sender<Packet> requests;
  Receiver<Packet> replies;
  std::string version;
};

inline void write_string(MessageWriter& w, const std::string& s) {
  w.write_varint(s.size());
  w.write_bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// Copies the bytes out, so the string stays usable after the reader is gone.
inline std::expected<std::string, IpcError> read_string(MessageReader& r) {
  auto length = r.read_varint_u64();
  if (!length) return std::unexpected(length.error());
  auto bytes = r.read_bytes(*length);  // refuses a length beyond the message before allocating
  if (!bytes) return std::unexpected(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

inline std::expected<void, IpcError> ipc_encode(MessageWriter& w, Packet&& p) {
  w.write_u8(static_cast<std::uint8_t>(p.kind));
  switch (p.kind) {
    case Kind::Echo:
      write_string(w, p.text);
      break;
    case Kind::EchoBlob:
      // reserve takes a total, not an increment, so what the buffer already holds is added in.
      w.buffer().reserve(w.buffer().size() + 10 + p.blob.size());
      w.write_varint(p.blob.size());
      w.write_bytes(p.blob);
      break;
    case Kind::ReplyVia:
      // The kind byte is already written here, so after this error the writer's contents are an
      // incomplete packet.
      if (!p.reply_to.valid()) return std::unexpected(IpcError::encode("no reply channel"));
      w.write_channel(std::move(p.reply_to));
      write_string(w, p.text);
      break;
    case Kind::Exit:
      w.write_varint(p.code);
      break;
  }
  return {};
}

// The type_identity argument carries no data; it picks the overload, which a return type alone
// cannot do.
inline std::expected<Packet, IpcError> ipc_decode(MessageReader& r, std::type_identity<Packet>) {
  auto kind = r.read_u8();
  if (!kind) return std::unexpected(kind.error());
  Packet p;
  // Any byte fits the enum's underlying type, so the cast is well defined. An unknown one, such as
  // 7, matches no case and ends at the error below the switch.
  p.kind = static_cast<Kind>(*kind);
  switch (p.kind) {
    case Kind::Echo: {
      auto text = read_string(r);
      if (!text) return std::unexpected(text.error());
      p.text = std::move(*text);
      return p;
    }
    case Kind::EchoBlob: {
      auto length = r.read_varint_u64();
      if (!length) return std::unexpected(length.error());
      auto bytes = r.read_bytes(*length);
      if (!bytes) return std::unexpected(bytes.error());
      p.blob.assign(bytes->begin(), bytes->end());
      return p;
    }
    case Kind::ReplyVia: {
      auto reply_to = r.take_channel<Sender<Packet>>();
      if (!reply_to) return std::unexpected(reply_to.error());
      p.reply_to = std::move(*reply_to);
      auto text = read_string(r);
      if (!text) return std::unexpected(text.error());
      p.text = std::move(*text);
      return p;
    }
    case Kind::Exit: {
      auto code = r.read_varint_u32();
      if (!code) return std::unexpected(code.error());
      p.code = *code;
      return p;
    }
  }
  return std::unexpected(IpcError::decode("bad packet kind"));
}

// Requests go before replies. The transport's descriptor check does not tell the two directions
// apart, so swapping them on one side would go unnoticed there.
inline std::expected<void, IpcError> ipc_encode(MessageWriter& w, Hello&& h) {
  w.write_channel(std::move(h.requests));
  w.write_channel(std::move(h.replies));
  write_string(w, h.version);
  return {};
}

// Fills the result only after all three reads have succeeded.
inline std::expected<Hello, IpcError> ipc_decode(MessageReader& r, std::type_identity<Hello>) {
  Hello h;
  auto requests = r.take_channel<Sender<Packet>>();
  if (!requests) return std::unexpected(requests.error());
  auto replies = r.take_channel<Receiver<Packet>>();
  if (!replies) return std::unexpected(replies.error());
  auto version = read_string(r);
  if (!version) return std::unexpected(version.error());
  h.requests = std::move(*requests);
  h.replies = std::move(*replies);
  h.version = std::move(*version);
  return h;
}

// The initialisers are positional and follow the field order of Packet.
inline Packet echo(std::string text) {
  return Packet{Kind::Echo, std::move(text), {}, {}, 0};
}

}  // namespace zelvik::ipc::testing
