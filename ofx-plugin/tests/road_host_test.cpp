// A frame through the test host, the plug-in and the stand-in worker, in a copy of the bundle
// that carries the stand-in where the plug-in looks for its worker.

#include "core/render/color_space.hpp"
#include "ofx-plugin/tests/test_support.hpp"
#include "platform/ofx/ofx_services.h"
#include "tools/ofx-host/src/host.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

namespace zelvik {
namespace {

namespace fs = std::filesystem;
using ofx_host::Host;

ofx_host::RenderOptions render_options(OfxRectI bounds, std::optional<OfxRectI> window = {},
                                       float fill = 0.0f) {
  ofx_host::RenderOptions options;
  options.bounds = bounds;
  options.window = window;
  options.fill = {fill, fill, fill, fill};
  return options;
}

class RoadHostTest : public test::LogDirTest {
 protected:
  void SetUp() override {
    LogDirTest::SetUp();
    // The base class is set up first because the bundle copy is made with its log_dir.
    auto opened = Host::open(test::bundle_with_worker(log_dir, ZELVIK_FAKE_WORKER), {});
    ASSERT_TRUE(opened) << opened.error().message;
    host = std::move(*opened);
    ASSERT_EQ(host->start(), kOfxStatOK);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the host may still be null
    // here.
    if (host) host->destroy_instance();
    host.reset();
    // With WNOHANG, waitpid gives 0 for a child still running and a process id for one that ended
    // unreaped. It gives -1 only when no child is left, so the host has to be gone by now.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // the worker was reaped
    LogDirTest::TearDown();
  }
  std::array<float, 4> pixel(int x, int y) const { return host->output()->pixel(x, y); }

  std::unique_ptr<Host> host;
};

TEST_F(RoadHostTest, ManualLightFrameLandsInTheRenderWindow) {
  ASSERT_TRUE(host->set_param_numbers("light0.enabled", {1}));
  // Windows are half-open: this one covers columns 2 to 5 and rows 1 to 3 of an 8 x 6 Output.
  auto result = host->render(render_options({0, 0, 8, 6}, OfxRectI{2, 1, 6, 4}, -1.0f));
  ASSERT_EQ(result.status, kOfxStatOK) << log_text();
  EXPECT_TRUE(result.guards_intact);
  EXPECT_EQ(result.images_outstanding, 0);
  // The stand-in names each pixel by its frame column and its row counted from the top of the
  // region of definition (the project's frame here).
  const int top = static_cast<int>(result.region_of_definition.y2) - 1;
  for (int y = 1; y < 4; ++y) {
    for (int x = 2; x < 6; ++x) {
      const auto p = pixel(x, y);
      EXPECT_EQ(p[0], float(x)) << x << "," << y;
      EXPECT_EQ(p[1], float(top - y)) << x << "," << y;
      EXPECT_EQ(p[2], 1.0f);
    }
  }
  // One pixel left of the window, one on its exclusive upper edge and one on its exclusive right
  // edge. Each must keep the fill.
  EXPECT_EQ(pixel(1, 1)[0], -1.0f);
  EXPECT_EQ(pixel(2, 4)[0], -1.0f);
  EXPECT_EQ(pixel(6, 3)[0], -1.0f);
  EXPECT_NE(log_text().find("Zelvik is preparing GPU kernels."), std::string::npos);
}

TEST_F(RoadHostTest, OutputColourSpaceConvertsTheTileAndKeepsAlpha) {
  ASSERT_TRUE(host->set_param_numbers("light0.enabled", {1}));
  ASSERT_TRUE(host->set_param_numbers("outputColorSpace", {2}));  // "Linear Rec.709"
  auto result = host->render(render_options({0, 0, 4, 3}, std::nullopt, -1.0f));
  ASSERT_EQ(result.status, kOfxStatOK) << log_text();
  // The built-in preset works in ACEScg; the stand-in's pixel is (x, row from the top, 1, 1).
  const auto m = core::working_space_color_transform(core::WorkingColorSpace::AcesCg,
                                                     core::WorkingColorSpace::LinearRec709);
  const int top = static_cast<int>(result.region_of_definition.y2) - 1;
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) {
      // The matrix is stored row by row. Pixel (2, 0) comes in as (2, top, 1), so its red must be
      // 2 * m[0] + top * m[1] + m[2].
      const float r = float(x), g = float(top - y), b = 1.0f;
      const auto p = pixel(x, y);
      EXPECT_FLOAT_EQ(p[0], m[0] * r + m[1] * g + m[2] * b) << x << "," << y;
      EXPECT_FLOAT_EQ(p[1], m[3] * r + m[4] * g + m[5] * b) << x << "," << y;
      EXPECT_FLOAT_EQ(p[2], m[6] * r + m[7] * g + m[8] * b) << x << "," << y;
      EXPECT_EQ(p[3], 1.0f);
    }
  }

