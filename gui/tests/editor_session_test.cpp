// The editor session without a window or GPU: scheduling on a fake clock, the merge table, the
// acceptance of results, undo and dirty tracking, and a session against a stand-in engine.
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "gui/app/editor_session.hpp"

namespace zelvik::gui {
namespace {

using namespace std::chrono_literals;

const Instant t0{};  // the fake clock: time points from here

jobs::RenderPreview preview(PreviewUpdate u, PreviewIntent i = PreviewIntent::FinalSettle) {
  return {u, i};
}

// ---- scheduler timelines ----

TEST(PreviewScheduling, StandardRedrawGoesQuickThenSettles) {
  PreviewScheduler s;
  s.pending_update = PreviewUpdate::Redraw;
  RepaintRequest r;
  auto sent = scheduler_step(s, false, false, t0, r);
  ASSERT_EQ(
      sent,
      (std::vector<PreviewSend>{{PreviewUpdate::Redraw, PreviewIntent::ProgressiveInteractive}}));
  EXPECT_EQ(s.settle_start, t0);
  // While the engine works, nothing is sent; the frame repaints to look again.
  r = {};
  EXPECT_TRUE(scheduler_step(s, true, false, t0 + 20ms, r).empty());
  EXPECT_EQ(r.after, 160ms);
  // Caught up, before the settle time: a repaint for the rest.
  r = {};
  EXPECT_TRUE(scheduler_step(s, false, false, t0 + 100ms, r).empty());
  EXPECT_EQ(r.after, 80ms);
  r = {};
  sent = scheduler_step(s, false, false, t0 + 180ms, r);
  EXPECT_EQ(sent, (std::vector<PreviewSend>{{PreviewUpdate::Redraw, PreviewIntent::FinalSettle}}));
  EXPECT_FALSE(s.settle_start);
  r = {};
  EXPECT_TRUE(scheduler_step(s, false, false, t0 + 400ms, r).empty());
  EXPECT_FALSE(r.after);
}

TEST(PreviewScheduling, TheThrottleCountsFromTheLastRenderedImage) {
  PreviewScheduler s;
  RepaintRequest r;
  s.pending_update = PreviewUpdate::Redraw;
  ASSERT_EQ(scheduler_step(s, false, false, t0, r).size(), 1u);
  s.last_send = t0 + 5ms;                    // the frame applied the rendered preview then
  s.pending_update = PreviewUpdate::Redraw;  // the second edit, 10 ms after the first
  for (auto at : {10ms, 20ms, 34ms}) {
    r = {};
    EXPECT_TRUE(scheduler_step(s, false, false, t0 + at, r).empty()) << at.count();
    EXPECT_EQ(r.after, t0 + 35ms - (t0 + at));
  }
  r = {};
  EXPECT_EQ(scheduler_step(s, false, false, t0 + 35ms, r).size(), 1u);
  // A clock reading before the last send waits the whole throttle.
  s.pending_update = PreviewUpdate::PostProcess;
  r = {};
  EXPECT_TRUE(scheduler_step(s, false, false, t0 + 1ms, r).empty());
  EXPECT_EQ(r.after, kSendThrottle);
}

TEST(PreviewScheduling, EditsWhileInFlightGoOutOnceAtTheHighestLevel) {
  PreviewScheduler s;
  RepaintRequest r;
  s.pending_update = max_update(s.pending_update, PreviewUpdate::PostProcess);
  s.pending_update = max_update(s.pending_update, PreviewUpdate::Redraw);
  s.pending_update = max_update(s.pending_update, PreviewUpdate::PostProcess);
  EXPECT_TRUE(scheduler_step(s, true, false, t0 + 50ms, r).empty());
  ASSERT_TRUE(r.after);
  EXPECT_LE(*r.after, kInFlightRepaint);
  r = {};
  const auto sent = scheduler_step(s, false, false, t0 + 60ms, r);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].update, PreviewUpdate::Redraw);
}

