// The reader thread and its requests: open, refresh, revisions, timeouts and dead readers.

#include <cmath>
#include <filesystem>
#include <future>
#include <thread>

#include <stdexcept>

#include "usd/scene_reader.hpp"
#include "usd/tests/scene_test_support.hpp"

namespace zelvik::usd::scene {
namespace {

// Drives scene readers through their handles and checks answers, errors and the life of the
// threads behind them. The fixture writes a light scene whose intensity runs from 1 at time 0 to 3
// at time 10, and spawn opens it with a revision counter that several readers can share. Hooks in
// ReaderTuning run inside a reader and let a test hold up an open, throw, or refresh another
// reader at a chosen moment. The fixture notes the thread count before each test and waits for it
// to return afterwards, so a test that blocks a reader has to release it before it ends.
constexpr const char* kLights = R"(
def Xform "World" {
    def SphereLight "Key" {
        float inputs:intensity.timeSamples = {
            0: 1,
            10: 3,
        }
    }
}
)";

// The intensity attribute is a float in the scene and is asked for as "double", the kind under
// which float values are decoded.
SceneQuery light_names() {
  SceneQuery q;
  q.root = "/";
  q.selector = {selector::HasLightApi{}};
  q.result_bound = 100;
  q.fields = {query_field_from_attribute("intensity", "inputs:intensity", "double")};
  return q;
}

// Readers report the canonical path, which can differ from the written one when the temp folder is
// reached through a link. This call throws if the file does not exist, so it has to run before a
// test deletes the scene.
std::string canonical(const std::string& path) {
  return std::filesystem::canonical(path).string();
}

// Waits until the reader threads of this process are down to `count`; reader threads end on
// their own, so a test can only watch them go.
bool threads_settle_at(int count) {
  // 500 rounds of 10 ms give the threads at least five seconds. The count must match exactly, so
  // falling below it is no success either.
  for (int i = 0; i < 500; ++i) {
    if (running_scene_reader_threads() == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class SceneReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counts are compared with this baseline rather than with zero, so reader threads from outside
    // the test do not disturb the result.
    baseline_ = running_scene_reader_threads();
    path_ = dir_.scene("lights.usda", kLights, "metersPerUnit = 1\nupAxis = \"Z\"");
  }
  // Runs after the test body has returned and its local readers are gone, so their threads can end
  // within the wait.
  void TearDown() override { EXPECT_TRUE(threads_settle_at(baseline_)); }
  // Throws because gtest's ASSERT macros cannot be used in a function that returns a value; gtest
  // reports the exception as a failure of the test. The default counter is created anew on each
  // call, so readers share revisions only when a test passes them the same counter.
  SceneReader spawn(ReaderTuning tuning = {}, RevisionCounter counter = make_revision_counter()) {
    auto r = spawn_scene_reader(path_, {}, std::move(counter), std::move(tuning));
    if (!r) throw std::runtime_error(r.error().display());
    return std::move(*r);
  }

  testing::SceneDir dir_;
  std::string path_;
  int baseline_ = 0;
};

TEST_F(SceneReaders, AnswersStageInfoAndQueriesWithItsIdentity) {
  auto counter = make_revision_counter();
  auto reader = spawn({}, counter);
  EXPECT_EQ(reader.scene_path(), canonical(path_));
  auto info = request_scene_info(reader);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->up_axis, "Z");
  EXPECT_EQ(info->meters_per_unit, 1.0);

  auto at0 = query_scene_at_time(reader, light_names(), 0.0);
  auto at5 = query_scene_at_time(reader, light_names(), 5.0);
  ASSERT_TRUE(at0 && at5);
  ASSERT_EQ(at5->records.size(), 1u);
  // Time 5 lies halfway between the samples: 1 + (3 - 1) * 5 / 10 = 2.
  EXPECT_EQ(at5->records[0].fields.at("intensity").value, FieldValue(field::Double{2.0}));
  EXPECT_EQ(at0->reader_id, at5->reader_id);
  // The counter is new and nothing has been refreshed, so the revision is still 0.
  EXPECT_EQ(at5->revision, 0u);
  EXPECT_EQ(at5->stage.up_axis, "Z");

  auto later = spawn();
  auto other = query_scene_at_time(later, light_names(), std::nullopt);
  ASSERT_TRUE(other);
  // This reader has a counter of its own, yet its id is higher, so ids are ordered across readers
  // independently of the revision counter.
  EXPECT_GT(other->reader_id, at0->reader_id);
}

TEST_F(SceneReaders, StartFailuresLeaveNoThread) {
  auto missing = spawn_scene_reader(dir_.path("none.usda"), {}, make_revision_counter());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            SceneError::scene(dir_.path("none.usda"), "No such file or directory"));