  ASSERT_TRUE(host->set_param_numbers("outputColorSpace", {1}));  // the preset's own space
  result = host->render(render_options({0, 0, 4, 3}, std::nullopt, -1.0f));
  ASSERT_EQ(result.status, kOfxStatOK) << log_text();
  EXPECT_EQ(pixel(2, 0), (std::array<float, 4>{2, float(top), 1, 1}));
}

TEST_F(RoadHostTest, NoEnabledLightGivesABlackTile) {
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(host->set_param_numbers("light" + std::to_string(i) + ".enabled", {0}));
  }
  auto result = host->render(render_options({0, 0, 4, 4}, std::nullopt, -1.0f));
  ASSERT_EQ(result.status, kOfxStatOK) << log_text();
  // The fill was -1, so zeros here mean the tile was really written. Alpha is zero as well.
  EXPECT_EQ(pixel(1, 1), (std::array<float, 4>{0, 0, 0, 0}));
}

TEST_F(RoadHostTest, DamagedPresetParameterFailsTheRender) {
  ASSERT_TRUE(host->set_param_numbers("light0.enabled", {1}));
  ASSERT_TRUE(host->set_param_text("bakedLensSystemJson", "AAAA"));
  auto result = host->render(render_options({0, 0, 4, 4}));
  EXPECT_EQ(result.status, kOfxStatFailed);
  EXPECT_NE(log_text().find("failed to decode baked render preset: "), std::string::npos)
      << log_text();
}

// Counts the places where `part` starts. The search moves on by one character, so overlapping
// matches count too: "aa" occurs twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(RoadHostTest, ThePresetIsDecodedWhenItsTextChangesOnly) {
  ASSERT_TRUE(host->set_param_numbers("light0.enabled", {1}));
  ASSERT_TRUE(host->set_param_text("bakedLensSystemJson", "AAAA"));
  for (int frame = 0; frame < 3; ++frame) {
    auto options = render_options({0, 0, 4, 4});
    // Each render is a different frame, so a decode done per frame would show up as three log
    // lines.
    options.time = frame;
    EXPECT_EQ(host->render(options).status, kOfxStatFailed);
    // The kept error is still the frame's reason.
    ASSERT_EQ(host->messages.size(), 1u);
    // The count above stays at one over three failures because a persistent message replaces the
    // one before it.
    EXPECT_NE(host->messages[0].text.find("failed to decode baked render preset: "),
              std::string::npos);
  }
  ASSERT_TRUE(host->set_param_text("bakedLensSystemJson", ""));
  for (int frame = 0; frame < 2; ++frame) {
    ASSERT_EQ(host->render(render_options({0, 0, 4, 4})).status, kOfxStatOK) << log_text();
  }
  const std::string log = log_text();
  // Five renders give two decodes, one for each text. The newline in the second pattern keeps it
  // from matching a line that goes on with "with an error".
  EXPECT_EQ(count_of(log, "baked render preset of 4 bytes decoded with an error"), 1u) << log;
  EXPECT_EQ(count_of(log, "baked render preset of 0 bytes decoded\n"), 1u) << log;
  EXPECT_EQ(count_of(log, "baked render preset of "), 2u) << log;
}

TEST_F(RoadHostTest, OutputSmallerThanTheWindowIsRefused) {
  ASSERT_TRUE(host->set_param_numbers("light0.enabled", {1}));
  auto options = render_options({0, 0, 4, 4}, OfxRectI{0, 0, 4, 4});
  // Only the bounds reported for the Output shrink, to 2 x 2, while the window still asks for 4 x
  // 4.
  options.output_shown.bounds = OfxRectI{0, 0, 2, 2};
  auto result = host->render(options);
  EXPECT_EQ(result.status, kOfxStatFailed);
  EXPECT_TRUE(result.guards_intact);
}