TEST(PreviewScheduling, AnEngineBehindIsLookedInOnAtTheInFlightIntervalNeverAtOnce) {
  // A long render keeps the engine behind past the throttle and the settle time: each frame
  // then asks for the next one at the in-flight interval, so the window does not spin.
  struct Case {
    Duration interval;
    bool pending;
    Duration at;  // since the quick preview went out
    Duration expected;
  };
  const Case cases[] = {
      {kInFlightRepaint, false, 20ms, 160ms},  // the settle's rest is the longer wait
      {kInFlightRepaint, false, 500ms, kInFlightRepaint},
      {kInFlightRepaint, true, 500ms, kInFlightRepaint},
      {kInFlightPoll, false, 20ms, kInFlightPoll},
      {kInFlightPoll, false, 500ms, kInFlightPoll},
      {kInFlightPoll, true, 35ms, kInFlightPoll},
      {kInFlightPoll, true, 5s, kInFlightPoll},
  };
  for (const Case& c : cases) {
    PreviewScheduler s;
    s.in_flight_repaint = c.interval;
    RepaintRequest r;
    s.pending_update = PreviewUpdate::Redraw;
    ASSERT_EQ(scheduler_step(s, false, false, t0, r).size(), 1u);
    if (c.pending) s.pending_update = PreviewUpdate::PostProcess;
    r = {};
    EXPECT_TRUE(scheduler_step(s, true, false, t0 + c.at, r).empty());
    ASSERT_TRUE(r.after);
    EXPECT_EQ(*r.after, c.expected) << c.interval.count() << " " << c.at.count();
    // Caught up: the waiting edit goes out, else the settle.
    r = {};
    const auto sent = scheduler_step(s, false, false, t0 + c.at + 1s, r);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].update, c.pending ? PreviewUpdate::PostProcess : PreviewUpdate::Redraw);
    EXPECT_EQ(sent[0].intent, PreviewIntent::FinalSettle);
  }
}

TEST(PreviewScheduling, LegacyAndPostProcessSettleAtOnce) {
  struct Case {
    PreviewUpdate level;
    bool legacy;
  };
  for (const Case c : {Case{PreviewUpdate::Redraw, true}, Case{PreviewUpdate::Retrace, true},
                       Case{PreviewUpdate::PostProcess, false}}) {
    PreviewScheduler s;
    RepaintRequest r;
    s.pending_update = c.level;
    const auto sent = scheduler_step(s, false, c.legacy, t0, r);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].intent, PreviewIntent::FinalSettle);
    EXPECT_FALSE(s.settle_start);  // no settle preview follows
  }
  PreviewScheduler s;
  EXPECT_EQ(immediate_retrace(s, true, t0).intent, PreviewIntent::FinalSettle);
  EXPECT_FALSE(s.settle_start);
  EXPECT_EQ(immediate_retrace(s, false, t0).intent, PreviewIntent::ProgressiveInteractive);
  EXPECT_EQ(s.settle_level, PreviewUpdate::Retrace);
}

TEST(PreviewScheduling, ARedrawThatShowsAnUntracedGhostRetraces) {
  core::GhostSetups setups = core::fresh_ghost_setups(6, 0);
  const GhostFilterState all{core::GhostVisibilityFilter::None, std::nullopt};
  const GhostFilterState isolated{core::GhostVisibilityFilter::IsolateSelected,
                                  core::GhostIdentity{3, core::GhostKind::Lens}};
  // Isolating after a full trace only hides ghosts; going back to all shows untraced ones.
  EXPECT_TRUE(redraw_reuses_trace(setups, isolated, all));
  EXPECT_FALSE(redraw_reuses_trace(setups, all, isolated));
  EXPECT_TRUE(redraw_reuses_trace(setups, all, std::nullopt));
}

