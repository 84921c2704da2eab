/*
 * Drives the host against a real effect bundle and checks what the plug-in was told, what it
 * rendered and what the host recorded. The rendering tests take a running host from started(), set
 * params or connect a clip, call render and read the output, messages and actions. Only one host
 * may be open at a time, so tests that loop over cases build a fresh host inside each pass.
 * Expected colours follow from the effect's default colour 1, 0.5, 0.25, 1, whose first three
 * channels are multiplied by "gain".
 */
#include "tools/ofx-host/src/host.h"

#include <nlohmann/json.hpp>

#include "platform/ofx/ofx_property.h"
#include "platform/ofx/ofx_services.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

namespace {

using namespace zelvik::ofx_host;

// The build supplies the path. It has to be absolute, because a test compares it with the path the
// host makes out of a relative one.
const std::filesystem::path kBundle = ZELVIK_TEST_EFFECT_BUNDLE;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
// result is null, so callers check it themselves.
std::unique_ptr<Host> open_host(HostOptions options = {}) {
  auto host = Host::open(kBundle, std::move(options));
  // error() may be read only when opening failed, hence the condition inside the message.
  EXPECT_TRUE(host.has_value()) << (host ? "" : host.error().message);
  return host ? std::move(*host) : nullptr;
}

// Returns the host even if start reports an error, as that is already recorded as a failure; null
// only means that the bundle did not open.
std::unique_ptr<Host> started(const InstanceOptions& options = {}) {
  auto host = open_host();
  if (host) {
    EXPECT_EQ(host->start(options), kOfxStatOK);
  }
  return host;
}

std::filesystem::path temp_dir() {
  // The process id keeps test processes that run side by side apart. Tests in one process share
  // the directory, so each removes it when done.
  auto dir = std::filesystem::temp_directory_path() /
             ("zelvik-ofx-host-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// Checks the channels one by one, with gtest's small tolerance for floats, so a failure names the
// channel as well as the pixel.
void expect_pixel(const ImageBuffer& img, int x, int y, std::array<float, 4> want) {
  auto got = img.pixel(x, y);
  for (int c = 0; c < 4; ++c)
    EXPECT_FLOAT_EQ(got[c], want[c]) << "pixel " << x << "," << y << " channel " << c;
}

TEST(HostOpen, RefusesWhatIsNotALoadableBundle) {
  auto dir = temp_dir();
  std::filesystem::create_directories(dir / "empty.ofx.bundle");
  std::filesystem::create_directories(dir / "junk.ofx.bundle/Contents/Linux-x86-64");
  // The file lies where the host looks for the binary, so opening gets past the search and fails
  // at loading.
  std::ofstream(dir / "junk.ofx.bundle/Contents/Linux-x86-64/junk.ofx") << "not a library";
  struct Case {
    std::filesystem::path path;
    const char* message_part;
  };
  const Case cases[] = {
      {dir / "plain-folder", "not a plug-in bundle"},
      {dir / "empty.ofx.bundle", "has no plug-in binary"},
      {dir / "junk.ofx.bundle", "cannot load"},
  };
  // Each case must fail for its own reason: matching part of the message shows that the bundle was
  // refused at the intended step.
  for (const auto& c : cases) {
    auto host = Host::open(c.path);
    ASSERT_FALSE(host.has_value()) << c.path;
    EXPECT_NE(host.error().message.find(c.message_part), std::string::npos) << host.error().message;
  }
  EXPECT_FALSE(Host::open(kBundle, {}, 1).has_value());
  std::filesystem::remove_all(dir);
}

TEST(HostOpen, ARelativeBundlePathReachesThePluginAbsolute) {
  const auto cwd = std::filesystem::current_path();
  // From the parent directory the bare bundle name is a valid relative path.
  std::filesystem::current_path(kBundle.parent_path());
  auto host = Host::open(kBundle.filename());
  // Restored before the first ASSERT, since a failing ASSERT leaves the test at once and later
  // tests would run in the wrong directory.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(host.has_value()) << host.error().message;
  EXPECT_EQ((*host)->bundle_path(), kBundle);
  ASSERT_EQ((*host)->load(), kOfxStatOK);
  ASSERT_EQ((*host)->describe(), kOfxStatOK);
  // The plug-in must see the absolute path too; a relative one would stop working once the
  // directory changes, as it has by now.
  EXPECT_EQ((*host)->descriptor()->props.get_string(kOfxPluginPropFilePath), kBundle.string());
}

TEST(HostOpen, OnlyOneHostIsActiveAtATime) {
  auto first = open_host();
  ASSERT_TRUE(first);
  EXPECT_FALSE(Host::open(kBundle).has_value());
  // Destroying the first host frees the place, so the same open that was refused above now
  // succeeds.
  first.reset();
  EXPECT_TRUE(Host::open(kBundle).has_value());
}

TEST(HostDescribe, DescriptionListsEffectClipsAndParametersInOrder) {
  auto host = open_host();
  ASSERT_TRUE(host);
  // The three steps must run in this order: load the plug-in, describe the effect, then describe
  // it in a context, which is what defines clips and params.
  ASSERT_EQ(host->load(), kOfxStatOK);
  ASSERT_EQ(host->describe(), kOfxStatOK);
  ASSERT_EQ(host->describe_in_context(), kOfxStatOK);
  auto d = host->description();

  EXPECT_EQ(d["plugin"]["identifier"], "org.zelvik.test-effect");
  EXPECT_EQ(d["plugin"]["version"], nlohmann::ordered_json::parse("[1, 2]"));
  EXPECT_EQ(d["effect"]["label"], "Test Effect");
  EXPECT_EQ(d["effect"]["grouping"], "Zelvik/Test");
  EXPECT_EQ(d["effect"]["supported_contexts"],
            nlohmann::ordered_json::parse(R"(["OfxImageEffectContextGeneral"])"));
  EXPECT_EQ(d["effect"]["supports_tiles"], false);
  EXPECT_EQ(d["effect"]["render_thread_safety"], "OfxImageEffectRenderUnsafe");
  EXPECT_EQ(d["effect"]["clip_preferences_slave_params"],
            nlohmann::ordered_json::parse(R"(["mode"])"));
  EXPECT_EQ(d["effect"]["overlay_interact"], true);
  EXPECT_EQ(d["context"], "OfxImageEffectContextGeneral");

  ASSERT_EQ(d["clips"].size(), 2u);
  EXPECT_EQ(d["clips"][0]["name"], "Output");
  EXPECT_EQ(d["clips"][0]["optional"], false);
  // Comparing the dumped text fixes the order of the keys as well as their values. set_properties
  // lists the properties the plug-in set itself, in the order it set them.
  EXPECT_EQ(
      d["clips"][1].dump(),
      R"({"name":"Source","label":"Source","optional":true,"is_mask":false,)"
      R"("supported_components":["OfxImageComponentRGBA","OfxImageComponentAlpha"],)"
      R"("temporal_clip_access":false,"supports_tiles":true,)"
      R"("set_properties":["OfxImageEffectPropSupportedComponents","OfxImageClipPropOptional"]})");

  std::vector<std::string> names;
  for (const auto& p : d["params"]) names.push_back(p["name"]);
  // The order matters: the indexes used below, such as 2 for gain and 6 for extra, count along
  // this list.
  EXPECT_EQ(names, (std::vector<std::string>{"settings", "colour", "gain", "mode", "note",
                                             "useExtra", "extra", "centre", "bump"}));
  const auto& gain = d["params"][2];
  EXPECT_EQ(
      gain.dump(),
      R"({"name":"gain","type":"OfxParamTypeDouble","label":"Gain","parent":"settings",)"
      R"("default":1.0,"range":{"min":0.0,"max":10.0,"display_min":0.0,"display_max":4.0},)"
      R"("hint":"Multiplies the colour.","flags":{"enabled":true,"secret":false,"animates":true,)"
      R"("evaluate_on_change":true,"persistent":true,"can_undo":true},)"
      R"("double_type":"OfxParamDoubleTypePlain","set_properties":["OfxPropLabel",)"
      R"("OfxParamPropParent","OfxParamPropDefault","OfxParamPropMin","OfxParamPropMax",)"
      R"("OfxParamPropDisplayMin","OfxParamPropDisplayMax","OfxParamPropHint"]})");
  EXPECT_EQ(d["params"][0]["flags"]["group_open"], false);
  EXPECT_EQ(d["params"][1]["default"], nlohmann::ordered_json::parse("[1.0, 0.5, 0.25, 1.0]"));
  EXPECT_EQ(d["params"][3]["options"], nlohmann::ordered_json::parse(R"(["Constant", "Source"])"));
  EXPECT_EQ(d["params"][3]["flags"]["animates"], false);
  EXPECT_EQ(d["params"][4]["string_mode"], "OfxParamStringIsFilePath");
  // "extra" has no upper limit of its own, so the largest int appears.
  EXPECT_EQ(d["params"][6]["range"]["max"], 2147483647);
  EXPECT_FALSE(d["params"][8].contains("default"));
}

TEST(HostSuites, AWithheldSuiteIsAnsweredWithNull) {
  HostOptions options;
  // Leaves the parameter suite out, to see how the plug-in copes with a host that lacks it.
  options.withheld_suites = {kOfxParameterSuite};
  auto host = open_host(options);
  ASSERT_TRUE(host);
  ASSERT_EQ(host->load(), kOfxStatOK);
  // Describing the effect still works; only the context step, where params are defined, reports
  // the missing feature.
  ASSERT_EQ(host->describe(), kOfxStatOK);
  EXPECT_EQ(host->describe_in_context(), kOfxStatErrMissingHostFeature);
  // Without this flag the loop would also pass if the plug-in never asked for the parameter suite.
  bool asked = false;
  for (const auto& r : host->suite_requests)
    if (r.name == kOfxParameterSuite) {
      asked = true;
      EXPECT_FALSE(r.given);
    } else if (r.name == kOfxPropertySuite) {
      EXPECT_TRUE(r.given);
    }
  EXPECT_TRUE(asked);
  // A version that is not offered gets null even though version 1 of the suite exists, while the
  // message suite does come in version 2.
  EXPECT_EQ(host->fetch_suite(kOfxPropertySuite, 2), nullptr);
  EXPECT_NE(host->fetch_suite(kOfxMessageSuite, 2), nullptr);
}

TEST(HostSuites, TheHostDescribesWhatItWasToldToSupport) {
  HostOptions options;
  options.supported_contexts = {kOfxImageEffectContextGeneral};
  options.supported_pixel_depths = {kOfxBitDepthFloat};
  auto host = open_host(options);
  ASSERT_TRUE(host);
  auto* props = static_cast<const OfxPropertySuiteV1*>(host->fetch_suite(kOfxPropertySuite, 1));
  OfxPropertySetHandle h = host->host_props().handle();
  int count = 0;
  ASSERT_EQ(props->propGetDimension(h, kOfxImageEffectPropSupportedContexts, &count), kOfxStatOK);
  EXPECT_EQ(count, 1);
  char* depth = nullptr;
  ASSERT_EQ(props->propGetString(h, kOfxImageEffectPropSupportedPixelDepths, 0, &depth),
            kOfxStatOK);
  EXPECT_STREQ(depth, kOfxBitDepthFloat);
  // The plug-in may read the host's properties but not change them, so the write is refused.
  EXPECT_EQ(props->propSetInt(h, kOfxImageEffectPropSupportsTiles, 0, 0), kOfxStatErrValue);
}

TEST(HostRender, ConstantColourFillsOnlyTheWindow) {
  struct Case {
    const char* what;
    OfxRectI bounds;
    OfxRectI window;
    int row_bytes;
  };
  // Zero row bytes stands for tightly packed rows. The padded case is 12 pixels of 16 bytes plus
  // 40 spare, 232 in all; the negative stride of -80 stores the rows from the top down.
  const Case cases[] = {
      {"packed rows", {0, 0, 6, 4}, {1, 1, 4, 3}, 0},
      {"padded rows and offset bounds", {-2, -3, 10, 7}, {0, 0, 4, 4}, 12 * 16 + 40},
      {"rows stored top-down", {0, 0, 5, 5}, {2, 0, 5, 3}, -5 * 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto host = started();
    ASSERT_TRUE(host);
    // Gain 2 turns the default colour into 2, 1, 0.5; alpha is not multiplied and stays 1.
    ASSERT_TRUE(host->set_param_numbers("gain", {2.0}));
    RenderOptions ro;
    ro.bounds = c.bounds;
    ro.window = c.window;
    ro.row_bytes = c.row_bytes;
    // The effect does not produce -1 here, so a pixel that still has it was not written.
    ro.fill = {-1, -1, -1, -1};
    RenderResult r = host->render(ro);
    ASSERT_EQ(r.status, kOfxStatOK);
    // The guards around the buffer show stray writes that no pixel check could see, such as those
    // beyond the image.
    EXPECT_TRUE(r.guards_intact);
    EXPECT_EQ(r.images_outstanding, 0);
    const ImageBuffer* out = host->output();
    ASSERT_NE(out, nullptr);
    for (int y = c.bounds.y1; y < c.bounds.y2; ++y)
      for (int x = c.bounds.x1; x < c.bounds.x2; ++x) {
        bool inside = x >= c.window.x1 && x < c.window.x2 && y >= c.window.y1 && y < c.window.y2;
        expect_pixel(
            *out, x, y,
            inside ? std::array<float, 4>{2, 1, 0.5f, 1} : std::array<float, 4>{-1, -1, -1, -1});
      }
  }
}

TEST(HostRender, AWriteOutsideTheOutputImageIsNoticed) {
  auto host = started();
  ASSERT_TRUE(host);
  // This value makes the test effect write outside its image.
  ASSERT_TRUE(host->set_param_numbers("extra", {99}));
  RenderOptions ro;
  ro.bounds = OfxRectI{0, 0, 3, 2};
  RenderResult r = host->render(ro);
  // The plug-in itself reports success, so the damaged guards are the only sign of the stray
  // write.
  EXPECT_EQ(r.status, kOfxStatOK);
  EXPECT_FALSE(r.guards_intact);
}

TEST(HostRender, UnusableOutputLayoutsAreRefusedBeforeThePluginRuns) {
  struct Case {
    const char* what;
    OfxRectI bounds;
    int row_bytes;
    const char* message_part;
  };
  // The first width is 2 - 4 = -2. A row of four pixels needs 64 bytes and gets 63. The last image
  // would take 30000 * 30000 * 16 bytes, about 14.4 GB.
  const Case cases[] = {
      {"negative width", {4, 0, 2, 2}, 0, "not usable"},
      {"rows shorter than a row of pixels", {0, 0, 4, 2}, 4 * 16 - 1, "fewer than a row"},
      {"an absurd size", {0, 0, 30000, 30000}, 0, "larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto host = started();
    ASSERT_TRUE(host);
    RenderOptions ro;
    ro.bounds = c.bounds;
    ro.row_bytes = c.row_bytes;
    // Starting the host has already sent actions, so only those added from here on are searched
    // for a render.
    const std::size_t actions_before = host->actions.size();
    RenderResult r = host->render(ro);
    EXPECT_EQ(r.status, kOfxStatErrMemory);
    ASSERT_FALSE(host->messages.empty());
    EXPECT_NE(host->messages.back().text.find(c.message_part), std::string::npos)
        << host->messages.back().text;
    for (std::size_t i = actions_before; i < host->actions.size(); ++i)
      EXPECT_NE(host->actions[i].action, kOfxImageEffectActionRender);
  }
  // Covers the conversion used for integer params: too large and too small values clamp, NaN
  // becomes 0 and fractions are cut towards zero. The smallest int is written as a difference
  // because its positive literal does not fit an int.
  EXPECT_EQ(saturate_int(1e12), 2147483647);
  EXPECT_EQ(saturate_int(-1e12), -2147483647 - 1);
  EXPECT_EQ(saturate_int(std::nan("")), 0);
  EXPECT_EQ(saturate_int(-2.5), -2);
}

TEST(HostRender, RegionOfDefinitionFollowsProjectAndRenderScale) {
  InstanceOptions io;
  io.project_size = std::array<double, 2>{40, 20};
  io.project_offset = std::array<double, 2>{4, 2};
  auto host = started(io);
  ASSERT_TRUE(host);
  RenderOptions ro;
  // No bounds are given, so the output takes the project's region. At half scale x runs from 4 *
  // 0.5 = 2 to (4 + 40) * 0.5 = 22, and y from 1 to (2 + 20) * 0.5 = 11.
  ro.render_scale = {0.5, 0.5};
  RenderResult r = host->render(ro);
  ASSERT_EQ(r.status, kOfxStatOK);
  const ImageBuffer* out = host->output();
  EXPECT_EQ(out->bounds.x1, 2);
  EXPECT_EQ(out->bounds.y1, 1);
  EXPECT_EQ(out->bounds.x2, 22);
  EXPECT_EQ(out->bounds.y2, 11);
  EXPECT_EQ(out->rod.x2, 22);
}

TEST(HostRender, AnimatedParametersAreReadAtTheRenderTime) {
  auto host = started();
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->set_param_key("gain", 0, {1.0}));
  ASSERT_TRUE(host->set_param_key("gain", 10, {3.0}));
  RenderOptions ro;
  ro.bounds = OfxRectI{0, 0, 1, 1};
  // Halfway between the keys, gain is 1 + (3 - 1) * 5 / 10 = 2.
  ro.time = 5;
  ASSERT_EQ(host->render(ro).status, kOfxStatOK);
  expect_pixel(*host->output(), 0, 0, {2, 1, 0.5f, 1});
  // Past the last key the value stays at 3 instead of continuing to rise.
  ro.time = 20;
  ASSERT_EQ(host->render(ro).status, kOfxStatOK);
  expect_pixel(*host->output(), 0, 0, {3, 1.5f, 0.75f, 1});
  Param* gain = host->param("gain");
  // Before the first key its value holds as well; a quarter of the way along, 1 + 2 * 0.25 = 1.5.
  EXPECT_DOUBLE_EQ(gain->numbers_at(-3)[0], 1.0);
  EXPECT_DOUBLE_EQ(gain->numbers_at(2.5)[0], 1.5);
}

// Red holds the column and green the row counted from the top, so a flipped or shifted picture
// shows up in the pixel values.
FloatImage gradient(int w, int h) {
  FloatImage img;
  img.width = w;
  img.height = h;
  for (int row = 0; row < h; ++row)
    for (int col = 0; col < w; ++col)
      img.rgba.insert(img.rgba.end(), {float(col), float(row), 0.25f, 0.5f});
  return img;
}

TEST(HostClips, SourceImagesArriveBottomRowFirstInTheChosenLayout) {
  struct Case {
    const char* what;
    ClipFeedOptions feed;
    std::array<float, 4> top_left;      // from the picture's top-left pixel
    std::array<float, 4> bottom_right;  // from the picture's bottom-right pixel
  };
  ClipFeedOptions rgba;
  ClipFeedOptions alpha;
  alpha.components = kOfxImageComponentAlpha;
  ClipFeedOptions flipped;
  // Four pixels of 16 bytes with a negative stride: memory order is reversed, but the rendered
  // picture must be the same as in the first case.
  flipped.row_bytes = -4 * 16;
  // The Alpha image carries just the 0.5 from the fourth channel, and the effect spreads it over
  // all four output channels.
  const Case cases[] = {
      {"float RGBA", rgba, {0, 0, 0.25f, 0.5f}, {3, 2, 0.25f, 0.5f}},
      {"float Alpha", alpha, {0.5f, 0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f, 0.5f}},
      {"negative row bytes", flipped, {0, 0, 0.25f, 0.5f}, {3, 2, 0.25f, 0.5f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto host = started();
    ASSERT_TRUE(host);
    // Option 1 of "mode" is "Source", which makes the effect copy the clip instead of filling with
    // the constant colour.
    ASSERT_TRUE(host->set_param_numbers("mode", {1}));
    ASSERT_TRUE(host->connect_clip("Source", gradient(4, 3), c.feed).has_value());
    RenderOptions ro;
    ro.bounds = OfxRectI{0, 0, 4, 3};
    RenderResult r = host->render(ro);
    ASSERT_EQ(r.status, kOfxStatOK);
    EXPECT_EQ(r.images_outstanding, 0);
    EXPECT_EQ(r.frame_varying, 1);
    // The picture's top row is the image's highest row.
    expect_pixel(*host->output(), 0, 2, c.top_left);
    // Row 0 of the image is the picture's bottom row, so this pixel holds column 3 and picture row
    // 2.
    expect_pixel(*host->output(), 3, 0, c.bottom_right);
  }
}

TEST(HostClips, ByteImagesAreConvertedAndAMissingSourceFailsTheRender) {
  auto host = started();
  ASSERT_TRUE(host);
  ClipFeedOptions bytes;
  bytes.depth = kOfxBitDepthByte;
  ASSERT_TRUE(host->connect_clip("Source", gradient(2, 2), bytes).has_value());
  Clip* src = host->instance()->find_clip("Source");
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->props.get_string(kOfxImageEffectPropPixelDepth), kOfxBitDepthByte);
  EXPECT_EQ(src->props.get_int(kOfxImageClipPropConnected), 1);
  // Two pixels of four one-byte channels make 8 bytes per row.
  EXPECT_EQ(src->image->row_bytes, 2 * 4);
  // Values stored in 8 bits come back rounded to the nearest of 255 steps.
  auto p = src->image->pixel(1, 1);
  EXPECT_FLOAT_EQ(p[0], 1.0f);
  // 0.25 * 255 = 63.75 rounds to 64, and 0.5 * 255 = 127.5 rounds to 128.
  EXPECT_NEAR(p[2], 64.0f / 255, 1e-6);
  EXPECT_NEAR(p[3], 128.0f / 255, 1e-6);

  // With the clip gone while the effect is asked to show it, the render has to fail, yet leave no
  // image unreleased.
  host->disconnect_clip("Source");
  ASSERT_TRUE(host->set_param_numbers("mode", {1}));
  RenderOptions ro;
  ro.bounds = OfxRectI{0, 0, 2, 2};
  RenderResult r = host->render(ro);
  EXPECT_EQ(r.status, kOfxStatFailed);
  EXPECT_EQ(r.images_outstanding, 0);
  ASSERT_EQ(host->messages.size(), 1u);
  EXPECT_EQ(host->messages[0].type, kOfxMessageError);
  // The exact text also checks that the variadic arguments of the message suite are formatted
  // properly.
  EXPECT_EQ(host->messages[0].text, "Source is not connected at 0");
}

TEST(HostClips, FramesCanBeLimitedToChosenTimes) {
  auto host = started();
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->set_param_numbers("mode", {1}));
  ClipFeedOptions feed;
  // Only time 3 has a frame. At time 4 the clip is still connected but has no image to give, so
  // the render fails.
  feed.frames = std::set<double>{3.0};
  ASSERT_TRUE(host->connect_clip("Source", gradient(2, 2), feed).has_value());
  RenderOptions ro;
  ro.time = 3;
  EXPECT_EQ(host->render(ro).status, kOfxStatOK);
  ro.time = 4;
  EXPECT_EQ(host->render(ro).status, kOfxStatFailed);
}

TEST(HostInstance, InstanceChangedReachesThePluginAndItsWritesAreRecorded) {
  auto host = started();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->param_enabled("extra"), false);
  // A value set by the host itself is not logged as a plug-in write, which is why the list below
  // holds just one entry.
  ASSERT_TRUE(host->set_param_numbers("useExtra", {1}));
  ASSERT_EQ(host->instance_changed("useExtra"), kOfxStatOK);
  EXPECT_EQ(host->param_enabled("extra"), true);

  // "bump" makes the plug-in raise "extra" from its default 3 to 4. The write carries time 7, the
  // time given with this change.
  ASSERT_EQ(host->instance_changed("bump", kOfxTypeParameter, kOfxChangeUserEdited, 7), kOfxStatOK);
  EXPECT_EQ(host->param("extra")->numbers_at(0)[0], 4);
  ASSERT_EQ(host->param_writes.size(), 1u);
  EXPECT_EQ(host->param_writes[0].name, "extra");
  EXPECT_DOUBLE_EQ(host->param_writes[0].time, 7);

  std::vector<std::string> sent;
  for (const auto& a : host->actions) sent.push_back(a.action);
  // Each change is wrapped in a begin and an end action, so one call adds three entries to the
  // log.
  std::vector<std::string> tail(sent.end() - 3, sent.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{kOfxActionBeginInstanceChanged, kOfxActionInstanceChanged,
                                      kOfxActionEndInstanceChanged}));
  const std::size_t sent_before = host->actions.size();
  // Tells the plug-in about the write it made itself, again as begin, changed and end. The second
  // call finds nothing new and sends nothing.
  EXPECT_EQ(host->send_plugin_edits(), kOfxStatOK);
  ASSERT_EQ(host->actions.size(), sent_before + 3);
  EXPECT_EQ(host->actions[sent_before + 1].action, kOfxActionInstanceChanged);
  EXPECT_EQ(host->send_plugin_edits(), kOfxStatOK);
  EXPECT_EQ(host->actions.size(), sent_before + 3);  // nothing new to send

  // The instance goes first and the plug-in is unloaded after it.
  EXPECT_EQ(host->destroy_instance(), kOfxStatOK);
  EXPECT_EQ(host->instance(), nullptr);
  EXPECT_EQ(host->unload(), kOfxStatOK);
}

TEST(HostInstance, InstanceParametersStartAtTheirDefaults) {
  auto host = started();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->param("colour")->numbers_at(0), (std::vector<double>{1, 0.5, 0.25, 1}));
  EXPECT_EQ(host->param("centre")->numbers_at(0), (std::vector<double>{0.5, 0.25}));
  EXPECT_EQ(host->param("note")->text_at(0), "hello");
  EXPECT_EQ(host->param("extra")->numbers_at(0), (std::vector<double>{3}));
  EXPECT_EQ(host->param("settings")->kind, ValueKind::None);
  // "centre" has two components, so a single number is refused, as is a name that does not exist.
  EXPECT_FALSE(host->set_param_numbers("centre", {1}));
  EXPECT_FALSE(host->set_param_numbers("missing", {1}));
  // The plug-in stored its own data on the instance while it was being created.
  EXPECT_NE(host->instance()->props.get_pointer(kOfxPropInstanceData), nullptr);
}

TEST(HostOutput, WrittenOpenExrHoldsTheOutputTopRowFirst) {
  auto host = started();
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->set_param_numbers("mode", {1}));
  ASSERT_TRUE(host->connect_clip("Source", gradient(3, 2)).has_value());
  RenderOptions ro;
  ro.bounds = OfxRectI{0, 0, 3, 2};
  ASSERT_EQ(host->render(ro).status, kOfxStatOK);
  auto dir = temp_dir();
  auto file = dir / "out.exr";
  ASSERT_TRUE(host->write_output_exr(file).has_value());
  auto back = read_image_file(file);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->width, 3);
  EXPECT_EQ(back->height, 2);
  // Compared exactly and in the gradient's top-first order, so writing and reading back must
  // neither flip the rows nor alter a value.
  EXPECT_EQ(back->rgba, gradient(3, 2).rgba);
  std::size_t files = 0;
  // The count holds only if the directory started out empty, so tests that use it must clean up
  // after themselves.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1u);  // no temporary file left behind
  std::filesystem::remove_all(dir);
}

