// Packets that did not come from our sender: every size and count in them is checked before
// anything is allocated or mapped, and every descriptor that came along is closed again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ipc/channel.hpp"
#include "platform/ipc/tests/allocation_tracker.hpp"
#include "platform/ipc/tests/test_support.hpp"

namespace zelvik::ipc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Header fields that packet() serialises. A case overrides what it forges and keeps these defaults
// for the rest, so they have to stay acceptable to the receiver, or a case could be refused for
// another reason than it names.
struct Header {
  std::uint32_t magic = 0x4d4b565a;
  std::uint8_t version = 1;
  std::uint8_t flags = 0;
  std::uint32_t channels = 0;
  std::uint32_t regions = 0;
  std::uint64_t length = 0;
};

// Writes each field at its own offset of the 24-byte header instead of copying the struct, so
// padding can't shift the layout; bytes 6 and 7 stay zero. The length is never taken from `body`,
// which lets the two disagree.
Bytes packet(const Header& h, const Bytes& body = {}) {
  Bytes out(24, 0);
  auto put = [&](std::size_t at, std::uint64_t v, int n) {
    // Low byte first whatever the host order: a length of 1000 (0x3e8) becomes e8 03 followed by
    // six zeros.
    for (int i = 0; i < n; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(0, h.magic, 4);
  out[4] = h.version;
  out[5] = h.flags;
  put(8, h.channels, 4);
  put(12, h.regions, 4);
  put(16, h.length, 8);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Sends one packet exactly as given, with `fds` attached. The kernel gives the receiver
// duplicates, so the caller still owns its descriptors. At most eight fit in the control buffer.
void send_raw(int socket, const Bytes& bytes, const std::vector<int>& fds) {
  iovec part{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * 8)> control{};
  msghdr m{};
  m.msg_iov = &part;
  m.msg_iovlen = 1;
  if (!fds.empty()) {
    m.msg_control = control.data();
    m.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // cmsg_len leaves out the trailing padding that msg_controllen includes. On 64-bit Linux one
    // descriptor gives 20 here against 24 there; with 24 here the kernel would count two
    // descriptors.
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  ASSERT_GE(::sendmsg(socket, &m, MSG_NOSIGNAL), 0) << std::strerror(errno);
}

// A memfd of `size` bytes, sealed as our sender seals bodies unless `sealed` is false.
UniqueFd memfd(std::size_t size, bool sealed = true) {
  // Without MFD_ALLOW_SEALING the F_ADD_SEALS call below would fail.
  UniqueFd fd(::memfd_create("forged", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
  if (sealed) {
    // Sealing follows ftruncate because F_SEAL_GROW would refuse the resize.
    EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE), 0);
  }
  return fd;
}

TEST(ForgedMessage, IsRefusedWithoutAllocationAndLeavesTheChannelUsable) {
  constexpr std::uint64_t cap = 1 << 20;
  constexpr std::uint8_t in_memfd = 1;
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd pipe_read(pipe_fds[0]);
  UniqueFd pipe_write(pipe_fds[1]);
  auto [stray_sender, stray_receiver] = *raw_channel();
  // The file really holds 2 MiB, matching its header, so only the 1 MiB cap can refuse it.
  UniqueFd big = memfd(2 * cap);
  UniqueFd small = memfd(100);
  // Its size equals the 102400 announced in the body case, which leaves the absent seals as the
  // only reason to refuse it.
  UniqueFd unsealed = memfd(100 * 1024, false);

  struct Case {
    const char* what;
    Bytes bytes;
    std::vector<int> fds;
  };
  // Lengths 1000 and 2 around a ten-byte body test both directions of mismatch. The 70000-byte
  // body agrees with its header and is under the cap, so the packet's size of 70024 bytes is what
  // must be refused.
  const Case cases[] = {
      {"empty packet", {}, {}},
      {"empty packet with a descriptor", {}, {small.get()}},
      {"short packet", {0x5a, 0x56, 0x4b}, {}},
      {"wrong magic", packet({.magic = 0x12345678, .length = 0}), {}},
      {"wrong version", packet({.version = 2}), {}},
      {"unknown flag", packet({.flags = 0x80}), {}},
      {"inline length above the cap", packet({.length = 4ull << 30}, Bytes(16)), {}},
      {"inline length beyond the packet", packet({.length = 1000}, Bytes(10)), {}},
      {"inline length short of the packet", packet({.length = 2}, Bytes(10)), {}},
      {"memfd body above the cap", packet({.flags = in_memfd, .length = 2 * cap}), {big.get()}},
      {"memfd body missing", packet({.flags = in_memfd, .length = 100}), {}},
      {"memfd body of another length", packet({.flags = in_memfd, .length = 99}), {small.get()}},
      {"memfd body unsealed", packet({.flags = in_memfd, .length = 100 * 1024}), {unsealed.get()}},
      {"memfd flag with inline bytes",
       packet({.flags = in_memfd, .length = 100}, Bytes(4)),
       {small.get()}},
      {"channel end announced, none sent", packet({.channels = 1}), {}},
      {"descriptor not announced", packet({}), {stray_sender.native_handle()}},
      {"channel end that is a pipe", packet({.channels = 1}), {pipe_read.get()}},
      {"region that is a socket", packet({.regions = 1}), {stray_sender.native_handle()}},
      {"region unsealed", packet({.regions = 1}), {unsealed.get()}},
      {"packet longer than any we send", packet({.length = 70000}, Bytes(70000)), {}},
      {"huge item counts", packet({.channels = 0xffffffffu, .regions = 0xffffffffu}), {}},
  };

  auto [sender, receiver] = *raw_channel();
  receiver.set_max_message_size(cap);
  // Warm up the per-thread receive buffer so that only the refused packets are measured.
  ASSERT_TRUE(sender.send(Message(Bytes{1})).has_value());
  ASSERT_TRUE(receiver.recv().has_value());
  // Taken once all descriptors of the test are open, so a later rise means the receiver kept one.
  const std::size_t baseline = testing::open_descriptor_count();

  for (const auto& c : cases) {
    send_raw(sender.native_handle(), c.bytes, c.fds);
    testing::reset_largest_allocation();
    auto got = receiver.recv();
    EXPECT_LT(testing::largest_allocation(), std::size_t{4096}) << c.what;
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().kind, ErrorKind::Decode) << c.what << ": " << got.error().message();
    // `got` is still alive here, so a descriptor held inside the error would be counted too.
    EXPECT_EQ(testing::open_descriptor_count(), baseline) << c.what;
  }
  ASSERT_TRUE(sender.send(Message(Bytes{7, 8})).has_value());
  auto after = receiver.recv();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(Bytes(after->bytes().begin(), after->bytes().end()), (Bytes{7, 8}));
}

// A read of 0 bytes is also what the sender's close gives; the two must not be confused.
TEST(ForgedMessage, EmptyPacketIsAnErrorAndTheCloseAfterItStillShows) {
  for (bool blocking : {true, false}) {
    auto [sender, receiver] = *raw_channel();
    send_raw(sender.native_handle(), {}, {});
    IpcError empty;
    if (blocking) {
      auto got = receiver.recv();
      ASSERT_FALSE(got.has_value());
      empty = got.error();
    } else {
      auto got = receiver.try_recv();
      ASSERT_FALSE(got.has_value());
      empty = got.error();
    }
    EXPECT_EQ(empty.kind, ErrorKind::Decode) << blocking << ": " << empty.message();
    EXPECT_EQ(empty.message(), "decoding error: empty packet");
    // Still open: nothing waits, and the next message arrives.
    auto nothing = receiver.try_recv();
    // Two levels: the outer value says no error occurred, the empty inner one that no message was
    // waiting.
    ASSERT_TRUE(nothing.has_value());
    EXPECT_FALSE(nothing->has_value());
    send_raw(sender.native_handle(), {}, {});
    // Replacing the sender closes its socket while the empty packet is still queued, so the
    // receiver must report Decode first and Closed only on the next call.
    sender = RawSender();
    auto before_close = receiver.try_recv();
    ASSERT_FALSE(before_close.has_value());
    EXPECT_EQ(before_close.error().kind, ErrorKind::Decode);
    auto closed = receiver.recv();
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().kind, ErrorKind::Closed) << closed.error().message();
  }
}

TEST(ForgedMessage, OversizeIsNamedInTheError) {
  auto [sender, receiver] = *raw_channel();
  UniqueFd body = memfd(4096);
  // 3 << 30 is 3221225472, above the 2147483648 that applies when the receiver was given no limit.
  // The announced number alone exceeds it, although the file holds just 4096 bytes.
  send_raw(sender.native_handle(), packet({.flags = 1, .length = 3ull << 30}), {body.get()});
  auto got = receiver.recv();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "decoding error: a message of 3221225472 bytes exceeds the limit of 2147483648 bytes");
}

TEST(ForgedMessage, LengthPrefixInsideThePayloadIsCheckedAgainstWhatArrived) {
  // A decoder reading a forged sequence length gets an error before it allocates anything.
  Message message(Bytes{0xff, 0xff, 0xff, 0xff, 0x0f, 1, 2, 3});
  MessageReader reader(message);
  // The first five bytes decode to 4294967295 while only three bytes follow, so read_bytes has to
  // compare before it reserves memory.
  auto length = reader.read_varint_u64();
  ASSERT_TRUE(length.has_value());
  testing::reset_largest_allocation();
  EXPECT_FALSE(reader.read_bytes(*length).has_value());
  EXPECT_LT(testing::largest_allocation(), std::size_t{4096});
}

}  // namespace
}  // namespace zelvik::ipc