TEST(ChangeReportPacking, BytesInOrder) {
  ChangeReport f;
  f.mark_changed = true;
  f.update = PreviewUpdate::Retrace;
  EXPECT_EQ(f.pack(), 0x0000'0003'0100'0000ull);
  EXPECT_EQ(ChangeReport::unpack(f.pack()), f);
  ChangeReport g;
  g.structure_changed = true;
  g.update = PreviewUpdate::Redraw;
  g.merge(f);
  EXPECT_TRUE(g.structure_changed && g.mark_changed);
  EXPECT_EQ(g.update, PreviewUpdate::Retrace);
}

// ---- merging and sending ----

WorkerTask task(EngineJob job, std::uint64_t id, float exposure = 0) {
  WorkerTask t;
  t.job = std::move(job);
  t.task_id = id;
  t.render_settings.image.exposure = exposure;  // tells the document copies apart
  return t;
}

TEST(TaskMerging, OnlyLikeJobsMerge) {
  struct Case {
    EngineJob queued;
    EngineJob newer;
    bool awaited;
    std::optional<EngineJob> merged;  // none: both kept, queued first
  };
  const EngineJob thumb = jobs::GenerateThumbnail{};
  const EngineJob sort = jobs::SortGhostsByBrightness{core::GhostKind::Lens};
  const EngineJob refresh = jobs::RefreshGhosts{};
  const EngineJob ray = jobs::ComputeSelectedRayViz{};
  const Case cases[] = {
      {preview(PreviewUpdate::Retrace),
       preview(PreviewUpdate::Redraw, PreviewIntent::ProgressiveInteractive), false,
       preview(PreviewUpdate::Retrace, PreviewIntent::ProgressiveInteractive)},
      {refresh, preview(PreviewUpdate::Redraw), false, refresh},
      {refresh, refresh, false, refresh},
      {refresh, preview(PreviewUpdate::Redraw), true, std::nullopt},  // a baseline refresh stays
      {preview(PreviewUpdate::Redraw), refresh, false, refresh},
      {ray, ray, false, ray},
      {thumb, preview(PreviewUpdate::Retrace), false,
       std::nullopt},  // the thumbnail swallows nothing
      {preview(PreviewUpdate::Redraw), thumb, false, std::nullopt},  // nor is a preview lost to it
      {sort, preview(PreviewUpdate::Retrace), false, std::nullopt},  // a sort is never lost
      {sort, refresh, false, std::nullopt},
      {preview(PreviewUpdate::Redraw), sort, false, std::nullopt},
      {thumb, thumb, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_string(c.queued) + " + " + debug_string(c.newer));
    MergedTasks m = merge_worker_tasks(task(c.queued, 1, 1.0f), task(c.newer, 2, 2.0f), c.awaited);
    if (c.merged) {
      EXPECT_FALSE(m.second);
      EXPECT_EQ(m.first.job, *c.merged);
      EXPECT_EQ(m.first.task_id, 2u);  // the newer task's document and id
      EXPECT_EQ(m.first.render_settings.image.exposure, 2.0f);
    } else {
      ASSERT_TRUE(m.second);
      EXPECT_EQ(m.first.task_id, 1u);
      EXPECT_EQ(m.second->task_id, 2u);
    }
  }
}

TEST(TaskSending, AQueuedThumbnailKeepsTheNewerTaskForAfterIt) {
  auto [tx, rx] = make_channel<WorkerTask>(1);
  EngineLink link;
  link.job_sender = std::move(tx);
  link.job_receiver_clone = rx.clone();
  const auto thumb = send_engine_job(link, task(jobs::GenerateThumbnail{}, 0));
  const auto retrace = send_engine_job(link, task(preview(PreviewUpdate::Retrace), 0));
  const auto redraw = send_engine_job(link, task(preview(PreviewUpdate::Redraw), 0));
  EXPECT_EQ(link.requested_task_id, 3u);
  ASSERT_EQ(link.waiting.size(), 1u);  // the two previews became one, behind the thumbnail
  auto first = rx.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->task_id, thumb);
  pump_waiting_tasks(link);
  auto second = rx.try_receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->task_id, redraw);
  EXPECT_EQ(second->job, EngineJob(preview(PreviewUpdate::Retrace)));
  (void)retrace;
  // An awaited refresh (the session's baseline) is not merged into the preview after it.
  const auto baseline = send_engine_job(link, task(jobs::RefreshGhosts{}, 0));
  send_engine_job(link, task(preview(PreviewUpdate::Redraw), 0),
                  [&](std::uint64_t id) { return id == baseline; });
  EXPECT_EQ(rx.try_receive()->task_id, baseline);
  // A dead engine drops tasks and says so.
  rx.close();
  link.job_receiver_clone.close();
  pump_waiting_tasks(link);
  EXPECT_TRUE(link.engine_stopped);
  EXPECT_FALSE(link.in_flight());
}

