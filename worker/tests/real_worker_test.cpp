// Plays the plug-in's side against the real ZelvikStudioWorker on the software driver.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include <fmt/format.h>

#include "core/util/heap.hpp"
#include "platform/ipc/child_process.hpp"
#include "platform/ipc/rendezvous.hpp"
#include "protocol/worker_request.hpp"
#include "protocol/worker_response.hpp"
#include "worker/tests/gpu_fixture.hpp"

namespace zelvik::worker::protocol {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Starts the worker program for each test with a log directory of its own, and offers the
// plug-in's half of the conversation: launch, decode the bootstrap, exchange requests, wait for
// the exit. Read the log after `exit_code`, when the worker has written all it will.
class RealWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zelvik-real-worker-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    logs_ = pattern;
  }
  void TearDown() override { fs::remove_all(logs_); }

  std::pair<ipc::ChildProcess, std::expected<ipc::Message, ipc::IpcError>> launch(
      std::vector<ipc::EnvChange> extra = {}) {
    auto server = ipc::RendezvousServer::create();
    EXPECT_TRUE(server);
    std::vector<ipc::EnvChange> env{{"ZELVIK_LOG_DIR", logs_.string()},
                                    {"ZELVIK_LOG_PER_PROCESS", std::nullopt},
                                    {"ZELVIK_FORCE_CPU", std::nullopt}};
    // The test's own changes come last because they may name a variable already listed: the
    // forced-CPU test sets ZELVIK_FORCE_CPU again and needs its entry to win.
    env.insert(env.end(), extra.begin(), extra.end());
    auto child = ipc::ChildProcess::spawn({ZELVIK_STUDIO_WORKER, {server->name()}, env});
    EXPECT_TRUE(child) << child.error().message();
    ipc::WaitLimit limit = ipc::WaitLimit::after(60s);
    limit.child = &*child;
    auto message = server->accept(limit);
    // The wait limit points at the local `child`, so it may be moved out only now that `accept`
    // has returned. The message is handed on unjudged, because one test expects something other
    // than a ready worker.
    return {std::move(*child), std::move(message)};
  }

  static int exit_code(ipc::ChildProcess& child) {
    auto status = child.wait_for(60s);
    EXPECT_TRUE(status && *status) << "worker did not end";
    // A failed wait and a timeout both end here, and the worker is killed so that it does not
    // outlive the test. The -1, also given when there is no exit code, matches neither the 0 nor
    // the 1 that the tests expect.
    if (!status || !*status) {
      (void)child.kill();
      return -1;
    }
    EXPECT_FALSE((*status)->signal) << (*status)->describe();
    return (*status)->code.value_or(-1);
  }

  static RenderResult exchange(BootstrapReady& ready, RenderRequest request) {
    EXPECT_TRUE(ready.request_sender.send(WorkerRequest(std::move(request))));
    auto reply = ready.response_receiver.recv(ipc::WaitLimit::after(120s));
    EXPECT_TRUE(reply) << reply.error().message();
    if (!reply) return {};
    return std::get<RenderResult>(*reply);
  }

  // A worker that has announced itself as ready.
  std::pair<ipc::ChildProcess, BootstrapReady> launch_ready() {
    auto [child, message] = launch();
    EXPECT_TRUE(message) << message.error().message();
    auto bootstrap = ipc::decode_message<WorkerBootstrap>(std::move(*message));
    EXPECT_TRUE(bootstrap && std::holds_alternative<BootstrapReady>(*bootstrap));
    return {std::move(child), std::move(std::get<BootstrapReady>(*bootstrap))};
  }

  std::string log_text() const {
    // A log that cannot be opened gives an empty text, which would satisfy a check that something
    // is absent; the tests that make such a check also look for a line that must be there.
    std::ifstream in(logs_ / "zelvik-worker.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path logs_;
};

TEST_F(RealWorkerTest, ServesRendersAndShutsDown) {
  // The worker prepares both renderers before it announces itself (small here, to stay quick).
  auto [child, message] = launch({{"ZELVIK_WORKER_PREPARE", "64x36"}});
  ASSERT_TRUE(message) << message.error().message();
  // The bytes are compared before decoding, as `decode_message` takes the message over.
  EXPECT_EQ(Bytes(message->bytes().begin(), message->bytes().end()),
            (Bytes{0x00, 0x00, 0x01, 0x0B, 0x05, 0x31, 0x2E, 0x36, 0x2E, 0x39}));
  auto bootstrap = ipc::decode_message<WorkerBootstrap>(std::move(*message));
  ASSERT_TRUE(bootstrap);
  auto& ready = std::get<BootstrapReady>(*bootstrap);
  EXPECT_EQ(ready.version.protocol_version, 11u);

  const core::RenderPreset light = test::legacy_preset();
  const RenderResult one = exchange(ready, test::small_request(41, {light}));
  EXPECT_EQ(one.generation, 41u);
  ASSERT_TRUE(one.image) << one.error.value_or("");
  EXPECT_EQ(one.image->width, 40u);
  EXPECT_EQ(one.image->height, 24u);
  EXPECT_GT(test::channel_sum(one.image->pixels), 0.0);

  const RenderResult two = exchange(ready, test::small_request(42, {light, light}));
  EXPECT_EQ(two.generation, 42u);
  ASSERT_TRUE(two.image) << two.error.value_or("");
  // Two equal lights must add up to twice the one, within the rounding of the half-float target:
  // for an expected 2.0 the tolerance is 1.5 * 2 * 2 / 1024, about 0.0059.
  std::vector<float> doubled = one.image->pixels;
  for (float& v : doubled) v *= 2.0f;
  test::expect_half_close(two.image->pixels, doubled);

  // The list of lights is present but empty: the request's own preset must not be rendered
  // instead, and the frame is zero in all channels, alpha included.
  const RenderResult none = exchange(ready, test::small_request(43, {}));
  EXPECT_EQ(none.generation, 43u);
  ASSERT_TRUE(none.image);
  EXPECT_EQ(none.image->pixels, std::vector<float>(40 * 24 * 4, 0.0f));

  ASSERT_TRUE(ready.request_sender.send(WorkerRequest(ShutdownRequest{})));
  EXPECT_EQ(exit_code(child), 0);
  auto after = ready.response_receiver.recv(ipc::WaitLimit::after(5s));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, ipc::ErrorKind::Closed);
  const std::string log = log_text();
  EXPECT_NE(log.find("Prepared both renderers at 64x36"), std::string::npos) << log;
  EXPECT_EQ(log.find("Preparing the"), std::string::npos) << log;
}