  // The bad entry stands behind a valid one, so a check of the first path alone would not be
  // enough. An empty string counts as not absolute.
  for (const char* bad : {"relative/dir", ""}) {
    SceneReaderOptions options;
    options.search_paths = {"/abs", bad};
    auto r = spawn_scene_reader(path_, options, make_revision_counter());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SceneError::invalid_request("resolver search paths must be absolute"));
  }
  // Compared at once, without the wait used further down: these refusals may not leave a thread
  // behind even for a moment after they return.
  EXPECT_EQ(running_scene_reader_threads(), baseline_);

  // The file is there but refused: the starter gets the open error and the thread ends.
  const auto broken =
      dir_.scene("broken.usda", "def Xform \"X\" {}\n", "subLayers = [@gone.usda@]");
  auto refused = spawn_scene_reader(broken, {}, make_revision_counter());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SceneError::Kind::Scene);
  EXPECT_EQ(refused.error().path, canonical(broken));
  EXPECT_TRUE(
      refused.error().message.starts_with("composition: [UnresolvedSublayer { asset_path: "))
      << refused.error().message;
  EXPECT_TRUE(threads_settle_at(baseline_));

  // Without strictness the same stage opens.
  SceneReaderOptions lenient;
  lenient.strict_composition = false;
  EXPECT_TRUE(spawn_scene_reader(broken, lenient, make_revision_counter()));
}

// A light scene that moves a light with a relocate, animates it with value clips or names an
// asset by an expression would render differently without them: the strict reader refuses
// it with the construct named, and only a lenient one opens it.
TEST_F(SceneReaders, ScenesWithConstructsTheReaderDoesNotComposeAreRefused) {
  // The issue text is a prefix of the expected message. It pins the kind of construct, and for the
  // clip also the asset path, but leaves the rest of the wording open.
  struct Case {
    const char* body;
    const char* metadata;
    const char* issue;
  };
  const Case cases[] = {
      {kLights, "relocates = { </World/Key>: </World/Moved> }", "composition: [InvalidRelocate { "},
      {"def Xform \"World\" (\n clips = { dictionary default = { asset[] assetPaths = "
       "[@lights.usda@] } }\n) {}\n",
       "", "composition: [UnreadableClip { asset_path: \"lights.usda\""},
      {"def Xform \"World\" ( references = @`\"${SHOT}.usda\"`@ ) {}\n",
       "expressionVariables = { string SHOT = \"a\" }", "composition: [InvalidExpression { "},
  };
  for (const auto& c : cases) {
    const auto scene = dir_.scene("construct.usda", c.body, c.metadata);
    auto refused = spawn_scene_reader(scene, {}, make_revision_counter());
    ASSERT_FALSE(refused) << c.issue;
    EXPECT_EQ(refused.error().kind, SceneError::Kind::Scene);
    EXPECT_TRUE(refused.error().message.starts_with(c.issue)) << refused.error().message;
    SceneReaderOptions lenient;
    lenient.strict_composition = false;
    EXPECT_TRUE(spawn_scene_reader(scene, lenient, make_revision_counter())) << c.issue;
  }
}

