// The plug-in binary driven through a small in-memory host: entry points, dispatch and status
// mapping, the description, instance lifecycle and the parameter enabling rules.
#include "fake_host.hpp"

#include "platform/ofx/ofx_image_effect.h"
#include "platform/ofx/ofx_interact.h"
#include "platform/ofx/ofx_property.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>

#include <dlfcn.h>

namespace zelvik::test {
namespace {

const std::filesystem::path kBundle = ZELVIK_TEST_BUNDLE;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A private log directory for each test, so log records can be checked.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/zelvik-ofx-log-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    log_dir = dir_template;
    ::setenv("ZELVIK_LOG_DIR", log_dir.c_str(), 1);
    ::unsetenv("SPDLOG_LEVEL");
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(log_dir, ignored);
  }
  std::string log_text() const { return read_file(log_dir / "zelvik-ofx-host.log"); }

  std::filesystem::path log_dir;
  FakeHost host;
};

TEST_F(PluginTest, ExportsOnePluginRecord) {
  ASSERT_TRUE(host.load_plugin(kBundle));
  OfxPlugin* plugin = host.plugin();
  EXPECT_STREQ(plugin->pluginApi, "OfxImageEffectPluginAPI");
  EXPECT_EQ(plugin->apiVersion, 1);
  EXPECT_STREQ(plugin->pluginIdentifier, "org.zelvik.ZelvikOfx");
  EXPECT_EQ(plugin->pluginVersionMajor, 2u);
  EXPECT_EQ(plugin->pluginVersionMinor, 0u);
}

TEST(PluginBinary, CountAndIndex) {
  FakeHost host;
  ASSERT_TRUE(host.load_plugin(kBundle));
  // Through the plug-in's own exports, as a host finds them.
  const auto binary = kBundle / "Contents" / "Linux-x86-64" / "zelvik-ofx.ofx";
  void* handle = ::dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  auto count = reinterpret_cast<OfxGetNumberOfPluginsFn>(::dlsym(handle, "OfxGetNumberOfPlugins"));
  auto get = reinterpret_cast<OfxGetPluginFn>(::dlsym(handle, "OfxGetPlugin"));
  ASSERT_NE(count, nullptr);
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(count(), 1);
  EXPECT_NE(get(0), nullptr);
  EXPECT_EQ(get(1), nullptr);
  EXPECT_EQ(get(-1), nullptr);
  ::dlclose(handle);
}

TEST_F(PluginTest, ActionBeforeTheHostIsSetIsFatal) {
  ASSERT_TRUE(host.load_plugin(kBundle));
  EXPECT_EQ(host.call(kOfxActionLoad, nullptr), kOfxStatErrFatal);
  EXPECT_EQ(host.call(kOfxActionDescribe, host.descriptor.handle()), kOfxStatErrFatal);
  // A null host record does not count as a host.
  host.plugin()->setHost(nullptr);
  EXPECT_EQ(host.call(kOfxActionLoad, nullptr), kOfxStatErrFatal);
  EXPECT_TRUE(host.descriptor.props.props.empty());
}

TEST_F(PluginTest, UnhandledActionsGiveReplyDefault) {
  ASSERT_TRUE(host.load_plugin(kBundle));
  host.set_host();
  for (const char* action :
       {"OfxActionPurgeCaches", "OfxActionBeginInstanceChanged", "OfxImageEffectActionGetRegionOfDefinition",
        "OfxImageEffectActionIsIdentity", "ofxactionload", "OfxActionLoad ", "OfxActionLoadX", "OfxAction", ""}) {
    EXPECT_EQ(host.call(action, nullptr), kOfxStatReplyDefault) << action;
  }
  EXPECT_EQ(host.call(nullptr, nullptr), kOfxStatReplyDefault);
}

TEST_F(PluginTest, LaterHostRecordsAreIgnored) {
  ASSERT_TRUE(host.load_plugin(kBundle));
  host.set_host();
  // A host record without suites: were it used, describing would miss the property suite.
  OfxHost other{nullptr, [](OfxPropertySetHandle, const char*, int) -> const void* { return nullptr; }};
  host.plugin()->setHost(&other);
  EXPECT_EQ(host.describe(), kOfxStatOK);
}

