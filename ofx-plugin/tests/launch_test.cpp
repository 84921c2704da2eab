// The worker launch and the render exchange against the stand-in worker program, placed where
// the plug-in looks for the worker in a bundle of its own.

#include "core/util/log_file.hpp"
#include "ofx-plugin/plugins/zelvik/actions/render_manager.hpp"
#include "ofx-plugin/plugins/zelvik/actions/worker_launch.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zelvik::ofx_plugin {
namespace {

namespace fs = std::filesystem;

// Only the Failed alternative carries text. The other kinds come back as a fixed marker, so a
// comparison with an expected message fails readably instead of throwing from a wrong variant
// access.
std::string message_of(const ofx::PluginError& error) {
  if (const auto* failed = std::get_if<ofx::Failed>(&error.kind)) return failed->message;
  return "<not a plug-in message>";
}

// Gives each test a bundle directory of its own with room for one worker executable. A test
// installs a worker, takes a fresh InstanceData from data(), launches and renders. If the launch
// succeeded, it must end with shutdown_children or reset_worker, because TearDown fails the test
// for a child that is still there.
class WorkerLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart, and the test name keeps
    // tests within one process apart.
    bundle_ = fs::temp_directory_path() /
              ("zelvik-road-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(arch());
    ::unsetenv("ZELVIK_FORCE_CPU");
  }
  // waitpid returns -1 here only when the process has no children. It would return 0 for a child
  // still running and a pid for one that ended but was not reaped, so both kinds of leak fail the
  // test.
  void TearDown() override {
    ::unsetenv("ZELVIK_FORCE_CPU");
    // remove_all deletes symbolic links themselves and does not follow them, so the built worker
    // programs that the links point to survive.
    fs::remove_all(bundle_);
    // No child may be left behind, running or as a zombie.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  }
  fs::path arch() const { return bundle_ / "Contents" / "Linux-x86-64"; }
  void install_fake_worker() {
    fs::create_symlink(ZELVIK_FAKE_WORKER, arch() / "ZelvikStudioWorker");
  }
  void install_script(const std::string& body) {
    const auto path = arch() / "ZelvikStudioWorker";
    // The temporary stream is destroyed at the end of this statement, so the script is flushed and
    // closed before anything tries to execute it.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    // A newly written file has no execute permission, and without it the launch would fail for the
    // wrong reason.
    fs::permissions(path, fs::perms::owner_all);
  }
  void install_silent_worker() {
    fs::create_symlink(ZELVIK_SILENT_WORKER, arch() / "ZelvikStudioWorker");
  }
  InstanceData data() const {
    InstanceData d;
    d.bundle_path = bundle_;
    return d;
  }

  // A 4 x 3 region, tile (1, 1) 2 x 2, one light.
  // The stand-in takes `time` seconds over the render.
  ofx::Result<Tile> render(InstanceData& d, double time = 0.0,
                           const std::optional<ReplyWait>& wait = ReplyWait{}) {
    HostRenderArguments args;
    args.time = time;
    // The window is given as two corners with the upper one excluded: 3 - 1 = 2 in each direction,
    // which agrees with the 2 x 2 tile at (1, 1) passed below.
    args.render_window = {1, 1, 3, 3};
    FrameLight light;
    light.position = ScreenPosition{0.5f, 0.5f, 100.0f};
    // A wait of nullopt leaves the reply limit to the environment setting, while a ReplyWait given
    // by the test takes its place.
    return request_worker_render(d, args, {}, {light}, {}, 1, 1, 2, 2, {0, 0, 4, 3}, wait);
  }
  // Sets the reply limit alone; the interval between warnings keeps its default.
  static ReplyWait within(std::chrono::steady_clock::duration limit) { return {limit}; }

  fs::path bundle_;
};

TEST_F(WorkerLaunchTest, RendersTheCroppedTileBottomRowFirst) {
  install_fake_worker();
  InstanceData d = data();
  ASSERT_TRUE(launch_worker(d));
  auto tile = render(d);
  ASSERT_TRUE(tile) << message_of(tile.error());
  ASSERT_EQ(tile->width, 2u);
  // 2 x 2 pixels of four floats each. Index 4 is therefore the second pixel of tile row 0, and
  // index 8 the first pixel of row 1.
  ASSERT_EQ(tile->pixels.size(), 16u);
  // The stand-in's pixels name their frame column and row counted from the top; one light was
  // sent. Tile row 0 is image row y = 1, which is frame row 1 of 3 from the top; row 1 is y = 2.
  EXPECT_EQ(tile->pixels[0], 1.0f);
  EXPECT_EQ(tile->pixels[4], 2.0f);
  EXPECT_EQ(tile->pixels[2], 1.0f);
  EXPECT_EQ(tile->pixels[1], 1.0f);
  // Image row y = 2 of a region 3 high is 3 - 1 - 2 = 0 counted from the top.
  EXPECT_EQ(tile->pixels[8 + 1], 0.0f);
  EXPECT_EQ(d.worker_generation, 1u);
  shutdown_children(d);
}

TEST_F(WorkerLaunchTest, ReusesARunningWorkerAndReplacesADeadOne) {
  install_fake_worker();
  InstanceData d = data();
  ASSERT_TRUE(launch_worker(d));
  const pid_t first = d.worker_process->pid();
  ASSERT_TRUE(launch_worker(d));
  EXPECT_EQ(d.worker_process->pid(), first);
  // The wait that follows the kill returns once the worker has really ended. Without it the next
  // launch could still find the old process alive and reuse it.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  (void)d.worker_process->wait();
  ASSERT_TRUE(launch_worker(d));
  EXPECT_NE(d.worker_process->pid(), first);
  ASSERT_TRUE(render(d));
  shutdown_children(d);
}

TEST_F(WorkerLaunchTest, AWorkerKilledDuringARenderFailsThatRenderOnly) {
  install_fake_worker();
  InstanceData d = data();
  ASSERT_TRUE(launch_worker(d));
  // The thread gets a copy of the pid, so it never touches the InstanceData that render is using
  // at the same time.
  const pid_t pid = d.worker_process->pid();
  std::thread killer([pid] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(pid, SIGKILL);
  });
  auto failed = render(d, 5.0);  // the stand-in sleeps that long before answering
  // The join must come before the first ASSERT. A failing ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the whole process.
  killer.join();
  ASSERT_FALSE(failed);
  EXPECT_EQ(message_of(failed.error()), "render worker exited (killed by signal 9)");
  reset_worker(d);
  ASSERT_TRUE(launch_worker(d));
  auto tile = render(d);
  ASSERT_TRUE(tile) << message_of(tile.error());
  EXPECT_EQ(d.worker_generation, 2u);  // generations go on across the restart
  shutdown_children(d);
}