TEST(ResultAcceptance, ByTaskIds) {
  EngineLink link;
  link.requested_task_id = 8;
  link.completed_task_id = 6;
  results::Preview partial;
  partial.task_id = 7;
  partial.complete = 0;
  EXPECT_FALSE(result_accepted(link, partial, std::nullopt));  // superseded by task 8
  partial.complete = 1;
  EXPECT_TRUE(result_accepted(link, partial, std::nullopt));
  EXPECT_FALSE(result_accepted(link, results::GhostPickGeometry{7, {}, {}}, std::nullopt));
  EXPECT_TRUE(result_accepted(link, results::GhostPickGeometry{8, {}, {}}, std::nullopt));
  EXPECT_FALSE(result_accepted(link, results::Thumbnail{5, 1, 1, {}}, std::nullopt));
  EXPECT_TRUE(result_accepted(link, results::Thumbnail{5, 1, 1, {}}, 5u));  // the pending save's
  EXPECT_FALSE(result_accepted(link, results::Failed{6, {}}, std::nullopt));
}

// ---- undo and dirty tracking on the document ----

core::Preset small_document() {
  core::Preset p;
  p.ghost_setups = core::fresh_ghost_setups(5, 2);
  p.ghost_setups.lens_ghost_render_count = 4;
  return p;
}

TEST(DocumentUndo, ASixtyFrameDragIsOneEntry) {
  DocumentState doc(small_document(), OriginFile{});
  for (int frame = 0; frame < 60; ++frame) {
    doc.render_settings.image.exposure = float(frame);
    doc.edited_this_frame = true;
    end_of_frame_snapshot(doc, {true, false});
  }
  EXPECT_EQ(doc.undo.size(), 1u);
  end_of_frame_snapshot(doc, {false, true});
  EXPECT_EQ(doc.undo.size(), 2u);
  EXPECT_TRUE(is_dirty(doc));
  ASSERT_TRUE(undo_step(doc));
  EXPECT_FALSE(is_dirty(doc));  // back at the saved bytes
  EXPECT_FALSE(undo_step(doc));
  ASSERT_TRUE(redo_step(doc));
  EXPECT_EQ(doc.render_settings.image.exposure, 59.0f);
}

TEST(DocumentUndo, RingCapAndRedoTail) {
  DocumentState doc(small_document(), OriginFile{});
  for (int i = 1; i <= 120; ++i) {
    doc.render_settings.image.exposure = float(i);
    doc.edited_this_frame = true;
    end_of_frame_snapshot(doc, {});
  }
  EXPECT_EQ(doc.undo.size(), 100u);
  EXPECT_EQ(doc.undo.cursor(), 99u);
  undo_step(doc);
  undo_step(doc);
  doc.render_settings.image.exposure = 500;
  doc.edited_this_frame = true;
  end_of_frame_snapshot(doc, {});
  EXPECT_FALSE(doc.undo.can_redo());
  EXPECT_EQ(doc.undo.size(), 99u);
}