TEST_F(RoadHostTest, TopDownOutputRowsGetTheSameFrame) {
  ASSERT_TRUE(host->set_param_numbers("light0.enabled", {1}));
  const OfxRectI bounds{0, 0, 5, 3};
  // The window leaves columns 0 and 4 out, so the comparison below also covers pixels that must
  // keep the fill.
  auto bottom_up = render_options(bounds, OfxRectI{1, 0, 4, 3}, -1.0f);
  ASSERT_EQ(host->render(bottom_up).status, kOfxStatOK) << log_text();
  // The pixels are copied because later renders replace the host's output.
  std::vector<std::array<float, 4>> expected;
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) expected.push_back(pixel(x, y));
  }
  // A negative stride means that the next row up lies earlier in memory. A row of 5 RGBA float
  // pixels takes 80 bytes, so the first case is packed and the second has 48 bytes of padding, 128
  // in all.
  for (int row_bytes : {-5 * 16, -(5 * 16 + 48)}) {
    auto top_down = bottom_up;
    top_down.row_bytes = row_bytes;
    const auto result = host->render(top_down);
    ASSERT_EQ(result.status, kOfxStatOK) << row_bytes << "\n" << log_text();
    EXPECT_TRUE(result.guards_intact) << row_bytes;
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 5; ++x) {
        // The expected pixels are stored row by row, 5 to a row: (3, 2) is at index 13.
        EXPECT_EQ(pixel(x, y), expected[std::size_t(y) * 5 + x])
            << row_bytes << ": " << x << "," << y;
      }
    }
  }
  EXPECT_TRUE(host->messages.empty());
}

TEST_F(RoadHostTest, DamagedDrivePixelsLeaveTheBlobsLight) {
  ASSERT_TRUE(host->set_param_numbers("lightSource", {1}));  // "Pixel driven"
  ofx_host::FloatImage drive{16, 8, std::vector<float>(16 * 8 * 4, 0.0f)};
  auto set = [&](int x, int y, float v) {
    // Only the three colour channels are set; alpha stays 0.
    for (int c = 0; c < 3; ++c) drive.rgba[(std::size_t(y) * 16 + x) * 4 + c] = v;
  };
  // The blob is 3 x 2 pixels, columns 10 to 12 and rows 3 and 4. The NaN and the infinity are set
  // well away from it, so either of them taken as a light would raise the count above one.
  for (int y = 3; y < 5; ++y) {
    for (int x = 10; x < 13; ++x) set(x, y, 500.0f);
  }
  set(1, 1, std::numeric_limits<float>::quiet_NaN());
  set(5, 6, std::numeric_limits<float>::infinity());
  ASSERT_TRUE(host->connect_clip("drive", drive));
  auto result = host->render(render_options({0, 0, 4, 4}, std::nullopt, -1.0f));
  ASSERT_EQ(result.status, kOfxStatOK) << log_text();
  // The stand-in writes the number of lights it was given into blue.
  EXPECT_EQ(pixel(1, 1)[2], 1.0f);
  EXPECT_TRUE(host->messages.empty());
}

// This process's children, read from /proc.
std::vector<pid_t> child_processes() {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only the entries with all-digit names in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = test::read_file(entry.path() / "stat");
    // The second field of stat is the program name in parentheses, which may itself hold spaces
    // and brackets, so parsing starts after the last ')'. What follows looks like " S 1234 ...":
    // the state, then the parent's process id.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    // The state is read only to get past it. A child that has ended but was not reaped is still
    // listed in /proc and counts, so an empty result means that the worker was reaped as well.
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
        parent == ::getpid()) {
      children.push_back(std::stoi(name));
    }
  }
  return children;
}

