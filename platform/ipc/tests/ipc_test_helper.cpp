// A child program for the cross-process tests. The first argument picks what it does.

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ipc/rendezvous.hpp"
#include "platform/ipc/tests/test_messages.hpp"

using namespace zelvik::ipc;
using namespace zelvik::ipc::testing;

namespace {

constexpr int exit_channel_error = 3;
constexpr int exit_usage = 4;

int fail(const IpcError& error) {
  std::fprintf(stderr, "ipc_test_helper: %s\n", error.message().c_str());
  return exit_channel_error;
}

// Connects like a worker: one-shot sender first, then the two channels, then the hello with the
// ends the parent keeps. Serves packets until told to exit or until every request sender is gone.
int serve(const char* rendezvous) {
  auto hello_sender = OneShotSender::connect(rendezvous);
  if (!hello_sender) return fail(hello_sender.error());
  auto requests = channel<Packet>();
  if (!requests) return fail(requests.error());
  auto replies = channel<Packet>();
  if (!replies) return fail(replies.error());
  auto [request_sender, request_receiver] = std::move(*requests);
  auto [reply_sender, reply_receiver] = std::move(*replies);
  Hello hello{std::move(request_sender), std::move(reply_receiver), "helper 1"};
  if (auto sent = std::move(*hello_sender).send_as(std::move(hello)); !sent) {
    return fail(sent.error());
  }

  for (;;) {
    auto message = request_receiver.raw().recv();
    if (!message) {
      if (message.error().kind == ErrorKind::Closed) return 0;
      return fail(message.error());
    }
    if (!message->bytes().empty() && message->bytes()[0] == std::uint8_t(Kind::EchoBlob)) {
      // Passed back as it came: a large body goes out again without being copied.
      if (auto sent = reply_sender.raw().send(std::move(*message)); !sent)
        return fail(sent.error());
      continue;
    }
    auto packet = decode_message<Packet>(std::move(*message));
    if (!packet) return fail(packet.error());
    switch (packet->kind) {
      case Kind::Echo:
        if (auto sent = reply_sender.send(echo(packet->text)); !sent) return fail(sent.error());
        break;
      case Kind::ReplyVia:
        if (auto sent = packet->reply_to.send(echo(packet->text)); !sent) {
          return fail(sent.error());
        }
        if (auto sent = reply_sender.send(echo("sent")); !sent) return fail(sent.error());
        break;
      case Kind::Exit:
        return static_cast<int>(packet->code);
      case Kind::EchoBlob:
        break;
    }
  }
}

int check_env() {
  const char* set = std::getenv("ZELVIK_TEST_SET");
  const char* kept = std::getenv("ZELVIK_TEST_KEPT");
  bool ok = set != nullptr && std::string_view(set) == "new value" && kept != nullptr &&
            std::string_view(kept) == "kept" && std::getenv("ZELVIK_TEST_REMOVED") == nullptr;
  return ok ? 0 : 1;
}

int check_args(int argc, char** argv) {
  const std::vector<std::string> expected = {"two words", "$HOME", "a;b `x`", ""};
  std::vector<std::string> got(argv + 2, argv + argc);
  return got == expected ? 0 : 1;
}

// Exits 0 when none of the descriptor numbers given is open here.
int check_closed(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    if (::fcntl(std::atoi(argv[i]), F_GETFD) != -1) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return exit_usage;
  std::string_view mode = argv[1];
  if (mode == "serve" && argc == 3) return serve(argv[2]);
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "sleep") {
    for (;;) ::pause();
  }
  if (mode == "check-env") return check_env();
  if (mode == "check-args") return check_args(argc, argv);
  if (mode == "check-closed") return check_closed(argc, argv);
  return exit_usage;
}
