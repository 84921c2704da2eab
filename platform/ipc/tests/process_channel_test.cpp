// Channels between this process and a real child program started from its path.

#include <gtest/gtest.h>
#include <chrono>
#include <csignal>

#include "platform/ipc/child_process.hpp"
#include "platform/ipc/rendezvous.hpp"
#include "platform/ipc/tests/test_messages.hpp"

namespace zelvik::ipc {
namespace {

using testing::echo;
using testing::Hello;
using testing::Kind;
using testing::Packet;

class HelperSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // A send to a dead peer must come back as an error even where SIGPIPE would kill us.
    std::signal(SIGPIPE, SIG_DFL);
    auto server = RendezvousServer::create();
    ASSERT_TRUE(server.has_value()) << server.error().message();
    auto child = ChildProcess::spawn({ZELVIK_IPC_TEST_HELPER, {"serve", server->name()}, {}});
    ASSERT_TRUE(child.has_value()) << child.error().message();
    child_ = std::move(*child);
    auto hello = server->accept_as<Hello>(
        {std::chrono::steady_clock::now() + std::chrono::seconds(60), &*child_});
    ASSERT_TRUE(hello.has_value()) << hello.error().message();
    hello_ = std::move(*hello);
  }

  Packet round_trip(Packet request) {
    EXPECT_TRUE(hello_.requests.send(std::move(request)).has_value());
    auto reply = hello_.replies.recv(WaitLimit::until_exit_of(*child_));
    EXPECT_TRUE(reply.has_value()) << reply.error().message();
    return reply ? std::move(*reply) : Packet{};
  }

  std::optional<ChildProcess> child_;
  Hello hello_;
};

TEST_F(HelperSession, EndsCreatedByTheChildWorkHere) {
  EXPECT_EQ(hello_.version, "helper 1");
  EXPECT_EQ(round_trip(echo("ping")).text, "ping");
  EXPECT_EQ(round_trip(echo(std::string(1000, 'x'))).text, std::string(1000, 'x'));
}

TEST_F(HelperSession, EndSentFromHereWorksInTheChild) {
  auto [sender, receiver] = *channel<Packet>();
  EXPECT_EQ(round_trip(Packet{Kind::ReplyVia, "through your end", {}, std::move(sender), 0}).text,
            "sent");
  auto via = receiver.recv(WaitLimit::until_exit_of(*child_));
  ASSERT_TRUE(via.has_value()) << via.error().message();
  EXPECT_EQ(via->text, "through your end");
  // The child dropped the only sender after using it.
  EXPECT_EQ(receiver.recv().error().kind, ErrorKind::Closed);
}

std::uint8_t pattern(std::size_t i) {
  return static_cast<std::uint8_t>((i * 2654435761u) >> 13);
}

TEST_F(HelperSession, ThreeHundredMegabytesRoundTripIntact) {
  constexpr std::size_t size = std::size_t{300} << 20;
  // Written in place and checked in place, so the test holds one copy of the body at a time.
  MessageWriter writer;
  writer.write_u8(static_cast<std::uint8_t>(Kind::EchoBlob));
  writer.write_varint(size);
  const std::size_t start = writer.buffer().size();
  writer.buffer().resize(start + size);
  std::uint8_t* out = writer.buffer().data() + start;
  for (std::size_t i = 0; i < size; ++i) out[i] = pattern(i);
  ASSERT_TRUE(hello_.requests.raw().send(std::move(writer).finish()).has_value());

  auto reply = hello_.replies.raw().recv(WaitLimit::until_exit_of(*child_));
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  MessageReader reader(*reply);
  ASSERT_EQ(reader.read_u8(), static_cast<std::uint8_t>(Kind::EchoBlob));
  ASSERT_EQ(reader.read_varint_u64(), size);
  auto body = reader.read_bytes(size);
  ASSERT_TRUE(body.has_value());
  EXPECT_TRUE(reader.at_end());
  const std::uint8_t* in = body->data();
  std::size_t bad = 0;
  for (std::size_t i = 0; i < size; ++i) bad += in[i] != pattern(i);
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(round_trip(echo("still serving")).text, "still serving");
}

TEST_F(HelperSession, ClosingTheLastSenderEndsTheChildCleanly) {
  EXPECT_EQ(round_trip(echo("one")).text, "one");
  hello_.requests = Sender<Packet>();
  // The helper exits with 0 only when its receive reports that every sender is gone.
  auto status = child_->wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ((*status)->code, 0);
  EXPECT_EQ(hello_.replies.recv().error().kind, ErrorKind::Closed);
}

TEST_F(HelperSession, SendToADeadPeerIsAnError) {
  ASSERT_TRUE(hello_.requests.send(Packet{Kind::Exit, {}, {}, {}, 42}).has_value());
  EXPECT_EQ(child_->wait()->code, 42);
  auto sent = hello_.requests.send(echo("anyone?"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, ErrorKind::Disconnected);
  EXPECT_EQ(hello_.replies.recv().error().kind, ErrorKind::Closed);
}

TEST_F(HelperSession, KilledChildEndsAWaitForItsReply) {
  ASSERT_TRUE(child_->kill().has_value());
  auto reply = hello_.replies.recv(WaitLimit::until_exit_of(*child_));
  ASSERT_FALSE(reply.has_value());
  // Either the watch or the closed socket may be seen first; both end the wait.
  EXPECT_TRUE(reply.error().kind == ErrorKind::ChildExited ||
              reply.error().kind == ErrorKind::Closed)
      << reply.error().message();
}

}  // namespace
}  // namespace zelvik::ipc
