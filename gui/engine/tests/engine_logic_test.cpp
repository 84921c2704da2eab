// The engine's decisions that need no GPU: the ghost check of a task, the brightness sort, the
// thumbnail's byte mapping and the channel between the threads.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "core/sim/mesh/half_float.hpp"
#include "gui/engine/engine.hpp"

namespace zelvik::gui {
namespace {

// Builds a task with the fixed id 9, which the first check below expects back in the refresh
// request. The render count is passed apart from the id list, so a case can hand in a count larger
// than the list.
WorkerTask task_with(EngineJob job, std::vector<std::uint64_t> lens_ids, std::uint64_t count) {
  WorkerTask t;
  t.job = job;
  t.task_id = 9;
  for (auto id : lens_ids) t.lens_ghosts.push_back({id, core::GhostKind::Lens, std::nullopt});
  t.lens_ghost_render_count = count;
  return t;
}

// The counts name three lens paths and no body paths, while the task stores the lens ids 5 and 1.
// Only 1 survives, and the resolved list is filled up to three entries, hence 2 before and 3
// after.
TEST(TaskGhostCheck, StaleIdsAskForARefreshOnlyWhenTheJobTraces) {
  const core::GhostPathCounts paths{3, 0};
  // The render count of 10 exceeds both the stored list and the resolved one, so the bound checked
  // further down can only hold if the count is cut.
  const WorkerTask retrace = task_with(
      jobs::RenderPreview{PreviewUpdate::Retrace, PreviewIntent::FinalSettle}, {5, 1}, 10);
  const GhostCheck check = check_task_ghost_setups(paths, retrace);
  // get_if yields null when the check returned plain lists, so the assertion stops the test before
  // the pointer is used.
  const auto* refresh = std::get_if<results::GhostRefreshRequired>(&check);
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->task_id, 9u);
  EXPECT_FALSE(refresh->requested_refresh);
  EXPECT_EQ(refresh->lens_ghosts_before, 2u);
  EXPECT_EQ(refresh->lens_ghosts_after, 3u);
  EXPECT_LE(refresh->setups.lens_ghost_render_count, 3u);
  EXPECT_EQ(refresh->setups.lens_ghosts[0].path_id, 1u);  // the surviving stored ghost first
  EXPECT_EQ(refresh->job, retrace.job);
  // A redraw renders with the task's lists unchecked.
  const WorkerTask redraw =
      task_with(jobs::RenderPreview{PreviewUpdate::Redraw, PreviewIntent::FinalSettle}, {5, 1}, 10);
  // std::get throws when the variant holds a refresh request, so this line checks the chosen
  // alternative as well as the lists.
  EXPECT_EQ(std::get<core::GhostSetups>(check_task_ghost_setups(paths, redraw)),
            redraw.ghost_setups());
  // A refresh resolves and never asks again; its counts stay within the lists.
  const GhostCheck refreshed =
      check_task_ghost_setups(paths, task_with(jobs::RefreshGhosts{}, {5, 1}, 10));
  const auto& lists = std::get<core::GhostSetups>(refreshed);
  EXPECT_EQ(lists.lens_ghosts.size(), 3u);
  // The count of 10 is cut to the three resolved entries.
  EXPECT_EQ(lists.lens_ghost_render_count, 3u);
}

// Empty path counts give nothing to check the stored ids against. The lists and their counts then
// come back unchanged, even for a refresh job that would otherwise resolve them.
TEST(TaskGhostCheck, WithoutPathsTheTaskListsAreUsed) {
  const WorkerTask sort = task_with(jobs::SortGhostsByBrightness{}, {5}, 1);
  EXPECT_EQ(std::get<core::GhostSetups>(check_task_ghost_setups({}, sort)), sort.ghost_setups());
  const WorkerTask refresh = task_with(jobs::RefreshGhosts{}, {5}, 1);
  EXPECT_EQ(std::get<core::GhostSetups>(check_task_ghost_setups({}, refresh)),
            refresh.ghost_setups());
}

// The colour is packed into half floats, so a channel reads back rounded to half precision. Tests
// that compare scores exactly must round the expected value the same way.
core::GhostVertex vertex(float r, float g, float b) {
  core::GhostVertex v;
  v.color = core::pack_half3(r, g, b);
  return v;
}

TEST(GhostSorting, ScoresAreTheBrightestChannelAndTiesGoByPathId) {
  core::GhostMeshBatch batch;
  batch.vertices = {vertex(0.1f, 0.2f, 0.3f), vertex(0.9f, 0, 0), vertex(0.5f, 0.5f, 0.5f),
                    vertex(0.9f, 0.2f, 0)};
  batch.indices = {0, 1, 2, 3};
  const auto range = [](std::uint64_t id, std::uint32_t first, std::uint32_t count) {
    core::GhostDrawRange r;
    r.path_id = id;
    r.first_index = first;
    r.index_count = count;
    return r;
  };
  // The arguments are path id, first index and index count. Ghost 4 covers vertices 0 and 1 and
  // scores 0.9 from the red of vertex 1, ghost 2 scores 0.5 from vertex 2, ghost 1 scores 0.9 from
  // vertex 3, and ghost 8 has no indices.
  batch.draw_ranges = {range(4, 0, 2), range(2, 2, 1), range(1, 3, 1), range(8, 0, 0)};
  auto scores = score_ghosts(batch, std::nullopt);
  ASSERT_EQ(scores.size(), 4u);
  // 0.9 has no exact half value, so the expected number takes the same round trip. The scores
  // stand in the order of the draw ranges, which makes entry 0 ghost 4.
  EXPECT_FLOAT_EQ(scores[0].score, core::half_to_float(core::float_to_half(0.9f)));
  EXPECT_EQ(scores[3].score, 0.0f);  // no vertices
  // Ghost 4 stands before ghost 1 in the input and a stable sort keeps equal entries in place, so
  // 1 can only come first if the comparison itself breaks the tie by the lower path id.
  std::stable_sort(scores.begin(), scores.end(), compare_ghost_scores);
  std::vector<std::uint64_t> order;
  for (const auto& s : scores) order.push_back(s.path_id);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 4, 2, 8}));  // 1 and 4 tie at 0.9
  // The list: named ghosts to the front in score order, the rest behind.
  std::vector<core::GhostSetup> list;
  // Ghost 9 has no score. It must end behind ghost 8, which is scored although its score is zero.
  for (std::uint64_t id : {8, 9, 2, 4, 1})
    list.push_back({id, core::GhostKind::Lens, std::nullopt});
  reorder_by_scores(list, scores);
  std::vector<std::uint64_t> ids;
  for (const auto& s : list) ids.push_back(s.path_id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 4, 2, 8, 9}));
}

