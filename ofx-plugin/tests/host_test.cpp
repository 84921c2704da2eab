// The plug-in bundle driven through the project's OpenFX test host, the way a compositing host
// loads and uses it: dispatch, description, instance lifecycle, logging and enabling rules.
#include "tools/ofx-host/src/host.h"
#include "ofx-plugin/plugins/zelvik/data.hpp"
#include "test_support.hpp"

#include "platform/ofx/ofx_image_effect.h"
#include "platform/ofx/ofx_interact.h"
#include "platform/ofx/ofx_property.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>

namespace zelvik::test {
namespace {

using ofx_host::Host;
using ofx_host::HostOptions;

// Each test runs in a process of its own, with a fresh plug-in.
class HostTest : public LogDirTest {
 protected:
  // The host is destroyed before the base fixture tears down, so whatever the plug-in does while
  // it closes still happens under the set-up that the base class made.
  void TearDown() override {
    host.reset();
    LogDirTest::TearDown();
  }
  // Opening sends no load or describe action, which lets a test change environment variables,
  // options or withheld suites first and then call each action itself.
  void open(HostOptions options = {}) {
    auto opened = Host::open(kBundle, std::move(options));
    ASSERT_TRUE(opened) << opened.error().message;
    host = std::move(*opened);
  }
  // For tests that need a living instance: after this, host->instance() and the parameters can be
  // used.
  void start() {
    open();
    ASSERT_EQ(host->start(), kOfxStatOK);
  }
  // Reads the whole file anew on each call, so the text holds the records of all actions so far,
  // not just those of the last one.
  std::string log_text() const { return read_file(log_dir / "zelvik-ofx-host.log"); }
  std::vector<double> numbers(const char* name) const { return host->param(name)->numbers; }
  // Acts like a user edit: the value is stored first, then the instance-changed action lets the
  // plug-in react to it. The value is repeated for each component the parameter has now, so a
  // two-component parameter changed to 1 becomes {1, 1}. EXPECT_TRUE is needed because the ASSERT
  // macros work only in functions that return void.
  OfxStatus change(const char* name, double value) {
    std::vector<double> values(host->param(name)->numbers.size(), value);
    EXPECT_TRUE(host->set_param_numbers(name, values)) << name;
    return host->instance_changed(name);
  }