TEST(DocumentUndo, SelectionAndMetadataDoNotDirtyAndRestoreClampsTheElement) {
  core::Preset p = small_document();
  p.lens_system.elements.resize(3);
  DocumentState doc(p, OriginFile{});
  doc.selection.selected_ghost_index[0] = 2;
  doc.selection.ghost_visibility_filter = core::GhostVisibilityFilter::IsolateSelected;
  doc.author_name = "someone";
  EXPECT_FALSE(is_dirty(doc));
  doc.lens_system.elements.resize(5);
  doc.selected_element = 4;
  doc.edited_this_frame = true;
  end_of_frame_snapshot(doc, {});
  ASSERT_TRUE(undo_step(doc));
  EXPECT_EQ(doc.lens_system.elements.size(), 3u);
  EXPECT_FALSE(doc.selected_element);
  EXPECT_EQ(doc.author_name, "someone");
}

TEST(DocumentLoad, AMissingSavedSelectionIsDropped) {
  core::Preset p = small_document();
  p.gui_state.selected_lens_ghost = core::GhostIdentity{42, core::GhostKind::Lens};
  p.gui_state.selected_lens_body_ghost = core::GhostIdentity{1, core::GhostKind::LensBody};
  p.gui_state.active_ghost_kind = core::GhostKind::LensBody;
  DocumentState doc(p, OriginFile{});
  apply_loaded_document(doc, p.gui_state);
  EXPECT_FALSE(doc.selection.selected_ghost_index[0]);
  EXPECT_EQ(doc.selection.selected_ghost_index[1], 1u);
  const core::Preset built = build_preset_from_document(doc, {});
  EXPECT_EQ(built.gui_state.selected_lens_body_ghost, p.gui_state.selected_lens_body_ghost);
  EXPECT_FALSE(built.gui_state.selected_lens_ghost);
  EXPECT_FALSE(built.thumbnail);
}

// ---- a session against a stand-in engine ----

// Answers every task at once: refreshes with the task's lists, previews with a finished image.
void echo_engine(Receiver<WorkerTask> jobs, Sender<EngineResult> results) {
  while (auto t = jobs.receive()) {
    EngineResult r;
    if (std::holds_alternative<jobs::RefreshGhosts>(t->job)) {
      r = results::GhostsRefreshed{t->task_id, t->ghost_setups()};
    } else if (std::holds_alternative<jobs::SortGhostsByBrightness>(t->job)) {
      auto s = t->ghost_setups();
      std::reverse(s.lens_ghosts.begin(), s.lens_ghosts.end());
      r = results::GhostsSorted{t->task_id, s, {}, {}, std::nullopt};
    } else {
      results::Preview p;
      p.task_id = t->task_id;
      r = std::move(p);
    }
    if (!results.send(std::move(r))) return;
  }
}

EditorSessionInputs inputs_with(
    std::function<void(Receiver<WorkerTask>, Sender<EngineResult>)> body) {
  EditorSessionInputs in;
  in.preset = small_document();
  in.origin = OriginFile{};
  in.engine_body = std::move(body);
  return in;
}

// Runs frames until `done` holds (the stand-in answers on its own thread).
template <typename Done>
void run_frames(EditorSession& s, Instant& now, Done done) {
  for (int i = 0; i < 2000 && !done(); ++i) {
    s.frame_step(now);
    now += 1ms;
    std::this_thread::sleep_for(100us);
  }
  ASSERT_TRUE(done());
}

TEST(EditorSessionRun, StartsCleanAndTheBaselineRefreshKeepsItClean) {
  Instant now = t0;
  EditorSession s(inputs_with(echo_engine), now);
  ASSERT_TRUE(s.doc.pending_baseline);
  EXPECT_EQ(*s.doc.pending_baseline, 1u);
  EXPECT_FALSE(is_dirty(s.doc));
  EXPECT_EQ(s.colour.display_transform, DisplayTransform::Gamma22);
  EXPECT_EQ(s.colour.viewing_color_space, "Linear Rec.709");
  // The views' GPU preparation answers on its own thread, and may come after the engine's.
  run_frames(s, now, [&] {
    return !s.doc.pending_baseline && !s.link.in_flight() && s.gpu_view != GpuViewState::Preparing;
  });
  EXPECT_FALSE(is_dirty(s.doc));
  EXPECT_EQ(s.link.completed_task_id, 2u);  // the refresh, then its retrace
  EXPECT_EQ(s.gpu_view, GpuViewState::Ready);
}

