// Faults a regular host cannot produce on demand: suite calls that fail with a chosen status or
// throw, refused instance data, actions out of order.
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

TEST_F(PluginTest, NullActionNamesNoHandler) {
  ASSERT_TRUE(host.load_plugin(kBundle));
  host.set_host();
  EXPECT_EQ(host.call(nullptr, host.descriptor.handle()), kOfxStatReplyDefault);
}

TEST_F(PluginTest, LaterHostRecordsAreIgnored) {
  ASSERT_TRUE(host.load_plugin(kBundle));
  host.set_host();
  // A host record without suites: were it used, describing would miss the property suite.
  OfxHost other{nullptr, [](OfxPropertySetHandle, const char*, int) -> const void* { return nullptr; }};
  host.plugin()->setHost(&other);
  EXPECT_EQ(host.describe(), kOfxStatOK);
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
