/*
 * Checks the byte format of messages in memory: values go through MessageWriter, finish() turns
 * the writer into a Message, and MessageReader takes them back from the front. Other tests hand
 * the reader bad bytes to see what it refuses. Channel ends and regions stay outside the byte
 * buffer, which holds just an index into the list for their type. The last test fixes the wording
 * of errors.
 */
#include <gtest/gtest.h>
#include <cstdint>
#include <vector>

#include "platform/ipc/channel.hpp"
#include "platform/ipc/message.hpp"

namespace zelvik::ipc {
namespace {

using Bytes = std::vector<std::uint8_t>;

Message message_of(Bytes bytes) {
  return Message(std::move(bytes));
}

TEST(Varint, WritesLeb128) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  // Seven bits a byte, lowest group first, with 0x80 set while more follow: 300 is 0x2c plus 2 *
  // 128, hence ac 02. The largest u64 fills nine groups and leaves one bit for a tenth byte.
  const Case cases[] = {
      {0, {0x00}},
      {11, {0x0b}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {0xffffffffu, {0xff, 0xff, 0xff, 0xff, 0x0f}},
      {~std::uint64_t{0}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const auto& c : cases) {
    MessageWriter writer;
    writer.write_varint(c.value);
    EXPECT_EQ(writer.buffer(), c.bytes) << c.value;
    // finish() consumes the writer, so its buffer is compared first.
    Message message = std::move(writer).finish();
    MessageReader reader(message);
    auto back = reader.read_varint_u64();
    ASSERT_TRUE(back.has_value()) << c.value;
    EXPECT_EQ(*back, c.value);
    EXPECT_TRUE(reader.at_end());
  }
}

TEST(Varint, RefusesOverflowAndTruncation) {
  struct Case {
    Bytes bytes;
    bool as_u32;
    bool ok;
  };
  // Four groups cover 28 bits, so the fifth byte of a u32 may hold at most 15; nine cover 63, so
  // the tenth of a u64 may hold at most 1. Overlong zeros are refused for their length alone.
  const Case cases[] = {
      {{0xff, 0xff, 0xff, 0xff, 0x0f}, true, true},         // u32 max
      {{0xff, 0xff, 0xff, 0xff, 0x10}, true, false},        // fifth byte above 15
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, true, false},  // six bytes for a u32
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, false, false},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, false, false},
      {{0x80}, false, false},  // ends inside the varint
      {{}, true, false},
  };
  for (const auto& c : cases) {
    Message message = message_of(c.bytes);
    MessageReader reader(message);
    bool ok =
        c.as_u32 ? reader.read_varint_u32().has_value() : reader.read_varint_u64().has_value();
    EXPECT_EQ(ok, c.ok) << ::testing::PrintToString(c.bytes);
  }
  Message message = message_of({0x80, 0x80, 0x80, 0x80, 0x10});
  MessageReader reader(message);
  auto error = reader.read_varint_u32().error();
  EXPECT_EQ(error.kind, ErrorKind::Decode);
  EXPECT_EQ(error.message(), "decoding error: varint overflows u32");
}

TEST(MessageReader, RefusesReadsPastTheEnd) {
  Message message = message_of({1, 2, 3});
  MessageReader reader(message);
  EXPECT_FALSE(reader.read_bytes(4).has_value());
  // The refused read consumed nothing, so the reads below still see all three bytes.
  EXPECT_EQ(reader.position(), 0u);
  ASSERT_TRUE(reader.read_bytes(2).has_value());
  EXPECT_EQ(*reader.read_u8(), 3);
  auto error = reader.read_u8().error();
  EXPECT_EQ(error.message(), "decoding error: message ended early");
}

TEST(MessageWriter, NumbersOutOfBandItemsInTheirOwnLists) {
  auto [sender, receiver] = *raw_channel();
  auto region = SharedMemory::create(16);
  ASSERT_TRUE(region.has_value());
  MessageWriter writer;
  writer.write_u8(0x00);
  writer.write_channel(std::move(sender));
  writer.write_region(std::move(*region));
  writer.write_channel(std::move(receiver));
  // After the plain byte come channel 0, region 0 and channel 1: a region doesn't use up a channel
  // number.
  EXPECT_EQ(writer.buffer(), (Bytes{0x00, 0x00, 0x00, 0x01}));
  Message message = std::move(writer).finish();
  EXPECT_EQ(message.channels().size(), 2u);
  EXPECT_EQ(message.regions().size(), 1u);
}

TEST(MessageReader, ChannelIndexMustNameAnEndOnce) {
  auto [sender, receiver] = *raw_channel();
  std::vector<UniqueFd> ends;
  ends.push_back(std::move(sender).into_fd());
  // One end and four bytes: index 0, index 0 again, index 1, and a varint that stops short. A
  // refused take still consumes its index, which is how the next call reaches the next byte.
  Message message(Bytes{0x00, 0x00, 0x01, 0x80}, std::move(ends));
  MessageReader reader(message);
  EXPECT_TRUE(reader.take_channel<RawSender>().has_value());
  auto twice = reader.take_channel<RawSender>();
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().kind, ErrorKind::Decode);
  auto outside = reader.take_channel<RawSender>();
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message(),
            "decoding error: channel end index 1 outside the 1 of the message");
  EXPECT_FALSE(reader.take_channel<RawSender>().has_value());  // truncated varint
  EXPECT_FALSE(reader.take_region().has_value());
}

TEST(IpcError, MessagesNameTheirKind) {
  EXPECT_EQ(IpcError::closed().message(), "every sending end has been closed");
  EXPECT_EQ(IpcError::io(2, "connecting to /x").message(),
            "I/O error: connecting to /x: No such file or directory (os error 2)");
  EXPECT_EQ(IpcError::disconnected("gone").message(), "disconnected peer: gone");
  EXPECT_EQ(IpcError::encode("too big").message(), "encoding error: too big");
}

}  // namespace
}  // namespace zelvik::ipc