TEST(EditorSessionRun, ASortIsOneUndoStepAndAnEditClearsThePendingBaseline) {
  Instant now = t0;
  EditorSession s(inputs_with(echo_engine), now);
  ChangeReport edit;
  edit.mark_changed = true;
  edit.update = PreviewUpdate::PostProcess;
  s.doc.render_settings.image.exposure = 3;
  s.request_preview_update(edit, now);
  EXPECT_FALSE(s.doc.pending_baseline);  // the edit stays dirty when the refresh comes back
  run_frames(s, now, [&] { return !s.link.in_flight() && !s.scheduler.pending_update; });
  EXPECT_TRUE(is_dirty(s.doc));
  s.end_frame({});
  const auto entries = s.doc.undo.size();
  s.sort_ghosts_by_brightness(core::GhostKind::Lens);
  run_frames(s, now, [&] { return !s.doc.pending_sort; });
  EXPECT_EQ(s.doc.undo.size(), entries + 1);
  EXPECT_EQ(s.doc.ghost_setups.lens_ghosts.front().path_id, 4u);
}

TEST(EditorSessionRun, ADeadEngineIsShownAndStopsTheRepaints) {
  Instant now = t0;
  EditorSession s(inputs_with([](Receiver<WorkerTask>, Sender<EngineResult>) {}), now);
  run_frames(s, now, [&] { return s.engine_stopped(); });
  ASSERT_TRUE(s.engine_problem);
  EXPECT_EQ(s.engine_problem->title, "Preview engine stopped");
  ChangeReport edit;
  edit.update = PreviewUpdate::Redraw;
  s.request_preview_update(edit, now);
  const RepaintRequest r = s.frame_step(now + 100ms);
  EXPECT_FALSE(r.after);  // no 16 ms loop waiting for results that cannot come
  EXPECT_FALSE(s.link.in_flight());
}

