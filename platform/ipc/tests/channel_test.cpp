/*
 * Exercises typed and raw channels within one process, from plain delivery to descriptors carried
 * inside messages. Most tests send first and receive afterwards on the same thread, so a send must
 * finish without a reader at work. Assigning a default-constructed Sender or Receiver is how a
 * test closes an end. Results have two layers: the outer one tells success from error, and for
 * try_recv an inner optional tells a message from an empty queue.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/ipc/channel.hpp"
#include "platform/ipc/limits.hpp"
#include "platform/ipc/tests/test_messages.hpp"
#include "platform/ipc/tests/test_support.hpp"

namespace zelvik::ipc {
namespace {

using testing::echo;
using testing::Kind;
using testing::Packet;

TEST(Channel, DeliversMessagesInOrderAndReportsAnEmptyQueue) {
  auto [sender, receiver] = *channel<Packet>();
  auto nothing = receiver.try_recv();
  ASSERT_TRUE(nothing.has_value());
  // An empty queue is a success without a message, not an error.
  EXPECT_FALSE(nothing->has_value());
  ASSERT_TRUE(sender.send(echo("one")).has_value());
  // An empty text is still a message and must not be mistaken for an empty queue.
  ASSERT_TRUE(sender.send(echo("")).has_value());
  auto first = receiver.try_recv();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->text, "one");
  auto second = receiver.recv();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->text, "");
}

TEST(Channel, ClosingTheLastSenderIsReportedDistinctly) {
  auto [sender, receiver] = *channel<Packet>();
  auto clone = sender.try_clone();
  ASSERT_TRUE(clone.has_value());
  ASSERT_TRUE(sender.send(echo("before close")).has_value());
  // Replacing the sender closes this end, while the clone keeps the channel open.
  sender = Sender<Packet>();
  // One sender is still open: the queue is merely empty after the queued message.
  ASSERT_EQ(receiver.recv()->text, "before close");
  EXPECT_FALSE(receiver.try_recv()->has_value());
  ASSERT_TRUE(clone->send(echo("from clone")).has_value());
  *clone = Sender<Packet>();
  // Messages sent before the close still arrive, then the close shows.
  EXPECT_EQ(receiver.recv()->text, "from clone");
  auto closed = receiver.recv();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind, ErrorKind::Closed);
  // The close is lasting: asking again, this time without waiting, gives the same error.
  auto closed_again = receiver.try_recv();
  ASSERT_FALSE(closed_again.has_value());
  EXPECT_EQ(closed_again.error().kind, ErrorKind::Closed);
}

TEST(Channel, SendToAClosedReceiverIsAnErrorNotASignal) {
  auto [sender, receiver] = *channel<Packet>();
  // With the receiver gone, a write to the socket could raise SIGPIPE and kill the whole test
  // program, so reaching the next checks is part of the result.
  receiver = Receiver<Packet>();
  auto sent = sender.send(echo("nobody listens"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, ErrorKind::Disconnected);
}

TEST(Channel, ReceiveWithDeadlineTimesOut) {
  auto [sender, receiver] = *channel<Packet>();
  auto waited = receiver.recv(WaitLimit::after(std::chrono::milliseconds(20)));
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().kind, ErrorKind::TimedOut);
  // A timeout leaves the channel usable. The message is already queued here, so the 30-second
  // limit is just a generous bound.
  ASSERT_TRUE(sender.send(echo("late")).has_value());
  EXPECT_EQ(receiver.recv(WaitLimit::after(std::chrono::seconds(30)))->text, "late");
}

TEST(Channel, LargeBodiesArriveIntactAndLeaveNothingOpen) {
  // Counted before the channel exists, so the final comparison also catches descriptors left
  // behind by large messages.
  const std::size_t baseline = testing::open_descriptor_count();
  auto [sender, receiver] = *channel<Packet>();
  // The sizes lie just below max_inline_body, just above it and far beyond it, at 8388608 bytes.
  for (std::size_t size : {max_inline_body - 16, max_inline_body + 1, std::size_t{8} << 20}) {
    Packet packet{Kind::EchoBlob, {}, std::vector<std::uint8_t>(size), {}, 0};
    // The bytes run 7, 138, 13 and so on, repeating every 256, so lost or shifted data shows up
    // unless the shift is a multiple of 256.
    for (std::size_t i = 0; i < size; ++i) packet.blob[i] = static_cast<std::uint8_t>(i * 131 + 7);
    // Sending consumes the packet, so a copy is kept to compare with.
    auto expected = packet.blob;
    ASSERT_TRUE(sender.send(std::move(packet)).has_value()) << size;
    auto got = receiver.recv();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(got->blob == expected) << size;
  }
  sender = Sender<Packet>();
  receiver = Receiver<Packet>();
  EXPECT_EQ(testing::open_descriptor_count(), baseline);
}

TEST(Channel, SmallSocketBufferStillCarriesMidSizedMessages) {
  auto [sender, receiver] = *channel<Packet>();
  // Linux doubles the requested size to 8192 bytes, still far less than the 30000-byte body below.
  int small = 4096;
  ASSERT_EQ(::setsockopt(sender.raw().native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small),
            0);
  Packet packet{Kind::EchoBlob, {}, std::vector<std::uint8_t>(30000, 0x5a), {}, 0};
  ASSERT_TRUE(sender.send(std::move(packet)).has_value());
  auto got = receiver.recv();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->blob, std::vector<std::uint8_t>(30000, 0x5a));
}

TEST(Channel, ConcurrentSendersNeverInterleave) {
  auto [sender, receiver] = *channel<Packet>();
  constexpr int threads = 4;
  constexpr int per_thread = 20;
  // Even sequence numbers give 100 bytes and odd ones 204800, so small and large messages compete.
  // Every byte holds thread * 20 + seq, at most 3 * 20 + 19 = 79, which fits in a byte.
  auto body = [](int thread, int seq) {
    std::size_t size = seq % 2 == 0 ? 100 : 200 * 1024;
    return std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(thread * per_thread + seq));
  };
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t) {
    auto clone = sender.try_clone();
    ASSERT_TRUE(clone.has_value());
    // Each thread owns its clone, which is destroyed with the lambda once the thread is done.
    senders.emplace_back([t, body, s = std::move(*clone)] {
      for (int seq = 0; seq < per_thread; ++seq) {
        EXPECT_TRUE(s.send(Packet{Kind::EchoBlob, {}, body(t, seq), {}, 0}).has_value());
      }
    });
  }
  // The original sender must go too, or the last recv() below would wait forever instead of
  // reporting the close.
  sender = Sender<Packet>();
  std::vector<int> next(threads, 0);
  for (int i = 0; i < threads * per_thread; ++i) {
    auto got = receiver.recv();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_FALSE(got->blob.empty());
    int tag = got->blob[0];
    // The tag splits back into its parts: 47 is thread 2, sequence 7, so a body of 204800 bytes is
    // expected.
    int t = tag / per_thread;
    // Guards the index into next against a corrupted tag.
    ASSERT_LT(t, threads);
    EXPECT_EQ(tag % per_thread, next[t]) << "messages of one sender stay in order";
    EXPECT_TRUE(got->blob == body(t, next[t]));
    ++next[t];
  }
  // Joining comes after receiving, since a sender facing a full queue could block until someone
  // reads.
  for (auto& thread : senders) thread.join();
  EXPECT_EQ(receiver.recv().error().kind, ErrorKind::Closed);
}

TEST(Channel, EncodingFailureSendsNothing) {
  auto [sender, receiver] = *channel<Packet>();
  // ReplyVia needs a sender to reply through, and this packet has an empty one, so encoding fails
  // before anything reaches the queue.
  auto sent = sender.send(Packet{Kind::ReplyVia, "no end", {}, {}, 0});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, ErrorKind::Encode);
  EXPECT_FALSE(receiver.try_recv()->has_value());
}

TEST(Channel, TooManyOutOfBandItemsIsAnEncodingError) {
  auto [sender, receiver] = *raw_channel();
  MessageWriter writer;
  std::vector<RawReceiver> keep;
  // The <= makes one item more than the limit.
  for (std::size_t i = 0; i <= max_out_of_band_items; ++i) {
    auto [s, r] = *raw_channel();
    writer.write_channel(std::move(s));
    // Keeping the receivers leaves every written channel connected, so the count is the only thing
    // wrong with the message.
    keep.push_back(std::move(r));
  }
  auto sent = sender.send(std::move(writer).finish());
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, ErrorKind::Encode);
}

TEST(Channel, EndsInsideAMessageKeepWorking) {
  auto [sender, receiver] = *channel<Packet>();
  auto [reply_sender, reply_receiver] = *channel<Packet>();
  // The sending end itself travels in the packet, leaving this process with just the copy that
  // arrives.
  ASSERT_TRUE(sender.send(Packet{Kind::ReplyVia, "hello", {}, std::move(reply_sender), 0}));
  auto packet = receiver.recv();
  ASSERT_TRUE(packet.has_value());
  ASSERT_TRUE(packet->reply_to.valid());
  ASSERT_TRUE(packet->reply_to.send(echo(packet->text)).has_value());
  EXPECT_EQ(reply_receiver.recv()->text, "hello");
  // This was the last sender of the reply channel, so its receiver now sees the close. A copy left
  // behind by the send would keep it open.
  packet->reply_to = Sender<Packet>();
  EXPECT_EQ(reply_receiver.recv().error().kind, ErrorKind::Closed);
}

TEST(Channel, ItemsTheDecoderDoesNotTakeAreReleasedAtOnce) {
  auto [sender, receiver] = *channel<Packet>();
  auto [stray_sender, stray_receiver] = *raw_channel();
  // Taken while both stray ends are open. The stray sender leaves with the message, hence baseline
  // - 1 at the end.
  const std::size_t baseline = testing::open_descriptor_count();
  {
    MessageWriter writer;
    // Builds an Echo packet by hand: the kind, the text length 2 and the text. The channel and the
    // region that follow are extras that decoding an Echo leaves untouched.
    writer.write_u8(static_cast<std::uint8_t>(Kind::Echo));
    writer.write_varint(2);
    writer.write_bytes(std::vector<std::uint8_t>{'o', 'k'});
    writer.write_channel(std::move(stray_sender));
    auto region = SharedMemory::create(4096);
    ASSERT_TRUE(region.has_value());
    writer.write_region(std::move(*region));
    ASSERT_TRUE(sender.raw().send(std::move(writer).finish()).has_value());
  }
  auto packet = receiver.recv();
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(packet->text, "ok");
  // The only copy of the stray sender went with the message and was dropped after decoding.
  EXPECT_EQ(stray_receiver.try_recv().error().kind, ErrorKind::Closed);
  EXPECT_EQ(testing::open_descriptor_count(), baseline - 1);
}

TEST(Channel, SharedMemoryRegionsArriveSealed) {
  auto [sender, receiver] = *raw_channel();
  auto region = SharedMemory::create(1 << 20);
  ASSERT_TRUE(region.has_value());
  auto bytes = region->writable_bytes();
  // 251 does not divide the page size, so pages start with different values: byte 4096 holds 80,
  // not 0. Swapped neighbouring pages would be noticed.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  MessageWriter writer;
  writer.write_region(std::move(*region));
  ASSERT_TRUE(sender.send(std::move(writer).finish()).has_value());

  auto message = receiver.recv();
  ASSERT_TRUE(message.has_value());
  MessageReader reader(*message);
  auto received = reader.take_region();
  ASSERT_TRUE(received.has_value());
  EXPECT_FALSE(received->writable());
  ASSERT_EQ(received->size(), std::size_t{1} << 20);
  // One flag gathers the result, sparing the test 1048576 separate expectations.
  bool intact = true;
  for (std::size_t i = 0; i < received->size(); ++i) {
    intact = intact && received->bytes()[i] == static_cast<std::uint8_t>(i % 251);
  }
  EXPECT_TRUE(intact);
  // Sealed: the receiver cannot grow or write it, and neither can anyone else.
  EXPECT_NE(::ftruncate(received->fd(), 1), 0);
  EXPECT_LT(::pwrite(received->fd(), "x", 1, 0), 0);
}

}  // namespace
}  // namespace zelvik::ipc