TEST(HostOutput, PreviewIsExposedToItsBrightValuesAndDropsAlpha) {
  // Value 2 everywhere except one pixel that is negative, not finite, and very bright.
  FloatImage picture{20, 10, std::vector<float>(20 * 10 * 4, 2.0f)};
  // One odd pixel among 200 must not move the white point away from 2. Negative and NaN channels
  // become 0.
  picture.rgba[0] = -1.0f;
  picture.rgba[1] = std::numeric_limits<float>::quiet_NaN();
  picture.rgba[2] = 1000.0f;
  picture.rgba[3] = 0.0f;
  const auto bytes = preview_rgb8(picture);
  ASSERT_EQ(bytes.size(), 20u * 10u * 3u);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(bytes[2], 255);  // 500 times the white point, through the soft shoulder
  // The white point is 2, so 2 becomes 1, the shoulder makes it 0.5 and sRGB 0.735.
  EXPECT_EQ(bytes[3], 188);
  // The last byte comes from an ordinary pixel, so the odd first one has not affected its
  // neighbours.
  EXPECT_EQ(bytes.back(), 188);
  // An all-black picture has no bright value to scale by and must still come out black.
  EXPECT_EQ(preview_rgb8(FloatImage{2, 1, std::vector<float>(8, 0.0f)}),
            std::vector<unsigned char>(6, 0));

  auto dir = temp_dir();
  ASSERT_TRUE(write_png_preview(dir / "preview.png", picture).has_value());
  auto back = read_image_file(dir / "preview.png");
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->width, 20);
  EXPECT_EQ(back->height, 10);
  // Index 4 is the red of the second pixel, the first one with the ordinary value; it comes back
  // as the stored byte divided by 255.
  EXPECT_FLOAT_EQ(back->rgba[4], 188.0f / 255.0f);
  EXPECT_EQ(back->rgba[3], 1.0f);  // no alpha channel in the file
  // An image without pixels is refused.
  EXPECT_FALSE(write_png_preview(dir / "empty.png", FloatImage{}).has_value());
  std::filesystem::remove_all(dir);
}