TEST(GhostSorting, AGhostBlockedByTheIrisScoresZero) {
  core::GhostMeshBatch batch;
  core::GhostVertex v = vertex(1, 1, 1);
  v.iris_positions[0] = core::pack_half2(50.0f, 0.0f);  // far outside the opening
  batch.vertices = {v};
  batch.indices = {0};
  core::GhostDrawRange r;
  r.index_count = 1;
  // One crossing makes the position stored in slot 0 count against the iris.
  r.iris_crossings = 1;
  batch.draw_ranges = {r};
  core::IrisParameters iris{5.0, 0.0, 0.0, 0.0, 6};
  EXPECT_EQ(score_ghosts(batch, iris)[0].score, 0.0f);
  // The same vertex without an iris scores above 0.9, so the zero above comes from the iris and
  // not from the colour.
  EXPECT_GT(score_ghosts(batch, std::nullopt)[0].score, 0.9f);
}

TEST(Thumbnail, ChannelMapping) {
  // With gamma 1 the value is only scaled: 0.5 * 255 = 127.5, which rounds to 128.
  EXPECT_EQ(encode_thumbnail_channel(0.5f, 1.0f), 128);
  // The exponent is 1 / 2.2: 0.5 becomes about 0.7297, and times 255 that is about 186.1.
  EXPECT_EQ(encode_thumbnail_channel(0.5f, 2.2f), 186);
  EXPECT_EQ(encode_thumbnail_channel(3.0f, 2.2f), 255);
  EXPECT_EQ(encode_thumbnail_channel(-1.0f, 2.2f), 0);
  // NaN needs its own rule, since it passes through ordinary clamping comparisons and converting
  // it to an integer is undefined.
  EXPECT_EQ(encode_thumbnail_channel(std::nanf(""), 2.2f), 0);
  EXPECT_EQ(thumbnail_gamma(DisplayTransform::Ocio), 2.2f);
  EXPECT_EQ(thumbnail_gamma(DisplayTransform::Raw), 1.0f);
}