TEST_F(RoadHostTest, AWorkerKilledMidFrameFailsThatFrameAndTheNextFrameRenders) {
  ASSERT_TRUE(host->set_param_numbers("light0.enabled", {1}));
  // This frame starts the worker, so that its process id is known before the kill.
  ASSERT_EQ(host->render(render_options({0, 0, 4, 4})).status, kOfxStatOK) << log_text();
  const auto workers = child_processes();
  ASSERT_EQ(workers.size(), 1u);
  // The kill comes 300 ms into a frame that would take 20 seconds, so it lands while the plug-in
  // waits for the reply. The process id is captured by value.
  std::thread killer([pid = workers[0]] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(pid, SIGKILL);
  });
  auto options = render_options({0, 0, 4, 4}, std::nullopt, -1.0f);
  options.time = 20;  // the stand-in takes that many seconds over the frame
  const auto failed = host->render(options);
  // Joined before any assertion can return from the test, because destroying a thread that is
  // still joinable ends the program.
  killer.join();
  EXPECT_EQ(failed.status, kOfxStatFailed);
  EXPECT_NE(log_text().find("render worker failed: "), std::string::npos) << log_text();
  EXPECT_EQ(pixel(1, 1)[0], -1.0f);  // the Output was left alone
  // The node shows why until a frame renders again.
  ASSERT_EQ(host->messages.size(), 1u);
  EXPECT_EQ(host->messages[0].type, kOfxMessageError);
  EXPECT_TRUE(host->messages[0].persistent);
  EXPECT_EQ(host->messages[0].handle, static_cast<const void*>(host->instance()));
  EXPECT_EQ(host->messages[0].text,
            "Zelvik could not render this frame: render worker exited (killed by signal 9)");
  // The failed frame's worker was reaped; the next frame starts a fresh one.
  EXPECT_TRUE(child_processes().empty());
  const auto next = host->render(render_options({0, 0, 4, 4}));
  ASSERT_EQ(next.status, kOfxStatOK) << log_text();
  EXPECT_EQ(pixel(1, 1)[0], 1.0f);
  EXPECT_TRUE(host->messages.empty());
  const auto restarted = child_processes();
  ASSERT_EQ(restarted.size(), 1u);
  // A different process id shows that the dead worker was replaced.
  EXPECT_NE(restarted[0], workers[0]);
}

TEST_F(RoadHostTest, NegativeRenderWindowFailsBeforeTheWorkerStarts) {
  // The window runs from x = 3 to x = 1, a width of -2.
  auto result = host->render(render_options({0, 0, 4, 4}, OfxRectI{3, 0, 1, 4}));
  EXPECT_EQ(result.status, kOfxStatFailed);
  // This line is logged when a worker is started, so its absence shows that the window was refused
  // first.
  EXPECT_EQ(log_text().find("preparing GPU kernels"), std::string::npos);
}

// The same road with another worker program and host, for the failures a user must be told of.
class HostMessageTest : public test::LogDirTest {
 protected:
  void TearDown() override {
    // The host goes first, as the child check below needs. The variables belong to the whole test
    // process and would change later tests if they were left set.
    if (host) host->destroy_instance();
    host.reset();
    ::unsetenv("ZELVIK_WORKER_REPLY_TIMEOUT");
    ::unsetenv("ZELVIK_FORCE_CPU");
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    LogDirTest::TearDown();
  }
  // Tests set their environment variables before calling this. Light 0 is switched on so that a
  // frame has something to render.
  void open(const fs::path& worker, ofx_host::HostOptions options = {}) {
    auto opened = Host::open(test::bundle_with_worker(log_dir, worker), std::move(options));
    ASSERT_TRUE(opened) << opened.error().message;
    host = std::move(*opened);
    ASSERT_EQ(host->start(), kOfxStatOK);
    ASSERT_TRUE(host->set_param_numbers("light0.enabled", {1}));
  }
  // `shown` says whether the host can display messages at all, and `persistent` whether they stay
  // on the node until cleared.
  void launch_fails_then_recovers(ofx_host::HostOptions options, bool shown, bool persistent);

  std::unique_ptr<Host> host;
};

TEST_F(HostMessageTest, ASilentWorkerFailsTheFrameAtTheSetDeadline) {
  ::setenv("ZELVIK_WORKER_REPLY_TIMEOUT", "1", 1);
  open(ZELVIK_SILENT_WORKER);
  const auto start = std::chrono::steady_clock::now();
  const auto failed = host->render(render_options({0, 0, 4, 4}));
  EXPECT_EQ(failed.status, kOfxStatFailed);
  // The reply limit is 1 second; the wide bound leaves room for starting and stopping the worker
  // on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // The log and the node must carry the same reason, including the limit taken from the variable.
  const std::string reason =
      "render worker gave no reply within 1 s; ZELVIK_WORKER_REPLY_TIMEOUT sets this limit in "
      "seconds";
  const std::string log = log_text();
  EXPECT_NE(log.find("render worker failed: "), std::string::npos) << log;
  EXPECT_NE(log.find(reason), std::string::npos) << log;
  ASSERT_EQ(host->messages.size(), 1u);
  EXPECT_TRUE(host->messages[0].persistent);
  EXPECT_EQ(host->messages[0].text, "Zelvik could not render this frame: " + reason);
  // The silent worker was stopped with the failed frame.
  EXPECT_TRUE(child_processes().empty());
}

