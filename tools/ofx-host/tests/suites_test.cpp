// The suites as a plug-in sees them, called directly on the objects of a described effect.
#include "platform/ofx/ofx_services.h"
#include "tools/ofx-host/src/host.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

namespace {

using namespace zelvik::ofx_host;

const std::filesystem::path kBundle = ZELVIK_TEST_EFFECT_BUNDLE;

// Gives each test a started host with a live instance and the three suites used most, fetched as a
// plug-in would fetch them.
struct Suites : ::testing::Test {
  // This is SetUp and not a constructor because the ASSERT macros return from the function, which
  // a constructor doesn't allow. A fatal failure here also keeps the test body from running with
  // null suites.
  void SetUp() override {
    auto opened = Host::open(kBundle);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    host = std::move(*opened);
    InstanceOptions io;
    io.project_size = std::array<double, 2>{8, 4};
    ASSERT_EQ(host->start(io), kOfxStatOK);
    // The casts are unchecked, so the suite name and version passed to the fetch must match the
    // struct type.
    params = static_cast<const OfxParameterSuiteV1*>(host->fetch_suite(kOfxParameterSuite, 1));
    effect = static_cast<const OfxImageEffectSuiteV1*>(host->fetch_suite(kOfxImageEffectSuite, 1));
    props = static_cast<const OfxPropertySuiteV1*>(host->fetch_suite(kOfxPropertySuite, 1));
  }
  // Uses EXPECT because ASSERT can't be used in a function that returns a value. After a failed
  // lookup the test continues with whatever handle the call left, initially null.
  OfxParamHandle instance_param(const char* name) {
    OfxParamHandle h = nullptr;
    EXPECT_EQ(params->paramGetHandle(host->instance()->params.handle(), name, &h, nullptr),
              kOfxStatOK);
    return h;
  }
  std::unique_ptr<Host> host;
  const OfxParameterSuiteV1* params = nullptr;
  const OfxImageEffectSuiteV1* effect = nullptr;
  const OfxPropertySuiteV1* props = nullptr;
};

TEST_F(Suites, ParameterDefinitionAndLookupReportMisuse) {
  OfxParamSetHandle described = host->context_descriptor()->params.handle();
  OfxParamSetHandle live = host->instance()->params.handle();
  OfxPropertySetHandle p = nullptr;
  OfxParamHandle h = nullptr;
  struct Case {
    const char* what;
    OfxStatus status;
    OfxStatus expected;
  };
  // Rows run in order during initialisation. The same define call succeeds on the described set
  // and is refused on the live one, because parameters are added during description and not on an
  // instance.
  const Case cases[] = {
      {"define a new name", params->paramDefine(described, kOfxParamTypeDouble, "late", &p),
       kOfxStatOK},
      {"define an existing name", params->paramDefine(described, kOfxParamTypeDouble, "gain", &p),
       kOfxStatErrExists},
      {"define an unknown type", params->paramDefine(described, "OfxParamTypeBogus", "x", &p),
       kOfxStatErrUnknown},
      {"define on an instance", params->paramDefine(live, kOfxParamTypeDouble, "y", &p),
       kOfxStatErrBadHandle},
      {"look up an unknown name", params->paramGetHandle(live, "nope", &h, nullptr),
       kOfxStatErrUnknown},
      {"look up in a stale set", params->paramGetHandle(nullptr, "gain", &h, nullptr),
       kOfxStatErrBadHandle},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;

  OfxParamHandle described_gain = nullptr;
  ASSERT_EQ(params->paramGetHandle(described, "gain", &described_gain, nullptr), kOfxStatOK);
  double v = 0;
  // The lookup in the described set gives a handle, but that parameter is a definition without a
  // value, so reading it counts as a bad handle. The button below does belong to the instance, yet
  // its kind holds no value, hence the different status.
  EXPECT_EQ(params->paramGetValue(described_gain, &v), kOfxStatErrBadHandle);
  OfxParamHandle button = instance_param("bump");
  EXPECT_EQ(params->paramGetValue(button, &v), kOfxStatErrUnsupported);
}

TEST_F(Suites, ValuesTravelThroughTheVariadicCallsOfEveryKind) {
  int i = 0;
  double d[4] = {0, 0, 0, 0};
  const char* text = nullptr;
  // The compiler doesn't check variadic arguments against the parameter's type. An int parameter
  // needs an int, and a double one needs a literal such as 1.5, since a plain 1 would be read as
  // the wrong type.
  ASSERT_EQ(params->paramSetValue(instance_param("extra"), 9), kOfxStatOK);
  ASSERT_EQ(params->paramGetValue(instance_param("extra"), &i), kOfxStatOK);
  EXPECT_EQ(i, 9);
  ASSERT_EQ(params->paramSetValue(instance_param("centre"), 1.5, -2.0), kOfxStatOK);
  ASSERT_EQ(params->paramGetValue(instance_param("centre"), &d[0], &d[1]), kOfxStatOK);
  EXPECT_EQ(d[0], 1.5);
  EXPECT_EQ(d[1], -2.0);
  ASSERT_EQ(params->paramSetValue(instance_param("note"), "changed"), kOfxStatOK);
  ASSERT_EQ(params->paramGetValue(instance_param("note"), &text), kOfxStatOK);
  EXPECT_STREQ(text, "changed");
  ASSERT_EQ(params->paramGetValue(instance_param("colour"), &d[0], &d[1], &d[2], &d[3]),
            kOfxStatOK);
  // Nothing in this test sets "colour", so 0.25 is its default third component. It also shows that
  // all four pointers were consumed in order.
  EXPECT_EQ(d[2], 0.25);
  // The cast gives the null argument the pointer type that a getter for a double takes from the
  // argument list.
  EXPECT_EQ(params->paramGetValue(instance_param("gain"), static_cast<double*>(nullptr)),
            kOfxStatErrValue);
  // The three successful sets are recorded; the reads, including the refused one, add nothing.
  EXPECT_EQ(host->param_writes.size(), 3u);
}

TEST_F(Suites, KeysAreCountedFoundAndDeleted) {
  OfxParamHandle gain = instance_param("gain");
  // The later key is set first on purpose. Index 1 must still give time 10, so keys are numbered
  // by time and not by insertion.
  ASSERT_EQ(params->paramSetValueAtTime(gain, 10.0, 3.0), kOfxStatOK);
  ASSERT_EQ(params->paramSetValueAtTime(gain, 0.0, 1.0), kOfxStatOK);
  unsigned int n = 0;
  ASSERT_EQ(params->paramGetNumKeys(gain, &n), kOfxStatOK);
  EXPECT_EQ(n, 2u);
  OfxTime t = -1;
  ASSERT_EQ(params->paramGetKeyTime(gain, 1, &t), kOfxStatOK);
  EXPECT_EQ(t, 10.0);
  EXPECT_EQ(params->paramGetKeyTime(gain, 2, &t), kOfxStatErrBadIndex);
  int index = -1;
  // The third argument is the search direction from time 5: positive finds the next key (index 1),
  // negative the previous one (index 0), and zero accepts an exact match, which doesn't exist
  // here.
  ASSERT_EQ(params->paramGetKeyIndex(gain, 5.0, 1, &index), kOfxStatOK);
  EXPECT_EQ(index, 1);
  ASSERT_EQ(params->paramGetKeyIndex(gain, 5.0, -1, &index), kOfxStatOK);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(params->paramGetKeyIndex(gain, 5.0, 0, &index), kOfxStatFailed);
  double v = 0;
  ASSERT_EQ(params->paramGetValueAtTime(gain, 5.0, &v), kOfxStatOK);
  // The expected figures follow the straight line from 1 at time 0 to 3 at time 10: the middle is
  // 2, the slope is 2 / 10 = 0.2, and the area is 10 * (1 + 3) / 2 = 20.
  EXPECT_DOUBLE_EQ(v, 2.0);
  ASSERT_EQ(params->paramGetDerivative(gain, 5.0, &v), kOfxStatOK);
  EXPECT_NEAR(v, 0.2, 1e-9);
  ASSERT_EQ(params->paramGetIntegral(gain, 0.0, 10.0, &v), kOfxStatOK);
  EXPECT_NEAR(v, 20.0, 1e-9);
  // Keys are deleted by time. The second attempt finds none at 0, although the key at 10 is still
  // there until all are deleted.
  ASSERT_EQ(params->paramDeleteKey(gain, 0.0), kOfxStatOK);
  EXPECT_EQ(params->paramDeleteKey(gain, 0.0), kOfxStatErrBadIndex);
  ASSERT_EQ(params->paramDeleteAllKeys(gain), kOfxStatOK);
  ASSERT_EQ(params->paramGetNumKeys(gain, &n), kOfxStatOK);
  EXPECT_EQ(n, 0u);
}

TEST_F(Suites, ClipsAndImagesAreHandedOutAndTakenBack) {
  OfxImageEffectHandle e = host->instance()->handle();
  OfxImageClipHandle clip = nullptr;
  EXPECT_EQ(effect->clipGetHandle(e, "Nope", &clip, nullptr), kOfxStatErrUnknown);
  ASSERT_EQ(effect->clipGetHandle(e, "Source", &clip, nullptr), kOfxStatOK);
  OfxPropertySetHandle image = nullptr;
  // The clip exists but has no image connected yet, which is a plain failure and not a bad handle.
  EXPECT_EQ(effect->clipGetImage(clip, 0, nullptr, &image), kOfxStatFailed);
  FloatImage empty;
  empty.height = 3;  // zero columns
  ASSERT_TRUE(host->connect_clip("Source", empty).has_value());
  ASSERT_EQ(effect->clipGetImage(clip, 0, nullptr, &image), kOfxStatOK);
  int bounds[4];
  ASSERT_EQ(props->propGetIntN(image, kOfxImagePropBounds, 4, bounds), kOfxStatOK);
  // An image without columns is still handed out, and its bounds keep the height of 3.
  EXPECT_EQ(bounds[2] - bounds[0], 0);
  EXPECT_EQ(bounds[3] - bounds[1], 3);
  // An image's properties are read-only to the plug-in.
  EXPECT_EQ(props->propSetInt(image, kOfxImagePropRowBytes, 0, 4), kOfxStatErrValue);
  EXPECT_EQ(host->images_outstanding(), 1);
  // Releasing ends the life of the handle, so a second release has to be refused instead of
  // lowering the count again.
  EXPECT_EQ(effect->clipReleaseImage(image), kOfxStatOK);
  EXPECT_EQ(effect->clipReleaseImage(image), kOfxStatErrBadHandle);
  OfxPropertySetHandle defined = nullptr;
  // Clips, like parameters, can't be defined on an instance.
  EXPECT_EQ(effect->clipDefine(e, "Late", &defined), kOfxStatErrBadHandle);

  OfxImageMemoryHandle mem = nullptr;
  void* ptr = nullptr;
  ASSERT_EQ(effect->imageMemoryAlloc(e, 64, &mem), kOfxStatOK);
  ASSERT_EQ(effect->imageMemoryLock(mem, &ptr), kOfxStatOK);
  EXPECT_NE(ptr, nullptr);
  EXPECT_EQ(effect->imageMemoryUnlock(mem), kOfxStatOK);
  EXPECT_EQ(effect->imageMemoryFree(mem), kOfxStatOK);
  // The first free invalidated the handle, and the second must detect that.
  EXPECT_EQ(effect->imageMemoryFree(mem), kOfxStatErrBadHandle);
}

TEST_F(Suites, ImagesCanMisreportThemselvesForTestsOfAPluginsChecks) {
  ClipFeedOptions feed;
  // These values contradict the real 2 by 2 image: 3 bytes per row is less than one float, and x1
  // = 5 with x2 = 2 gives a negative width.
  feed.shown = ImageOverrides{.row_bytes = 3,
                              .bounds = OfxRectI{5, 0, 2, 2},
                              .depth = std::string(kOfxBitDepthByte),
                              .components = std::nullopt,
                              .null_data = true};
  // 16 floats are 2 * 2 pixels with four components each.
  ASSERT_TRUE(host->connect_clip("Source", FloatImage{2, 2, std::vector<float>(16, 1.0f)}, feed)
                  .has_value());
  OfxImageClipHandle clip = nullptr;
  ASSERT_EQ(effect->clipGetHandle(host->instance()->handle(), "Source", &clip, nullptr),
            kOfxStatOK);
  OfxPropertySetHandle image = nullptr;
  ASSERT_EQ(effect->clipGetImage(clip, 0, nullptr, &image), kOfxStatOK);
  int row_bytes = 0, bounds[4];
  // Starts as a non-null pointer, so the null found later proves that the call wrote it.
  void* data = this;
  char* depth = nullptr;
  ASSERT_EQ(props->propGetInt(image, kOfxImagePropRowBytes, 0, &row_bytes), kOfxStatOK);
  ASSERT_EQ(props->propGetIntN(image, kOfxImagePropBounds, 4, bounds), kOfxStatOK);
  ASSERT_EQ(props->propGetPointer(image, kOfxImagePropData, 0, &data), kOfxStatOK);
  ASSERT_EQ(props->propGetString(image, kOfxImageEffectPropPixelDepth, 0, &depth), kOfxStatOK);
  EXPECT_EQ(row_bytes, 3);
  EXPECT_EQ(bounds[0], 5);
  EXPECT_EQ(bounds[2], 2);
  EXPECT_EQ(data, nullptr);
  EXPECT_STREQ(depth, kOfxBitDepthByte);
  EXPECT_EQ(effect->clipReleaseImage(image), kOfxStatOK);

  RenderOptions ro;
  ro.bounds = OfxRectI{0, 0, 2, 2};
  ro.output_shown.row_bytes = 16;  // one pixel short; still float-aligned
  ASSERT_EQ(host->render(ro).status, kOfxStatOK);
  // The override changes what the plug-in is told and not the buffer: a row of two pixels at 16
  // bytes each still takes 32 bytes, although 16 were reported.
  EXPECT_EQ(host->output()->row_bytes, 2 * 16);
}

TEST_F(Suites, MemoryThreadAndMessageSuitesWork) {
  auto* memory = static_cast<const OfxMemorySuiteV1*>(host->fetch_suite(kOfxMemorySuite, 1));
  void* block = nullptr;
  ASSERT_EQ(memory->memoryAlloc(nullptr, 100, &block), kOfxStatOK);
  EXPECT_EQ(memory->memoryFree(block), kOfxStatOK);
  EXPECT_EQ(memory->memoryFree(block), kOfxStatErrBadHandle);

  auto* threads =
      static_cast<const OfxMultiThreadSuiteV1*>(host->fetch_suite(kOfxMultiThreadSuite, 1));
  // Static, so that the lambda can use it without a capture; a capturing lambda wouldn't convert
  // to the plain function pointer the suite takes. It is atomic because the calls may run at the
  // same time.
  static std::atomic<unsigned> seen_mask;
  // A static keeps its value if the test is repeated in the same process, so it is cleared first.
  seen_mask = 0;
  auto work = [](unsigned int index, unsigned int max, void*) {
    if (max == 4) seen_mask |= 1u << index;
  };
  ASSERT_EQ(threads->multiThread(work, 4, nullptr), kOfxStatOK);
  // Indices 0 to 3 set the bits 1, 2, 4 and 8, which add up to 0xF. A missing index, or a wrong
  // thread count passed to the function, leaves a bit clear.
  EXPECT_EQ(seen_mask.load(), 0xFu);
  EXPECT_EQ(threads->multiThreadIsSpawnedThread(), 0);
  OfxMutexHandle m = nullptr;
  ASSERT_EQ(threads->mutexCreate(&m, 0), kOfxStatOK);
  EXPECT_EQ(threads->mutexLock(m), kOfxStatOK);
  EXPECT_EQ(threads->mutexUnLock(m), kOfxStatOK);
  EXPECT_EQ(threads->mutexDestroy(m), kOfxStatOK);
  EXPECT_EQ(threads->mutexLock(m), kOfxStatErrBadHandle);

  auto* messages = static_cast<const OfxMessageSuiteV2*>(host->fetch_suite(kOfxMessageSuite, 2));
  EXPECT_EQ(messages->message(nullptr, kOfxMessageWarning, "w1", "%d lights", 3), kOfxStatOK);
  EXPECT_EQ(messages->setPersistentMessage(nullptr, kOfxMessageError, "e1", "stuck"), kOfxStatOK);
  ASSERT_EQ(host->messages.size(), 2u);
  // The text is stored after printf-style formatting, so "%d lights" with 3 becomes "3 lights".
  EXPECT_EQ(host->messages[0].text, "3 lights");
  EXPECT_EQ(messages->clearPersistentMessage(nullptr), kOfxStatOK);
  // Clearing removes the persistent message and leaves the ordinary one, though both were sent
  // with a null handle.
  EXPECT_EQ(host->messages.size(), 1u);
}

TEST_F(Suites, PersistentMessagesBelongToTheirEffect) {
  auto* messages = static_cast<const OfxMessageSuiteV2*>(host->fetch_suite(kOfxMessageSuite, 2));
  void* instance = host->instance();
  // Stands in for a second effect; its address serves as the handle.
  int other = 0;
  // The percent sign sits in the argument, not in the format. Formatting the result a second time
  // would misread it and spoil the text.
  EXPECT_EQ(messages->setPersistentMessage(instance, kOfxMessageError, "e", "%s", "100% gone"),
            kOfxStatOK);
  EXPECT_EQ(messages->setPersistentMessage(&other, kOfxMessageWarning, "w", "other"), kOfxStatOK);
  ASSERT_EQ(host->messages.size(), 2u);
  EXPECT_EQ(host->messages[0].handle, instance);
  EXPECT_EQ(host->messages[0].text, "100% gone");
  EXPECT_TRUE(host->messages[0].persistent);
  // A newer message of the same effect takes the place of the older one.
  EXPECT_EQ(messages->setPersistentMessage(instance, kOfxMessageError, "e", "still gone"),
            kOfxStatOK);
  ASSERT_EQ(host->messages.size(), 2u);
  // The old message is removed and the new one is appended, so the other effect's message has
  // moved to index 0 and the count stays at two.
  EXPECT_EQ(host->messages[1].text, "still gone");
  // Clearing is limited to the given handle, so the other effect keeps its message.
  EXPECT_EQ(messages->clearPersistentMessage(instance), kOfxStatOK);
  ASSERT_EQ(host->messages.size(), 1u);
  EXPECT_EQ(host->messages[0].text, "other");
}

TEST(HostSuites, AnOlderHostOffersOnlyTheFirstMessageSuite) {
  HostOptions options;
  options.message_suite_version = 1;
  auto opened = Host::open(kBundle, options);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  auto& host = **opened;
  // A suite version the host doesn't offer is answered with null, which is how a plug-in knows to
  // fall back to version 1.
  EXPECT_EQ(host.fetch_suite(kOfxMessageSuite, 2), nullptr);
  auto* messages = static_cast<const OfxMessageSuiteV1*>(host.fetch_suite(kOfxMessageSuite, 1));
  ASSERT_NE(messages, nullptr);
  EXPECT_EQ(messages->message(nullptr, kOfxMessageError, "e", "%s", "failed"), kOfxStatOK);
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_FALSE(host.messages[0].persistent);
}

TEST_F(Suites, DescriptionMatchesTheKeptGoldenFile) {
  std::ifstream in(std::filesystem::path(ZELVIK_TEST_DATA_DIR) / "test_effect_description.json");
  ASSERT_TRUE(in.good());
  // Ordered comparison: key order and parameter order are part of the description.
  auto golden = nlohmann::ordered_json::parse(in);
  auto actual = host->description();
  // Compared inside EXPECT_TRUE so that a failure prints the indented actual description, which
  // can be set against the kept file.
  EXPECT_TRUE(actual == golden) << "actual description:\n" << actual.dump(2);
}

TEST(HostRecord, AnActionBeforeTheHostRecordReachesThePluginWithoutOne) {
  // The record stays with the loaded plug-in for the whole process. If an earlier test has already
  // supplied one, the state without a record can't be reached, so the test is skipped.
  if (Host::host_record_given())
    GTEST_SKIP() << "the plug-in already holds a host record from an earlier test in this process";
  HostOptions options;
  options.set_host_on_open = false;
  auto opened = Host::open(kBundle, options);
  ASSERT_TRUE(opened.has_value());
  Host& host = **opened;
  // Load is tried before the record is supplied and must fail; the same call succeeds once
  // set_host has run.
  EXPECT_EQ(host.load(), kOfxStatErrFatal);
  host.set_host();
  EXPECT_EQ(host.load(), kOfxStatOK);
  // An action the plug-in doesn't know gets the default reply, not an error.
  EXPECT_EQ(host.call_action("OfxActionNotAThing", nullptr, nullptr, nullptr),
            kOfxStatReplyDefault);
}

// The host of the first round is destroyed at the end of its loop pass, so the descriptor's
// address has to outlast it. The second round must reach the same address, with the label filled
// in again by describe.
TEST(HostRecord, TheDescriptorKeepsItsAddressAcrossHosts) {
  const void* first = nullptr;
  for (int round = 0; round < 2; ++round) {
    auto opened = Host::open(kBundle);
    ASSERT_TRUE(opened.has_value());
    ASSERT_EQ((*opened)->load(), kOfxStatOK);
    ASSERT_EQ((*opened)->describe(), kOfxStatOK);
    if (round == 0)
      first = (*opened)->descriptor();
    else
      EXPECT_EQ((*opened)->descriptor(), first);
    EXPECT_EQ((*opened)->descriptor()->props.get_string(kOfxPropLabel), "Test Effect");
  }
}

}  // namespace