TEST(Thumbnail, KeysChangeWithAPixelAndRefuseEmptyImages) {
  // Two RGBA pixels make eight floats. Index 5, changed below, is the green channel of the second
  // pixel.
  core::HostTexture t{2, 1, core::PixelFormat::RgbaF32, std::vector<float>(8, 0.5f), std::nullopt};
  const auto a = host_texture_key(t);
  ASSERT_TRUE(a);
  t.pixels[5] = 0.25f;
  EXPECT_NE(*host_texture_key(t), *a);
  // Only the width is cleared and the pixel data stays, so the refusal rests on the dimensions.
  t.width = 0;
  EXPECT_EQ(host_texture_key(t).error(), "host texture has empty dimensions");
}

TEST(EngineChannel, EndsLearnWhenTheOtherSideIsGone) {
  auto [tx, rx] = make_channel<int>(1);
  // The clone reads from the same queue: the value it takes is gone for the other receiver.
  auto clone = rx.clone();
  EXPECT_TRUE(tx.send(1));
  EXPECT_EQ(clone.try_receive(), 1);  // the GUI takes back a waiting value
  EXPECT_FALSE(rx.try_receive());
  // The sender is moved into the thread's closure and is destroyed with it, so no sender remains
  // after the join. If the test kept one, the last receive would wait forever.
  std::thread sender([tx = std::move(tx)]() mutable {
    tx.send(2);
    tx.send(3);  // waits until 2 is taken
  });
  EXPECT_EQ(rx.receive(), 2);
  // The sender may already be gone by now. A value that is still waiting must be delivered before
  // the channel reports its end.
  EXPECT_EQ(rx.receive(), 3);
  sender.join();
  EXPECT_FALSE(rx.receive());  // no sender left
  EXPECT_TRUE(rx.disconnected());
  auto [tx2, rx2] = make_channel<int>(1);
  // Closing the sole receiver makes a send fail at once instead of waiting for room.
  rx2.close();
  EXPECT_FALSE(tx2.send(4));
  EXPECT_TRUE(tx2.disconnected());
}

TEST(EngineChannel, TheSentHookFollowsEachValueOnTheSendersThread) {
  auto [tx, rx] = make_channel<int>(2);
  std::atomic<int> calls{0};
  // A plain variable is enough: the sender's thread writes it and the test reads it only after the
  // join, which orders the two accesses.
  std::thread::id hook_thread;
  std::atomic<std::size_t> seen_waiting{0};
  // The hook needs a receiver of its own to look into the channel while a send is finishing.
  auto probe = rx.clone();
  // The hook holds references to locals of this test, so the sending thread must be joined before
  // they go out of scope.
  rx.on_sent([&] {
    hook_thread = std::this_thread::get_id();
    ++calls;
    // The value is in before the hook runs, and the channel is not locked by it.
    if (auto v = probe.try_receive()) ++seen_waiting;
  });
  std::thread sender([tx = std::move(tx)]() mutable {
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx.send(2));
  });
  // The id must be read before the join, because a joined thread object reports the empty id.
  const std::thread::id sender_id = sender.get_id();
  sender.join();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(seen_waiting.load(), 2u);
  EXPECT_EQ(hook_thread, sender_id);
  // A value nobody can take is dropped without the hook.
  auto [tx2, rx2] = make_channel<int>(1);
  int dropped_calls = 0;
  rx2.on_sent([&] { ++dropped_calls; });
  rx2.close();
  EXPECT_FALSE(tx2.send(3));
  EXPECT_EQ(dropped_calls, 0);
}

// The pixel budget is treated as a square: its whole side is divided by four and squared again.
// For 255 * 255 the side is 255, a quarter is 63.75, and 64 * 64 is used. The batch grows from 64
// to 64 * 16 = 1024. A zero budget or batch counts as 1, and a batch too large for 32 bits stays
// at the maximum.
TEST(QuickPreviewTest, AQuarterOfTheGridSideAndSixteenTimesTheBatch) {
  struct Case {
    std::uint32_t budget, batch;
    std::uint32_t quick_budget, quick_batch;
  };
  const Case cases[] = {
      {255u * 255u, 64, 64u * 64u, 1024},        // the built-in preset's quality 30
      {255u * 255u + 510, 64, 64u * 64u, 1024},  // not a square: its whole side counts
      {2828u * 2828u, 1, 707u * 707u, 16},
      {3, 2, 1, 32},  // never below one ray
      {0, 0, 1, 16},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 16384u * 16384u, 0xFFFFFFFFu},  // saturates, no overflow
  };
  for (const Case& c : cases) {
    const QuickPreview q = quick_preview(c.budget, c.batch);
    EXPECT_EQ(q.pixel_budget, c.quick_budget) << c.budget;
    EXPECT_EQ(q.ghost_batch_size, c.quick_batch) << c.batch;
  }
}