TEST_F(HostMessageTest, AWorkerThatEndedBetweenFramesIsReplacedInTheNextFrame) {
  open(ZELVIK_PARTING_WORKER);
  ASSERT_EQ(host->render(render_options({0, 0, 4, 4})).status, kOfxStatOK) << log_text();
  const auto first = child_processes();
  ASSERT_EQ(first.size(), 1u);
  // The first worker has closed its channels by now but its process still runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The process id is still listed, so the plug-in cannot learn from the process's end that this
  // worker is of no more use.
  ASSERT_EQ(child_processes(), first);
  const auto next = host->render(render_options({0, 0, 4, 4}, std::nullopt, -1.0f));
  // The worker is replaced within this render, so the frame succeeds and the user sees no message.
  ASSERT_EQ(next.status, kOfxStatOK) << log_text();
  EXPECT_EQ(host->output()->pixel(1, 1)[0], 1.0f);
  EXPECT_TRUE(host->messages.empty());
  const auto now = child_processes();
  ASSERT_EQ(now.size(), 1u);  // the old worker was stopped and reaped
  EXPECT_NE(now[0], first[0]);
  const std::string log = log_text();
  std::size_t starts = 0;
  for (auto at = log.find("preparing GPU kernels"); at != std::string::npos;
       at = log.find("preparing GPU kernels", at + 1)) {
    ++starts;
  }
  // One line for each worker started: the first one and its replacement.
  EXPECT_EQ(starts, 2u) << log;
}

// A worker that finds no device fails two frames in a row, then one that finds it renders.
void HostMessageTest::launch_fails_then_recovers(ofx_host::HostOptions options, bool shown,
                                                 bool persistent) {
  ::setenv("ZELVIK_FORCE_CPU", "", 1);  // the stand-in then finds no device
  open(ZELVIK_FAKE_WORKER, std::move(options));
  // Two failures in a row tell a message that is replaced from messages that pile up.
  for (int frame = 0; frame < 2; ++frame) {
    EXPECT_EQ(host->render(render_options({0, 0, 4, 4})).status, kOfxStatFailed);
  }
  // Without a message suite nothing arrives. A persistent message is replaced, so two failures
  // leave one; one-off messages add up to two.
  const std::size_t expected = !shown ? 0 : persistent ? 1 : 2;
  ASSERT_EQ(host->messages.size(), expected);
  for (const auto& m : host->messages) {
    EXPECT_EQ(m.type, kOfxMessageError);
    EXPECT_EQ(m.persistent, persistent);
    EXPECT_EQ(m.handle, static_cast<const void*>(host->instance()));
    EXPECT_EQ(m.text, "Zelvik could not render this frame: Worker did not find a suitable device.");
  }
  ::unsetenv("ZELVIK_FORCE_CPU");
  // The same host and instance recover once a device is found, with nothing reopened.
  EXPECT_EQ(host->render(render_options({0, 0, 4, 4})).status, kOfxStatOK) << log_text();
  // A persistent error goes with the first good frame; one-off messages were only shown.
  EXPECT_EQ(host->messages.size(), persistent ? 0u : expected);
}

TEST_F(HostMessageTest, ALaunchFailureStaysOnTheNodeUntilAFrameRenders) {
  launch_fails_then_recovers({}, true, true);
}

TEST_F(HostMessageTest, AHostWithTheFirstMessageSuiteOnlyGetsEachFailureOnce) {
  ofx_host::HostOptions older;
  // Version 1 of the message suite can only show a message. Setting and clearing a persistent one
  // came with version 2, so the plug-in has to fall back to one-off messages here.
  older.message_suite_version = 1;
  launch_fails_then_recovers(older, true, false);
}

TEST_F(HostMessageTest, AHostWithoutMessageSuiteStillGetsTheFailedStatus) {
  ofx_host::HostOptions without;
  // With the suite withheld, the failed status is all the host gets.
  without.withheld_suites = {kOfxMessageSuite};
  launch_fails_then_recovers(without, false, false);
}

}  // namespace
}  // namespace zelvik