TEST(HostOverlay, OverlayDrawsThroughTheDrawSuiteAndAnswersThePen) {
  auto host = started();
  ASSERT_TRUE(host);
  ASSERT_EQ(host->overlay_create(), kOfxStatOK);
  ASSERT_EQ(host->overlay_action(kOfxInteractActionDraw), kOfxStatOK);
  // Creating the overlay draws nothing; the draw action records a colour first and then the lines
  // that use it.
  ASSERT_EQ(host->draw_calls().size(), 2u);
  EXPECT_EQ(host->draw_calls()[0].what, "colour");
  EXPECT_EQ(host->draw_calls()[1].primitive, kOfxDrawPrimitiveLines);
  EXPECT_EQ(host->draw_calls()[1].points.size(), 4u);
  OverlayArgs near;
  // Both pen positions share the same y, so only the distance in x decides whether the overlay
  // takes the event.
  near.pen_position = {11, 21};
  EXPECT_EQ(host->overlay_action(kOfxInteractActionPenDown, near), kOfxStatOK);
  OverlayArgs far;
  far.pen_position = {40, 21};
  // kOfxStatReplyDefault is no error: the overlay leaves the event to the host.
  EXPECT_EQ(host->overlay_action(kOfxInteractActionPenDown, far), kOfxStatReplyDefault);
  EXPECT_EQ(host->overlay_destroy(), kOfxStatOK);
  // After the overlay is destroyed the host has no interact left to send the action to.
  EXPECT_EQ(host->overlay_action(kOfxInteractActionDraw), kOfxStatErrBadHandle);
}

}  // namespace