// Both sides are halved together for as long as neither falls below 480. 3840 x 2160 goes to 1920
// x 1080 and then 960 x 540, and stops there because the next height would be 270. 4000 x 900
// stays whole because 450 is already too small.
TEST(QuickPreviewTest, HalvesTheSizeWhileBothSidesKeepTheViewsPixels) {
  struct Case {
    std::uint32_t width, height;
    std::array<std::uint32_t, 2> quick;
  };
  const Case cases[] = {
      {1920, 1080, {960, 540}},                // the built-in preset's format
      {3840, 2160, {960, 540}},                // halved twice
      {1921, 1081, {961, 541}},                // odd sides round up
      {1280, 720, {1280, 720}},                // half of it would be under 480 rows
      {960, 960, {480, 480}},                  // exactly the smallest side
      {4000, 900, {4000, 900}},                // the short side decides
      {0, 0, {1, 1}},                          // an empty size counts as 1 x 1
      {0xFFFFFFFFu, 0xFFFFFFFFu, {512, 512}},  // no overflow
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quick_preview_size(c.width, c.height), c.quick) << c.width << "x" << c.height;
  }
}

TEST(EnginePriority, TheNiceSettingIsAWholeNumberFromZeroToNineteen) {
  // An unset or empty text gives the default, while nullopt marks a text that is refused. Trailing
  // characters, values outside 0 to 19 and numbers too large for an integer are refused, but a
  // leading space is accepted.
  const std::pair<const char*, std::optional<int>> cases[] = {
      {nullptr, kEngineNice},
      {"", kEngineNice},
      {"0", 0},
      {"7", 7},
      {"19", 19},
      {" 3", 3},
      {"20", std::nullopt},
      {"-1", std::nullopt},
      {"5x", std::nullopt},
      {"x", std::nullopt},
      {"-", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, nice] : cases) {
    // Streaming a null character pointer is not allowed, so the unset case prints a substitute.
    EXPECT_EQ(engine_nice_from(text), nice) << (text ? text : "(unset)");
  }
}

TEST(EnginePriority, AThreadLowersItsOwnPriorityAndItsNewThreadsTakeIt) {
  int before = 0, after = 0, inherited = 0, unchanged = 0;
  // The work runs in a thread of its own because an unprivileged thread usually cannot raise its
  // priority again. Lowering the test's thread would slow whatever runs after it.
  std::thread t([&] {
    // On Linux the nice value belongs to each thread, and PRIO_PROCESS accepts a thread id.
    const auto tid = static_cast<id_t>(::gettid());
    before = ::getpriority(PRIO_PROCESS, tid);
    EXPECT_TRUE(lower_thread_priority(0));
    unchanged = ::getpriority(PRIO_PROCESS, tid);
    // Inside a lambda a failed ASSERT leaves only the lambda. The join below still runs.
    ASSERT_TRUE(lower_thread_priority(3));
    after = ::getpriority(PRIO_PROCESS, tid);
    // A new thread takes its creator's nice value at creation, so the child must start after the
    // step of 3 and before the step of 40.
    std::thread child(
        [&] { inherited = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); });
    child.join();
    // Never beyond the lowest priority.
    ASSERT_TRUE(lower_thread_priority(40));
    EXPECT_EQ(::getpriority(PRIO_PROCESS, tid), 19);
  });
  t.join();
  EXPECT_EQ(unchanged, before);
  // The step is relative to the starting value, which need not be 0, and the sum stops at 19.
  EXPECT_EQ(after, std::min(before + 3, 19));
  EXPECT_EQ(inherited, after);
  // The test's own thread kept its priority.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), before);
}