TEST(EditorSessionRun, RaysThatComeWithAPreviewAreShownOnlyForTheCurrentRequest) {
  Instant now = t0;
  // An engine that takes every task and answers none: the test hands in the results.
  EditorSession s(inputs_with([](Receiver<WorkerTask> jobs, Sender<EngineResult>) {
                    while (jobs.receive()) {
                    }
                  }),
                  now);
  s.doc.selection.selected_ghost_index[0] = 2;
  const auto wanted = s.wanted_ray_viz();
  ASSERT_TRUE(wanted);
  RayPath path;
  path.points = {{0, 0, 0}, {1, 0, 5}};
  const auto preview_with_rays = [&](std::uint64_t task) {
    results::Preview p;
    p.task_id = task;
    p.ray_viz = std::vector<RayPath>{path};
    return p;
  };
  struct Case {
    const char* what;
    std::function<void()> after_send;  // what changes between the send and the result
    bool shown;
  };
  const Case cases[] = {
      {"nothing changed", [] {}, true},
      {"another wavelength", [&] { s.ray_settings.wavelength_nm = 500; }, false},
      {"another spectrum", [&] { s.ray_settings.spectrum = RayVizSpectrum::Rgb; }, false},
      {"dead rays", [&] { s.ray_settings.draw_dead_rays = true; }, false},
      {"another ghost", [&] { s.doc.selection.selected_ghost_index[0] = 3; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s.ray_settings = {};
    s.doc.selection.selected_ghost_index[0] = 2;
    s.ray_viz.reset();
    s.ray_viz_request.reset();
    const std::uint64_t task = s.send_job(preview(PreviewUpdate::Retrace));
    c.after_send();
    ASSERT_TRUE(s.apply_engine_result(preview_with_rays(task), now));
    EXPECT_EQ(s.ray_viz.has_value(), c.shown);
    EXPECT_EQ(s.ray_viz_request, c.shown ? wanted : std::nullopt);
  }
}

TEST(EditorSessionJobs, BudgetSizeAndSensorSync) {
  Instant now = t0;
  EditorSessionInputs in = inputs_with(echo_engine);
  in.preset.render_settings.rendering.standard.quality = 100;
  in.preset.render_settings.sensor_window = {36.0f, 1.0f, 1920, 1080, 0, 0, 0, 0};
  core::Element sensor;
  sensor.kind = core::SensorElement{};
  in.preset.lens_system.elements = {sensor};
  EditorSession s(std::move(in), now);
  EXPECT_EQ(s.build_preview_job(preview(PreviewUpdate::Retrace)).pixel_budget, 7997584u);
  const WorkerTask quick =
      s.build_preview_job(preview(PreviewUpdate::Retrace, PreviewIntent::ProgressiveInteractive));
  // A quarter of the side of 2828 (rounded), sixteen times the preset's batch of ghosts.
  EXPECT_EQ(quick.pixel_budget, 707u * 707u);
  EXPECT_EQ(quick.ghost_batch_size,
            16u * s.doc.render_settings.rendering.standard.ghost_batch_size);
  // The quick image at half the format's width and height, the settled one at the format's.
  EXPECT_EQ(quick.render_width, 960u);
  EXPECT_EQ(quick.render_height, 540u);
  const WorkerTask settled = s.build_preview_job(preview(PreviewUpdate::Retrace));
  EXPECT_EQ(settled.render_width, 1920u);
  EXPECT_EQ(settled.render_height, 1080u);
  s.preview_scale = 0.5f;
  EXPECT_EQ(s.build_preview_job(preview(PreviewUpdate::Redraw)).render_height, 540u);
  const WorkerTask scaled_quick =
      s.build_preview_job(preview(PreviewUpdate::Retrace, PreviewIntent::ProgressiveInteractive));
  EXPECT_EQ(scaled_quick.render_width, 960u);  // half of it would be too small a picture
  EXPECT_EQ(scaled_quick.render_height, 540u);
  s.preview_scale = 1.0f;
  s.doc.render_settings.rendering.engine = core::RenderEngine::Legacy;
  const WorkerTask legacy =
      s.build_preview_job(preview(PreviewUpdate::Retrace, PreviewIntent::ProgressiveInteractive));
  EXPECT_EQ(legacy.render_width, 1920u);  // Legacy has no quick preview
  s.doc.render_settings.rendering.engine = core::RenderEngine::Standard;
  ChangeReport sync;
  sync.sync_sensor_elements = true;
  s.request_preview_update(sync, now);
  EXPECT_DOUBLE_EQ(
      std::get<core::SensorElement>(s.doc.lens_system.elements[0].kind).effective_height_mm, 20.25);
  EXPECT_FLOAT_EQ(s.framing.visible_height, 15.0f / (36.0f / 20.25f));
}

TEST(EditorSessionStart, ViewValuesAndColourFallback) {
  core::SensorWindow w;
  w.format_width_px = 0;
  EXPECT_GT(flare_view_visible_height(w), 15.0f);  // a huge ratio
  w.width_mm = 0;
  EXPECT_EQ(flare_view_visible_height(w), 15.0f);
  OcioSessionSettings saved;
  saved.display_transform = DisplayTransform::Ocio;
  EXPECT_EQ(raw_colour_management(std::nullopt, saved).display_transform,
            DisplayTransform::Gamma22);
  saved.display_transform = DisplayTransform::Gamma26;
  EXPECT_EQ(raw_colour_management(std::string(""), saved).display_transform,
            DisplayTransform::Gamma26);
}

}  // namespace
}  // namespace zelvik::gui