TEST_F(WorkerLaunchTest, AHungWorkerFailsTheRenderAtTheReplyDeadline) {
  install_fake_worker();
  InstanceData d = data();
  ASSERT_TRUE(launch_worker(d));
  const pid_t pid = d.worker_process->pid();
  auto failed = render(d, 30.0, within(std::chrono::milliseconds(300)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(message_of(failed.error()),
            "render worker gave no reply within 0.3 s; ZELVIK_WORKER_REPLY_TIMEOUT sets this limit "
            "in seconds");
  // What the render action does after a failed exchange: the hung worker is stopped.
  reset_worker(d);
  EXPECT_FALSE(d.worker_process);
  // Signal 0 only probes whether the pid exists. A zombie would still be found, so -1 shows that
  // reset_worker has both stopped the worker and reaped it.
  EXPECT_EQ(::kill(pid, 0), -1);
  ASSERT_TRUE(launch_worker(d));
  auto tile = render(d);
  ASSERT_TRUE(tile) << message_of(tile.error());
  // The abandoned render used up generation 1, although no reply to it was ever accepted.
  EXPECT_EQ(d.worker_generation, 2u);
  shutdown_children(d);
}

// The variable is set before the launch and removed right after the render, ahead of the first
// ASSERT, so that a failure here cannot pass the setting on to later tests. The launch runs under
// it too, since the start-up deadline follows the same variable.
TEST_F(WorkerLaunchTest, ASilentWorkerFailsTheRenderAtTheDeadlineItsSettingGives) {
  install_silent_worker();
  ::setenv(kWorkerReplyTimeoutVariable, "0.5", 1);
  InstanceData d = data();
  ASSERT_TRUE(launch_worker(d));
  const pid_t pid = d.worker_process->pid();
  const auto start = std::chrono::steady_clock::now();
  // nullopt makes the exchange take its limit from the variable, 0.5 s here.
  auto failed = render(d, 0.0, std::nullopt);
  ::unsetenv(kWorkerReplyTimeoutVariable);
  ASSERT_FALSE(failed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(message_of(failed.error()),
            "render worker gave no reply within 0.5 s; ZELVIK_WORKER_REPLY_TIMEOUT sets this limit "
            "in seconds");
  reset_worker(d);
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST_F(WorkerLaunchTest, AWorkerThatExitsDuringTheRenderIsNamedWithItsExitCode) {
  install_silent_worker();
  ::setenv("ZELVIK_SILENT_WORKER_EXIT", "1", 1);
  InstanceData d = data();
  // The worker receives its environment when it is started, so the exit setting is needed only
  // around this call.
  auto launched = launch_worker(d);
  ::unsetenv("ZELVIK_SILENT_WORKER_EXIT");
  ASSERT_TRUE(launched) << message_of(launched.error());
  // A deadline far away: only the worker's end can fail this render soon.
  auto failed = render(d, 0.0, within(std::chrono::hours(1)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(message_of(failed.error()), "render worker exited (exit code 1)");
  // The next request finds the channel gone and names the worker the same way.
  auto again = render(d, 0.0, within(std::chrono::hours(1)));
  ASSERT_FALSE(again);
  EXPECT_EQ(message_of(again.error()), "render worker exited (exit code 1)");
  reset_worker(d);
}

TEST_F(WorkerLaunchTest, TheWaitForASilentWorkerIsLoggedWhileItLasts) {
  const auto log_dir = bundle_ / "logs";
  fs::create_directories(log_dir);
  // The logger asks this function for its settings in place of the process environment, which
  // directs the log into the test's own bundle without setting a variable.
  core::install_logger(
      core::Logger::open("wait-test.log", [&](std::string_view name) -> std::optional<std::string> {
        if (name == "ZELVIK_LOG_DIR") return log_dir.string();
        return std::nullopt;
      }));
  install_silent_worker();
  InstanceData d = data();
  ASSERT_TRUE(launch_worker(d));
  // With a limit of 1100 ms and a warning every 200 ms, warnings fall due at 200, 400, 600, 800
  // and 1000 ms, hence the upper bound of five.
  auto failed =
      render(d, 0.0, ReplyWait{std::chrono::milliseconds(1100), std::chrono::milliseconds(200)});
  // Buffered lines must reach the file before it is read back below.
  core::log_flush();
  ASSERT_FALSE(failed);
  reset_worker(d);
  std::ifstream in(log_dir / "wait-test.log");
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  std::size_t warnings = 0;
  // Each search starts one character past the previous match, so every occurrence is counted once
  // and the loop ends at npos.
  for (auto at = log.find("still waiting for the render worker (pid "); at != std::string::npos;
       at = log.find("still waiting for the render worker (pid ", at + 1)) {
    ++warnings;
  }
  // One every 200 ms of the 1.1 s; a loaded machine may lose some, never add any.
  EXPECT_GE(warnings, 2u) << log;
  EXPECT_LE(warnings, 5u) << log;
  EXPECT_NE(log.find("giving up after 1.1 s"), std::string::npos) << log;
}

// Needs no worker and no bundle, as it checks only how the limit is computed and how the variable
// overrides it.
TEST(WorkerReplyLimit, GrowsWithTheFrameAndTheLightsAndFollowsItsSetting) {
  using std::chrono::duration;
  // Turns a missing limit into -1, a value that no real limit has, so that both outcomes fit in
  // one table of numbers.
  auto secs = [](std::optional<std::chrono::steady_clock::duration> limit) {
    return limit ? duration<double>(*limit).count() : -1.0;
  };
  EXPECT_DOUBLE_EQ(secs(default_reply_limit(0, 1)), 180.0);
  EXPECT_DOUBLE_EQ(secs(default_reply_limit(1'000'000, 1)), 240.0);
  // The default is 180 s plus 60 s for each million pixels and each light: 180 + 60 * 2 * 3 = 540.
  EXPECT_DOUBLE_EQ(secs(default_reply_limit(2'000'000, 3)), 540.0);
  EXPECT_NEAR(secs(default_reply_limit(3840 * 2160, 10)), 180.0 + 60.0 * 8.2944 * 10, 1e-6);
  // A frame beyond reason still gives a limit that a clock can add.
  EXPECT_LE(secs(default_reply_limit(~std::uint64_t{0}, 64)), 1e7);

  struct Case {
    const char* value;  // null: unset
    double seconds;     // -1: no limit
  };
  // What the computed default gives for the arguments used in the loop, one million pixels and two
  // lights: 300 s.
  const double fallback = 180.0 + 60.0 * 2.0;
  // Text that is not wholly a finite, non-negative number falls back to the computed default, even
  // with just a leading space or a trailing unit. Zero switches the limit off, and a huge value is
  // cut to 1e7 s.
  const Case cases[] = {
      {nullptr, fallback}, {"", fallback},    {"abc", fallback}, {"-1", fallback},
      {"nan", fallback},   {"inf", fallback}, {"5s", fallback},  {" 5", fallback},
      {"0", -1.0},         {"2.5", 2.5},      {"600", 600.0},    {"1e12", 1e7},
  };
  for (const auto& c : cases) {
    if (c.value != nullptr) {
      ::setenv(kWorkerReplyTimeoutVariable, c.value, 1);
    } else {
      ::unsetenv(kWorkerReplyTimeoutVariable);
    }
    const ReplyWait wait = reply_wait_for(1'000'000, 2);
    EXPECT_DOUBLE_EQ(secs(wait.limit), c.seconds) << (c.value ? c.value : "unset");
    // The warning interval stays at 10 s whatever the variable says.
    EXPECT_EQ(wait.warn_every, std::chrono::seconds(10));
  }
  ::unsetenv(kWorkerReplyTimeoutVariable);
}

TEST_F(WorkerLaunchTest, AReplyLeftFromABrokenOffExchangeIsStale) {
  install_fake_worker();
  InstanceData d = data();
  ASSERT_TRUE(launch_worker(d));
  ASSERT_FALSE(render(d, 1.0, within(std::chrono::milliseconds(100))));
  // Without a reset the worker answers the first request next.
  auto stale = render(d);
  ASSERT_FALSE(stale);
  EXPECT_EQ(message_of(stale.error()), "worker returned stale generation 1, expected 2");
  shutdown_children(d);
}

TEST_F(WorkerLaunchTest, AWorkerThatDoesNotEndOnShutdownIsKilledAfterTheLimit) {
  install_fake_worker();
  InstanceData d = data();
  ASSERT_TRUE(launch_worker(d));
  const pid_t pid = d.worker_process->pid();
  // Busy with a long frame, the worker reads the shutdown request only after it.
  ASSERT_FALSE(render(d, 30.0, within(std::chrono::milliseconds(50))));
  const auto start = std::chrono::steady_clock::now();
  // The worker still has most of its 30 s sleep ahead. Returning within 5 s therefore shows that
  // it was killed once the 300 ms had passed.
  shutdown_children(d, std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(d.worker_process);
  EXPECT_FALSE(d.worker_requests);
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST_F(WorkerLaunchTest, NoSuitableDeviceOnTheOnlyAttemptFails) {
  install_fake_worker();
  ::setenv("ZELVIK_FORCE_CPU", "", 1);
  EXPECT_TRUE(force_cpu_requested());
  InstanceData d = data();
  auto launched = launch_worker(d);
  ASSERT_FALSE(launched);
  EXPECT_EQ(message_of(launched.error()), "Worker did not find a suitable device.");
  EXPECT_FALSE(d.worker_process);
}

TEST_F(WorkerLaunchTest, AWorkerThatNeverAnswersIsKilledAtTheDeadline) {
  // exec makes sleep take over the shell's process, so killing the worker's pid ends the sleep
  // itself and leaves no grandchild running.
  install_script("exec sleep 30");
  InstanceData d = data();
  const auto start = std::chrono::steady_clock::now();
  auto launched = launch_worker(d, std::chrono::milliseconds(300));
  ASSERT_FALSE(launched);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(message_of(launched.error()),
            "render worker sent no bootstrap within 0.3 s and was stopped; "
            "ZELVIK_WORKER_REPLY_TIMEOUT sets this limit in seconds");
  EXPECT_FALSE(d.worker_process);
}

// No limit is passed to launch_worker here, so the deadline must come from the variable. The
// second script stops itself, which leaves a process that neither exits nor reacts to signals it
// could handle; SIGKILL still ends it.
TEST_F(WorkerLaunchTest, TheStartUpDeadlineFollowsTheReplyTimeoutSetting) {
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"hangs before its bootstrap", "exec sleep 30"},
      {"stops itself before its bootstrap", "kill -STOP $$\nexit 0"},
  };
  ::setenv("ZELVIK_WORKER_REPLY_TIMEOUT", "0.5", 1);
  for (const Case& c : cases) {
    // Clears the previous pass's script. On the first pass there is none, and remove then just
    // returns false.
    fs::remove(arch() / "ZelvikStudioWorker");
    install_script(c.script);
    InstanceData d = data();
    const auto start = std::chrono::steady_clock::now();
    auto launched = launch_worker(d);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(launched) << c.name;
    // The lower bound sits a little under the 500 ms limit; it shows that the launch really waited
    // instead of failing at once.
    EXPECT_GE(took, std::chrono::milliseconds(450)) << c.name;
    EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
    EXPECT_EQ(message_of(launched.error()),
              "render worker sent no bootstrap within 0.5 s and was stopped; "
              "ZELVIK_WORKER_REPLY_TIMEOUT sets this limit in seconds")
        << c.name;
    EXPECT_FALSE(d.worker_process) << c.name;
  }
  ::unsetenv("ZELVIK_WORKER_REPLY_TIMEOUT");
  EXPECT_EQ(bootstrap_limit_setting(), BootstrapLimit{kWorkerBootstrapLimit});
  ::setenv("ZELVIK_WORKER_REPLY_TIMEOUT", "0", 1);
  // Zero gives an empty BootstrapLimit here, whereas an unset variable gives the built-in one.
  EXPECT_EQ(bootstrap_limit_setting(), BootstrapLimit{});
  ::unsetenv("ZELVIK_WORKER_REPLY_TIMEOUT");
}

// An early exit is reported by its code, as something different from running into the start-up
// deadline.
TEST_F(WorkerLaunchTest, AWorkerThatExitsBeforeConnectingIsReported) {
  install_script("exit 3");
  InstanceData d = data();
  auto launched = launch_worker(d);
  ASSERT_FALSE(launched);
  EXPECT_EQ(message_of(launched.error()), "render worker exited (exit code 3) before it was ready");
  EXPECT_FALSE(d.worker_process);
}

TEST_F(WorkerLaunchTest, AnOlderProtocolIsRefused) {
  fs::create_symlink(ZELVIK_OLD_PROTOCOL_WORKER, arch() / "ZelvikStudioWorker");
  InstanceData d = data();
  auto launched = launch_worker(d);
  ASSERT_FALSE(launched);
  EXPECT_EQ(message_of(launched.error()), "Worker protocol mismatch: plugin=11, worker=10");
  EXPECT_FALSE(d.worker_process);
  EXPECT_FALSE(d.worker_requests);
}

TEST_F(WorkerLaunchTest, MissingExecutableIsAnError) {
  // The directory for the worker exists but is empty, as no install helper was called.
  InstanceData d = data();
  EXPECT_FALSE(launch_worker(d));
}

TEST_F(WorkerLaunchTest, SoftwareDriverEnvironmentNamesTheBundleManifest) {
  fs::create_directories(arch() / "lvp");
  // The content does not matter to this test; the file only has to exist at this path.
  std::ofstream(arch() / "lvp" / "lvp-icd.json") << "{}";
  ::setenv("LD_LIBRARY_PATH", "/opt/lib", 1);
  ::setenv("ZELVIK_STUDIO_NUM_THREADS", "4", 1);
  // The variables are read during this call, so they can be removed again before any check runs.
  const auto env = worker_environment(bundle_, true);
  ::unsetenv("ZELVIK_STUDIO_NUM_THREADS");
  ::unsetenv("LD_LIBRARY_PATH");
  auto find = [&](const std::string& name) -> std::optional<std::string> {
    for (const auto& change : env) {
      if (change.name == name) return change.value;
    }
    return std::nullopt;
  };
  EXPECT_EQ(find("VK_ICD_FILENAMES"), (arch() / "lvp" / "lvp-icd.json").string());
  EXPECT_EQ(find("LD_LIBRARY_PATH"), std::nullopt);  // the driver's run path finds its libraries
  // The one thread setting of 4 is handed on under both names.
  EXPECT_EQ(find("ZELVIK_POOL_THREADS"), "4");
  EXPECT_EQ(find("LP_NUM_THREADS"), "4");
  for (const auto& change : worker_environment(bundle_, false)) {
    EXPECT_NE(change.name, "VK_ICD_FILENAMES");
  }
  fs::remove(arch() / "lvp" / "lvp-icd.json");
  // Software rendering is asked for again, but without the manifest the list of changes is empty.
  EXPECT_TRUE(worker_environment(bundle_, true).empty());
}

}  // namespace
}  // namespace zelvik::ofx_plugin