TEST_F(SceneReaders, PathsMustBeUnicode) {
  // The file is really written, so the refusal comes from its name and not from a failed lookup.
  // The byte E9 opens a three-byte UTF-8 sequence that the following dot breaks off.
  const auto odd = dir_.scene("caf\xe9.usda", kLights);
  auto r = spawn_scene_reader(odd, {}, make_revision_counter());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SceneError::invalid_request("path is not Unicode"));
  // In order: a sequence cut short, an overlong form of the slash, a surrogate, and a code point
  // above U+10FFFF. None of these files is written, so the check has to come before the attempt to
  // open.
  for (const char* bad : {"\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"})
    EXPECT_EQ(open_scene_stage(dir_.path(bad), {}).error(),
              SceneError::invalid_request("path is not Unicode"))
        << bad;
  // Valid multi-byte names pass the check and open.
  EXPECT_TRUE(
      open_scene_stage(dir_.scene("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5.usda", kLights), {}));
}

TEST_F(SceneReaders, RefreshesAdvanceTheSharedCounter) {
  auto counter = make_revision_counter();
  auto reader = spawn({}, counter);
  auto first = refresh_scene(reader);
  auto second = refresh_scene(reader);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->revision, 1u);
  EXPECT_EQ(second->revision, 2u);
  EXPECT_EQ(first->reader_id, second->reader_id);
  // The test's own counter shows the same number as the last refresh, so the reader advances the
  // object it was given and not a copy.
  EXPECT_EQ(counter->load(), 2u);
  auto q = query_scene_at_time(reader, light_names(), std::nullopt);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->revision, 2u);
}

TEST_F(SceneReaders, DeletedSceneGivesTheOpenErrorUntilItIsBack) {
  auto reader = spawn();
  // Taken before the removal, because the canonical path can only be found while the file exists.
  const auto saved = canonical(path_);
  std::filesystem::remove(path_);
  auto refreshed = refresh_scene(reader);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().kind, SceneError::Kind::Scene);
  EXPECT_EQ(refreshed.error().path, saved);
  EXPECT_TRUE(refreshed.error().display().starts_with("USD scene " + saved + ": "))
      << refreshed.error().display();
  // The reader stays: every request tries to open again.
  EXPECT_TRUE(reader.connected());
  auto query = query_scene_at_time(reader, light_names(), 1.0);
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().kind, SceneError::Kind::Scene);
  dir_.scene("lights.usda", kLights);
  auto back = query_scene_at_time(reader, light_names(), 1.0);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->records.size(), 1u);
  // The failed refresh has already advanced the counter from 0 to 1; the query that reopened the
  // scene did not advance it again.
  EXPECT_EQ(back->revision, 1u);
}

TEST_F(SceneReaders, RefreshOnAnotherReaderFailsTheQueryInFlight) {
  auto counter = make_revision_counter();
  // The hook is moved into the first reader before the second one exists, so it reaches the second
  // through this pointer, which is set just before the query that uses it.
  SceneReader* other = nullptr;
  bool refreshed_once = false;
  ReaderTuning tuning;
  tuning.after_query = [&] {
    // Only the first query triggers the refresh. Without the flag the retry would raise the
    // revision again and be refused in the same way.
    if (refreshed_once || !other) return;
    refreshed_once = true;
    EXPECT_TRUE(refresh_scene(*other));
  };
  auto first = spawn(std::move(tuning), counter);
  auto second = spawn({}, counter);
  other = &second;
  auto q = query_scene_at_time(first, light_names(), 0.0);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error(), SceneError::reader("scene reloaded during sampling; retry the frame"));
  EXPECT_TRUE(first.connected());
  auto retry = query_scene_at_time(first, light_names(), 0.0);
  ASSERT_TRUE(retry) << retry.error().display();
  // The first reader reports 1 although only the second was refreshed, because both hold the same
  // counter.
  EXPECT_EQ(retry->revision, 1u);
}

