// The overlay of the real bundle driven through the project's OpenFX test host: picking and
// dragging the manual lights, the cases that draw nothing, and drawing into a GLX context on an
// Xvfb server that the test starts itself.
#include "test_support.hpp"
#include "tools/ofx-host/src/gl_context.h"
#include "tools/ofx-host/src/host.h"

#include "platform/ofx/ofx_interact.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zelvik::test {
namespace {

using ofx_host::GlContext;
using ofx_host::Host;
using ofx_host::HostOptions;
using ofx_host::InstanceOptions;
using ofx_host::OverlayArgs;

// Pen positions are in canonical coordinates, the same space in which the tests below work out the
// light centres.
OverlayArgs pen_at(double x, double y, double time = 0) {
  OverlayArgs args;
  args.time = time;
  args.pen_position = {x, y};
  return args;
}

// Runs the real bundle in a test host. A test starts the host, creates the overlay, sets
// parameters as a user would, and sends interact actions through act(). It then reads back the
// parameter values and the writes the host recorded.
class OverlayHostTest : public LogDirTest {
 protected:
  // The overlay goes before the host that owns it, and the host before the base class cleans up.
  // The host is null when a test failed before opening it, hence the check.
  void TearDown() override {
    if (host) host->overlay_destroy();
    host.reset();
    LogDirTest::TearDown();
  }
  // An ASSERT that fails in here returns from this helper only. Callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE so that the test stops as well and does not go on with a null host.
  void start(InstanceOptions instance = {}, HostOptions options = {}) {
    auto opened = Host::open(kBundle, std::move(options));
    ASSERT_TRUE(opened) << opened.error().message;
    host = std::move(*opened);
    ASSERT_EQ(host->start(instance), kOfxStatOK);
  }
  void start_with_overlay(InstanceOptions instance = {}) {
    ASSERT_NO_FATAL_FAILURE(start(instance));
    ASSERT_EQ(host->overlay_create(), kOfxStatOK);
  }
  void set(const std::string& name, std::vector<double> values) {
    ASSERT_TRUE(host->set_param_numbers(name, values)) << name;
  }
  // The name must be a parameter the host knows, because the result of the lookup is dereferenced
  // directly.
  std::vector<double> at(const std::string& name, double time = 0) const {
    return host->param(name)->numbers_at(time);
  }
  OfxStatus act(const char* action, const OverlayArgs& args = {}) {
    return host->overlay_action(action, args);
  }

