/*
 * Carries a Message over a Unix socket as a single packet: a fixed header, then the body, with
 * descriptors alongside. Small bodies travel inline; larger ones, and bodies that already live in
 * shared memory, go as one more descriptor. Descriptors have no labels, so both sides rely on the
 * order channels, regions, body, and on the counts in the header to split them. The receiver first
 * takes ownership of what arrived, then checks the header against it, and only then builds the
 * Message.
 */
#include "platform/ipc/transport.hpp"

#include <fmt/core.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/ipc/limits.hpp"

namespace zelvik::ipc::detail {
namespace {

constexpr std::uint32_t magic = 0x4d4b565a;  // "ZVKM" in little-endian order
// Compared for equality on receipt, so builds with different values refuse each other's packets.
constexpr std::uint8_t version = 1;
constexpr std::uint8_t flag_body_in_memfd = 1;
// 4 bytes of magic, 1 of version, 1 of flags, 2 that stay zero, 4 + 4 for the counts and 8 for the
// body length make 24.
constexpr std::size_t header_size = 24;
// Descriptors one packet may carry: the out-of-band items plus a body memfd.
constexpr std::size_t max_packet_fds = max_out_of_band_items + 1;

// body_length holds the real size in both forms, also when the body itself is in a memfd.
struct Header {
  std::uint8_t flags = 0;
  std::uint32_t channel_count = 0;
  std::uint32_t region_count = 0;
  std::uint64_t body_length = 0;
};

// Works byte by byte, so the layout does not depend on the machine's byte order: 0x0102 with size
// 4 becomes 02 01 00 00.
void put_le(std::uint8_t* out, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Each byte is widened before the shift, because shifting a promoted int by 32 or more is
// undefined.
std::uint64_t get_le(const std::uint8_t* in, int size) {
  std::uint64_t value = 0;
  for (int i = 0; i < size; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return value;
}

// The array starts zeroed, which leaves bytes 6 and 7 at the zero that decode_header insists on.
std::array<std::uint8_t, header_size> encode_header(const Header& header) {
  std::array<std::uint8_t, header_size> out{};
  put_le(out.data(), magic, 4);
  out[4] = version;
  out[5] = header.flags;
  put_le(out.data() + 8, header.channel_count, 4);
  put_le(out.data() + 12, header.region_count, 4);
  put_le(out.data() + 16, header.body_length, 8);
  return out;
}

// Checks only the form of the header. The counts and the length are still mere claims, which
// receive_message compares with what really arrived.
std::expected<Header, IpcError> decode_header(std::span<const std::uint8_t> packet) {
  if (packet.size() < header_size) return std::unexpected(IpcError::decode("short packet"));
  if (get_le(packet.data(), 4) != magic || packet[4] != version) {
    return std::unexpected(IpcError::decode("packet is not a channel message"));
  }
  Header header;
  header.flags = packet[5];
  // Masks out the one known bit and refuses the rest: flags of 3 leave 2 and fail.
  if ((header.flags & ~flag_body_in_memfd) != 0 || packet[6] != 0 || packet[7] != 0) {
    return std::unexpected(IpcError::decode("unknown packet flags"));
  }
  header.channel_count = static_cast<std::uint32_t>(get_le(packet.data() + 8, 4));
  header.region_count = static_cast<std::uint32_t>(get_le(packet.data() + 12, 4));
  header.body_length = get_le(packet.data() + 16, 8);
  return header;
}

IpcError send_error(int error) {
  if (error == EPIPE || error == ECONNRESET || error == ENOTCONN) {
    return IpcError::disconnected("the receiving end has been closed");
  }
  return IpcError::io(error, "sendmsg");
}

// One receive buffer per thread, big enough for the largest packet we ever send.
std::vector<std::uint8_t>& packet_buffer() {
  // The next receive on this thread overwrites the buffer, so nothing that outlives the call may
  // point into it.
  thread_local std::vector<std::uint8_t> buffer(header_size + max_inline_body + 1);
  return buffer;
}

}  // namespace

// Only inspects the descriptor; the caller still owns it. Both type and domain are tested because
// other address families offer sequenced-packet sockets too.
std::expected<void, IpcError> check_channel_end(int fd) {
  struct stat info {};
  int type = 0;
  int domain = 0;
  socklen_t length = sizeof(int);
  if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode) ||
      ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET ||
      ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) {
    return std::unexpected(IpcError::decode("a received descriptor is not a channel end"));
  }
  return {};
}

namespace {

// One sendmsg of a header, the body or its memfd, and descriptors. Returns 0 or errno.
// The body is inline, or (empty `inline_body`) in the memfd that is the last descriptor.
int send_packet(int socket, Header header, bool body_in_memfd,
                std::span<const std::uint8_t> inline_body, const std::vector<int>& fds) {
  // The header is this call's own copy, so send_message can pass the same one again for a second
  // attempt in the other form.
  header.flags = body_in_memfd ? flag_body_in_memfd : 0;
  auto header_bytes = encode_header(header);
  std::array<iovec, 2> parts{};
  parts[0] = {header_bytes.data(), header_bytes.size()};
  // iovec has no const form; sendmsg only reads through the pointer.
  parts[1] = {const_cast<std::uint8_t*>(inline_body.data()), inline_body.size()};

  // Has room for max_packet_fds descriptors and no more. send_message keeps to that by refusing
  // too many items before it adds the body.
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * max_packet_fds)> control{};
  msghdr packet{};
  packet.msg_iov = parts.data();
  packet.msg_iovlen = inline_body.empty() ? 1 : 2;
  if (!fds.empty()) {
    packet.msg_control = control.data();
    // The length must be set before CMSG_FIRSTHDR, which returns null when it is too small.
    // CMSG_SPACE counts trailing padding and CMSG_LEN does not: on 64-bit Linux one descriptor
    // gives 24 and 20.
    packet.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* rights = CMSG_FIRSTHDR(&packet);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(rights), fds.data(), sizeof(int) * fds.size());
  }
  while (::sendmsg(socket, &packet, MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

// Takes the message by value, so its descriptors are closed here on success and failure alike.
// After a successful send the packet in the queue holds its own references to them.
std::expected<void, IpcError> send_message(int socket, Message message) {
  auto& channels = message.channels();
  auto& regions = message.regions();
  if (channels.size() + regions.size() > max_out_of_band_items) {
    return std::unexpected(
        IpcError::encode(fmt::format("{} out-of-band items exceed the limit of {}",
                                     channels.size() + regions.size(), max_out_of_band_items)));
  }
  for (const auto& channel : channels) {
    if (!channel) return std::unexpected(IpcError::encode("a channel end in the message is empty"));
  }
  for (auto& region : regions) {
    if (!region.valid()) return std::unexpected(IpcError::encode("an empty shared-memory region"));
    // Regions are sealed before any descriptor is sent, so a failure here leaves the peer with
    // nothing.
    if (auto sealed = region.seal(); !sealed) return std::unexpected(sealed.error());
  }
  const auto body = message.bytes();
  if (body.size() > default_max_message_size) {
    return std::unexpected(
        IpcError::encode(fmt::format("a message of {} bytes exceeds the limit of {} bytes",
                                     body.size(), default_max_message_size)));
  }

  Header header;
  header.channel_count = static_cast<std::uint32_t>(channels.size());
  header.region_count = static_cast<std::uint32_t>(regions.size());
  header.body_length = body.size();
  std::vector<int> fds;
  // The extra place is for a body memfd.
  fds.reserve(channels.size() + regions.size() + 1);
  // The receiver depends on this order. With 2 channels, 1 region and a memfd body, indexes 0 and
  // 1 are channels, 2 is the region and 3 is the body.
  for (const auto& channel : channels) fds.push_back(channel.get());
  for (const auto& region : regions) fds.push_back(region.fd());

  // A body that is already a shared-memory region is passed on by its descriptor, even when small,
  // which avoids a copy.
  SharedMemory* received_body = message.body_region();
  if (received_body == nullptr && body.size() <= max_inline_body) {
    int error = send_packet(socket, header, false, body, fds);
    if (error == 0) return {};
    // A socket buffer smaller than usual cannot take the packet; the memfd form still fits.
    if (error != EMSGSIZE || body.empty()) return std::unexpected(send_error(error));
  }
  // Declared outside the branch below so that the new memfd stays open until sendmsg has run.
  UniqueFd body_copy;
  if (received_body != nullptr) {
    if (auto sealed = received_body->seal(); !sealed) return std::unexpected(sealed.error());
    fds.push_back(received_body->fd());
  } else {
    auto fd = sealed_memfd_from(body);
    if (!fd) return std::unexpected(fd.error());
    body_copy = std::move(*fd);
    fds.push_back(body_copy.get());
  }
  if (int error = send_packet(socket, header, true, {}, fds); error != 0) {
    return std::unexpected(send_error(error));
  }
  return {};
}

std::expected<std::optional<Message>, IpcError> receive_message(int socket, bool wait,
                                                                std::uint64_t max_size) {
  // On a sequenced-packet socket a read of 0 bytes is either an empty packet or the peer's close.
  // With SO_PASSCRED every packet taken off the queue comes with its sender's credentials, and
  // the close comes with none, which tells the two apart.
  const int pass_credentials = 1;
  // Must come before recvmsg, since it decides whether this read reports credentials. Setting it
  // again on each call changes nothing.
  if (::setsockopt(socket, SOL_SOCKET, SO_PASSCRED, &pass_credentials, sizeof pass_credentials) !=
      0) {
    return std::unexpected(IpcError::io(errno, "setsockopt SO_PASSCRED"));
  }
  auto& buffer = packet_buffer();
  // Sized for both kinds of control message at once. With less room the kernel would drop
  // descriptors and set MSG_CTRUNC.
  constexpr std::size_t control_size =
      CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * max_packet_fds);
  alignas(cmsghdr) std::array<char, control_size> control{};
  iovec part{buffer.data(), buffer.size()};
  msghdr packet{};
  packet.msg_iov = &part;
  packet.msg_iovlen = 1;
  packet.msg_control = control.data();
  packet.msg_controllen = control.size();

  ssize_t received;
  // Close-on-exec is set as the descriptors arrive, so a program started meanwhile by another
  // thread cannot inherit them.
  const int flags = MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT);
  while ((received = ::recvmsg(socket, &packet, flags)) < 0) {
    if (errno == EINTR) continue;
    // An empty queue is not an error. A socket that is itself non-blocking can end up here even
    // with wait set.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    if (errno == ECONNRESET) return std::unexpected(IpcError::closed());
    return std::unexpected(IpcError::io(errno, "recvmsg"));
  }

  // Own every descriptor before looking at anything else, so a refused packet leaks none.
  std::vector<UniqueFd> fds;
  bool credentials = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&packet); c != nullptr; c = CMSG_NXTHDR(&packet, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) credentials = true;
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len includes the control header, so that is taken off first: on 64-bit Linux two
    // descriptors give (24 - 16) / 4 = 2.
    std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      fds.emplace_back(fd);
    }
  }

  if (received == 0 && fds.empty() && !credentials) return std::unexpected(IpcError::closed());
  // Every packet we send carries a header; an empty one came from someone else.
  if (received == 0) return std::unexpected(IpcError::decode("empty packet"));
  // Some descriptors were dropped by the kernel, so the rest can no longer be matched to the
  // header. Those that did arrive are closed as fds goes out of scope.
  if ((packet.msg_flags & MSG_CTRUNC) != 0) {
    return std::unexpected(IpcError::decode("too many descriptors in one message"));
  }
  // The socket discards the part of a packet that did not fit, so it cannot be read later.
  if ((packet.msg_flags & MSG_TRUNC) != 0) {
    return std::unexpected(IpcError::decode("packet larger than any message packet"));
  }
  // Covers only what this call received; the buffer beyond it may hold bytes of an earlier packet.
  const std::span<const std::uint8_t> bytes(buffer.data(), static_cast<std::size_t>(received));
  auto header = decode_header(bytes);
  if (!header) return std::unexpected(header.error());

  const bool in_memfd = (header->flags & flag_body_in_memfd) != 0;
  // Applies to both body forms, before any payload is copied or any memfd is mapped.
  if (header->body_length > max_size) {
    return std::unexpected(IpcError::decode(fmt::format(
        "a message of {} bytes exceeds the limit of {} bytes", header->body_length, max_size)));
  }
  // Added in 64 bits, because two 32-bit counts such as 0xffffffff and 1 would wrap to 0.
  const std::uint64_t items = std::uint64_t{header->channel_count} + header->region_count;
  if (items > max_out_of_band_items || items + (in_memfd ? 1 : 0) != fds.size()) {
    return std::unexpected(IpcError::decode(
        fmt::format("the message names {} out-of-band items but {} descriptors came with it", items,
                    fds.size())));
  }
  // Cannot go below zero, since decode_header has refused packets shorter than the header.
  const std::size_t inline_length = bytes.size() - header_size;
  if (in_memfd ? inline_length != 0 : inline_length != header->body_length) {
    return std::unexpected(IpcError::decode("message length does not match the packet"));
  }

  std::vector<UniqueFd> channels;
  // The count is bounded by the item limit by now, so a false header cannot ask for a huge
  // allocation.
  channels.reserve(header->channel_count);
  for (std::size_t i = 0; i < header->channel_count; ++i) {
    if (auto ok = check_channel_end(fds[i].get()); !ok) return std::unexpected(ok.error());
    channels.push_back(std::move(fds[i]));
  }
  std::vector<SharedMemory> regions;
  regions.reserve(header->region_count);
  // Goes on where the channels stopped, at index channel_count.
  for (std::size_t i = header->channel_count; i < items; ++i) {
    auto region = SharedMemory::adopt_sealed(std::move(fds[i]), max_size);
    if (!region) return std::unexpected(region.error());
    regions.push_back(std::move(*region));
  }

  if (in_memfd) {
    // The count check made fds exactly one longer than the items, so the last entry is the body
    // and neither loop has moved it.
    auto body = SharedMemory::adopt_sealed(std::move(fds.back()), max_size);
    if (!body) return std::unexpected(body.error());
    if (body->size() != header->body_length) {
      return std::unexpected(IpcError::decode("message body does not match its announced length"));
    }
    return Message(std::move(*body), std::move(channels), std::move(regions));
  }
  // Copies the body out of the per-thread buffer into storage that the Message owns.
  std::vector<std::uint8_t> payload(bytes.begin() + header_size, bytes.end());
  return Message(std::move(payload), std::move(channels), std::move(regions));
}

}  // namespace zelvik::ipc::detail