TEST_F(SceneReaders, RequestRulesComeFirstAndKeepTheHandle) {
  auto reader = spawn();
  auto bad_root = light_names();
  bad_root.root = "World";
  // The root and the time are both wrong; the root message shows that the query is validated
  // before the time.
  auto r = query_scene_at_time(reader, bad_root, std::nan(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid USD request: root must be an absolute prim path");
  for (double t : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    auto timed = query_scene_at_time(reader, light_names(), t);
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error(), SceneError::invalid_request("time must be finite"));
  }
  EXPECT_TRUE(reader.connected());
  EXPECT_TRUE(query_scene_at_time(reader, light_names(), std::nullopt));
}

// A gate the reader thread waits at, opened by the test.
struct Gate {
  std::promise<void> open;
  // Initialised from the promise above, so the two members must keep this order. A shared future
  // can be copied into a hook, and the copy remains usable after the Gate itself is gone.
  std::shared_future<void> opened = open.get_future().share();
};

TEST_F(SceneReaders, ExchangeTimeoutMarksTheHandleGone) {
  Gate gate;
  std::atomic<int> opens{0};
  ReaderTuning tuning;
  tuning.exchange_timeout = std::chrono::milliseconds(100);
  tuning.before_open = [&, opened = gate.opened] {
    // The first open belongs to spawn and passes, since fetch_add returns 0. The second, caused by
    // the refresh, blocks until the gate opens, well past the 100 ms limit.
    if (opens.fetch_add(1) > 0) opened.wait();
  };
  auto reader = spawn(std::move(tuning));
  const auto start = std::chrono::steady_clock::now();
  auto r = refresh_scene(reader);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SceneError::reader(reader.scene_path() + ": timed out waiting on channel"));
  EXPECT_FALSE(reader.connected());
  // After a timeout the handle stays disconnected, so this request is refused with another message
  // instead of waiting for the blocked thread.
  auto after = request_scene_info(reader);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(),
            SceneError::reader(reader.scene_path() + ": scene reader unavailable; reopen scene"));
  // Lets the blocked thread finish; otherwise TearDown would still count it when its wait runs
  // out.
  gate.open.set_value();
}

TEST_F(SceneReaders, StartTimeoutAndSilentThreadEnd) {
  {
    Gate gate;
    ReaderTuning tuning;
    tuning.exchange_timeout = std::chrono::milliseconds(100);
    // Captures the future by value, because the thread can still be running when the Gate goes out
    // of scope at the end of this block. Here the very first open blocks, so spawn itself times
    // out.
    tuning.before_open = [opened = gate.opened] { opened.wait(); };
    auto r = spawn_scene_reader(path_, {}, make_revision_counter(), std::move(tuning));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              SceneError::reader("opening " + canonical(path_) + ": timed out waiting on channel"));
    gate.open.set_value();
  }
  ReaderTuning dies;
  // An int is not a std::exception. The thread ends without an answer, and the starter learns of
  // it only through the closed channel.
  dies.before_open = [] { throw 1; };
  auto r = spawn_scene_reader(path_, {}, make_revision_counter(), std::move(dies));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SceneError::reader("opening " + canonical(path_) +
                                          ": channel is empty and sending half is closed"));
}

TEST_F(SceneReaders, AFailingRequestIsReportedAndTheReaderGoesOn) {
  bool fail = true;
  ReaderTuning tuning;
  tuning.after_query = [&] {
    // std::exchange returns the old value and stores false, so the first query throws and the next
    // one passes. The exception text becomes the reader error.
    if (std::exchange(fail, false)) throw std::runtime_error("out of memory");
  };
  auto reader = spawn(std::move(tuning));
  auto r = query_scene_at_time(reader, light_names(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SceneError::reader("out of memory"));
  EXPECT_TRUE(query_scene_at_time(reader, light_names(), std::nullopt));
}

TEST_F(SceneReaders, ThreadIsNamedAndEndsWhenTheHandleIsDropped) {
  std::string name;
  ReaderTuning tuning;
  tuning.after_query = [&] {
    char buf[32] = {};
    // Read inside the hook because pthread_self names the calling thread, which here is the
    // reader's.
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
  };
  {
    auto reader = spawn(std::move(tuning));
    EXPECT_EQ(running_scene_reader_threads(), baseline_ + 1);
    ASSERT_TRUE(query_scene_at_time(reader, light_names(), std::nullopt));
    EXPECT_EQ(name, "zelvik-usd");
  }
  EXPECT_TRUE(threads_settle_at(baseline_));
  join_retired_scene_readers();
}

}  // namespace
}  // namespace zelvik::usd::scene