  std::unique_ptr<Host> host;
};

TEST_F(OverlayHostTest, DraggingANormalizedLightMovesItByTheProjectFraction) {
  ASSERT_NO_FATAL_FAILURE(start_with_overlay());
  set("light0.cursorXY", {0.5, 0.5});  // canonical (960, 540) in 1920 x 1080
  ASSERT_EQ(act(kOfxInteractActionPenDown, pen_at(960, 540)), kOfxStatOK);
  // The pen moves 192 units right, and 192 / 1920 = 0.1 of the project width, so x goes from 0.5
  // to 0.6.
  ASSERT_EQ(act(kOfxInteractActionPenMotion, pen_at(1152, 540)), kOfxStatOK);
  const auto moved = at("light0.cursorXY");
  EXPECT_NEAR(moved[0], 0.6, 1e-12);
  EXPECT_NEAR(moved[1], 0.5, 1e-12);
  ASSERT_FALSE(host->param_writes.empty());
  EXPECT_EQ(host->param_writes.back().name, "light0.cursorXY");
  EXPECT_TRUE(host->param_writes.back().at_time);
  // The press asked for no redraw; only the motion that moved the light did.
  EXPECT_EQ(host->redraw_requests, 1);

  EXPECT_EQ(act(kOfxInteractActionPenUp, pen_at(1152, 540)), kOfxStatOK);
  // The first release ended the drag, so a second one is no longer the overlay's business and goes
  // back to the host.
  EXPECT_EQ(act(kOfxInteractActionPenUp, pen_at(1152, 540)), kOfxStatReplyDefault);
  // Motion without a held light must not write, so the count is taken before it and compared
  // after.
  const auto writes = host->param_writes.size();
  EXPECT_EQ(act(kOfxInteractActionPenMotion, pen_at(1300, 540)), kOfxStatReplyDefault);
  EXPECT_EQ(host->param_writes.size(), writes);
}

TEST_F(OverlayHostTest, APixelLightKeepsTheGrabOffsetForTheWholeDrag) {
  InstanceOptions instance;
  // Positions in pixels count from the project's corner, so 300 + 100 and 200 + 50 put the light
  // at canonical (400, 250).
  instance.project_offset = std::array<double, 2>{100, 50};
  ASSERT_NO_FATAL_FAILURE(start_with_overlay(instance));
  set("light0.screenPositionUnits", {1});
  set("light0.cursorXY", {300, 200});  // canonical (400, 250)
  // Pressed 3 units right of the centre.
  ASSERT_EQ(act(kOfxInteractActionPenDown, pen_at(403, 250)), kOfxStatOK);
  // The first step gives 450 - 3 - 100 = 347 and 260 - 50 = 210. The second step checks that the
  // offset of 3 stays the one taken at the press and is neither lost nor added up from move to
  // move.
  for (const auto& [x, y] : {std::pair{450.0, 260.0}, std::pair{600.0, 300.0}}) {
    ASSERT_EQ(act(kOfxInteractActionPenMotion, pen_at(x, y)), kOfxStatOK);
    EXPECT_EQ(at("light0.cursorXY"), (std::vector<double>{x - 3 - 100, y - 50}));
  }
}

TEST_F(OverlayHostTest, OnlyEnabledLightsArePickedAndTheNearestWins) {
  ASSERT_NO_FATAL_FAILURE(start_with_overlay());
  set("light0.enabled", {0});
  set("light0.cursorXY", {0.5, 0.5});
  for (const char* light : {"light3", "light4"}) set(std::string(light) + ".enabled", {1});
  set("light3.cursorXY", {0.25, 0.5});  // (480, 540)
  set("light4.screenPositionUnits", {1});
  set("light4.cursorXY", {470, 540});
  // The pen is exactly on light 0, but that light is disabled and the others are too far away, so
  // the press is left to the host.
  EXPECT_EQ(act(kOfxInteractActionPenDown, pen_at(960, 540)), kOfxStatReplyDefault);
  // 5 units from light 3, 15 from light 4.
  ASSERT_EQ(act(kOfxInteractActionPenDown, pen_at(485, 540)), kOfxStatOK);
  // The pen moves straight up by 100. The grab offset of 5 keeps the light's x at 480 / 1920 =
  // 0.25, and its y becomes 640 / 1080.
  ASSERT_EQ(act(kOfxInteractActionPenMotion, pen_at(485, 640)), kOfxStatOK);
  EXPECT_EQ(at("light4.cursorXY"), (std::vector<double>{470, 540}));
  const auto moved = at("light3.cursorXY");
  EXPECT_NEAR(moved[0], 0.25, 1e-12);
  EXPECT_NEAR(moved[1], 640.0 / 1080.0, 1e-12);
}

TEST_F(OverlayHostTest, AnAnimatedLightGetsAKeyAtTheDragTime) {
  ASSERT_NO_FATAL_FAILURE(start_with_overlay());
  // Both keys hold the same value, so the light also stands at (960, 540) at time 5, where the pen
  // is pressed.
  ASSERT_TRUE(host->set_param_key("light0.cursorXY", 0, {0.5, 0.5}));
  ASSERT_TRUE(host->set_param_key("light0.cursorXY", 10, {0.5, 0.5}));
  ASSERT_EQ(act(kOfxInteractActionPenDown, pen_at(960, 540, 5)), kOfxStatOK);
  ASSERT_EQ(act(kOfxInteractActionPenMotion, pen_at(960, 648, 5)), kOfxStatOK);
  const auto& keys = host->param("light0.cursorXY")->number_keys;
  // The drag must add a key at its own time, 5, next to the existing two, with 648 / 1080 = 0.6 as
  // its y, and leave the key at 10 unchanged.
  ASSERT_EQ(keys.size(), 3u);
  ASSERT_TRUE(keys.contains(5.0));
  EXPECT_NEAR(keys.at(5.0)[1], 0.6, 1e-12);
  EXPECT_EQ(keys.at(10.0), (std::vector<double>{0.5, 0.5}));
}

TEST_F(OverlayHostTest, OtherLightSourcesDrawNothingAndLeaveThePenToTheHost) {
  ASSERT_NO_FATAL_FAILURE(start_with_overlay());
  set("light0.cursorXY", {0.5, 0.5});
  // The manual lights take part only while the source is 0; both other values are tried with the
  // pen right on a light.
  for (double source : {1.0, 2.0}) {
    set("lightSource", {source});
    // Nothing to draw: OK without touching OpenGL, which this process has no context for.
    EXPECT_EQ(act(kOfxInteractActionDraw), kOfxStatOK) << source;
    EXPECT_EQ(act(kOfxInteractActionPenDown, pen_at(960, 540)), kOfxStatReplyDefault) << source;
  }
}

// Motion under another light source ends the drag for good: switching back to manual does not
// resume it, and a new press would be needed.
TEST_F(OverlayHostTest, SwitchingAwayFromManualEndsTheDrag) {
  ASSERT_NO_FATAL_FAILURE(start_with_overlay());
  set("light0.cursorXY", {0.5, 0.5});
  ASSERT_EQ(act(kOfxInteractActionPenDown, pen_at(960, 540)), kOfxStatOK);
  set("lightSource", {1});
  EXPECT_EQ(act(kOfxInteractActionPenMotion, pen_at(1000, 540)), kOfxStatReplyDefault);
  set("lightSource", {0});
  EXPECT_EQ(act(kOfxInteractActionPenMotion, pen_at(1000, 540)), kOfxStatReplyDefault);
  EXPECT_EQ(act(kOfxInteractActionPenUp, pen_at(1000, 540)), kOfxStatReplyDefault);
  // The values that set() gives are not recorded here, so an empty list means the plug-in wrote
  // nothing.
  EXPECT_TRUE(host->param_writes.empty());
}

TEST_F(OverlayHostTest, DrawWithoutAGlContextFailsButPickingStillWorks) {
  ASSERT_NO_FATAL_FAILURE(start_with_overlay());
  // With manual lights there is something to draw, so the missing context becomes an error, unlike
  // with the other light sources.
  EXPECT_EQ(act(kOfxInteractActionDraw), kOfxStatFailed);
  EXPECT_NE(log_text().find("interact_main_entry: result=lensflare-ofx error: No active OpenGL "
                            "context."),
            std::string::npos)
      << log_text();
  set("light0.cursorXY", {0.5, 0.5});
  EXPECT_EQ(act(kOfxInteractActionPenDown, pen_at(960, 540)), kOfxStatOK);
}

TEST_F(OverlayHostTest, AnInvalidProjectSizeSkipsDrawingAndPicking) {
  InstanceOptions instance;
  instance.project_size = std::array<double, 2>{0, 1080};
  ASSERT_NO_FATAL_FAILURE(start_with_overlay(instance));
  set("light0.cursorXY", {0, 0});
  // This process has no OpenGL context either, yet the answer is the default reply and not a
  // failure, so the size is checked before OpenGL is needed.
  EXPECT_EQ(act(kOfxInteractActionDraw), kOfxStatReplyDefault);
  // The light and the pen are both at (0, 0); only the invalid size keeps this press from hitting.
  EXPECT_EQ(act(kOfxInteractActionPenDown, pen_at(0, 0)), kOfxStatReplyDefault);
  EXPECT_NE(log_text().find("Skipping Zelvik overlay crosshairs because the host returned an "
                            "invalid project size: [0, 1080]"),
            std::string::npos)
      << log_text();
}

TEST_F(OverlayHostTest, AHostWithoutTheInteractSuiteGetsAMissingFeature) {
  HostOptions options;
  options.withheld_suites = {kOfxInteractSuite};
  // The suite is withheld from the start, yet the effect itself must still load and start. Only
  // creating the overlay may fail.
  ASSERT_NO_FATAL_FAILURE(start({}, options));
  EXPECT_EQ(host->overlay_create(), kOfxStatErrMissingHostFeature);
}

TEST_F(OverlayHostTest, DescribeAndKeyActionsAreLeftToTheHost) {
  ASSERT_NO_FATAL_FAILURE(start_with_overlay());
  ASSERT_FALSE(host->actions.empty());
  // Creating the overlay ends with a describe action followed by the creation itself, so describe
  // is the last entry but one.
  EXPECT_EQ(host->actions[host->actions.size() - 2].status, kOfxStatReplyDefault);  // describe
  for (const char* action : {kOfxInteractActionKeyDown, kOfxInteractActionGainFocus, "Unknown"})
    EXPECT_EQ(act(action), kOfxStatReplyDefault) << action;
}

// ---- Drawing into a real OpenGL context -----------------------------------------------------

using Rgba = std::array<std::uint8_t, 4>;
constexpr Rgba kBlack{0, 0, 0, 255};
// Each channel is the colour times 255: 0.8 gives 204 and 0.2 gives 51.
constexpr Rgba kLight0{204, 51, 51, 255};   // 0.8, 0.2, 0.2
constexpr Rgba kLight1{51, 153, 204, 255};  // 0.2, 0.6, 0.8

// Adds an X server and a small scene of two lights. Project and context are both 64 x 64, so one
// canonical unit covers one pixel and the expected pixels can be read off the light positions.
class OverlayGlTest : public OverlayHostTest {
 protected:
  void SetUp() override {
    OverlayHostTest::SetUp();
    // Without Xvfb the test is skipped, not failed. TearDown still runs after a skip, so it has to
    // cope with a host, contexts and server that were never made.
    const auto xvfb = ofx_host::find_xvfb();
    if (!xvfb)
      GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb): the overlay is not drawn "
                      "in a real OpenGL context";
    auto server = ofx_host::XvfbServer::start(*xvfb);
    ASSERT_TRUE(server) << server.error().message;
    xvfb_ = std::move(*server);
    InstanceOptions instance;
    instance.project_size = std::array<double, 2>{64, 64};
    ASSERT_NO_FATAL_FAILURE(start_with_overlay(instance));
    // Light 0 in pixels, light 1 normalised; both centred on pixel centres.
    set("light0.screenPositionUnits", {1});
    set("light0.cursorXY", {20.5, 40.5});
    set("light1.enabled", {1});
    set("light1.cursorXY", {48.5 / 64, 16.5 / 64});
  }
  // The order matters: the host drops its overlay first, then the contexts go, and the server they
  // are connected to goes last.
  void TearDown() override {
    OverlayHostTest::TearDown();
    contexts_.clear();
    xvfb_.reset();
  }
  // Null, with the test failed, when the server gives no context.
  GlContext* new_context() {
    auto c = GlContext::create(xvfb_->display_name(), 64, 64);
    if (!c) {
      ADD_FAILURE() << c.error().message;
      return nullptr;
    }
    // The vector holds pointers, so the raw pointers handed out earlier stay valid when it grows
    // for a second context.
    contexts_.push_back(std::move(*c));
    return contexts_.back().get();
  }
  static void expect_crosshairs(const ofx_host::OverlayDraw& d) {
    ASSERT_EQ(d.status, kOfxStatOK);
    // Arms of 10 from the centre (20.5, 40.5) span x from 10.5 to 30.5. Pixels 11 and 29 lie just
    // inside, while 8 and 32 below lie outside.
    for (const auto& [x, y] : {std::pair{20, 40}, std::pair{11, 40}, std::pair{29, 40},
                               std::pair{20, 31}, std::pair{20, 49}})
      EXPECT_EQ(d.pixel(x, y), kLight0) << x << "," << y;
    EXPECT_EQ(d.pixel(48, 16), kLight1);
    EXPECT_EQ(d.pixel(55, 16), kLight1);
    // Half-length 10: nothing past the arms, nothing between the crosshairs.
    for (const auto& [x, y] : {std::pair{8, 40}, std::pair{32, 40}, std::pair{20, 28},
                               std::pair{20, 52}, std::pair{25, 35}, std::pair{5, 5}})
      EXPECT_EQ(d.pixel(x, y), kBlack) << x << "," << y;
    // The host's matrix stack is as it was.
    EXPECT_EQ(d.modelview_stack_depth, 1);
  }