TEST_F(PluginTest, WithheldSuitesGiveMissingHostFeature) {
  struct Case {
    const char* suite;
    bool describe_ok;
    bool describe_in_context_ok;
  };
  for (const Case c : {Case{kOfxPropertySuite, false, false}, Case{kOfxImageEffectSuite, false, false},
                       Case{kOfxParameterSuite, true, false}, Case{kOfxInteractSuite, true, true},
                       Case{"OfxDrawSuite", true, true}, Case{"NukeOfxCameraSuite", true, true}}) {
    FakeHost local;
    ASSERT_TRUE(local.load_plugin(kBundle));
    local.set_host();
    local.withheld_suites = {c.suite};
    EXPECT_EQ(local.describe(), c.describe_ok ? kOfxStatOK : kOfxStatErrMissingHostFeature) << c.suite;
    EXPECT_EQ(local.describe_in_context(), c.describe_in_context_ok ? kOfxStatOK : kOfxStatErrMissingHostFeature)
        << c.suite;
  }
}

TEST_F(PluginTest, WithoutTheParameterSuiteTheClipsAreStillDefined) {
  ASSERT_TRUE(host.load_plugin(kBundle));
  host.set_host();
  host.withheld_suites = {kOfxParameterSuite};
  EXPECT_EQ(host.describe_in_context(), kOfxStatErrMissingHostFeature);
  EXPECT_EQ(host.context_descriptor.clips.size(), 7u);
  EXPECT_TRUE(host.context_descriptor.params.params.empty());
}

TEST_F(PluginTest, HostStatusIsPassedThroughAndEarlierWritesStay) {
  ASSERT_TRUE(host.load_plugin(kBundle));
  host.set_host();
  host.hook = [](std::string_view call, std::string_view name) -> std::optional<OfxStatus> {
    if (call == "propSetString" && name == kOfxImageEffectPluginPropGrouping) return kOfxStatErrBadHandle;
    return std::nullopt;
  };
  EXPECT_EQ(host.describe(), kOfxStatErrBadHandle);
  EXPECT_EQ(host.descriptor.props.string_at(kOfxPropLabel), "Zelvik");
  EXPECT_FALSE(host.descriptor.props.find(kOfxImageEffectPropSupportedContexts));
}

TEST_F(PluginTest, FailedDescribeInContextKeepsParametersDefinedBeforeIt) {
  ASSERT_TRUE(host.load_plugin(kBundle));
  host.set_host();
  host.hook = [](std::string_view call, std::string_view name) -> std::optional<OfxStatus> {
    if (call == "paramDefine" && name == "usd.gain") return kOfxStatErrValue;
    return std::nullopt;
  };
  EXPECT_EQ(host.describe_in_context(), kOfxStatErrValue);
  const auto& params = host.context_descriptor.params.params;
  ASSERT_FALSE(params.empty());
  EXPECT_EQ(params.back()->name, "usd.reloadRevision");
}