namespace zelvik {
namespace {

// Every way a frame can be refused before or around the worker: the reason reaches the node once,
// and the log holds the very same words.
class RenderFailureMessageTest : public test::LogDirTest {
 protected:
  void SetUp() override {
    LogDirTest::SetUp();
    // One copy of the bundle serves all the cases, each of which opens a host of its own on it.
    bundle = test::bundle_with_worker(log_dir, ZELVIK_FAKE_WORKER);
  }
  fs::path bundle;
};

TEST_F(RenderFailureMessageTest, EachEarlyFailureIsShownOnceAndLogged) {
  // One way to make a frame fail. `setup` may change the host's parameters or the render options
  // just before the render, while `instance` has to be known earlier, when the host starts.
  struct Case {
    const char* name;
    std::function<void(Host&, ofx_host::RenderOptions&)> setup;
    std::string reason;
    bool whole = true;  // else the reason only starts the message
    ofx_host::InstanceOptions instance = {};
  };
  // The returned function keeps only the pointer to the name, which is enough for the string
  // literals passed below.
  auto param = [](const char* name, double value) {
    return [name, value](Host& h, ofx_host::RenderOptions&) {
      ASSERT_TRUE(h.set_param_numbers(name, {value})) << name;
    };
  };
  auto preset = [](std::string text) {
    return [text = std::move(text)](Host& h, ofx_host::RenderOptions&) {
      ASSERT_TRUE(h.set_param_text("bakedLensSystemJson", text));
    };
  };
  const std::string decode = "failed to decode baked render preset: ";
  // The pixel aspect belongs to the instance and not to a render, so this case goes through
  // Case::instance and has an empty setup.
  ofx_host::InstanceOptions square_less;
  square_less.pixel_aspect = 0.0;
  // In the large preset, 50 << 20 comes to 52,428,800 characters. The preset cases give `false`
  // because only the start of their message is fixed.
  const std::vector<Case> cases{
      {"render scale 0",
       [](Host&, ofx_host::RenderOptions& o) {
         o.render_scale = {0, 1};
       },
       "render scale 0, 1 is not positive and finite"},
      {"light source 3", param("lightSource", 3), "invalid light source choice: 3"},
      {"light source -1", param("lightSource", -1), "invalid light source choice: -1"},
      {"garbage preset", preset("not a preset at all"), decode, false},
      {"foreign bytes", preset("aGVsbG8gd29ybGQh"), decode, false},
      {"50 MB preset", preset(std::string(std::size_t{50} << 20, 'A')), decode, false},
      {"negative window",
       [](Host&, ofx_host::RenderOptions& o) {
         o.window = OfxRectI{3, 0, 1, 4};
       },
       "negative render window width"},
      {"small output",
       [](Host&, ofx_host::RenderOptions& o) {
         // No window is set, so the whole 4 x 4 bounds are rendered: the window's x2 of 4 lies
         // beyond the reported 2.
         o.output_shown.bounds = OfxRectI{0, 0, 2, 2};
       },
       "render window x2 is right of bounds x2"},
      {"8-bit dirt map",
       [](Host& h, ofx_host::RenderOptions&) {
         ofx_host::FloatImage image{2, 2, std::vector<float>(16, 0.5f)};
         ofx_host::ClipFeedOptions feed;
         // The picture is given as floats, 2 x 2 pixels of 4 values, but the clip is fed to the
         // plug-in as bytes.
         feed.depth = kOfxBitDepthByte;
         ASSERT_TRUE(h.connect_clip("dirtmap", image, feed));
       },
       "Dirtmap input texture uses unsupported pixel depth OfxBitDepthByte"},
      {"pixel aspect 0", [](Host&, ofx_host::RenderOptions&) {},
       "Occlusion requires positive finite pixel aspect and render scale", true, square_less},
  };
  // Every case gets a new host, so parameters and messages from one cannot reach the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = Host::open(bundle, {});
    ASSERT_TRUE(opened) << opened.error().message;
    std::unique_ptr<Host> host = std::move(*opened);
    ASSERT_EQ(host->start(c.instance), kOfxStatOK);
    ASSERT_TRUE(host->set_param_numbers("light0.enabled", {1}));
    auto options = render_options({0, 0, 4, 4});
    // Runs after the defaults are in place, so a case can override any of them.
    c.setup(*host, options);
    EXPECT_EQ(host->render(options).status, kOfxStatFailed);
    ASSERT_EQ(host->messages.size(), 1u);
    const auto& shown = host->messages[0];
    EXPECT_EQ(shown.type, kOfxMessageError);
    const std::string expected = "Zelvik could not render this frame: " + c.reason;
    if (c.whole) {
      EXPECT_EQ(shown.text, expected);
    } else {
      // The decoder's own words follow the prefix and are not fixed here; the length check only
      // requires that something follows.
      EXPECT_EQ(shown.text.substr(0, expected.size()), expected);
      EXPECT_GT(shown.text.size(), expected.size());
    }
    // The log must hold the complete text shown to the user, with the opening words and not just
    // the reason.
    EXPECT_NE(log_text().find(shown.text), std::string::npos) << log_text();
    host->destroy_instance();
  }
}

}  // namespace
}  // namespace zelvik