// The worker starts again in place with its heap in huge pages, unless the environment already
// says how the heap's pages are made; it serves all the same.
TEST_F(RealWorkerTest, StartsAgainWithHugeHeapPagesUnlessTheEnvironmentSays) {
  if (!core::heap_huge_pages_available()) GTEST_SKIP() << "no transparent huge pages here";
  // The middle case sets another tunable, which says nothing about the heap's pages, so the worker
  // still puts its own setting in front; the last case chooses 0 and must be left as it is.
  struct Case {
    std::optional<std::string> given;
    std::string seen;  // how the value the worker runs with starts
  };
  // The C library may shorten the value it shows to the first setting, so only the start counts.
  const Case cases[] = {
      {std::nullopt, "GLIBC_TUNABLES=glibc.malloc.hugetlb=1"},
      {"glibc.malloc.arena_max=4", "GLIBC_TUNABLES=glibc.malloc.hugetlb=1"},
      {"glibc.malloc.hugetlb=0", "GLIBC_TUNABLES=glibc.malloc.hugetlb=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seen);
    auto [child, message] = launch({{"GLIBC_TUNABLES", c.given}});
    ASSERT_TRUE(message) << message.error().message();
    auto bootstrap = ipc::decode_message<WorkerBootstrap>(std::move(*message));
    ASSERT_TRUE(bootstrap && std::holds_alternative<BootstrapReady>(*bootstrap));
    // The system shows the environment of the latest exec under this process id, so a restart in
    // place is visible here. It is read before the shutdown, while the process still exists;
    // entries end in a zero byte.
    std::ifstream in(fmt::format("/proc/{}/environ", child.pid()), std::ios::binary);
    std::vector<std::string> variables;
    for (std::string v; std::getline(in, v, '\0');) variables.push_back(v);
    EXPECT_EQ(std::count_if(variables.begin(), variables.end(),
                            [&](const std::string& v) { return v.starts_with(c.seen); }),
              1);
    auto& ready = std::get<BootstrapReady>(*bootstrap);
    ASSERT_TRUE(ready.request_sender.send(WorkerRequest(ShutdownRequest{})));
    EXPECT_EQ(exit_code(child), 0);
  }
}

TEST_F(RealWorkerTest, BadRequestVariantIsFatal) {
  auto [child, ready] = launch_ready();
  // `raw` sends bytes past the typed encoder, so that the worker meets a request it cannot decode.
  ASSERT_TRUE(ready.request_sender.raw().send(ipc::Message(Bytes{0x02})));
  EXPECT_EQ(exit_code(child), 1);
  EXPECT_FALSE(ready.response_receiver.recv(ipc::WaitLimit::after(5s)));
  EXPECT_NE(log_text().find("ERROR zelvik_worker] Other(decoding error: worker request: "),
            std::string::npos)
      << log_text();
}

TEST_F(RealWorkerTest, KilledPluginWhileRenderingEndsWithZero) {
  auto [child, ready] = launch_ready();
  int ready_pipe[2];
  ASSERT_EQ(::pipe(ready_pipe), 0);
  // A plug-in process of its own holds the two ends, asks for a render and is killed while the
  // worker works on it.
  const RenderRequest request = test::small_request(50, {test::standard_preset()});
  const pid_t plugin = ::fork();
  ASSERT_GE(plugin, 0);
  if (plugin == 0) {
    const bool sent = ready.request_sender.send(WorkerRequest(request)).has_value();
    const char byte = sent ? 1 : 0;
    (void)!::write(ready_pipe[1], &byte, 1);
    // This process has to stay alive to hold its copies of the channel ends open until the kill.
    for (;;) ::pause();
  }
  auto plugin_process = ipc::ChildProcess::adopt(plugin);
  ASSERT_TRUE(plugin_process);
  ::close(ready_pipe[1]);
  // The fork duplicated the channel ends. The test gives up its own, so that the kill closes the
  // last ones on the plug-in's side and the worker can notice.
  ready.request_sender = {};
  ready.response_receiver = {};
  char byte = 0;
  // Blocks until the request is sent. The write end was closed here first, so a plug-in process
  // that dies early makes this return 0 instead of hanging.
  ASSERT_EQ(::read(ready_pipe[0], &byte, 1), 1);
  ::close(ready_pipe[0]);
  ASSERT_EQ(byte, 1);
  ASSERT_TRUE(plugin_process->kill());
  ASSERT_TRUE(plugin_process->wait());
  EXPECT_EQ(exit_code(child), 0);
  const std::string log = log_text();
  EXPECT_NE(log.find("Rendering generation 50: "), std::string::npos) << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

TEST_F(RealWorkerTest, ForcedCpuWithoutSoftwareAdapterReportsNoSuitableDevice) {
  // Pointing the Vulkan loader at a driver file that does not exist leaves the worker no adapter
  // to choose.
  auto [child, message] = launch(
      {{"ZELVIK_FORCE_CPU", ""}, {"VK_ICD_FILENAMES", (logs_ / "missing_icd.json").string()}});
  ASSERT_TRUE(message) << message.error().message();
  EXPECT_EQ(Bytes(message->bytes().begin(), message->bytes().end()), Bytes{0x01});
  EXPECT_TRUE(message->channels().empty());
  EXPECT_EQ(exit_code(child), 0);
}

}  // namespace
}  // namespace zelvik::worker::protocol