  // Declared before the contexts, so that the server also outlives them when the members are
  // destroyed without TearDown having cleared them.
  std::unique_ptr<ofx_host::XvfbServer> xvfb_;
  std::vector<std::unique_ptr<GlContext>> contexts_;
};

TEST_F(OverlayGlTest, DrawsEachLightsCrosshairInItsColour) {
  GlContext* context = new_context();
  ASSERT_NE(context, nullptr);
  expect_crosshairs(ofx_host::draw_overlay_in(*context, *host));
}

TEST_F(OverlayGlTest, ADrawWithoutAContextFailsAndALaterOneWithAContextWorks) {
  GlContext* context = new_context();
  ASSERT_NE(context, nullptr);
  // A newly created context may still be current, so it is released to make the next draw run
  // without one.
  GlContext::release_current(*context);
  EXPECT_EQ(act(kOfxInteractActionDraw), kOfxStatFailed);
  // The failed draw must leave nothing behind that would stop a later draw once a context is
  // there.
  expect_crosshairs(ofx_host::draw_overlay_in(*context, *host));
}

TEST_F(OverlayGlTest, DrawsAlternatelyInTwoContexts) {
  GlContext* a = new_context();
  GlContext* b = new_context();
  ASSERT_TRUE(a != nullptr && b != nullptr);
  // Going back to each context after the other was used shows that drawing does not depend on
  // anything set up in the context used just before.
  for (GlContext* c : {a, b, a, b}) expect_crosshairs(ofx_host::draw_overlay_in(*c, *host));
}

}  // namespace
}  // namespace zelvik::test