TEST_F(PluginTest, ExceptionInsideAnActionIsFatalAndLogged) {
  ASSERT_TRUE(host.load_plugin(kBundle));
  host.set_host();
  ASSERT_EQ(host.action_load(), kOfxStatOK);
  host.hook = [](std::string_view call, std::string_view) -> std::optional<OfxStatus> {
    if (call == "paramDefine") throw std::runtime_error("host ran out of parameter slots");
    return std::nullopt;
  };
  EXPECT_EQ(host.describe_in_context(), kOfxStatErrFatal);
  host.hook = [](std::string_view call, std::string_view) -> std::optional<OfxStatus> {
    if (call == "getPropertySet") throw 42;
    return std::nullopt;
  };
  EXPECT_EQ(host.describe(), kOfxStatErrFatal);
  const std::string text = log_text();
  EXPECT_NE(text.find(" ERROR ofx::entry] main_entry: result=lensflare-ofx error: fatal error: unhandled "
                      "exception: host ran out of parameter slots\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("main_entry: result=lensflare-ofx error: fatal error: unhandled exception of unknown type"),
            std::string::npos)
      << text;
}

TEST_F(PluginTest, NullHandlesGiveBadHandle) {
  ASSERT_TRUE(host.start(kBundle));
  EXPECT_EQ(host.call(kOfxActionDescribe, nullptr), kOfxStatErrBadHandle);
  EXPECT_EQ(host.call(kOfxImageEffectActionDescribeInContext, host.context_descriptor.handle(), nullptr),
            kOfxStatErrBadHandle);
  EXPECT_EQ(host.call(kOfxActionInstanceChanged, host.instance->handle(), nullptr), kOfxStatErrBadHandle);
  EXPECT_EQ(host.call(kOfxImageEffectActionGetClipPreferences, host.instance->handle(), nullptr, nullptr),
            kOfxStatErrBadHandle);
  EXPECT_EQ(host.call(kOfxActionCreateInstance, nullptr), kOfxStatErrBadHandle);
  EXPECT_EQ(host.call(kOfxActionDestroyInstance, nullptr), kOfxStatErrBadHandle);
}

TEST_F(PluginTest, LoadLogsToTheHostLogFile) {
  ASSERT_TRUE(host.load_plugin(kBundle));
  host.set_host();
  ASSERT_EQ(host.action_load(), kOfxStatOK);
  ASSERT_EQ(host.describe(), kOfxStatOK);
  ASSERT_EQ(host.call(kOfxActionUnload, nullptr), kOfxStatOK);
  const std::string text = log_text();
  EXPECT_NE(text.find(" INFO  zelvik_ofx::plugins::zelvik::actions::load] loading\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" INFO  zelvik_ofx::plugins::zelvik::actions::describe] describing zelvik-ofx\n"),
            std::string::npos);
  EXPECT_NE(text.find("] unloading\n"), std::string::npos);
  // Debug records of the dispatch are below the default filter.
  EXPECT_EQ(text.find("main_entry: action="), std::string::npos);
  EXPECT_EQ(std::filesystem::status(log_dir / "zelvik-ofx-host.log").permissions() &
                (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

TEST_F(PluginTest, SecondLoadKeepsTheFirstLogger) {
  ASSERT_TRUE(host.load_plugin(kBundle));
  host.set_host();
  ASSERT_EQ(host.action_load(), kOfxStatOK);
  const auto second_dir = log_dir / "second";
  ::setenv("ZELVIK_LOG_DIR", second_dir.c_str(), 1);
  ASSERT_EQ(host.action_load(), kOfxStatOK);
  // The second set-up still creates its file, then drops it.
  EXPECT_TRUE(std::filesystem::exists(second_dir / "zelvik-ofx-host.log"));
  EXPECT_EQ(read_file(second_dir / "zelvik-ofx-host.log"), "");
  const std::string text = log_text();
  EXPECT_NE(text.find("] loading\n"), std::string::npos);
  EXPECT_NE(text.find("] loading\n", text.find("] loading\n") + 1), std::string::npos);
}

TEST_F(PluginTest, FilterVariableReplacesTheDefault) {
  ::setenv("SPDLOG_LEVEL", "error,ofx::entry=debug", 1);
  ASSERT_TRUE(host.load_plugin(kBundle));
  host.set_host();
  ASSERT_EQ(host.action_load(), kOfxStatOK);
  ASSERT_EQ(host.describe(), kOfxStatOK);
  const std::string text = log_text();
  EXPECT_EQ(text.find("] loading"), std::string::npos);
  EXPECT_NE(text.find(" DEBUG ofx::entry] main_entry: action=OfxActionDescribe\n"), std::string::npos) << text;
}

TEST_F(PluginTest, UnusableLogDirectoryFallsBackToStandardError) {
  const auto file = log_dir / "not-a-directory";
  std::ofstream(file) << "x";
  ::setenv("ZELVIK_LOG_DIR", file.c_str(), 1);
  ASSERT_TRUE(host.load_plugin(kBundle));
  host.set_host();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(host.action_load(), kOfxStatOK);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("] loading\n"), std::string::npos) << err;
  EXPECT_EQ(read_file(file), "x");
}

// ---- Description ----------------------------------------------------------------------------------

TEST_F(PluginTest, DescriptionMatchesTheGoldenFile) {
  ASSERT_TRUE(host.start(kBundle));
  auto actual = host.description_json();
  // The overlay entry is a pointer; only its presence is stable.
  const auto golden_path = std::filesystem::path(ZELVIK_TEST_DATA) / "description.json";
  if (std::getenv("ZELVIK_UPDATE_GOLDEN") != nullptr) std::ofstream(golden_path) << actual.dump(1) << "\n";
  const auto golden = nlohmann::ordered_json::parse(read_file(golden_path));
  ASSERT_EQ(actual["params"].size(), golden["params"].size());
  for (std::size_t i = 0; i < golden["params"].size(); ++i) {
    EXPECT_EQ(actual["params"][i], golden["params"][i]) << "parameter " << i;
  }
  EXPECT_EQ(actual["clips"], golden["clips"]);
  EXPECT_EQ(actual["effect"], golden["effect"]);
}

TEST_F(PluginTest, SevenClipsSixOptionalEachRgbaOrAlpha) {
  ASSERT_TRUE(host.start(kBundle));
  const auto& clips = host.context_descriptor.clips;
  ASSERT_EQ(clips.size(), 7u);
  const char* names[] = {"Output", "format", "drive", "iris", "dirtmap", "barrel", "occlusion"};
  for (std::size_t i = 0; i < clips.size(); ++i) {
    EXPECT_EQ(clips[i]->name, names[i]);
    EXPECT_EQ(clips[i]->props.string_at(kOfxImageEffectPropSupportedComponents, 0), "OfxImageComponentRGBA");
    EXPECT_EQ(clips[i]->props.string_at(kOfxImageEffectPropSupportedComponents, 1), "OfxImageComponentAlpha");
    EXPECT_EQ(clips[i]->props.int_at(kOfxImageClipPropOptional), i == 0 ? std::nullopt : std::optional<int>(1));
  }
}

TEST_F(PluginTest, FreshNodeDefaults) {
  ASSERT_TRUE(host.start(kBundle));
  struct Case {
    const char* name;
    std::vector<double> value;
  };
  const Case cases[] = {
      {"lightSource", {0}},          {"light0.enabled", {1}},      {"light1.enabled", {0}},
      {"light9.enabled", {0}},       {"light3.cursorXY", {0.3, 0.1}}, {"light0.cursorXY", {0.0, 0.1}},
      {"light0.color", {1, 1, 1}},   {"usd.projection", {1}},      {"usd.clampOcclusion", {1}},
      {"usd.maxLights", {10}},       {"usd.sourceColorSpace", {2}}, {"renderQuality", {1}},
      {"renderEngine", {0}},         {"outputColorSpace", {0}},    {"overwriteGhostCount", {0}},
      {"overwriteRenderQuality", {0}}, {"usd.reloadRevision", {0}}, {"ghostCount", {50}},
  };
  for (const auto& c : cases) {
    const Param* p = host.instance_param(c.name);
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(p->current_numbers(), c.value) << c.name;
  }
  EXPECT_EQ(host.instance_param("bakedLensSystemJson")->current_text(), "");
  EXPECT_EQ(host.instance_param("usd.rootPrim")->current_text(), "/");
}

TEST_F(PluginTest, ClipPreferencesSayWhetherOutputVaries) {
  ASSERT_TRUE(host.start(kBundle));
  for (auto [choice, varying] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{2, 1}, std::pair{7, 0}}) {
    host.set_value("lightSource", choice);
    PropSet out_args;
    EXPECT_EQ(host.call(kOfxImageEffectActionGetClipPreferences, host.instance->handle(), nullptr,
                        out_args.handle()),
              kOfxStatOK);
    EXPECT_EQ(out_args.int_at(kOfxImageEffectFrameVarying), varying) << choice;
    EXPECT_EQ(out_args.props.size(), 1u);
  }
}

// ---- Instance lifecycle ---------------------------------------------------------------------------

TEST_F(PluginTest, CreateAttachesAndDestroyReleasesTheRecord) {
  ASSERT_TRUE(host.start(kBundle));
  void* record = nullptr;
  ASSERT_EQ(host.instance->props.find(kOfxPropInstanceData) != nullptr, true);
  record = std::get<std::vector<void*>>(*host.instance->props.find(kOfxPropInstanceData)).at(0);
  EXPECT_NE(record, nullptr);
  EXPECT_EQ(host.destroy_instance(), kOfxStatOK);
}

TEST_F(PluginTest, CreateBeforeDescribeFails) {
  ASSERT_TRUE(host.load_plugin(kBundle));
  host.set_host();
  ASSERT_EQ(host.describe_in_context(), kOfxStatOK);
  EXPECT_EQ(host.create_instance(), kOfxStatErrUnknown);
  EXPECT_FALSE(host.instance->props.find(kOfxPropInstanceData));
  host.instance.reset();
}

TEST_F(PluginTest, RefusedInstanceDataIsReturnedAsTheHostStatus) {
  ASSERT_TRUE(host.load_plugin(kBundle));
  host.set_host();
  ASSERT_EQ(host.describe(), kOfxStatOK);
  ASSERT_EQ(host.describe_in_context(), kOfxStatOK);
  host.hook = [](std::string_view call, std::string_view name) -> std::optional<OfxStatus> {
    if (call == "propSetPointer" && name == kOfxPropInstanceData) return kOfxStatErrMemory;
    return std::nullopt;
  };
  EXPECT_EQ(host.create_instance(), kOfxStatErrMemory);
  host.hook = nullptr;
  host.instance.reset();
}

TEST_F(PluginTest, DestroyWithoutRecordSucceeds) {
  ASSERT_TRUE(host.start(kBundle));
  // A host whose instance lost the record: nothing to release.
  std::get<std::vector<void*>>(*host.instance->props.find(kOfxPropInstanceData)).at(0) = nullptr;
  EXPECT_EQ(host.destroy_instance(), kOfxStatOK);
}

TEST_F(PluginTest, ReloadAdvancesTheHiddenRevision) {
  ASSERT_TRUE(host.start(kBundle));
  for (double expected : {1, 2, 3}) {
    ASSERT_EQ(host.instance_changed("usd.reload"), kOfxStatOK);
    EXPECT_EQ(host.instance_param("usd.reloadRevision")->current_numbers(), std::vector<double>{expected});
  }
  host.set_value("usd.reloadRevision", std::numeric_limits<int>::max());
  ASSERT_EQ(host.instance_changed("usd.reload"), kOfxStatOK);
  EXPECT_EQ(host.instance_param("usd.reloadRevision")->current_numbers(), std::vector<double>{0});
  ASSERT_EQ(host.instance_changed("usd.reload"), kOfxStatOK);
  EXPECT_EQ(host.instance_param("usd.reloadRevision")->current_numbers(), std::vector<double>{1});
}

TEST_F(PluginTest, ChangesOfOtherParametersAndClipsSucceed) {
  ASSERT_TRUE(host.start(kBundle));
  for (const char* name : {"refreshBakedLens", "light0.strength", "drive", "no-such-thing"}) {
    EXPECT_EQ(host.instance_changed(name), kOfxStatOK) << name;
  }
  EXPECT_EQ(host.instance_param("usd.reloadRevision")->current_numbers(), std::vector<double>{0});
}

// ---- Enabling rules -------------------------------------------------------------------------------

using Names = std::set<std::string>;

Names light_fields(int first, int last, std::initializer_list<const char*> fields) {
  Names out;
  for (int i = first; i <= last; ++i) {
    for (const char* f : fields) out.insert("light" + std::to_string(i) + "." + f);
  }
  return out;
}

Names operator+(Names a, const Names& b) {
  a.insert(b.begin(), b.end());
  return a;
}
Names operator-(Names a, const Names& b) {
  for (const auto& n : b) a.erase(n);
  return a;
}

const Names kUsdAll = {"usd.scenePath", "usd.rootPrim", "usd.cameraPath", "usd.projection", "usd.useOcclusion",
                       "usd.clampOcclusion", "usd.geometricOcclusion", "usd.occlusionRadiusMultiplier",
                       "usd.occlusionSamples", "usd.untaggedOccluders", "usd.occlusionDefaultRadius",
                       "usd.filmbackFit", "usd.distortionModel", "usd.distortion1", "usd.distortion2",
                       "usd.distortionCentre", "usd.distortionNormalization", "usd.anamorphicSqueeze",
                       "usd.asymmetricDistortion", "usd.reload", "usd.gain", "usd.maxLights", "usd.timeMode",
                       "usd.ofxOrigin", "usd.timeCodeOrigin", "usd.hostFpsOverride", "usd.sourceColorSpace"};
const Names kUsdTime = {"usd.ofxOrigin", "usd.timeCodeOrigin", "usd.hostFpsOverride"};
const Names kUsdSmooth = {"usd.occlusionRadiusMultiplier", "usd.occlusionDefaultRadius", "usd.occlusionSamples"};
const Names kUsdCoefficients = {"usd.distortion1", "usd.distortion2", "usd.distortionCentre",
                                "usd.distortionNormalization"};
const Names kUsdAnamorphic = {"usd.anamorphicSqueeze", "usd.asymmetricDistortion"};
const Names kUsdCamera = {"usd.filmbackFit", "usd.distortionModel"};
// Disabled in USD mode with every USD default.
const Names kUsdDefaultOff = kUsdTime + kUsdSmooth + kUsdCoefficients + kUsdAnamorphic +
                             Names{"usd.clampOcclusion", "usd.untaggedOccluders"};
const Names kPixel = {"pixelDrivenZelvik.preview", "pixelDrivenZelvik.threshold",
                      "pixelDrivenZelvik.renderThreshold", "pixelDrivenZelvik.strength",
                      "pixelDrivenZelvik.area_weight", "pixelDrivenZelvik.maxLights",
                      "pixelDrivenZelvik.lightSizeMultiplier"};
const Names kShape = {"aperture.openingSize", "aperture.roundness", "aperture.blades", "aperture.rotation"};
const Names kApertureTexture = {"apertureTexture.scale", "apertureTexture.aspect", "apertureTexture.offset"};
const Names kDirt = {"dirtTexture.scale", "dirtTexture.aspect", "dirtTexture.offset"};
const Names kBarrel = {"barrelTexture.scale", "barrelTexture.aspect", "barrelTexture.offset"};
const Names kAnimation = {"surfaceSelect", "animationTarget", "animation.setParameter"};
const Names kOverrides = {"ghostCount", "renderQuality"};
const Names kSwitchedOff = kShape + kApertureTexture + kDirt + kBarrel + kAnimation + kOverrides;
const Names kPositions = {"screenPositionUnits", "cursorXY", "cursorZ"};
const Names kAllLights =
    light_fields(0, 9, {"enabled", "screenPositionUnits", "cursorXY", "cursorZ", "color", "strength", "useOcclusion"});
const Names kLaterLightPositions = light_fields(1, 9, {"screenPositionUnits", "cursorXY", "cursorZ"});

struct EnablingCase {
  const char* label;
  std::vector<std::pair<const char*, double>> changes;  // applied in order, each as a user edit
  Names disabled;                                       // every other value parameter is enabled
};

class EnablingTest : public PluginTest, public ::testing::WithParamInterface<EnablingCase> {};

TEST_P(EnablingTest, EnabledStatesFollowTheSettings) {
  const EnablingCase& c = GetParam();
  ASSERT_TRUE(host.start(kBundle));
  for (const auto& [name, value] : c.changes) ASSERT_EQ(host.change(name, value), kOfxStatOK) << name;
  for (const auto& param : host.instance->params.params) {
    if (param->type == kOfxParamTypeGroup) {
      EXPECT_FALSE(param->props.find(kOfxParamPropEnabled)) << param->name;
      continue;
    }
    EXPECT_EQ(host.enabled(param->name), !c.disabled.contains(param->name)) << param->name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, EnablingTest,
    ::testing::Values(
        EnablingCase{"FreshNode", {}, kUsdAll + kPixel + kSwitchedOff + kLaterLightPositions},
        EnablingCase{"PixelDriven", {{"lightSource", 1}}, kUsdAll + kSwitchedOff + kAllLights},
        EnablingCase{"UsdDefaults", {{"lightSource", 2}}, kUsdDefaultOff + kPixel + kSwitchedOff + kAllLights},
        EnablingCase{"UsdLensProjection",
                     {{"lightSource", 2}, {"usd.projection", 0}, {"usd.distortionModel", 2}},
                     kUsdDefaultOff + kUsdCamera + kPixel + kSwitchedOff + kAllLights},
        EnablingCase{"UsdLensProjectionWithOcclusion",
                     {{"lightSource", 2}, {"usd.projection", 0}, {"usd.distortionModel", 2}, {"usd.useOcclusion", 1}},
                     kUsdDefaultOff - kUsdCoefficients - kUsdAnamorphic - Names{"usd.clampOcclusion"} + kPixel +
                         kSwitchedOff + kAllLights},
        EnablingCase{"UsdSpherical",
                     {{"lightSource", 2}, {"usd.distortionModel", 1}},
                     kUsdDefaultOff - kUsdCoefficients + kPixel + kSwitchedOff + kAllLights},
        EnablingCase{"UsdHard",
                     {{"lightSource", 2}, {"usd.geometricOcclusion", 1}},
                     kUsdDefaultOff - Names{"usd.untaggedOccluders"} + kPixel + kSwitchedOff + kAllLights},
        EnablingCase{"UsdSmoothAndRates",
                     {{"lightSource", 2}, {"usd.geometricOcclusion", 2}, {"usd.timeMode", 1}},
                     kUsdDefaultOff - kUsdSmooth - kUsdTime - Names{"usd.untaggedOccluders"} + kPixel + kSwitchedOff +
                         kAllLights},
        EnablingCase{"UsdSettingsIgnoredInManualMode",
                     {{"usd.geometricOcclusion", 2}, {"usd.timeMode", 1}, {"usd.useOcclusion", 1},
                      {"usd.distortionModel", 2}},
                     kUsdAll + kPixel + kSwitchedOff + kLaterLightPositions},
        EnablingCase{"ApertureShape",
                     {{"overwriteAperture", 1}},
                     kUsdAll + kPixel + kSwitchedOff - kShape + kLaterLightPositions},
        EnablingCase{"ApertureTextureWins",
                     {{"overwriteAperture", 1}, {"apertureTexture.enabled", 1}},
                     kUsdAll + kPixel + kSwitchedOff - kApertureTexture + kLaterLightPositions},
        EnablingCase{"ApertureTextureAlone",
                     {{"apertureTexture.enabled", 1}},
                     kUsdAll + kPixel + kSwitchedOff - kApertureTexture + kLaterLightPositions},
        EnablingCase{"Switches",
                     {{"overwriteGhostCount", 1}, {"overwriteRenderQuality", 1}, {"animation.enabled", 1},
                      {"dirtTexture.enabled", 1}, {"barrelTexture.enabled", 1}},
                     kUsdAll + kPixel + kShape + kApertureTexture + kLaterLightPositions},
        EnablingCase{"LightSwitchedOnAndOff",
                     {{"light3.enabled", 1}, {"light0.enabled", 0}},
                     kUsdAll + kPixel + kSwitchedOff + kLaterLightPositions -
                         light_fields(3, 3, {"screenPositionUnits", "cursorXY", "cursorZ"}) +
                         light_fields(0, 0, {"screenPositionUnits", "cursorXY", "cursorZ"})},
        EnablingCase{"BackToManual",
                     {{"lightSource", 2}, {"lightSource", 0}},
                     kUsdAll + kPixel + kSwitchedOff + kLaterLightPositions}),
    [](const ::testing::TestParamInfo<EnablingCase>& info) { return std::string(info.param.label); });

TEST_F(PluginTest, InvalidLightSourceFailsAndChangesNothing) {
  ASSERT_TRUE(host.start(kBundle));
  EXPECT_EQ(host.change("lightSource", 3), kOfxStatFailed);
  EXPECT_FALSE(host.enabled("usd.scenePath"));
  EXPECT_TRUE(host.enabled("light0.cursorXY"));
  const std::string text = log_text();
  EXPECT_NE(text.find("main_entry: result=lensflare-ofx error: invalid light source choice: 3\n"),
            std::string::npos)
      << text;
}

TEST_F(PluginTest, EnablingStopsAtTheFirstFailingCall) {
  ASSERT_TRUE(host.start(kBundle));
  host.hook = [](std::string_view call, std::string_view name) -> std::optional<OfxStatus> {
    if (call == "paramGetHandle" && name == "usd.gain") return kOfxStatErrBadHandle;
    return std::nullopt;
  };
  EXPECT_EQ(host.change("lightSource", 2), kOfxStatErrBadHandle);
  EXPECT_TRUE(host.enabled("usd.reload"));
  EXPECT_FALSE(host.enabled("usd.maxLights"));
  EXPECT_TRUE(host.enabled("light0.cursorXY"));
}

}  // namespace
}  // namespace zelvik::test
