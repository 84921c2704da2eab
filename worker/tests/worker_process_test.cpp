// Plays the plug-in's side against a worker process built from the real start-up and request
// loop with a stand-in render session.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/ipc/child_process.hpp"
#include "platform/ipc/rendezvous.hpp"
#include "protocol/worker_request.hpp"
#include "protocol/worker_response.hpp"

namespace zelvik::worker::protocol {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Runs a real worker process for each scenario and checks what a plug-in could observe: its first
// message, its replies, its exit status and its log. A launch creates the rendezvous, passes its
// name to the worker and takes the first message; when that announces readiness, the test keeps
// the request sender and response receiver it carries. Those two ends then drive the worker, and
// dropping them is how a test imitates a vanished plug-in. Each test has its own log directory,
// shared by the workers it starts, and the log is read after a worker's exit has been awaited.
class WorkerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing X characters in this string, so the same buffer holds the real
    // directory name afterwards.
    std::string pattern = (fs::temp_directory_path() / "zelvik-worker-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    logs_ = pattern;
  }
  void TearDown() override { fs::remove_all(logs_); }

  // The extra changes go after the defaults because a test may name a variable again: one that
  // sets ZELVIK_FORCE_CPU relies on its later entry winning over the nullopt here.
  std::vector<ipc::EnvChange> base_env(std::vector<ipc::EnvChange> extra = {}) const {
    std::vector<ipc::EnvChange> env{{"ZELVIK_LOG_DIR", logs_.string()},
                                    {"ZELVIK_LOG_PER_PROCESS", std::nullopt},
                                    {"ZELVIK_LOG", std::nullopt},
                                    {"ZELVIK_FORCE_CPU", std::nullopt},
                                    {"ZELVIK_FAKE_DEVICE_ERROR", std::nullopt}};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  ipc::ChildProcess spawn(std::vector<std::string> args, std::vector<ipc::EnvChange> extra = {}) {
    auto child = ipc::ChildProcess::spawn({ZELVIK_FAKE_WORKER, std::move(args), base_env(extra)});
    EXPECT_TRUE(child) << child.error().message();
    return std::move(*child);
  }

  // Starts a worker on a fresh rendezvous and returns its first message.
  std::pair<ipc::ChildProcess, std::expected<ipc::Message, ipc::IpcError>> launch(
      std::vector<ipc::EnvChange> extra = {}) {
    // The server has to exist before the worker is spawned, since its name is the worker's only
    // argument.
    auto server = ipc::RendezvousServer::create();
    EXPECT_TRUE(server);
    auto child = spawn({server->name()}, std::move(extra));
    ipc::WaitLimit limit = ipc::WaitLimit::after(20s);
    // The limit points at the local child, so accept must return before the child is moved into
    // the result.
    limit.child = &child;
    auto message = server->accept(limit);
    return {std::move(child), std::move(message)};
  }

  // A worker that has announced itself as ready.
  struct Running {
    ipc::ChildProcess child;
    BootstrapReady ready;
  };
  Running launch_ready() {
    auto [child, message] = launch();
    EXPECT_TRUE(message) << message.error().message();
    auto bootstrap = ipc::decode_message<WorkerBootstrap>(std::move(*message));
    EXPECT_TRUE(bootstrap && std::holds_alternative<BootstrapReady>(*bootstrap));
    return {std::move(child), std::move(std::get<BootstrapReady>(*bootstrap))};
  }

  // The wait result has two layers: an error from waiting, or an empty value when the worker is
  // still running after 20 seconds. Either one kills the worker and yields -1, which matches no
  // status the tests expect.
  static int exit_code(ipc::ChildProcess& child) {
    auto status = child.wait_for(20s);
    EXPECT_TRUE(status && *status) << "worker did not end";
    if (!status || !*status) {
      (void)child.kill();
      return -1;
    }
    EXPECT_FALSE((*status)->signal) << (*status)->describe();
    return (*status)->code.value_or(-1);
  }

  // Gives an empty string if the log cannot be opened. Call it after exit_code, so that the worker
  // has finished writing.
  std::string log_text() const {
    std::ifstream in(logs_ / "zelvik-worker.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static RenderRequest request(std::uint64_t generation) {
    RenderRequest r;
    r.generation = generation;
    r.lights = std::vector<core::RenderPreset>(2);
    // The region is 18 - 10 = 8 wide and 24 - 20 = 4 high. The window inside it is 15 - 12 = 3 by
    // 23 - 21 = 2, which the tile's origin and size below must match.
    r.region_of_definition = {10, 20, 18, 24};
    r.render_window = {12, 21, 15, 23};
    r.tile_x = 12;
    r.tile_y = 21;
    r.tile_width = 3;
    r.tile_height = 2;
    return r;
  }

  fs::path logs_;
};

TEST_F(WorkerProcessTest, AnnouncesItselfServesAndShutsDown) {
  auto [child, message] = launch();
  ASSERT_TRUE(message) << message.error().message();
  // Compares the encoded form byte for byte, and does so before decoding, which consumes the
  // message.
  EXPECT_EQ(Bytes(message->bytes().begin(), message->bytes().end()),
            (Bytes{0x00, 0x00, 0x01, 0x0B, 0x05, 0x31, 0x2E, 0x36, 0x2E, 0x39}));
  ASSERT_EQ(message->channels().size(), 2u);
  auto bootstrap = ipc::decode_message<WorkerBootstrap>(std::move(*message));
  ASSERT_TRUE(bootstrap);
  auto& ready = std::get<BootstrapReady>(*bootstrap);
  EXPECT_EQ(ready.version.protocol_version, 11u);

  // Two rounds show that the loop goes on after a reply. Neither number fits in eight bits: 300
  // cut to one byte would come back as 44.
  for (std::uint64_t generation : {300u, 301u}) {
    ASSERT_TRUE(ready.request_sender.send(WorkerRequest(request(generation))));
    auto reply = ready.response_receiver.recv(ipc::WaitLimit::after(20s));
    ASSERT_TRUE(reply) << reply.error().message();
    const auto& result = std::get<RenderResult>(*reply);
    EXPECT_EQ(result.generation, generation);
    EXPECT_FALSE(result.error);
    ASSERT_TRUE(result.image);
    EXPECT_EQ(result.image->width, 3u);
    EXPECT_EQ(result.image->height, 2u);
    // 3 x 2 pixels with four floats each make 24.
    ASSERT_EQ(result.image->pixels.size(), 24u);
    // Bottom-left pixel of the tile: host (12, 21), column 2, row 2 from the frame's top.
    EXPECT_EQ(result.image->pixels[0], 2.0f);
    EXPECT_EQ(result.image->pixels[1], 2.0f);
    EXPECT_EQ(result.image->pixels[2], 2.0f);  // the two lights arrived
  }

  ASSERT_TRUE(ready.request_sender.send(WorkerRequest(ShutdownRequest{})));
  EXPECT_EQ(exit_code(child), 0);
  auto after = ready.response_receiver.recv(ipc::WaitLimit::after(5s));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, ipc::ErrorKind::Closed);  // no reply to Shutdown
  EXPECT_NE(log_text().find("INFO  zelvik_worker::worker] Worker ready with protocol version 11\n"),
            std::string::npos)
      << log_text();
}

// A FIFO at the log file's path (which an ordinary open would wait on for good) is left alone:
// the worker starts, serves and ends as usual, logging to standard error.
TEST_F(WorkerProcessTest, AFifoAtTheLogPathHoldsNothingUp) {
  const auto fifo = logs_ / "zelvik-worker.log";
  // The FIFO must be in place before the launch, because the worker sets up its log before it
  // connects.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto run = launch_ready();
  ASSERT_TRUE(run.ready.request_sender.send(WorkerRequest(ShutdownRequest{})));
  EXPECT_EQ(exit_code(run.child), 0);
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(WorkerProcessTest, FailedRenderRepliesWithItsErrorAndServesTheNext) {
  auto run = launch_ready();
  RenderRequest bad = request(5);
  // Here the width is 7 - 7 = 0 and the height 720, hence the "0x720" in the expected text. The
  // session reports this inside a normal result, so the request loop carries on.
  bad.region_of_definition = {7, 0, 7, 720};
  ASSERT_TRUE(run.ready.request_sender.send(WorkerRequest(bad)));
  auto reply = run.ready.response_receiver.recv(ipc::WaitLimit::after(20s));
  ASSERT_TRUE(reply);
  const auto& failed = std::get<RenderResult>(*reply);
  EXPECT_EQ(failed.generation, 5u);
  EXPECT_FALSE(failed.image);
  EXPECT_EQ(failed.error, "region of definition must be positive, got 0x720");

  ASSERT_TRUE(run.ready.request_sender.send(WorkerRequest(request(6))));
  auto next = run.ready.response_receiver.recv(ipc::WaitLimit::after(20s));
  ASSERT_TRUE(next);
  EXPECT_TRUE(std::get<RenderResult>(*next).image);
  // The response receiver stays open, so it is the closed request channel that ends the loop, and
  // that counts as a normal return.
  run.ready.request_sender = {};  // the plug-in closes its end
  EXPECT_EQ(exit_code(run.child), 0);
}

TEST_F(WorkerProcessTest, UndecodableRequestsAreFatal) {
  // Without lights the tile format sits at a fixed place.
  RenderRequest plain = request(1);
  plain.lights.reset();
  auto plain_bytes = serialize_worker_request(WorkerRequest(plain));
  ASSERT_TRUE(plain_bytes);
  Bytes tile_format_one = *plain_bytes;
  // Guards the patch below: if the encoding shifts and this byte is no longer zero, the test stops
  // instead of altering some other field.
  ASSERT_EQ(tile_format_one[38], 0x00);
  tile_format_one[38] = 0x01;
  ASSERT_FALSE(parse_worker_request(tile_format_one));

  const std::pair<const char*, Bytes> cases[] = {
      {"variant 2", {0x02}},
      {"tile format 1", tile_format_one},
      {"truncated", Bytes(plain_bytes->begin(), plain_bytes->begin() + 20)},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    // Every case needs a fresh worker, since a request that fails to decode ends the process with
    // status 1.
    auto run = launch_ready();
    // Sends the bytes through the raw channel, as the typed sender accepts only a well-formed
    // WorkerRequest.
    ASSERT_TRUE(run.ready.request_sender.raw().send(ipc::Message(bytes)));
    EXPECT_EQ(exit_code(run.child), 1);
    auto reply = run.ready.response_receiver.recv(ipc::WaitLimit::after(5s));
    EXPECT_FALSE(reply);
  }
  EXPECT_NE(log_text().find("ERROR zelvik_worker] Other(decoding error: worker request: "),
            std::string::npos)
      << log_text();
}

TEST_F(WorkerProcessTest, ReplyReaderGoneWhileRenderingEndsWithZero) {
  auto run = launch_ready();
  // The delay leaves time to drop the receiver before the worker replies. The failed send then
  // makes the loop return normally, giving status 0.
  RenderRequest slow = request(9);
  slow.time = 0.3;  // the stand-in session takes this long
  ASSERT_TRUE(run.ready.request_sender.send(WorkerRequest(slow)));
  // The request sender stays open, so only the failed reply can end the worker.
  run.ready.response_receiver = {};
  EXPECT_EQ(exit_code(run.child), 0);
}

TEST_F(WorkerProcessTest, KilledPluginEndsWithZero) {
  auto run = launch_ready();
  // Through this pipe the forked process reports that its request went out, so the kill cannot
  // come before the send.
  int ready_pipe[2];
  ASSERT_EQ(::pipe(ready_pipe), 0);
  // A plug-in process of its own holds the two ends, asks for a slow render and is killed.
  const pid_t plugin = ::fork();
  ASSERT_GE(plugin, 0);
  if (plugin == 0) {
    RenderRequest slow = request(10);
    slow.time = 0.5;
    const bool sent = run.ready.request_sender.send(WorkerRequest(slow)).has_value();
    const char byte = sent ? 1 : 0;
    (void)!::write(ready_pipe[1], &byte, 1);
    // The forked copy must never return into the test framework, so it sleeps here until it is
    // killed.
    for (;;) ::pause();
  }
  auto plugin_process = ipc::ChildProcess::adopt(plugin);
  ASSERT_TRUE(plugin_process);
  ::close(ready_pipe[1]);
  // After the fork both processes hold the channel ends. The parent gives up its copies so that
  // the kill closes the last ones; otherwise the worker would not see the plug-in disappear.
  run.ready.request_sender = {};
  run.ready.response_receiver = {};
  char byte = 0;
  // Blocks until the byte arrives. As the parent has closed its write end, a forked process that
  // dies early gives end of file, and the test fails instead of hanging.
  ASSERT_EQ(::read(ready_pipe[0], &byte, 1), 1);
  ::close(ready_pipe[0]);
  ASSERT_EQ(byte, 1);
  ASSERT_TRUE(plugin_process->kill());
  ASSERT_TRUE(plugin_process->wait());
  EXPECT_EQ(exit_code(run.child), 0);
}

TEST_F(WorkerProcessTest, NoSuitableDeviceIsOneByteAndExitZero) {
  auto [child, message] = launch({{"ZELVIK_FORCE_CPU", ""}});
  ASSERT_TRUE(message) << message.error().message();
  // The missing device is reported to the plug-in as a message without channels, and serve_plugin
  // then returns normally, hence status 0.
  EXPECT_EQ(Bytes(message->bytes().begin(), message->bytes().end()), Bytes{0x01});
  EXPECT_TRUE(message->channels().empty());
  EXPECT_EQ(exit_code(child), 0);
}

TEST_F(WorkerProcessTest, DeviceFailureWithMessageSendsNothing) {
  auto [child, message] = launch({{"ZELVIK_FAKE_DEVICE_ERROR", "adapter went away"}});
  // Any other session error returns before a bootstrap is sent, so accept fails, and the reason
  // appears only in the log.
  EXPECT_FALSE(message);
  EXPECT_EQ(exit_code(child), 1);
  EXPECT_NE(log_text().find("ERROR zelvik_worker] Other(adapter went away)\n"), std::string::npos)
      << log_text();
}

TEST_F(WorkerProcessTest, CommandLine) {
  {
    auto child = spawn({});
    EXPECT_EQ(exit_code(child), 1);
    EXPECT_NE(log_text().find("ERROR zelvik_worker] Other(missing worker bootstrap token)\n"),
              std::string::npos)
        << log_text();
  }
  {
    // The first argument selects the self-test and the remaining ones are not read, so no
    // rendezvous is needed.
    auto child = spawn({"--test", "x", "y"});
    EXPECT_EQ(exit_code(child), 0);
  }
  {
    // Valid text, but nothing listens at this path, so connecting fails and the worker exits with
    // 1.
    auto child = spawn({(logs_ / "no-such-socket").string()});
    EXPECT_EQ(exit_code(child), 1);
  }
  {
    // The byte 0xff cannot occur in UTF-8, so the token is rejected before any attempt to connect.
    auto child = spawn({"\xff\xfe"});
    EXPECT_EQ(exit_code(child), 1);
  }
}

}  // namespace
}  // namespace zelvik::worker::protocol
