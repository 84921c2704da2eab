/*
 * Exercises the one-shot handover in which a server makes a socket at a private path, a child
 * process connects to that name and sends one packet, and the server accepts it. The server is
 * created before the child is started, so the socket is already there when the child connects.
 * Every accept has a deadline, and some also watch the child so that its exit ends the wait.
 * Forked children report through their exit code, which is 0 when their body returned true.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/ipc/child_process.hpp"
#include "platform/ipc/rendezvous.hpp"
#include "platform/ipc/tests/test_messages.hpp"

namespace zelvik::ipc {
namespace {

using testing::echo;
using testing::Packet;

const std::string helper = ZELVIK_IPC_TEST_HELPER;
constexpr auto generous = std::chrono::seconds(60);

// Runs `body` in a forked child and returns the child; the child's exit code says whether
// `body` succeeded.
template <class Body>
ChildProcess fork_child(Body body) {
  pid_t pid = ::fork();
  // _exit skips destructors and exit handlers, so the child's copy of the server doesn't remove
  // the directory the parent still uses.
  if (pid == 0) ::_exit(body() ? 0 : 1);
  auto child = ChildProcess::adopt(pid);
  EXPECT_TRUE(child.has_value());
  return std::move(*child);
}

bool send_text(const std::string& name, const std::string& text) {
  auto client = OneShotSender::connect(name);
  return client && std::move(*client).send_as(echo(text)).has_value();
}

std::string directory_of(const std::string& name) {
  return name.substr(0, name.rfind('/'));
}

TEST(Rendezvous, ForkedChildDeliversItsMessageOnce) {
  auto server = RendezvousServer::create();
  ASSERT_TRUE(server.has_value()) << server.error().message();
  const std::string name = server->name();
  EXPECT_LE(name.size(), max_rendezvous_name);
  struct stat directory {};
  ASSERT_EQ(::stat(directory_of(name).c_str(), &directory), 0);
  EXPECT_EQ(directory.st_mode & 0777, 0700u);
  EXPECT_EQ(directory.st_uid, ::geteuid());

  auto child = fork_child([&] { return send_text(name, "from the child"); });
  auto packet = server->accept_as<Packet>({std::chrono::steady_clock::now() + generous, &child});
  ASSERT_TRUE(packet.has_value()) << packet.error().message();
  EXPECT_EQ(packet->text, "from the child");
  EXPECT_EQ(child.wait()->code, 0);

  // Gone from the file system after the accept, and never accepts again.
  EXPECT_NE(::access(name.c_str(), F_OK), 0);
  EXPECT_NE(::access(directory_of(name).c_str(), F_OK), 0);
  EXPECT_FALSE(server->accept(WaitLimit::after(std::chrono::milliseconds(1))).has_value());
  EXPECT_FALSE(send_text(name, "too late"));
}

// The gate pipe fixes the order: the stranger connects and exits, the opener writes a byte, and
// only then does the expected child connect. The server must therefore drop a connection whose
// process isn't `child` and go on waiting.
TEST(Rendezvous, TurnsAwayAProcessThatIsNotTheChild) {
  auto server = RendezvousServer::create();
  ASSERT_TRUE(server.has_value());
  const std::string name = server->name();
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  // The expected child connects only after the stranger has connected and gone.
  auto child = fork_child([&] {
    char go;
    ::close(gate[1]);
    return ::read(gate[0], &go, 1) == 1 && send_text(name, "genuine");
  });
  ::close(gate[0]);
  pid_t stranger = ::fork();
  if (stranger == 0) ::_exit(send_text(name, "stranger") ? 0 : 1);
  // A thread is needed because this one blocks in accept_as. It starts after both forks, so
  // neither child is forked while it runs.
  std::thread opener([&] {
    ::waitpid(stranger, nullptr, 0);
    (void)::write(gate[1], "g", 1);
    ::close(gate[1]);
  });
  auto packet = server->accept_as<Packet>({std::chrono::steady_clock::now() + generous, &child});
  // Joined before the assertions, since returning past a joinable std::thread would terminate the
  // program.
  opener.join();
  ASSERT_TRUE(packet.has_value()) << packet.error().message();
  EXPECT_EQ(packet->text, "genuine");
  EXPECT_EQ(child.wait()->code, 0);
}

TEST(Rendezvous, AnotherUserCannotReachTheSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto server = RendezvousServer::create();
  ASSERT_TRUE(server.has_value());
  const std::string name = server->name();
  auto other = fork_child([&] {
    // The group goes first: once setuid has given up root, setgid would be refused.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return false;
    auto client = OneShotSender::connect(name);
    // EACCES comes from the 0700 directory, which the other user can't search.
    return !client && client.error().os_error == EACCES;
  });
  EXPECT_EQ(other.wait()->code, 0);
  auto nobody = server->accept(WaitLimit::after(std::chrono::milliseconds(1)));
  ASSERT_FALSE(nobody.has_value());
  EXPECT_EQ(nobody.error().kind, ErrorKind::TimedOut);
}

TEST(Rendezvous, ChildThatExitsBeforeConnectingEndsTheWait) {
  auto server = RendezvousServer::create();
  ASSERT_TRUE(server.has_value());
  auto child = ChildProcess::spawn({helper, {"exit", "5"}, {}});
  ASSERT_TRUE(child.has_value());
  // A deadline far away: only the watch on the child can end this wait early.
  auto message =
      server->accept({std::chrono::steady_clock::now() + std::chrono::hours(1), &*child});
  ASSERT_FALSE(message.has_value());
  EXPECT_EQ(message.error().kind, ErrorKind::ChildExited) << message.error().message();
  // Watching the child doesn't use up its exit status; wait() still returns it.
  EXPECT_EQ(child->wait()->code, 5);
}

TEST(Rendezvous, ChildThatClosesWithoutAMessageIsAnError) {
  auto server = RendezvousServer::create();
  ASSERT_TRUE(server.has_value());
  const std::string name = server->name();
  // The temporary sender is destroyed when the expression ends, which closes the connection with
  // nothing sent.
  auto child = fork_child([&] { return OneShotSender::connect(name).has_value(); });
  auto message = server->accept({std::chrono::steady_clock::now() + generous, &child});
  ASSERT_FALSE(message.has_value());
  // Closed, not ChildExited, even though the child exits right after the close.
  EXPECT_EQ(message.error().kind, ErrorKind::Closed);
  EXPECT_EQ(child.wait()->code, 0);
}

TEST(Rendezvous, EmptyFirstPacketIsAnErrorNotAClose) {
  auto server = RendezvousServer::create();
  ASSERT_TRUE(server.has_value());
  const std::string name = server->name();
  auto child = fork_child([&] {
    // Uses the socket calls directly to send a packet of zero bytes, which SOCK_SEQPACKET delivers
    // as a packet of its own.
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.c_str(), name.size());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return false;
    }
    return ::send(fd.get(), "", 0, MSG_NOSIGNAL) == 0;
  });
  auto message = server->accept({std::chrono::steady_clock::now() + generous, &child});
  ASSERT_FALSE(message.has_value());
  EXPECT_EQ(message.error().kind, ErrorKind::Decode) << message.error().message();
  EXPECT_EQ(child.wait()->code, 0);
}

TEST(Rendezvous, WaitWithoutAClientTimesOut) {
  auto server = RendezvousServer::create();
  ASSERT_TRUE(server.has_value());
  auto message = server->accept(WaitLimit::after(std::chrono::milliseconds(20)));
  ASSERT_FALSE(message.has_value());
  EXPECT_EQ(message.error().kind, ErrorKind::TimedOut);
}

TEST(Rendezvous, ConnectingToAMissingNameFails) {
  auto client = OneShotSender::connect("/nonexistent-zelvik-dir/rendezvous");
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().kind, ErrorKind::Io);
  EXPECT_EQ(client.error().os_error, ENOENT);
  EXPECT_FALSE(OneShotSender::connect("").has_value());
}

// "/tmp/" takes 5 characters and the part the server appends 29, so a base of max_rendezvous_name
// - 29 characters yields a name exactly at the limit.
TEST(Rendezvous, ClientCutsALongNameAtTheSocketPathLimit) {
  // A base directory whose rendezvous name is exactly the longest allowed.
  const std::string base = "/tmp/" + std::string(max_rendezvous_name - 29 - 5, 'n');
  ASSERT_TRUE(::mkdir(base.c_str(), 0700) == 0 || errno == EEXIST);
  std::optional<std::string> runtime_dir;
  // Copied, since the pointer from getenv may not survive the unsetenv. The variable is removed so
  // that TMPDIR decides the base.
  if (const char* value = std::getenv("XDG_RUNTIME_DIR")) runtime_dir = value;
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", base.c_str(), 1);
  auto server = RendezvousServer::create();
  ::unsetenv("TMPDIR");
  // Restored before the assertions, so a failed create() can't leave it unset for later tests.
  if (runtime_dir) ::setenv("XDG_RUNTIME_DIR", runtime_dir->c_str(), 1);
  ASSERT_TRUE(server.has_value());
  ASSERT_EQ(server->name().size(), max_rendezvous_name);
  ASSERT_EQ(server->name().rfind(base, 0), 0u);

  const std::string name = server->name();
  // This name is nine characters over the limit; cut there, it equals the server's name again, so
  // the connection arrives.
  auto child = fork_child([&] { return send_text(name + "-and-more", "cut"); });
  // Accepting removes the server's directory, so the rmdir below finds the base empty.
  auto packet = server->accept_as<Packet>({std::chrono::steady_clock::now() + generous, &child});
  ::rmdir(base.c_str());
  ASSERT_TRUE(packet.has_value()) << packet.error().message();
  EXPECT_EQ(packet->text, "cut");
}

TEST(Rendezvous, DroppingAnUnusedServerRemovesItsDirectory) {
  // Declared outside the inner scope so the path can still be checked once the server is
  // destroyed.
  std::string name;
  {
    auto server = RendezvousServer::create();
    ASSERT_TRUE(server.has_value());
    name = server->name();
    EXPECT_EQ(::access(name.c_str(), F_OK), 0);
  }
  EXPECT_NE(::access(directory_of(name).c_str(), F_OK), 0);
}

}  // namespace
}  // namespace zelvik::ipc