TEST(EngineJobs, DebugTexts) {
  EXPECT_EQ(debug_string(jobs::RefreshGhosts{}), "RefreshGhosts");
  EXPECT_EQ(debug_string(jobs::RenderPreview{PreviewUpdate::Retrace, PreviewIntent::FinalSettle}),
            "RenderPreview { update: Retrace, intent: FinalSettle }");
  EXPECT_EQ(debug_string(jobs::GenerateThumbnail{270, 210, DisplayTransform::Ocio}),
            "GenerateThumbnail { width: 270, height: 210, display_transform: Ocio }");
}

// The ids run upwards from first without gaps, so a missing, repeated or swapped entry shows when
// lists are compared.
std::vector<core::GhostSetup> ghost_list(core::GhostKind kind, std::uint64_t first,
                                         std::size_t count) {
  std::vector<core::GhostSetup> list;
  for (std::size_t i = 0; i < count; ++i) list.push_back({first + i, kind, std::nullopt});
  return list;
}

// Each list is first cut to its render count and then split, and a slice never mixes the two
// lists. With 12 of 20 lens ghosts, 3 body ghosts and a slice size of 8, the lens entries give 8
// and 4. The body ghosts start a new slice of 3, although the slice of 4 has room.
TEST(GhostTraceSlices, SlicesHoldTheRenderedEntriesInOrderLensListFirst) {
  struct Case {
    std::size_t lens, lens_count, body, body_count, per_slice;
    std::vector<std::size_t> sizes;  // each slice's length; a lens slice before any body slice
  };
  const Case cases[] = {
      {20, 20, 0, 0, 8, {8, 8, 4}},
      {20, 12, 3, 3, 8, {8, 4, 3}},  // only the leading render-count entries
      {5, 200, 2, 50, 8, {5, 2}},    // counts past the lists' ends
      {16, 16, 16, 16, 8, {8, 8, 8, 8}},
      {3, 3, 2, 2, 0, {1, 1, 1, 1, 1}},  // a slice size of 0 counts as 1
      {10, 0, 4, 0, 8, {}},              // nothing rendered: nothing to trace
      {0, 7, 0, 7, 8, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.lens << "/" << c.lens_count << " lens, " << c.body << "/"
                                      << c.body_count << " body, " << c.per_slice);
    core::GhostSetups setups;
    setups.lens_ghosts = ghost_list(core::GhostKind::Lens, 0, c.lens);
    // Body ids start at 100, above every lens id used here, so the joined list also shows which
    // list an entry came from.
    setups.lens_body_ghosts = ghost_list(core::GhostKind::LensBody, 100, c.body);
    setups.lens_ghost_render_count = c.lens_count;
    setups.body_ghost_render_count = c.body_count;
    const std::vector<core::GhostSetups> slices = ghost_trace_slices(setups, c.per_slice);
    // This must be an ASSERT, since the loop below indexes the expected sizes by slice number.
    ASSERT_EQ(slices.size(), c.sizes.size());
    // Joined, the slices name the traced ghosts of the whole list in its order.
    std::vector<core::GhostSetup> joined;
    for (std::size_t i = 0; i < slices.size(); ++i) {
      const core::GhostSetups& s = slices[i];
      const bool lens = !s.lens_ghosts.empty();
      // Exactly one of the two lists must be filled. The check fails for a mixed slice and also
      // for an empty one.
      EXPECT_NE(lens, !s.lens_body_ghosts.empty()) << "slice " << i << " holds one list";
      EXPECT_EQ(s.lens_ghost_render_count, s.lens_ghosts.size());
      EXPECT_EQ(s.body_ghost_render_count, s.lens_body_ghosts.size());
      const auto& list = lens ? s.lens_ghosts : s.lens_body_ghosts;
      EXPECT_EQ(list.size(), c.sizes[i]) << "slice " << i;
      joined.insert(joined.end(), list.begin(), list.end());
    }
    // A count may exceed its list, so the smaller of the two keeps the end iterator within the
    // list.
    std::vector<core::GhostSetup> expected(
        setups.lens_ghosts.begin(),
        setups.lens_ghosts.begin() + static_cast<std::ptrdiff_t>(std::min(c.lens, c.lens_count)));
    expected.insert(expected.end(), setups.lens_body_ghosts.begin(),
                    setups.lens_body_ghosts.begin() +
                        static_cast<std::ptrdiff_t>(std::min(c.body, c.body_count)));
    EXPECT_EQ(joined, expected);
  }
}

}  // namespace
}  // namespace zelvik::gui
