// Faults a regular host cannot produce on demand: suite calls that fail with a chosen status or
// throw, refused instance data, actions out of order.
#include "fake_host.hpp"
#include "ofx-plugin/plugins/zelvik/data.hpp"
#include "test_support.hpp"

#include "platform/ofx/ofx_image_effect.h"
#include "platform/ofx/ofx_interact.h"
#include "platform/ofx/ofx_property.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <dlfcn.h>

namespace zelvik::test {
namespace {

// Loads the plug-in into a fake host that can be told to misbehave, then checks the status of each
// action and what it left behind. A test calls load_plugin and set_host, then the describe and
// create actions in the order under test, or start when it needs a live instance at once. Faults
// come in through host.hook, which sees the suite function's name and the property or parameter
// name: it returns a status to fail the call, throws, or returns nullopt to let the call go on.
// GoogleTest builds a new fixture per test, so hooks and withheld suites don't carry over.
class PluginTest : public LogDirTest {
 protected:
  FakeHost host;
};

TEST(PluginBinary, ExportsCountAndIndexedRecord) {
  // The binary is opened directly, without the fake host, so the exported C symbols themselves are
  // tested. RTLD_NOW resolves every function at load, so an unresolved one fails here and not at
  // its first call.
  const auto binary = kBundle / "Contents" / "Linux-x86-64" / "zelvik-ofx.ofx";
  void* handle = ::dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  auto count = reinterpret_cast<OfxGetNumberOfPluginsFn>(::dlsym(handle, "OfxGetNumberOfPlugins"));
  auto get = reinterpret_cast<OfxGetPluginFn>(::dlsym(handle, "OfxGetPlugin"));
  ASSERT_NE(count, nullptr);
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(count(), 1);
  EXPECT_NE(get(0), nullptr);
  // Valid indexes run from 0 to count() - 1, so with one plug-in both 1 and -1 must give null.
  EXPECT_EQ(get(1), nullptr);
  EXPECT_EQ(get(-1), nullptr);
  ::dlclose(handle);
}

TEST_F(PluginTest, NullActionNamesNoHandler) {
  ASSERT_TRUE(host.load_plugin(kBundle));
  host.set_host();
  // Action names are C strings compared by content, so null has to be handled before any
  // comparison. The reply is "not handled", not an error.
  EXPECT_EQ(host.call(nullptr, host.descriptor.handle()), kOfxStatReplyDefault);
}

TEST_F(PluginTest, LaterHostRecordsAreIgnored) {
  ASSERT_TRUE(host.load_plugin(kBundle));
  host.set_host();
  // A host record without suites: were it used, describing would miss the property suite.
  OfxHost other{nullptr,
                [](OfxPropertySetHandle, const char*, int) -> const void* { return nullptr; }};
  // `other` must live until describe has returned, because describe would fetch its suites from it
  // if the second record had replaced the first.
  host.plugin()->setHost(&other);
  EXPECT_EQ(host.describe(), kOfxStatOK);
}

TEST_F(PluginTest, WithoutTheParameterSuiteTheClipsAreStillDefined) {
  ASSERT_TRUE(host.load_plugin(kBundle));
  host.set_host();
  // The suite is withheld after set_host, so this relies on suites being fetched no earlier than
  // the first action.
  host.withheld_suites = {kOfxParameterSuite};
  EXPECT_EQ(host.describe_in_context(), kOfxStatErrMissingHostFeature);
  // Clips are defined before the missing suite ends the action, and they are not taken back. The
  // count has to follow any clip added to or removed from the context.
  EXPECT_EQ(host.context_descriptor.clips.size(), 7u);
  EXPECT_TRUE(host.context_descriptor.params.params.empty());
}

TEST_F(PluginTest, EmptySuiteSlotGivesMissingHostFeature) {
  ASSERT_TRUE(host.load_plugin(kBundle));
  host.set_host();
  // The property suite itself is present here and only one of its function entries is empty, so a
  // check of the suite pointer alone would not notice.
  host.empty_property_slots = {"propSetPointer"};
  // The overlay entry is the last property and the only pointer one.
  EXPECT_EQ(host.describe(), kOfxStatErrMissingHostFeature);
  // This string was written before the pointer property was tried, so an empty entry is noticed
  // when it is needed and not before describing starts.
  EXPECT_EQ(host.descriptor.props.string_at(kOfxImageEffectPropClipPreferencesSlaveParam),
            "lightSource");
  // The assignment replaces the list, so propSetPointer works again and propGetString is the only
  // entry missing.
  host.empty_property_slots = {"propGetString"};
  EXPECT_EQ(host.describe_in_context(), kOfxStatErrMissingHostFeature);
  EXPECT_TRUE(host.context_descriptor.clips.empty());
}

TEST_F(PluginTest, HostStatusIsPassedThroughAndEarlierWritesStay) {
  ASSERT_TRUE(host.load_plugin(kBundle));
  host.set_host();
  host.hook = [](std::string_view call, std::string_view name) -> std::optional<OfxStatus> {
    if (call == "propSetString" && name == kOfxImageEffectPluginPropGrouping)
      return kOfxStatErrBadHandle;
    return std::nullopt;
  };
  EXPECT_EQ(host.describe(), kOfxStatErrBadHandle);
  // The label is written before the refused grouping and the supported contexts after it. One is
  // present and the other absent, so describing stops at the refusal and undoes nothing.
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
  // This has to be fatal, since back() on an empty vector is undefined.
  ASSERT_FALSE(params.empty());
  // usd.reloadRevision is the parameter defined directly before usd.gain. Reordering the
  // definitions, or putting one between the two, changes the name expected here.
  EXPECT_EQ(params.back()->name, "usd.reloadRevision");
}

TEST_F(PluginTest, ExceptionInsideAnActionIsFatalAndLogged) {
  ASSERT_TRUE(host.load_plugin(kBundle));
  host.set_host();
  ASSERT_EQ(host.action_load(), kOfxStatOK);
  host.hook = [](std::string_view call, std::string_view) -> std::optional<OfxStatus> {
    // An exception must not cross the C interface into the host. This one derives from
    // std::exception, so its text can be logged.
    if (call == "paramDefine") throw std::runtime_error("host ran out of parameter slots");
    return std::nullopt;
  };
  EXPECT_EQ(host.describe_in_context(), kOfxStatErrFatal);
  host.hook = [](std::string_view call, std::string_view) -> std::optional<OfxStatus> {
    // An int is not caught by a std::exception handler, so this one reaches the handler for
    // unknown types, which has no message to log.
    if (call == "getPropertySet") throw 42;
    return std::nullopt;
  };
  EXPECT_EQ(host.describe(), kOfxStatErrFatal);
  const std::string text = log_text();
  // The pattern ends in a newline, so the exception's text must be the end of the log line.
  EXPECT_NE(
      text.find(" ERROR ofx::entry] main_entry: result=lensflare-ofx error: fatal error: unhandled "
                "exception: host ran out of parameter slots\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("main_entry: result=lensflare-ofx error: fatal error: unhandled exception of "
                      "unknown type"),
            std::string::npos)
      << text;
}

TEST_F(PluginTest, CreateBeforeDescribeFails) {
  ASSERT_TRUE(host.load_plugin(kBundle));
  host.set_host();
  ASSERT_EQ(host.describe_in_context(), kOfxStatOK);
  // Describing in context alone is not enough: the bundle path an instance needs is recorded by
  // describe, which was skipped here.
  EXPECT_EQ(host.create_instance(), kOfxStatErrUnknown);
  EXPECT_FALSE(host.instance->props.find(kOfxPropInstanceData));
  // The create action failed, so no destroy action is sent and only the host's own object is
  // dropped.
  host.instance.reset();
}

// The descriptor is valid only during the describe action: the bundle path is copied out then,
// and a later instance uses the copy without touching the descriptor again.
TEST_F(PluginTest, TheBundlePathIsCopiedDuringDescribe) {
  ASSERT_TRUE(host.load_plugin(kBundle));
  host.set_host();
  ASSERT_EQ(host.describe(), kOfxStatOK);
  ASSERT_EQ(host.describe_in_context(), kOfxStatOK);
  // What a host does with a descriptor after its action: gone, its memory reused.
  host.descriptor.props.set_string(kOfxPluginPropFilePath, 0, "/reused/memory");
  // Any new read of the path would now fail, so a successful create shows that only the copy was
  // used.
  host.hook = [](std::string_view call, std::string_view name) -> std::optional<OfxStatus> {
    if (call == "propGetString" && name == kOfxPluginPropFilePath) return kOfxStatErrBadHandle;
    return std::nullopt;
  };
  ASSERT_EQ(host.create_instance(), kOfxStatOK);
  host.hook = nullptr;
  // The record belongs to the plug-in and is released by the destroy action, so it is inspected
  // before that.
  const auto* record = static_cast<const ofx_plugin::InstanceData*>(
      std::get<std::vector<void*>>(*host.instance->props.find(kOfxPropInstanceData)).at(0));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->bundle_path, kBundle);
  EXPECT_EQ(host.destroy_instance(), kOfxStatOK);
}

// A describe whose bundle path cannot be read still describes; an instance then fails with the
// host's status for that read.
TEST_F(PluginTest, AnUnreadableBundlePathFailsTheInstanceWithTheHostStatus) {
  ASSERT_TRUE(host.load_plugin(kBundle));
  host.set_host();
  host.hook = [](std::string_view call, std::string_view name) -> std::optional<OfxStatus> {
    if (call == "propGetString" && name == kOfxPluginPropFilePath) return kOfxStatErrValue;
    return std::nullopt;
  };
  ASSERT_EQ(host.describe(), kOfxStatOK);
  // The property can be read again from here on, so the error from create_instance can only be the
  // status kept from describe.
  host.hook = nullptr;
  ASSERT_EQ(host.describe_in_context(), kOfxStatOK);
  EXPECT_EQ(host.create_instance(), kOfxStatErrValue);
  host.instance.reset();
}

// After the unload action the plug-in keeps nothing of the host: the host record and the bundle
// path are dropped, and a new set-host, load and describe start afresh.
TEST_F(PluginTest, UnloadDropsTheHostRecordAndTheBundlePath) {
  ASSERT_TRUE(host.start(kBundle));
  ASSERT_EQ(host.destroy_instance(), kOfxStatOK);
  ASSERT_EQ(host.call(kOfxActionUnload, nullptr), kOfxStatOK);
  // Loading without a host record is fatal, which shows that unload dropped the one set by start.
  EXPECT_EQ(host.action_load(), kOfxStatErrFatal);
  host.set_host();
  ASSERT_EQ(host.action_load(), kOfxStatOK);
  EXPECT_EQ(host.create_instance(), kOfxStatErrUnknown);  // no describe since the load
  host.instance.reset();
  // Describe alone is repeated, without describe_in_context, and that is enough for an instance to
  // be created again.
  ASSERT_EQ(host.describe(), kOfxStatOK);
  ASSERT_EQ(host.create_instance(), kOfxStatOK);
  EXPECT_EQ(host.destroy_instance(), kOfxStatOK);
}

TEST_F(PluginTest, RefusedInstanceDataIsReturnedAsTheHostStatus) {
  ASSERT_TRUE(host.load_plugin(kBundle));
  host.set_host();
  ASSERT_EQ(host.describe(), kOfxStatOK);
  ASSERT_EQ(host.describe_in_context(), kOfxStatOK);
  host.hook = [](std::string_view call, std::string_view name) -> std::optional<OfxStatus> {
    // The host refuses to store the record's pointer, so no later destroy action could find that
    // record through the property.
    if (call == "propSetPointer" && name == kOfxPropInstanceData) return kOfxStatErrMemory;
    return std::nullopt;
  };
  EXPECT_EQ(host.create_instance(), kOfxStatErrMemory);
  host.hook = nullptr;
  host.instance.reset();
}

TEST_F(PluginTest, DestroyWithoutRecordSucceeds) {
  ASSERT_TRUE(host.start(kBundle));
  // A reference into the host's own property value, so that assigning to it changes what the
  // plug-in reads back.
  void*& slot =
      std::get<std::vector<void*>>(*host.instance->props.find(kOfxPropInstanceData)).at(0);
  void* record = slot;
  // An instance without a record: nothing to release.
  slot = nullptr;
  EXPECT_EQ(host.call(kOfxActionDestroyInstance, host.instance->handle()), kOfxStatOK);
  // The pointer is put back so that the real destroy below can release the record.
  slot = record;
  EXPECT_EQ(host.destroy_instance(), kOfxStatOK);
}

TEST_F(PluginTest, EnablingStopsAtTheFirstFailingCall) {
  ASSERT_TRUE(host.start(kBundle));
  host.hook = [](std::string_view call, std::string_view name) -> std::optional<OfxStatus> {
    if (call == "paramGetHandle" && name == "usd.gain") return kOfxStatErrBadHandle;
    return std::nullopt;
  };
  // Parameters are switched one by one: usd.reload comes before the failing usd.gain and is
  // already on, while usd.maxLights comes after it and is still off. Nothing is rolled back.
  EXPECT_EQ(host.change("lightSource", 2), kOfxStatErrBadHandle);
  EXPECT_TRUE(host.enabled("usd.reload"));
  EXPECT_FALSE(host.enabled("usd.maxLights"));
  EXPECT_TRUE(host.enabled("light0.cursorXY"));
}

}  // namespace
}  // namespace zelvik::test
