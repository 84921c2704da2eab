/*
 * Decides when a pending preview goes out and how tasks queue for the engine thread. The timing
 * half works on `PreviewScheduler` and the time passed in: a quick preview arms a timer, and when
 * that runs out a final one follows. The queue half works on `EngineLink`: a new task gets an id,
 * may merge with the last one waiting, and the oldest goes into the channel. Ids grow by one per
 * task, and results are judged by comparing theirs with the requested and completed ids. None of
 * this takes a lock, so the calls on one scheduler or link belong on one thread.
 */
#include "gui/app/preview_scheduler.hpp"

#include <algorithm>

namespace zelvik::gui {
namespace {

bool is_refresh(const WorkerTask& t) {
  return std::holds_alternative<jobs::RefreshGhosts>(t.job);
}
bool is_preview(const WorkerTask& t) {
  return std::holds_alternative<jobs::RenderPreview>(t.job);
}
bool is_ray_viz(const WorkerTask& t) {
  return std::holds_alternative<jobs::ComputeSelectedRayViz>(t.job);
}

std::vector<core::GhostIdentity> rendered_ghosts(const core::GhostSetups& setups,
                                                 const GhostFilterState& state) {
  const core::GhostSetups expanded =
      core::expand_ghost_setups(setups, state.selected, state.ghost_visibility_filter);
  std::vector<core::GhostIdentity> out;
  const auto take = [&](const std::vector<core::GhostSetup>& list, std::uint64_t count) {
    // The count limits positions in the list, not ghosts taken: with a count of 3 and the second
    // ghost switched off, two come out.
    for (std::size_t i = 0; i < list.size() && i < count; ++i) {
      if (list[i].tweaks && !list[i].tweaks->render) continue;
      out.push_back({list[i].path_id, list[i].kind});
    }
  };
  take(expanded.lens_ghosts, expanded.lens_ghost_render_count);
  take(expanded.lens_body_ghosts, expanded.body_ghost_render_count);
  return out;
}

}  // namespace

PreviewUpdate max_update(std::optional<PreviewUpdate> a, PreviewUpdate b) {
  return a && *a > b ? *a : b;
}

std::vector<PreviewSend> scheduler_step(PreviewScheduler& s, bool in_flight, bool legacy,
                                        Instant now, RepaintRequest& repaint) {
  std::vector<PreviewSend> sends;
  // The rest of the throttle since the last send (a clock behind it counts as none passed).
  const auto throttle_left = [&]() -> Duration {
    if (!s.last_send) return Duration::zero();
    if (now < *s.last_send) return kSendThrottle;
    const Duration passed = now - *s.last_send;
    return passed >= kSendThrottle ? Duration::zero() : kSendThrottle - passed;
  };
  // While the engine works nothing can go out: the frame looks in again at the in-flight
  // interval (the engine's result wakes a window that is told of it sooner), never at once.
  if (s.pending_update) {
    // The pending level stays set while it waits, so a later frame sends it.
    if (in_flight) {
      repaint.request(s.in_flight_repaint);
    } else if (throttle_left() > Duration::zero()) {
      repaint.request(throttle_left());
    } else {
      const PreviewUpdate level = *s.pending_update;
      s.pending_update.reset();
      s.last_send = now;
      // A PostProcess update, or any update in legacy mode, goes out at final quality at once and
      // so arms no settle timer.
      const PreviewIntent intent = level == PreviewUpdate::PostProcess || legacy
                                       ? PreviewIntent::FinalSettle
                                       : PreviewIntent::ProgressiveInteractive;
      if (intent == PreviewIntent::ProgressiveInteractive) {
        // Each quick preview restarts the timer while the level keeps the highest seen. With the
        // default 180 ms, sends at 0 and 40 ms settle at 220 ms, not at 180.
        s.settle_start = now;
        s.settle_level = max_update(s.settle_level, level);
      }
      sends.push_back({level, intent});
      // Counts the preview just queued as work in flight, so the settle part below cannot add a
      // second one. A step thus returns at most one preview.
      in_flight = true;
    }
  }
  if (s.settle_start) {
    const Duration passed = now < *s.settle_start ? Duration::zero() : now - *s.settle_start;
    const Duration left =
        passed >= s.settle_interval ? Duration::zero() : s.settle_interval - passed;
    if (in_flight) {
      // The later of the two waits wins, since an earlier look could send nothing: 50 ms left with
      // a 250 ms in-flight interval asks for 250.
      repaint.request(std::max(left, s.in_flight_repaint));
    } else if (left == Duration::zero()) {
      s.settle_start.reset();
      // Taking the level out also clears it, so the next run of edits does not inherit an old,
      // higher one.
      const auto level = std::exchange(s.settle_level, std::nullopt);
      if (level) sends.push_back({*level, PreviewIntent::FinalSettle});
    } else {
      repaint.request(left);
    }
  }
  return sends;
}

PreviewSend immediate_retrace(PreviewScheduler& s, bool legacy, Instant now) {
  if (legacy) return {PreviewUpdate::Retrace, PreviewIntent::FinalSettle};
  // Arms the same timer that `scheduler_step` runs, so the final preview comes from a later step.
  // `last_send` is left alone, so this send does not delay a pending one.
  s.settle_start = now;
  s.settle_level = PreviewUpdate::Retrace;
  return {PreviewUpdate::Retrace, PreviewIntent::ProgressiveInteractive};
}

bool redraw_reuses_trace(const core::GhostSetups& setups, const GhostFilterState& current,
                         const std::optional<GhostFilterState>& traced) {
  if (!traced) return true;
  if (current == *traced) return true;
  const auto now = rendered_ghosts(setups, current);
  const auto before = rendered_ghosts(setups, *traced);
  // The test goes one way. If A and B were traced, showing just A passes, while showing A and C
  // fails because C has no traced light to reuse.
  return std::all_of(now.begin(), now.end(), [&](const core::GhostIdentity& g) {
    return std::find(before.begin(), before.end(), g) != before.end();
  });
}

MergedTasks merge_worker_tasks(WorkerTask queued, WorkerTask newer, bool queued_awaited) {
  if (is_preview(queued) && is_preview(newer)) {
    const auto& q = std::get<jobs::RenderPreview>(queued.job);
    auto& n = std::get<jobs::RenderPreview>(newer.job);
    // The newer task survives with its own id, so no result will arrive under the queued one's id.
    n.update = std::max(q.update, n.update);
    return {std::move(newer), std::nullopt};
  }
  if (is_refresh(queued) && (is_preview(newer) || is_refresh(newer)) && !queued_awaited) {
    // Just the job is replaced: the refresh now runs under the newer id. That is why an awaited
    // refresh must not come this way; it reaches the last line, where both tasks are kept.
    newer.job = jobs::RefreshGhosts{};
    return {std::move(newer), std::nullopt};
  }
  // The refresh's result is followed by a retrace of its own, so the preview is not missed.
  if (is_preview(queued) && is_refresh(newer)) return {std::move(newer), std::nullopt};
  if (is_ray_viz(queued) && is_ray_viz(newer)) return {std::move(newer), std::nullopt};
  return {std::move(queued), std::move(newer)};
}

std::uint64_t send_engine_job(EngineLink& link, WorkerTask task, const AwaitedTask& awaited) {
  // Ids start at 1, since 0 is the initial completed id. The number is used up even if the task is
  // dropped below.
  const std::uint64_t id = ++link.requested_task_id;
  task.task_id = id;
  if (const auto* ray = std::get_if<jobs::ComputeSelectedRayViz>(&task.job)) {
    link.pending_ray_viz = {{id, ray->request}};
  }
  if (!link.job_sender || link.engine_stopped) return id;
  // The queue in order: the task still in the channel, those waiting behind it, the new one.
  std::deque<WorkerTask> queue;
  // Takes back the task the engine has not picked up, so that it can still be merged. If the
  // engine was quicker, there is nothing to take and the queue starts with the waiting ones.
  if (auto queued = link.job_receiver_clone.try_receive()) queue.push_back(std::move(*queued));
  for (auto& w : link.waiting) queue.push_back(std::move(w));
  link.waiting.clear();
  if (queue.empty()) {
    queue.push_back(std::move(task));
  } else {
    // Only the last task is a candidate, because merging further forward would let the new one
    // overtake those between. With 5 in the channel and 6 waiting, 7 may merge with 6, and 5 goes
    // back into the channel.
    WorkerTask last = std::move(queue.back());
    queue.pop_back();
    const bool last_awaited = awaited && awaited(last.task_id);
    MergedTasks merged = merge_worker_tasks(std::move(last), std::move(task), last_awaited);
    queue.push_back(std::move(merged.first));
    if (merged.second) queue.push_back(std::move(*merged.second));
  }
  WorkerTask first = std::move(queue.front());
  queue.pop_front();
  link.waiting = std::move(queue);
  // The channel is empty now (only the GUI sends), so this does not wait.
  if (!link.job_sender.send(std::move(first))) {
    // A failed send means the receiving side is gone, so the waiting tasks would never be taken.
    link.engine_stopped = true;
    link.waiting.clear();
  }
  return id;
}

void pump_waiting_tasks(EngineLink& link) {
  if (link.waiting.empty() || link.engine_stopped || !link.job_sender) return;
  // Taking a task back is how this learns whether the channel is still full. One call moves at
  // most one waiting task.
  if (auto queued = link.job_receiver_clone.try_receive()) {
    // The engine has not taken the last one yet: it keeps its place.
    if (!link.job_sender.send(std::move(*queued))) link.engine_stopped = true;
    return;
  }
  WorkerTask next = std::move(link.waiting.front());
  link.waiting.pop_front();
  if (!link.job_sender.send(std::move(next))) {
    link.engine_stopped = true;
    link.waiting.clear();
  }
}

bool engine_has_stopped(EngineLink& link) {
  // The flag is never cleared here, so once a stop is noticed the later calls return true without
  // asking the channels again.
  if (!link.engine_stopped && link.job_sender &&
      (link.job_sender.disconnected() || link.result_receiver.disconnected())) {
    link.engine_stopped = true;
    link.waiting.clear();
  }
  return link.engine_stopped;
}

bool result_accepted(const EngineLink& link, const EngineResult& result,
                     std::optional<std::uint64_t> thumbnail_task) {
  // With 7 requested and 4 completed, a finished preview of task 6 is accepted and an intermediate
  // one is refused. An intermediate one of task 7 still has to pass the last test, which fails
  // once 7 is completed.
  const std::uint64_t t = result_task_id(result);
  if (std::holds_alternative<results::GhostPickGeometry>(result))
    return t == link.requested_task_id;
  if (const auto* p = std::get_if<results::Preview>(&result);
      p && p->complete == 0 && t < link.requested_task_id) {
    return false;
  }
  return t > link.completed_task_id || (thumbnail_task && *thumbnail_task == t);
}

}  // namespace zelvik::gui