  // Null until open() has succeeded, so a test must call open() or start() before it uses this.
  std::unique_ptr<Host> host;
};

// ---- Entry points and dispatch
// ----------------------------------------------------------------------

TEST_F(HostTest, OnePluginRecord) {
  open();
  EXPECT_EQ(host->plugin_count(), 1);
  EXPECT_STREQ(host->plugin().pluginApi, "OfxImageEffectPluginAPI");
  EXPECT_EQ(host->plugin().apiVersion, 1);
  EXPECT_STREQ(host->plugin().pluginIdentifier, "org.zelvik.ZelvikOfx");
  EXPECT_EQ(host->plugin().pluginVersionMajor, 2u);
  EXPECT_EQ(host->plugin().pluginVersionMinor, 0u);
  // The last argument asks for a second plug-in record, which a count of one rules out, so the
  // open has to fail.
  EXPECT_FALSE(Host::open(kBundle, {}, 1));
}

// The early fatal replies must leave no lasting mark: once the host is set, the same two actions
// succeed on the same open plug-in.
TEST_F(HostTest, ActionBeforeTheHostIsSetIsFatal) {
  HostOptions options;
  options.set_host_on_open = false;
  open(options);
  EXPECT_EQ(host->load(), kOfxStatErrFatal);
  EXPECT_EQ(host->describe(), kOfxStatErrFatal);
  // Nothing was done: no suite was asked for.
  EXPECT_TRUE(host->suite_requests.empty());
  host->set_host();
  EXPECT_EQ(host->load(), kOfxStatOK);
  EXPECT_EQ(host->describe(), kOfxStatOK);
}

// Action names must match as a whole and by case: a lower-case name, a trailing space, an extra
// letter and the empty string all count as unknown. The null argument sets also show that an
// unknown action gets the default reply, not a bad-handle error.
TEST_F(HostTest, UnhandledActionsGiveReplyDefault) {
  start();
  for (const char* action :
       {"OfxActionPurgeCaches", "OfxActionBeginInstanceChanged",
        "OfxImageEffectActionGetRegionOfDefinition", "OfxImageEffectActionIsIdentity",
        "ofxactionload", "OfxActionLoad ", "OfxActionLoadX", ""}) {
    EXPECT_EQ(host->call_action(action, host->instance(), nullptr, nullptr), kOfxStatReplyDefault)
        << action;
  }
}

TEST_F(HostTest, EveryActionAsksForTheSixSuites) {
  open();
  ASSERT_EQ(host->load(), kOfxStatOK);
  // A set, because a suite may be asked for more than once; the test pins down which suites are
  // requested, not how often or in what order. The version, in contrast, is checked on every
  // single request.
  std::set<std::string> asked;
  for (const auto& r : host->suite_requests) {
    EXPECT_EQ(r.version, 1) << r.name;
    asked.insert(r.name);
  }
  EXPECT_EQ(asked,
            (std::set<std::string>{"OfxPropertySuite", "OfxImageEffectSuite", "OfxParameterSuite",
                                   "OfxInteractSuite", "OfxDrawSuite", "NukeOfxCameraSuite"}));
}

TEST_F(HostTest, WithheldRequiredSuiteGivesMissingHostFeature) {
  struct Case {
    const char* suite;
    OfxStatus describe;
    OfxStatus describe_in_context;
  };
  // Three groups of outcome: without the property or image effect suite both actions fail, without
  // the parameter suite only describe-in-context fails, and without any of the last three both
  // still succeed, so those must stay optional for description.
  const Case c[] = {
      {kOfxPropertySuite, kOfxStatErrMissingHostFeature, kOfxStatErrMissingHostFeature},
      {kOfxImageEffectSuite, kOfxStatErrMissingHostFeature, kOfxStatErrMissingHostFeature},
      {kOfxParameterSuite, kOfxStatOK, kOfxStatErrMissingHostFeature},
      {kOfxInteractSuite, kOfxStatOK, kOfxStatOK},
      {"OfxDrawSuite", kOfxStatOK, kOfxStatOK},
      {"NukeOfxCameraSuite", kOfxStatOK, kOfxStatOK}};
  open();
  // The load above ran with every suite on offer. The expected failures can only come about if the
  // plug-in asks for its suites again on each action instead of keeping what it got at load.
  ASSERT_EQ(host->load(), kOfxStatOK);
  // One host process, one plug-in: each case withholds one suite for its own actions.
  for (const Case& one : c) {
    // The assignment replaces the list, so the suite withheld by the previous case is on offer
    // again and exactly one is withheld at a time.
    host->options().withheld_suites = {one.suite};
    EXPECT_EQ(host->describe(), one.describe) << one.suite;
    EXPECT_EQ(host->describe_in_context(), one.describe_in_context) << one.suite;
  }
  // The log now covers all six cases; the message searched for comes from the describe-in-context
  // call that ran without the parameter suite.
  const std::string text = log_text();
  EXPECT_NE(
      text.find(
          " ERROR ofx::entry] main_entry: result=lensflare-ofx error: OFX error: host does not "
          "provide the parameter suite\n"),
      std::string::npos)
      << text;
}

// Describe, create and destroy get a null handle. The other three get a valid handle but null
// argument sets, so a good handle alone is not enough for them. Every case must end in the same
// status and not in a crash.
TEST_F(HostTest, NullArgumentsGiveBadHandle) {
  start();
  EXPECT_EQ(host->call_action(kOfxActionDescribe, nullptr, nullptr, nullptr), kOfxStatErrBadHandle);
  EXPECT_EQ(host->call_action(kOfxImageEffectActionDescribeInContext, host->context_descriptor(),
                              nullptr, nullptr),
            kOfxStatErrBadHandle);
  EXPECT_EQ(host->call_action(kOfxActionInstanceChanged, host->instance(), nullptr, nullptr),
            kOfxStatErrBadHandle);
  EXPECT_EQ(host->call_action(kOfxImageEffectActionGetClipPreferences, host->instance(), nullptr,
                              nullptr),
            kOfxStatErrBadHandle);
  EXPECT_EQ(host->call_action(kOfxActionCreateInstance, nullptr, nullptr, nullptr),
            kOfxStatErrBadHandle);
  EXPECT_EQ(host->call_action(kOfxActionDestroyInstance, nullptr, nullptr, nullptr),
            kOfxStatErrBadHandle);
}

// ---- Logging
// ------------------------------------------------------------------------------------------

TEST_F(HostTest, RecordsGoToTheHostLogFile) {
  open();
  ASSERT_EQ(host->load(), kOfxStatOK);
  ASSERT_EQ(host->describe(), kOfxStatOK);
  ASSERT_EQ(host->unload(), kOfxStatOK);
  // Read only after the unload, so that the unloading record is in the text as well.
  const std::string text = log_text();
  EXPECT_NE(text.find(" INFO  zelvik_ofx::plugins::zelvik::actions::load] loading\n"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find(" INFO  zelvik_ofx::plugins::zelvik::actions::describe] describing zelvik-ofx\n"),
      std::string::npos);
  EXPECT_NE(text.find("] unloading\n"), std::string::npos);
  // Dispatch records are debug records, below the default filter.
  EXPECT_EQ(text.find("main_entry: action="), std::string::npos);
  const auto perms = std::filesystem::status(log_dir / "zelvik-ofx-host.log").permissions();
  // The mask keeps only the group and other bits: mode 0600 leaves nothing, while 0640 would leave
  // the group read bit and fail.
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

// Something other than a file of the user's at the host log's path (here a FIFO, which an
// ordinary open would wait on for good) is left alone: the load goes on and the records go to
// standard error, after one warning that says why.
TEST_F(HostTest, AFifoAtTheLogPathHoldsNothingUp) {
  const auto fifo = log_dir / "zelvik-ofx-host.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::alarm(20);  // ends the test instead of hanging it
  const auto captured = log_dir / "stderr.txt";
  // Pushes out anything still buffered, so that it reaches the real standard error and not the
  // capture file.
  std::fflush(stderr);
  // Keeps a second descriptor for the real standard error, the only way back to it once descriptor
  // 2 has been replaced.
  const int saved = ::dup(2);
  // The leading :: matters here, since a plain open would find the fixture's own open() instead of
  // the system call.
  const int into = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(into, 0);
  ::dup2(into, 2);
  ::close(into);
  open();
  // The status is only stored here and checked further down. An assertion that returned at this
  // point would leave standard error redirected and the alarm still running.
  const OfxStatus loaded = host->load();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::alarm(0);
  EXPECT_EQ(loaded, kOfxStatOK);
  const std::string err = read_file(captured);
  EXPECT_NE(err.find("WARN  zelvik_core::util::log] Not logging to " + fifo.string() + ": " +
                     fifo.string() + " is a FIFO; records go to standard error instead\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" INFO  zelvik_ofx::plugins::zelvik::actions::load] loading\n"),
            std::string::npos)
      << err;
  // Shows that the FIFO was not deleted and replaced by a regular log file.
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

TEST_F(HostTest, SecondLoadKeepsTheFirstLogger) {
  open();
  ASSERT_EQ(host->load(), kOfxStatOK);
  // Neither of the two directory levels exists yet, so the second set-up has to create both.
  const auto second_dir = log_dir / "second" / "logs";
  ::setenv("ZELVIK_LOG_DIR", second_dir.c_str(), 1);
  ASSERT_EQ(host->load(), kOfxStatOK);
  // The second set-up still creates its directory and file, then drops them.
  EXPECT_TRUE(std::filesystem::exists(second_dir / "zelvik-ofx-host.log"));
  // Empty, because the records of the second load still go through the logger that the first load
  // installed.
  EXPECT_EQ(read_file(second_dir / "zelvik-ofx-host.log"), "");
  const std::string text = log_text();
  // Two separate hits are needed in the first file. The second search starts one character after
  // the first hit, so it cannot find the same record again.
  const auto first = text.find("] loading\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(text.find("] loading\n", first + 1), std::string::npos);
}

// The filter has a general level and one for a single target: "error" hides the loading record,
// which is at info level, while "ofx::entry=debug" lets through the dispatch record that the
// default filter drops. The variable is set before the load because the logger is set up there and
// then kept.
TEST_F(HostTest, FilterVariableReplacesTheDefault) {
  ::setenv("ZELVIK_LOG", "error,ofx::entry=debug", 1);
  open();
  ASSERT_EQ(host->load(), kOfxStatOK);
  ASSERT_EQ(host->describe(), kOfxStatOK);
  const std::string text = log_text();
  EXPECT_EQ(text.find("] loading"), std::string::npos);
  EXPECT_NE(text.find(" DEBUG ofx::entry] main_entry: action=OfxActionDescribe\n"),
            std::string::npos)
      << text;
}

TEST_F(HostTest, UnusableLogDirectoryFallsBackToStandardError) {
  // A regular file where the log directory should be: no log file can be created below it. Its
  // single byte is checked at the end to show that the fallback did not overwrite it.
  const auto file = log_dir / "not-a-directory";
  std::ofstream(file) << "x";
  ::setenv("ZELVIK_LOG_DIR", file.c_str(), 1);
  open();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(host->load(), kOfxStatOK);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("] loading\n"), std::string::npos) << err;
  EXPECT_EQ(read_file(file), "x");
}

// With all three directory variables unset, only HOME is left to decide the place, and the data
// directory becomes .local/share below it. The home folder does not exist beforehand, so the whole
// path has to be created during the load.
TEST_F(HostTest, LogFileUnderTheDataDirectory) {
  ::unsetenv("ZELVIK_LOG_DIR");
  ::unsetenv("ZELVIK_APP_DIR");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", (log_dir / "home").c_str(), 1);
  open();
  ASSERT_EQ(host->load(), kOfxStatOK);
  const auto path =
      log_dir / "home" / ".local" / "share" / "ZelvikStudio" / "logs" / "zelvik-ofx-host.log";
  EXPECT_NE(read_file(path).find("] loading\n"), std::string::npos);
}

// ---- Description
// --------------------------------------------------------------------------------------

TEST_F(HostTest, DescriptionMatchesTheGoldenFile) {
  start();
  const auto actual = host->description();
  const auto golden_path = std::filesystem::path(ZELVIK_TEST_DATA) / "description.json";
  // With the variable set, the golden file is rewritten first and then read back, so such a run
  // compares the description with itself and passes. What changed can then be seen only by
  // comparing the golden file with its earlier content. The temporary stream closes at the end of
  // the statement, so the parse below reads a complete file.
  if (std::getenv("ZELVIK_UPDATE_GOLDEN") != nullptr)
    std::ofstream(golden_path) << actual.dump(1) << "\n";
  const auto golden = nlohmann::ordered_json::parse(read_file(golden_path));
  // Stops the test when the counts differ, since the loop below uses the golden count to index
  // both arrays.
  ASSERT_EQ(actual["params"].size(), golden["params"].size());
  // Parameters are compared one at a time and by position, so a failure names one index, and a
  // mere change of order fails too.
  for (std::size_t i = 0; i < golden["params"].size(); ++i) {
    EXPECT_EQ(actual["params"][i], golden["params"][i]) << "parameter " << i;
  }
  EXPECT_EQ(actual["clips"], golden["clips"]);
  EXPECT_EQ(actual["effect"], golden["effect"]);
  EXPECT_EQ(actual["plugin"], golden["plugin"]);
}

TEST_F(HostTest, SevenClipsSixOptionalEachRgbaOrAlpha) {
  start();
  const auto clips = host->description()["clips"];
  ASSERT_EQ(clips.size(), 7u);
  const char* names[] = {"Output", "format", "drive", "iris", "dirtmap", "barrel", "occlusion"};
  for (std::size_t i = 0; i < clips.size(); ++i) {
    EXPECT_EQ(clips[i]["name"], names[i]);
    // Index 0 is Output, the one clip that must be connected; the six inputs after it may stay
    // empty.
    EXPECT_EQ(clips[i]["optional"], i != 0);
    EXPECT_EQ(clips[i]["supported_components"],
              nlohmann::ordered_json::array({"OfxImageComponentRGBA", "OfxImageComponentAlpha"}));
  }
}

TEST_F(HostTest, FreshNodeValues) {
  start();
  struct Case {
    const char* name;
    std::vector<double> value;
  };
  // Whole vectors are compared, so the number of components counts too. The comparison is exact: a
  // default for light3 computed as 3 * 0.1 gives 0.30000000000000004 and would not equal the 0.3
  // here.
  const Case cases[] = {
      {"lightSource", {0}},
      {"light0.enabled", {1}},
      {"light1.enabled", {0}},
      {"light9.enabled", {0}},
      {"light3.cursorXY", {0.3, 0.1}},
      {"light0.cursorXY", {0.0, 0.1}},
      {"light0.color", {1, 1, 1}},
      {"usd.projection", {1}},
      {"usd.clampOcclusion", {1}},
      {"usd.maxLights", {10}},
      {"usd.sourceColorSpace", {2}},
      {"renderQuality", {1}},
      {"renderEngine", {0}},
      {"outputColorSpace", {0}},
      {"overwriteGhostCount", {0}},
      {"overwriteRenderQuality", {0}},
      {"usd.reloadRevision", {0}},
      {"pixelDrivenZelvik.threshold", {100}},
  };
  for (const auto& c : cases) EXPECT_EQ(numbers(c.name), c.value) << c.name;
  EXPECT_EQ(host->param("bakedLensSystemJson")->text, "");
  EXPECT_EQ(host->param("usd.rootPrim")->text, "/");
}

// Only choice 2, the USD light source, makes the output vary from frame to frame. The out-of-range
// choices 7 and -1 are not an error for this action: it replies OK and reports 0.
TEST_F(HostTest, ClipPreferencesSayWhetherOutputVaries) {
  start();
  for (auto [choice, varying] :
       {std::pair{0, 0}, std::pair{1, 0}, std::pair{2, 1}, std::pair{7, 0}, std::pair{-1, 0}}) {
    // Not done through change(), because that also sends the instance-changed action, which fails
    // for an invalid choice such as the 3 in InvalidLightSourceFailsAndChangesNothing.
    ASSERT_TRUE(host->set_param_numbers("lightSource", {static_cast<double>(choice)}));
    // Starts at a value that no case expects, so a call that never writes the result is noticed.
    int frame_varying = -1;
    EXPECT_EQ(host->clip_preferences(&frame_varying), kOfxStatOK) << choice;
    EXPECT_EQ(frame_varying, varying) << choice;
  }
}

// ---- Instance lifecycle
// -------------------------------------------------------------------------------

TEST_F(HostTest, CreateAttachesARecordWithTheBundlePath) {
  start();
  // The plug-in keeps its own record behind this untyped pointer. The casts below hold only while
  // the test and the bundle are built with the same definition of InstanceData.
  void* record = host->instance()->props.get_pointer(kOfxPropInstanceData);
  ASSERT_NE(record, nullptr);
  // The bundle directory comes from the effect descriptor, byte for byte.
  EXPECT_EQ(static_cast<ofx_plugin::InstanceData*>(record)->bundle_path, kBundle);
  EXPECT_FALSE(static_cast<ofx_plugin::InstanceData*>(record)->usd_state.reload_requested);
  // The button action only raises the flag in the record; the pointer taken before it stays valid,
  // so the record is changed in place and not replaced.
  ASSERT_EQ(host->instance_changed("usd.reload"), kOfxStatOK);
  EXPECT_TRUE(static_cast<ofx_plugin::InstanceData*>(record)->usd_state.reload_requested);
  EXPECT_EQ(host->destroy_instance(), kOfxStatOK);
}

TEST_F(HostTest, ReloadAdvancesTheHiddenRevision) {
  start();
  // The value is stored as a parameter and read back by each reload, so three reloads in a row
  // give 1, 2 and 3.
  for (double expected : {1, 2, 3}) {
    ASSERT_EQ(host->instance_changed("usd.reload"), kOfxStatOK);
    EXPECT_EQ(numbers("usd.reloadRevision"), std::vector<double>{expected});
  }
  // At the largest int, adding one would overflow, which is undefined for signed numbers; the
  // revision has to start over at 0 and then count on to 1.
  ASSERT_TRUE(host->set_param_numbers("usd.reloadRevision",
                                      {static_cast<double>(std::numeric_limits<int>::max())}));
  ASSERT_EQ(host->instance_changed("usd.reload"), kOfxStatOK);
  EXPECT_EQ(numbers("usd.reloadRevision"), std::vector<double>{0});
  ASSERT_EQ(host->instance_changed("usd.reload"), kOfxStatOK);
  EXPECT_EQ(numbers("usd.reloadRevision"), std::vector<double>{1});
  // A negative revision counts as 0 before the step, so -4 becomes 1 and not -3.
  ASSERT_TRUE(host->set_param_numbers("usd.reloadRevision", {-4}));
  ASSERT_EQ(host->instance_changed("usd.reload"), kOfxStatOK);
  EXPECT_EQ(numbers("usd.reloadRevision"), std::vector<double>{1});
}

// A name the plug-in does not know, a clip change and a change caused by time are all accepted
// with OK, and none of them may count as a reload.
TEST_F(HostTest, OtherChangesLeaveTheRevisionAlone) {
  start();
  for (const char* name : {"refreshBakedLens", "light0.strength", "no-such-thing"}) {
    EXPECT_EQ(host->instance_changed(name), kOfxStatOK) << name;
  }
  EXPECT_EQ(host->instance_changed("drive", kOfxTypeClip), kOfxStatOK);
  EXPECT_EQ(host->instance_changed("usd.gain", kOfxTypeParameter, kOfxChangeTime, 12), kOfxStatOK);
  EXPECT_EQ(numbers("usd.reloadRevision"), std::vector<double>{0});
}

// ---- Enabling rules
// -----------------------------------------------------------------------------------

using Names = std::set<std::string>;

// Both ends are included: light_fields(3, 3, {"cursorXY"}) gives just light3.cursorXY, and a range
// of 0 to 9 covers ten lights.
Names light_fields(int first, int last, std::initializer_list<const char*> fields) {
  Names out;
  for (int i = first; i <= last; ++i) {
    for (const char* f : fields) out.insert("light" + std::to_string(i) + "." + f);
  }
  return out;
}
// Union: a name found in both sets is kept once. Names is an alias for a standard type, so this
// operator is found through the enclosing namespace and has to be declared before the constants
// that use it.
Names operator+(Names a, const Names& b) {
  a.insert(b.begin(), b.end());
  return a;
}
// Names missing from the left side are ignored. It has the same precedence as +, so chains run
// from left to right: a - b + c puts back any name of b that is also in c.
Names operator-(Names a, const Names& b) {
  for (const auto& n : b) a.erase(n);
  return a;
}

// The later constants are computed from the earlier ones during start-up, in the order they are
// written, so a set must stay below the sets it is built from. usd.reloadRevision is left out on
// purpose of these lists: the cases expect it to be enabled in every mode.
const Names kUsdAll = {"usd.scenePath",
                       "usd.rootPrim",
                       "usd.cameraPath",
                       "usd.projection",
                       "usd.useOcclusion",
                       "usd.clampOcclusion",
                       "usd.geometricOcclusion",
                       "usd.occlusionRadiusMultiplier",
                       "usd.occlusionSamples",
                       "usd.untaggedOccluders",
                       "usd.occlusionDefaultRadius",
                       "usd.filmbackFit",
                       "usd.distortionModel",
                       "usd.distortion1",
                       "usd.distortion2",
                       "usd.distortionCentre",
                       "usd.distortionNormalization",
                       "usd.anamorphicSqueeze",
                       "usd.asymmetricDistortion",
                       "usd.reload",
                       "usd.gain",
                       "usd.maxLights",
                       "usd.timeMode",
                       "usd.ofxOrigin",
                       "usd.timeCodeOrigin",
                       "usd.hostFpsOverride",
                       "usd.sourceColorSpace"};
// Enabled only in USD mode with usd.timeMode at 1.
const Names kUsdTime = {"usd.ofxOrigin", "usd.timeCodeOrigin", "usd.hostFpsOverride"};
// Enabled only in USD mode with usd.geometricOcclusion at 2; the setting 1 frees just
// usd.untaggedOccluders.
const Names kUsdSmooth = {"usd.occlusionRadiusMultiplier", "usd.occlusionDefaultRadius",
                          "usd.occlusionSamples"};
// In USD mode these need a distortion model of 1 or 2 and, in addition, a use for the camera:
// either usd.projection at 1 or usd.useOcclusion switched on.
const Names kUsdCoefficients = {"usd.distortion1", "usd.distortion2", "usd.distortionCentre",
                                "usd.distortionNormalization"};
// Narrower than the coefficients: distortion model 1 leaves these two disabled, and model 2
// enables them.
const Names kUsdAnamorphic = {"usd.anamorphicSqueeze", "usd.asymmetricDistortion"};
// Enabled under the USD defaults, where usd.projection is 1. They go off when the projection is 0,
// unless usd.useOcclusion still needs the camera.
const Names kUsdCamera = {"usd.filmbackFit", "usd.distortionModel"};
// Disabled in USD mode while every USD parameter has its default.
const Names kUsdDefaultOff = kUsdTime + kUsdSmooth + kUsdCoefficients + kUsdAnamorphic +
                             Names{"usd.clampOcclusion", "usd.untaggedOccluders"};
// Enabled only while lightSource is 1.
const Names kPixel = {"pixelDrivenZelvik.preview",
                      "pixelDrivenZelvik.threshold",
                      "pixelDrivenZelvik.renderThreshold",
                      "pixelDrivenZelvik.strength",
                      "pixelDrivenZelvik.area_weight",
                      "pixelDrivenZelvik.maxLights",
                      "pixelDrivenZelvik.lightSizeMultiplier"};
// Needs overwriteAperture, but an enabled aperture texture takes precedence and disables these
// again.
const Names kShape = {"aperture.openingSize", "aperture.roundness", "aperture.blades",
                      "aperture.rotation"};
// Follows apertureTexture.enabled alone, whatever overwriteAperture says.
const Names kApertureTexture = {"apertureTexture.scale", "apertureTexture.aspect",
                                "apertureTexture.offset"};
const Names kDirt = {"dirtTexture.scale", "dirtTexture.aspect", "dirtTexture.offset"};
const Names kBarrel = {"barrelTexture.scale", "barrelTexture.aspect", "barrelTexture.offset"};
const Names kAnimation = {"surfaceSelect", "animationTarget", "animation.setParameter"};
const Names kOverrides = {"ghostCount", "renderQuality"};
// Each of these groups waits for a switch of its own that is off on a fresh node, so the cases for
// all three light sources include the whole set.
const Names kSwitchedOff = kShape + kApertureTexture + kDirt + kBarrel + kAnimation + kOverrides;
// Outside manual mode every field of every light is disabled, even the enabled switches
// themselves.
const Names kAllLights = light_fields(
    0, 9,
    {"enabled", "screenPositionUnits", "cursorXY", "cursorZ", "color", "strength", "useOcclusion"});
// In manual mode a switched-off light loses only its position fields; its colour and strength stay
// editable. Light 0 is missing here because it is on by default.
const Names kLaterLightPositions =
    light_fields(1, 9, {"screenPositionUnits", "cursorXY", "cursorZ"});
// The state in manual mode, lightSource 0, from which most of the cases add or subtract names.
const Names kFreshNode = kUsdAll + kPixel + kSwitchedOff + kLaterLightPositions;

struct EnablingCase {
  const char* label;
  std::vector<std::pair<const char*, double>> changes;  // applied in order, each as a user edit
  Names disabled;                                       // every other value parameter is enabled
};

// WithParamInterface adds just the parameter to HostTest. TestWithParam would bring in a second
// copy of the gtest base class.
class EnablingTest : public HostTest, public ::testing::WithParamInterface<EnablingCase> {};

TEST_P(EnablingTest, EnabledStatesFollowTheSettings) {
  const EnablingCase& c = GetParam();
  start();
  // The order counts: each edit runs the rules on the state the previous one left, as in
  // BackToManual, which must end exactly like a fresh node.
  for (const auto& [name, value] : c.changes) ASSERT_EQ(change(name, value), kOfxStatOK) << name;
  int checked = 0;
  for (const auto& param : host->instance()->params.params) {
    // Groups hold other parameters and no value, so they are neither checked nor counted.
    if (param->type == kOfxParamTypeGroup) continue;
    EXPECT_EQ(host->param_enabled(param->name), !c.disabled.contains(param->name)) << param->name;
    ++checked;
  }
  // Makes sure that the loop really saw every value parameter. The number has to change along with
  // the description when a parameter is added or removed.
  EXPECT_EQ(checked, 144);
}

// Each expected set is built from a known state by taking away what the edits enable. For example,
// kUsdDefaultOff has 3 + 3 + 4 + 2 + 2 = 14 names; UsdSpherical removes the 4 coefficients and
// leaves 10 USD parameters disabled. UsdSettingsIgnoredInManualMode shows that USD settings enable
// nothing while lightSource is 0.
INSTANTIATE_TEST_SUITE_P(
    Rules, EnablingTest,
    ::testing::Values(
        EnablingCase{"FreshNode", {}, kFreshNode},
        EnablingCase{"PixelDriven", {{"lightSource", 1}}, kUsdAll + kSwitchedOff + kAllLights},
        EnablingCase{"UsdDefaults",
                     {{"lightSource", 2}},
                     kUsdDefaultOff + kPixel + kSwitchedOff + kAllLights},
        EnablingCase{"UsdLensProjection",
                     {{"lightSource", 2}, {"usd.projection", 0}, {"usd.distortionModel", 2}},
                     kUsdDefaultOff + kUsdCamera + kPixel + kSwitchedOff + kAllLights},
        EnablingCase{"UsdLensProjectionWithOcclusion",
                     {{"lightSource", 2},
                      {"usd.projection", 0},
                      {"usd.distortionModel", 2},
                      {"usd.useOcclusion", 1}},
                     kUsdDefaultOff - kUsdCoefficients - kUsdAnamorphic -
                         Names{"usd.clampOcclusion"} + kPixel + kSwitchedOff + kAllLights},
        EnablingCase{"UsdSpherical",
                     {{"lightSource", 2}, {"usd.distortionModel", 1}},
                     kUsdDefaultOff - kUsdCoefficients + kPixel + kSwitchedOff + kAllLights},
        EnablingCase{
            "UsdHard",
            {{"lightSource", 2}, {"usd.geometricOcclusion", 1}},
            kUsdDefaultOff - Names{"usd.untaggedOccluders"} + kPixel + kSwitchedOff + kAllLights},
        EnablingCase{"UsdSmoothAndRates",
                     {{"lightSource", 2}, {"usd.geometricOcclusion", 2}, {"usd.timeMode", 1}},
                     kUsdDefaultOff - kUsdSmooth - kUsdTime - Names{"usd.untaggedOccluders"} +
                         kPixel + kSwitchedOff + kAllLights},
        EnablingCase{"UsdSettingsIgnoredInManualMode",
                     {{"usd.geometricOcclusion", 2},
                      {"usd.timeMode", 1},
                      {"usd.useOcclusion", 1},
                      {"usd.distortionModel", 2}},
                     kFreshNode},
        EnablingCase{"ApertureShape", {{"overwriteAperture", 1}}, kFreshNode - kShape},
        EnablingCase{"ApertureTextureWins",
                     {{"overwriteAperture", 1}, {"apertureTexture.enabled", 1}},
                     kFreshNode - kApertureTexture},
        EnablingCase{"ApertureTextureAlone",
                     {{"apertureTexture.enabled", 1}},
                     kFreshNode - kApertureTexture},
        EnablingCase{"Switches",
                     {{"overwriteGhostCount", 1},
                      {"overwriteRenderQuality", 1},
                      {"animation.enabled", 1},
                      {"dirtTexture.enabled", 1},
                      {"barrelTexture.enabled", 1}},
                     kFreshNode - kOverrides - kAnimation - kDirt - kBarrel},
        EnablingCase{"LightSwitchedOnAndOff",
                     {{"light3.enabled", 1}, {"light0.enabled", 0}},
                     kFreshNode -
                         light_fields(3, 3, {"screenPositionUnits", "cursorXY", "cursorZ"}) +
                         light_fields(0, 0, {"screenPositionUnits", "cursorXY", "cursorZ"})},
        EnablingCase{"BackToManual", {{"lightSource", 2}, {"lightSource", 0}}, kFreshNode}),
    [](const ::testing::TestParamInfo<EnablingCase>& info) {
      // The label becomes part of the test's name, so it must be unique and made only of letters,
      // digits and underscores.
      return std::string(info.param.label);
    });

TEST_F(HostTest, InvalidLightSourceFailsAndChangesNothing) {
  start();
  // The parameter is set to 3 before the action runs, so "changes nothing" is about the enabled
  // states. One parameter that is off in manual mode and one that is on stand for the rest.
  EXPECT_EQ(change("lightSource", 3), kOfxStatFailed);
  EXPECT_EQ(host->param_enabled("usd.scenePath"), false);
  EXPECT_EQ(host->param_enabled("light0.cursorXY"), true);
  const std::string text = log_text();
  EXPECT_NE(text.find("main_entry: result=lensflare-ofx error: invalid light source choice: 3\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace zelvik::test
