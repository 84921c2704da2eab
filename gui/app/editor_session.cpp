/*
 * Turns document edits into render tasks for an engine thread and brings the results back into the
 * state the editor screen draws. An edit enters through request_preview_update, which either sends
 * a task at once or leaves a pending update for the scheduler; send_job snapshots the document
 * into a WorkerTask. Once per frame, frame_step takes in at most one result, passes it to
 * apply_engine_result and sends what the scheduler then asks for. Task ids tie the two directions
 * together: the baseline, sort, thumbnail and ray requests each remember the id they wait for. New
 * ghost lists from a refresh or a sort lead to a fresh retrace.
 */
#include "gui/app/editor_session.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/render/gpu_preview/gpu_preview.hpp"
#include "core/util/log.hpp"

namespace zelvik::gui {
namespace {

constexpr std::string_view kFrameTarget = "zelvik_gui::app::editor_frame";

bool is_legacy(const core::RenderSettings& s) {
  return s.rendering.engine == core::RenderEngine::Legacy;
}

std::uint32_t round_saturating(double v) {
  const double r = std::round(v);  // ties away from zero
  // The negated test also catches NaN, which would pass through r <= 0, so NaN, zero and negative
  // values all give 0.
  if (!(r > 0)) return 0;
  // Converting a double beyond the 32-bit range is undefined in C++, so the limit is tested before
  // the cast.
  return r >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(r);
}

// A host clip goes into a task only when the host sent it and its input is switched on.
std::optional<core::HostTexture> enabled_clip(const std::optional<HostInputs>& host,
                                              std::optional<core::HostTexture> HostInputs::*clip,
                                              bool on) {
  if (!host || !on) return std::nullopt;
  return (*host).*clip;
}

// The title is the shared constant because frame_step compares it to see whether the stop is
// already being shown.
TraceInputProblem engine_problem_for_stop() {
  return engine_problem(
      kEngineStoppedTitle,
      "The preview engine has stopped, so the preview no longer follows your edits. "
      "Reopen the document to start it again.");
}

}  // namespace

ViewerColourState raw_colour_management(const std::optional<std::string>&,
                                        const OcioSessionSettings& saved) {
  ViewerColourState state;
  // With nothing saved the transform is Gamma22 as well, so the state returned here never holds
  // Ocio.
  state.display_transform = saved.display_transform.value_or(DisplayTransform::Gamma22);
  if (state.display_transform == DisplayTransform::Ocio)
    state.display_transform = DisplayTransform::Gamma22;
  return state;
}

// Fits the sensor's shape to a view 15 units wide. For 1920x1080, width 36 mm and height scale 1,
// the ratio is 0.5625 and the sensor height 20.25 mm, so the result is 15 / (36 / 20.25) = 8.4375.
float flare_view_visible_height(const core::SensorWindow& w) {
  const float ratio = static_cast<float>(w.format_height_px) /
                      std::max(static_cast<float>(w.format_width_px), 0.01f);
  const float sensor_height = w.height_scale * ratio * w.width_mm;
  // A zero, negative or NaN height fails this test and gives a square 15-unit view instead of a
  // division by zero.
  if (sensor_height > 1.1920929e-7f)
    return 15.0f / std::max(w.width_mm / sensor_height, 1.1920929e-7f);
  return 15.0f;
}

EditorSession::EditorSession(EditorSessionInputs in, Instant now)
    : doc(in.preset, in.origin), host_inputs(std::move(in.host_inputs)), gpu_device(in.device) {
  opened_at_ = now;
  engine_counters = in.engine_counters ? in.engine_counters : std::make_shared<EngineCounters>();
  // The GPU-preparation thread: the lens view's pipelines, with its one result.
  auto [gpu_tx, gpu_rx] = make_channel<std::expected<void, std::string>>(1);
  gpu_result_ = std::move(gpu_rx);
  // An empty preparation function leaves the default-constructed outcome, which counts as success,
  // so the view still becomes ready. Exceptions are turned into an error value because one that
  // leaves a thread's function ends the whole program.
  gpu_thread_ =
      std::jthread([prepare = std::move(in.prepare_gpu_views), tx = std::move(gpu_tx)]() mutable {
        std::expected<void, std::string> outcome;
        try {
          if (prepare) outcome = prepare();
        } catch (const std::exception& e) {
          outcome = std::unexpected(std::string(e.what()));
        }
        tx.send(std::move(outcome));
      });

  // This and the render size below are derived from the document and the host inputs, which the
  // initializer list has already set.
  framing.visible_height = flare_view_visible_height(in.preset.render_settings.sensor_window);
  // The first previews go out at this size, so the viewer starts out agreeing with them.
  scheduler.view_render_size = preview_render_size();
  preview_params.record.additional_refinement =
      in.preset.render_settings.rendering.standard.additional_refinement;

  // The engine thread with its two channels of one message each.
  auto [job_tx, job_rx] = make_channel<WorkerTask>(1);
  auto [result_tx, result_rx] = make_channel<EngineResult>(1);
  link.job_sender = std::move(job_tx);
  link.job_receiver_clone = job_rx.clone();
  link.result_receiver = std::move(result_rx);
  if (in.wake_window) {
    link.result_receiver.on_sent(std::move(in.wake_window));
    scheduler.in_flight_repaint = kInFlightPoll;
  }
  // A supplied engine body wins over the GPU engine even when a device and queue are present. Each
  // branch moves the job receiver and result sender into its thread, so those channel ends live
  // there and not in the session.
  if (in.engine_body) {
    engine_thread_ =
        std::jthread([body = std::move(in.engine_body), rx = std::move(job_rx),
                      tx = std::move(result_tx)]() mutable { body(std::move(rx), std::move(tx)); });
  } else if (in.device && in.queue) {
    engine_thread_ = std::jthread([device = *in.device, queue = *in.queue, rx = std::move(job_rx),
                                   tx = std::move(result_tx), counters = engine_counters,
                                   own = std::move(in.engine_device)]() mutable {
      try {
        engine_worker_loop(device, queue, std::move(rx), std::move(tx), counters, std::move(own));
      } catch (const std::exception& e) {
        // The channels close with the thread; the GUI shows the engine as stopped.
        core::log_error(engine_log_target, "Preview engine stopped: {}", e.what());
      }
    });
  } else {
    // No GPU: tasks go nowhere, which the session shows as a stopped engine.
    link.job_sender.close();
  }

  // An empty loader is replaced by the raw one, since calling an empty std::function throws.
  colour = (in.colour ? in.colour : ColourManagementLoader(raw_colour_management))(
      in.ocio, in.settings.ocio);
  if (colour.error_text && in.ocio) colour.failed_config = *in.ocio;

  apply_loaded_document(doc, in.preset.gui_state);
  // The cursor comes with the GUI state: the baseline is taken with it, so the session starts
  // clean.
  mark_saved(doc);
  // The id is kept so that the first refreshed ghost lists can be taken into the saved baseline
  // when they arrive. Without that, the engine's own lists could make an untouched document differ
  // from its saved state.
  doc.pending_baseline = send_job(jobs::RefreshGhosts{});
  // Runs after the first send, so a session without an engine shows the problem from its first
  // frame.
  if (link.engine_stopped || !link.job_sender) mark_engine_stopped();
}

// The two threads are the last members declared, so they are destroyed and joined first, while the
// other members still exist. The channels must be closed here, before that join, or it could wait
// for an engine that is itself waiting for a task.
EditorSession::~EditorSession() {
  // Closing both ends makes the engine stop after its current task; the threads then join.
  link.job_sender.close();
  link.job_receiver_clone.close();
  link.result_receiver.close();
  gpu_result_.close();
}

// True for a task whose id the session has stored to recognise its result. send_job hands this
// test to send_engine_job. An empty optional equals no id, so an unused slot never matches.
bool EditorSession::awaited(std::uint64_t id) const {
  return doc.pending_baseline == id || doc.pending_sort == id || thumbnail_task == id ||
         (link.pending_ray_viz && link.pending_ray_viz->first == id);
}

// The filter and selection that decide which ghosts are drawn, in the form that is compared with
// the last completed trace.
GhostFilterState EditorSession::current_filter_state() const {
  return {doc.selection.ghost_visibility_filter,
          effective_ghost_selection(doc.selection, doc.ghost_setups)};
}

// Copies what the engine needs out of the document, so later edits do not reach a task already
// built. Jobs other than previews are filled in the same way, with the full budget and size.
WorkerTask EditorSession::build_preview_job(EngineJob job) const {
  const core::RenderSettings& rs = doc.render_settings;
  const bool legacy = is_legacy(rs);
  WorkerTask t;
  // The pixel budget: the Standard quality's side squared; a quick preview spends a sixteenth
  // of it, in fewer batches.
  const std::uint32_t q = std::min<std::uint32_t>(rs.rendering.standard.quality, 100);
  // The side grows with the square of the quality. Quality 50 gives 0.5 * 1414 = 707 and a budget
  // of 499,849 pixels; quality 100 gives 2 * 1414 = 2828 and 7,997,584.
  const double side_value = std::round(double(q) * q / 50.0 / 100.0 * 1414.0);
  const std::uint64_t side = static_cast<std::uint64_t>(std::clamp(side_value, 0.0, 4294967295.0));
  const std::uint64_t square = side * side;
  std::uint32_t budget = square > 0xffffffffull ? 0xffffffffu : static_cast<std::uint32_t>(square);
  const auto* preview = std::get_if<jobs::RenderPreview>(&job);
  // Only the Standard renderer has quick previews. For a job that is not a preview the pointer is
  // null, so it also keeps the full budget.
  const bool quick = !legacy && preview && preview->intent == PreviewIntent::ProgressiveInteractive;
  t.pixel_budget = budget;
  t.elements = doc.lens_system.elements;
  t.label = doc.lens_system.label;
  t.set_ghost_setups(doc.ghost_setups);
  t.render_settings = rs;
  const OpenFxViewSettings openfx = host_inputs ? host_inputs->openfx : OpenFxViewSettings{};
  t.iris_texture = enabled_clip(host_inputs, &HostInputs::iris_texture, openfx.use_iris_texture);
  t.dirtmap_texture =
      enabled_clip(host_inputs, &HostInputs::dirtmap_texture, openfx.use_dirtmap_texture);
  t.barrel_texture =
      enabled_clip(host_inputs, &HostInputs::barrel_texture, openfx.use_barrel_texture);
  t.ghost_batch_size = rs.rendering.standard.ghost_batch_size;
  if (quick) {
    const QuickPreview q = quick_preview(budget, t.ghost_batch_size);
    t.pixel_budget = q.pixel_budget;
    t.ghost_batch_size = q.ghost_batch_size;
  }
  t.spectral_interpolation_steps = rs.rendering.standard.spectral_interpolation_steps;
  t.standard_preview_params = preview_params.record;
  // The document's value replaces the one in the stored record, which was copied when the session
  // opened, so a later edit of this setting reaches the engine.
  t.standard_preview_params.additional_refinement = rs.rendering.standard.additional_refinement;
  t.additional_refinement = rs.rendering.standard.additional_refinement;
  t.selected_ghost = effective_ghost_selection(doc.selection, doc.ghost_setups);
  t.ghost_visibility_filter = doc.selection.ghost_visibility_filter;
  // A hovered ghost takes precedence over the selected one, but only while the filter lets it be
  // seen. Otherwise the selected ghost is highlighted if that option is on, and failing that none
  // is.
  const auto& hovered = doc.selection.hovered_ghost;
  if (hovered &&
      ghost_identity_is_visible(doc.selection, doc.ghost_setups, hovered->path_id, hovered->kind)) {
    t.highlighted_ghost = hovered;
  } else if (doc.selection.highlight_selected_ghost) {
    t.highlighted_ghost = t.selected_ghost;
  }
  t.ray_viz = wanted_ray_viz();
  const std::array<std::uint32_t, 2> size = preview_render_size();
  // A quick preview draws about the pixels the flare view shows (quick_preview_size).
  const auto [w, h] = quick ? quick_preview_size(size[0], size[1]) : size;
  t.render_width = w;
  t.render_height = h;
  // The settled size stays the full preview size even when the quick preview above is rendered
  // smaller.
  t.settled_width = size[0];
  t.settled_height = size[1];
  // The job is moved last because the preview pointer above points into it.
  t.job = std::move(job);
  return t;
}

std::optional<SelectedGhostVizRequest> EditorSession::wanted_ray_viz() const {
  const auto selected = effective_ghost_selection(doc.selection, doc.ghost_setups);
  if (!selected) return std::nullopt;
  // The ray settings are part of the request, so changing one makes it unequal to older requests,
  // and rays still on their way for those are not taken.
  return SelectedGhostVizRequest{selected->kind,
                                 selected->path_id,
                                 ray_settings.spectrum,
                                 ray_settings.wavelength_nm,
                                 ray_settings.draw_dead_rays,
                                 ray_settings.show_single_alive_ray};
}

// At a preview scale of 0.5 a 1920x1080 format gives 960x540. Each side is kept at 1 or more
// before and after scaling: a side of 1 at scale 0.25 rounds to 0 and is raised to 1 again.
std::array<std::uint32_t, 2> EditorSession::preview_render_size() const {
  const core::RenderSettings& rs = doc.render_settings;
  const OpenFxViewSettings openfx = host_inputs ? host_inputs->openfx : OpenFxViewSettings{};
  std::uint32_t w = std::max<std::uint32_t>(rs.sensor_window.format_width_px, 1);
  std::uint32_t h = std::max<std::uint32_t>(rs.sensor_window.format_height_px, 1);
  // The host's size is used only as a pair and only when both sides are above zero; otherwise the
  // sensor format stands.
  if (host_inputs && host_inputs->has_clip_textures() && openfx.inherit_format_resolution &&
      host_inputs->format_texture && host_inputs->format_texture->width > 0 &&
      host_inputs->format_texture->height > 0) {
    w = host_inputs->format_texture->width;
    h = host_inputs->format_texture->height;
  }
  if (!is_legacy(rs)) {
    w = std::max<std::uint32_t>(round_saturating(double(w) * preview_scale), 1);
    h = std::max<std::uint32_t>(round_saturating(double(h) * preview_scale), 1);
  }
  return {w, h};
}

std::uint64_t EditorSession::send_job(EngineJob job) {
  const bool preview = std::holds_alternative<jobs::RenderPreview>(job);
  WorkerTask task = build_preview_job(std::move(job));
  // Recorded before the task is moved away. The id is still 0 here and is filled in once the send
  // has returned it.
  SentPreview sent{0, {task.ghost_visibility_filter, task.selected_ghost}, task.ray_viz};
  if (const auto* p = std::get_if<jobs::RenderPreview>(&task.job)) sent.intent = p->intent;
  const std::uint64_t id =
      send_engine_job(link, std::move(task), [this](std::uint64_t t) { return awaited(t); });
  if (preview) {
    sent.task_id = id;
    // The list keeps the 16 newest previews. A result whose entry has been dropped still shows its
    // image, but it can no longer update the traced filter or bring in rays.
    sent_previews_.push_back(std::move(sent));
    while (sent_previews_.size() > 16) sent_previews_.pop_front();
  }
  if (link.engine_stopped) mark_engine_stopped();
  return id;
}

void EditorSession::request_preview_update(ChangeReport report, Instant now) {
  if (report.mark_changed) {
    // The document now differs from what was opened or saved, so the refresh still on its way must
    // not mark it as saved.
    doc.pending_baseline.reset();
    doc.edited_this_frame = true;
  }
  // The clamp runs on each call, since it stands first in the condition. If it changes the
  // selection the image must be redrawn, so None or PostProcess is raised to Redraw.
  if (clamp_ghost_selection(doc.selection, doc.ghost_setups) &&
      report.update < PreviewUpdate::Redraw) {
    report.update = PreviewUpdate::Redraw;
  }
  if (report.sync_sensor_elements && !doc.lens_system.elements.empty()) {
    const core::SensorWindow& w = doc.render_settings.sensor_window;
    for (core::Element& e : doc.lens_system.elements) {
      auto* sensor = std::get_if<core::SensorElement>(&e.kind);
      if (!sensor) continue;
      sensor->effective_width_mm = w.width_mm;
      // For 4000x3000 at 24 mm and height scale 1 the height is 0.75 * 24 = 18 mm. The floor of
      // 0.01 keeps a zero pixel width from dividing by zero.
      const float height = static_cast<float>(w.format_height_px) /
                           std::max(static_cast<float>(w.format_width_px), 0.01f) * w.width_mm *
                           w.height_scale;
      sensor->effective_height_mm = height;
      e.offset_x_mm = w.offset_x_mm;
      e.offset_y_mm = w.offset_y_mm;
    }
  }
  // Only noted here, because the number of body ghosts is known once the next lists arrive;
  // install_ghost_lists then applies it and clears the flag.
  if (report.show_all_body_ghosts) render_all_body_ghosts = true;
  // No preview is sent here, as the present ghost lists no longer fit the lens. The retrace
  // follows when the refreshed lists come in, so the report's own update level is not needed.
  if (report.structure_changed) {
    send_job(jobs::RefreshGhosts{});
    return;
  }
  PreviewUpdate update = report.update;
  // A redraw works only from ghosts that were already traced. If the filter or selection now needs
  // others, it becomes a retrace.
  if (update == PreviewUpdate::Redraw &&
      !redraw_reuses_trace(doc.ghost_setups, current_filter_state(),
                           scheduler.last_traced_filter)) {
    update = PreviewUpdate::Retrace;
  }
  switch (update) {
    case PreviewUpdate::None:
      return;
    case PreviewUpdate::PostProcess:
    case PreviewUpdate::Redraw:
      // Lighter updates wait for the scheduler in frame_step, and several in one frame merge into
      // the strongest.
      scheduler.pending_update = max_update(scheduler.pending_update, update);
      return;
    case PreviewUpdate::Retrace: {
      // Retraces do not wait for the next frame. immediate_retrace updates the scheduler and
      // chooses the update and intent to send.
      const PreviewSend send = immediate_retrace(scheduler, is_legacy(doc.render_settings), now);
      send_job(jobs::RenderPreview{send.update, send.intent});
      return;
    }
  }
}

bool EditorSession::timed_light_edit(Instant now) {
  // Any other work under way would be counted in the measured time, so the edit waits until the
  // engine and the scheduler are idle.
  if (timed_edit_ || !first_image_shown_ || link.engine_stopped || link.in_flight() ||
      !link.waiting.empty() || scheduler.pending_update || scheduler.settle_start) {
    return false;
  }
  core::RenderSettings& rs = doc.render_settings;
  // Back and forth, so that repeated edits keep the light where it was.
  const float step = edits_timed_ % 2 == 0 ? 0.02f : -0.02f;
  if (rs.light_type == core::LightType::ScreenSpaceLight) {
    rs.screen_light.x += step;
  } else {
    rs.light_3d.x += step * 100.0f;
  }
  ++edits_timed_;
  // Set before the request, which sends its retrace at once. Results with a lower task id were
  // asked for before the edit and are not timed.
  timed_edit_ = TimedEdit{now, link.requested_task_id + 1};
  request_preview_update(ChangeReport{.mark_changed = true, .update = PreviewUpdate::Retrace}, now);
  return true;
}

void EditorSession::follow_view_render_size(std::array<std::uint32_t, 2> size) {
  if (size == scheduler.view_render_size) return;
  scheduler.view_render_size = size;
  // A size change asks for a Redraw but never lowers a Retrace that is already waiting.
  scheduler.pending_update = max_update(scheduler.pending_update, PreviewUpdate::Redraw);
  scheduler.last_send.reset();
}

// The restored document gets its ghost lists and then its preview through the refresh result, as
// after a structural edit. With nothing to undo, no task is sent.
bool EditorSession::undo() {
  if (!undo_step(doc)) return false;
  send_job(jobs::RefreshGhosts{});
  return true;
}

bool EditorSession::redo() {
  if (!redo_step(doc)) return false;
  send_job(jobs::RefreshGhosts{});
  return true;
}

std::uint64_t EditorSession::sort_ghosts_by_brightness(core::GhostKind kind) {
  const std::uint64_t id = send_job(jobs::SortGhostsByBrightness{kind});
  // Lets the result be recognised as this sort, which is what gives it an undo entry.
  doc.pending_sort = id;
  return id;
}

std::uint64_t EditorSession::request_thumbnail(DisplayTransform transform, std::uint32_t width,
                                               std::uint32_t height) {
  // A picture from an earlier request that was never fetched is dropped, so the new save cannot
  // pick it up.
  thumbnail_.reset();
  thumbnail_task = send_job(jobs::GenerateThumbnail{width, height, transform});
  return *thumbnail_task;
}

// Hands the picture over once; a second call returns nothing. A failed task leaves a picture of
// size 0 by 0, which the caller must tell apart from one that has not come yet.
std::optional<results::Thumbnail> EditorSession::take_thumbnail() {
  return std::exchange(thumbnail_, std::nullopt);
}

void EditorSession::renderer_changed() {
  scheduler.pending_update.reset();
  scheduler.settle_start.reset();
  scheduler.settle_level.reset();
  scheduler.last_traced_filter.reset();
}

void EditorSession::mark_engine_stopped() {
  // Nothing in this class sets this back to false, and while it is true later results leave the
  // stop notice in place.
  link.engine_stopped = true;
  engine_problem = engine_problem_for_stop();
}

// With the flag set and 40 body ghosts in the new lists, the render count becomes 40. The flag
// works once, so later lists keep the count they bring.
void EditorSession::install_ghost_lists(core::GhostSetups setups) {
  doc.ghost_setups = std::move(setups);
  if (render_all_body_ghosts) {
    doc.ghost_setups.body_ghost_render_count = doc.ghost_setups.lens_body_ghosts.size();
    render_all_body_ghosts = false;
  }
}

void EditorSession::send_retrace_after_lists(Instant now) {
  const bool legacy = is_legacy(doc.render_settings);
  // The Standard renderer shows a quick preview first and starts the settle time, from which the
  // scheduler brings the full image. The legacy renderer is asked for the final image directly.
  if (!legacy) {
    scheduler.settle_start = now;
    scheduler.settle_level = PreviewUpdate::Retrace;
  }
  send_job(
      jobs::RenderPreview{PreviewUpdate::Retrace, legacy ? PreviewIntent::FinalSettle
                                                         : PreviewIntent::ProgressiveInteractive});
}

bool EditorSession::apply_engine_result(EngineResult result, Instant now) {
  // Even a stale result's render may have drawn into a texture the viewer shows.
  ++engine_results;
  // A result that is not accepted changes nothing beyond the counter above; the document and the
  // waiting ids stay as they are.
  if (!result_accepted(link, result, thumbnail_task)) return false;
  const std::uint64_t t = result_task_id(result);
  const bool final = result_is_final(result);
  const bool refresh_required = std::holds_alternative<results::GhostRefreshRequired>(result);
  // A result that carries real output shows the engine works again, so an older problem is
  // cleared. Failures and refresh requests are not such proof.
  if (!refresh_required && !std::holds_alternative<results::Failed>(result)) {
    if (!link.engine_stopped) engine_problem.reset();
    if (link.pending_ray_viz && link.pending_ray_viz->first == t) link.pending_ray_viz.reset();
  }
  bool sent_retry = false;
  const auto clamp_and_pend = [&] {
    if (clamp_ghost_selection(doc.selection, doc.ghost_setups)) {
      scheduler.pending_update = PreviewUpdate::Redraw;
      scheduler.last_send.reset();
    }
  };
  // Hover and click candidates were found in the old meshes, so they are cleared together with
  // them. The selection itself is left to clamp_ghost_selection.
  const auto take_pick = [&](std::vector<GhostSelectionMesh> meshes,
                             std::vector<DrawSummary> summaries) {
    pick_geometry = std::move(meshes);
    draw_summaries = std::move(summaries);
    doc.selection.hover_candidates.clear();
    doc.selection.click_candidates.clear();
    doc.selection.hovered_ghost.reset();
  };

  if (auto* r = std::get_if<results::GhostsRefreshed>(&result)) {
    install_ghost_lists(std::move(r->setups));
    // The lists are installed first, so the new baseline includes them. An edit made in the
    // meantime has cleared the id, and the document then stays changed.
    if (doc.pending_baseline == t) {
      doc.pending_baseline.reset();
      mark_saved(doc);
    }
    clamp_ghost_selection(doc.selection, doc.ghost_setups);
    send_retrace_after_lists(now);
  } else if (auto* p = std::get_if<results::Preview>(&result)) {
    // The old meshes belong to an earlier trace, so picking is emptied until the new geometry
    // comes in a result of its own.
    if (p->pick_geometry_pending) take_pick({}, {});
    const bool brought_pick = p->pick_geometry.has_value();
    if (p->pick_geometry)
      take_pick(std::move(*p->pick_geometry),
                p->draw_summaries ? std::move(*p->draw_summaries) : std::vector<DrawSummary>{});
    const auto sent = std::find_if(sent_previews_.begin(), sent_previews_.end(),
                                   [t](const SentPreview& s) { return s.task_id == t; });
    // Uses the filter stored at the send, not the current one, since the user may have changed it
    // while the engine was tracing. A partial preview does not count as a finished trace.
    if (brought_pick && p->complete && sent != sent_previews_.end())
      scheduler.last_traced_filter = sent->filter;
    // A preview without a texture leaves the last image on screen.
    if (p->output) display_texture = std::move(p->output);
    if (p->image_rendered && display_texture && !first_image_shown_) {
      first_image_shown_ = true;
      core::log_info("zelvik_gui::app",
                     "First preview image shown {:.0f} ms after the document opened",
                     std::chrono::duration<double, std::milli>(now - opened_at_).count());
      core::log_flush();
    }
    // Rays traced with the preview count only when they answer what the lens view asks now;
    // otherwise the view keeps waiting for its own request.
    if (p->ray_viz && sent != sent_previews_.end() && sent->ray_viz &&
        sent->ray_viz == wanted_ray_viz()) {
      ray_viz = std::move(p->ray_viz);
      ray_viz_request = sent->ray_viz;
      link.pending_ray_viz.reset();
    }
    if (timed_edit_ && t >= timed_edit_->first_task && p->image_rendered) {
      const double ms = std::chrono::duration<double, std::milli>(now - timed_edit_->at).count();
      if (!timed_edit_->first_shown) {
        timed_edit_->first_shown = true;
        core::log_info("zelvik_gui::app", "Edit {}: first image {:.0f} ms after the edit",
                       edits_timed_, ms);
      }
      // Only a complete preview sent as the final settle ends the timing. If it is also the first
      // image, both times are logged from this one result.
      if (p->complete && sent != sent_previews_.end() &&
          sent->intent == PreviewIntent::FinalSettle) {
        core::log_info("zelvik_gui::app", "Edit {}: settled image {:.0f} ms after the edit",
                       edits_timed_, ms);
        timed_edit_.reset();
      }
      core::log_flush();
    }
    clamp_and_pend();
    // The time stored is when the image arrived, not when its task was sent.
    if (p->image_rendered) scheduler.last_send = now;
  } else if (auto* g = std::get_if<results::GhostPickGeometry>(&result)) {
    take_pick(std::move(g->pick_geometry), std::move(g->draw_summaries));
    clamp_ghost_selection(doc.selection, doc.ghost_setups);
  } else if (auto* s = std::get_if<results::GhostsSorted>(&result)) {
    install_ghost_lists(std::move(s->setups));
    if (doc.pending_sort == t) {
      doc.pending_sort.reset();
      // The sort gets an undo entry of its own, pushed at once with the sorted lists already in
      // place, and the snapshot flag is cleared first.
      doc.undo.set_pending_snapshot(false);
      doc.undo.push(document_snapshot(doc));
    }
    take_pick(std::move(s->pick_geometry), std::move(s->draw_summaries));
    if (s->output) display_texture = std::move(s->output);
    clamp_ghost_selection(doc.selection, doc.ghost_setups);
    send_retrace_after_lists(now);
  } else if (auto* v = std::get_if<results::SelectedRayViz>(&result)) {
    // Kept only when it was computed for what the lens view would ask now.
    if (wanted_ray_viz() == v->request) {
      ray_viz = std::move(v->ray_viz);
      ray_viz_request = v->request;
    }
  } else if (auto* th = std::get_if<results::Thumbnail>(&result)) {
    // A picture for a request that has since been replaced is ignored, as the save waits for the
    // newer id.
    if (thumbnail_task == t) {
      thumbnail_task.reset();
      thumbnail_ = std::move(*th);
    }
  } else if (auto* rr = std::get_if<results::GhostRefreshRequired>(&result)) {
    install_ghost_lists(std::move(rr->setups));
    core::log_warn(
        kFrameTarget,
        "Ghost refresh required: requested_refresh={}, lens_ghosts {} -> {}, body_ghosts {} -> {}",
        rr->requested_refresh, rr->lens_ghosts_before, rr->lens_ghosts_after,
        rr->body_ghosts_before, rr->body_ghosts_after);
    clamp_and_pend();
    // A job is retried once. If task 7 needs a refresh it is sent again as task 8 and the marker
    // holds 8; if task 8 asks for a refresh with the same job, the retry stops instead of going
    // round for ever.
    if (retry_marker && retry_marker->task_id == t && retry_marker->job == rr->job) {
      core::log_warn(kFrameTarget,
                     "Worker task {} still requires ghost refresh after retry; stopping retry loop",
                     debug_string(rr->job));
      retry_marker.reset();
    } else {
      const bool was_thumbnail = thumbnail_task == t;
      const bool sort = std::holds_alternative<jobs::SortGhostsByBrightness>(rr->job);
      // The task is built anew from the document, so it carries the ghost lists installed just
      // above.
      const std::uint64_t id = send_job(rr->job);
      retry_marker = RetryMarker{id, rr->job};
      sent_retry = true;
      // The retry has a new id, so whoever waited for the old one must now wait for this one, or
      // its result would not be recognised.
      if (sort) doc.pending_sort = id;
      if (was_thumbnail) thumbnail_task = id;
    }
  } else if (auto* f = std::get_if<results::Failed>(&result)) {
    if (thumbnail_task == t) {
      core::log_warn(kFrameTarget,
                     "Preset thumbnail generation failed, saving preset without thumbnail: {}",
                     f->problem.message);
      thumbnail_task.reset();
      thumbnail_ = results::Thumbnail{t, 0, 0, {}};  // the save goes on without a picture
    }
    engine_problem = std::move(f->problem);
  }
  // Any accepted result that did not cause a retry ends the retry state, so a later refresh
  // request gets its own attempt.
  if (!sent_retry) retry_marker.reset();
  // Taking the larger value keeps the completed id from going back if an older task finishes
  // later.
  if (final) link.completed_task_id = std::max(link.completed_task_id, t);
  return true;
}

// Results are applied before the scheduler runs, so its decisions rest on the newest state of the
// document and the engine.
RepaintRequest EditorSession::frame_step(Instant now) {
  RepaintRequest repaint;
  if (gpu_view == GpuViewState::Preparing) {
    if (auto outcome = gpu_result_.try_receive()) {
      if (*outcome) {
        gpu_view = GpuViewState::Ready;
        core::log_info("zelvik_gui::app", "Editor GPU view pipelines are ready");
        core::log_flush();
      } else {
        gpu_view = GpuViewState::Failed;
        gpu_view_error = outcome->error();
        core::log_error("zelvik_gui::app", "Failed to initialize the editor GPU view pipelines: {}",
                        outcome->error());
      }
    } else if (gpu_result_.disconnected()) {
      gpu_view = GpuViewState::Failed;
      gpu_view_error = "the GPU preparation thread ended without a result";
      core::log_error("zelvik_gui::app", "Failed to initialize the editor GPU view pipelines: {}",
                      *gpu_view_error);
    }
  }
  pump_waiting_tasks(link);
  if (auto result = link.result_receiver.try_receive()) {
    apply_engine_result(std::move(*result), now);
    // Only one result is taken per frame, so the next frame is asked for at once to show this one
    // and fetch any that follow.
    repaint.request(Duration::zero());
  } else if (engine_has_stopped(link) &&
             !(engine_problem && engine_problem->title == kEngineStoppedTitle)) {
    mark_engine_stopped();
    repaint.request(Duration::zero());
  }
  // Keeps frames coming while the engine works, so that its result is noticed without user input.
  if (link.in_flight()) repaint.request(scheduler.in_flight_repaint);
  for (const PreviewSend& send :
       scheduler_step(scheduler, link.in_flight(), is_legacy(doc.render_settings), now, repaint)) {
    send_job(jobs::RenderPreview{send.update, send.intent});
  }
  if (link.engine_stopped) {
    // Nothing will come back: no timed repaints for previews that cannot arrive.
    scheduler.pending_update.reset();
    scheduler.settle_start.reset();
    scheduler.settle_level.reset();
    repaint.after.reset();
  }
  return repaint;
}

}  // namespace zelvik::gui
