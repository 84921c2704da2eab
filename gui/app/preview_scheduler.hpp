#pragma once
// How edits become engine work. Panels report a `ChangeReport`; the session turns them into an
// immediate task or a pending preview level; once per frame `scheduler_step` decides, on the
// clock it is given, whether the pending level goes out (at most every 30 ms, never while the
// engine is behind) and when the full-quality settle preview follows (180 ms after the last
// quick one). `send_engine_job` hands tasks to the engine thread, coalescing like jobs that
// still wait in the channel and keeping every job someone waits for in its order.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "gui/editing/change_report.hpp"
#include "gui/engine/channel.hpp"
#include "gui/engine/engine_types.hpp"

namespace zelvik::gui {

using SteadyClock = std::chrono::steady_clock;
using Instant = SteadyClock::time_point;
using Duration = std::chrono::nanoseconds;

inline constexpr Duration kSendThrottle = std::chrono::milliseconds(30);
inline constexpr Duration kInFlightRepaint = std::chrono::milliseconds(16);
// While the engine works, a window that the engine's results wake looks in only this often
// (for the stage it shows and an engine that stopped).
inline constexpr Duration kInFlightPoll = std::chrono::milliseconds(250);
inline constexpr Duration kSettleInterval = std::chrono::milliseconds(180);

PreviewUpdate max_update(std::optional<PreviewUpdate> a, PreviewUpdate b);

struct GhostFilterState {
  core::GhostVisibilityFilter ghost_visibility_filter = core::GhostVisibilityFilter::None;
  std::optional<core::GhostIdentity> selected;
  bool operator==(const GhostFilterState&) const = default;
};

struct PreviewScheduler {
  std::optional<PreviewUpdate> pending_update;
  std::optional<Instant> last_send;
  std::optional<Instant> settle_start;
  std::optional<PreviewUpdate> settle_level;
  Duration settle_interval = kSettleInterval;
  // How soon a frame looks in again while the engine is behind.
  Duration in_flight_repaint = kInFlightRepaint;
  std::optional<GhostFilterState> last_traced_filter;
  std::array<std::uint32_t, 2> view_render_size{0, 0};
};

// The shortest repaint any step of a frame asked for.
struct RepaintRequest {
  std::optional<Duration> after;
  void request(Duration d) {
    if (d < Duration::zero()) d = Duration::zero();
    if (!after || d < *after) after = d;
  }
};

struct PreviewSend {
  PreviewUpdate update = PreviewUpdate::Redraw;
  PreviewIntent intent = PreviewIntent::FinalSettle;
  bool operator==(const PreviewSend&) const = default;
};

// The frame's scheduling: sends the pending level when the engine has caught up and the
// throttle allows, then runs the settle timer. Returns the previews to send, in order.
std::vector<PreviewSend> scheduler_step(PreviewScheduler& s, bool in_flight, bool legacy,
                                        Instant now, RepaintRequest& repaint);

// A Retrace asked for directly: sent at once; with the Standard renderer it arms the settle
// timer.
PreviewSend immediate_retrace(PreviewScheduler& s, bool legacy, Instant now);

// Whether a Redraw under `current` only hides ghosts the last trace had: every ghost the current
// state renders is rendered under the traced one too.
bool redraw_reuses_trace(const core::GhostSetups& setups, const GhostFilterState& current,
                         const std::optional<GhostFilterState>& traced);

// The GUI's end of the engine thread.
struct EngineLink {
  Sender<WorkerTask> job_sender;
  Receiver<WorkerTask> job_receiver_clone;  // takes back a task still waiting in the channel
  Receiver<EngineResult> result_receiver;
  std::uint64_t requested_task_id = 0;
  std::uint64_t completed_task_id = 0;
  std::optional<std::pair<std::uint64_t, SelectedGhostVizRequest>> pending_ray_viz;
  // Tasks behind the one in the channel: jobs that must not be merged away keep their turn.
  std::deque<WorkerTask> waiting;
  bool engine_stopped = false;

  bool in_flight() const { return !engine_stopped && completed_task_id < requested_task_id; }
};

// The task or tasks to send in place of a queued one and a newer one. Only like jobs merge: two
// previews (the higher level, the newer intent), a refresh absorbing a newer preview or refresh
// unless someone waits for the refresh's id, two ray requests; a newer refresh replaces a queued
// preview. Everything else is kept, the queued task first.
struct MergedTasks {
  WorkerTask first;
  std::optional<WorkerTask> second;
};
MergedTasks merge_worker_tasks(WorkerTask queued, WorkerTask newer, bool queued_awaited);

// Ids someone waits for (a baseline refresh, a sort, a thumbnail).
using AwaitedTask = std::function<bool(std::uint64_t)>;

// Numbers the task, folds it into what still waits and sends the first waiting task when the
// channel is free. A dead engine drops it (and is marked stopped). Returns the task id.
std::uint64_t send_engine_job(EngineLink& link, WorkerTask task, const AwaitedTask& awaited = {});

// Moves the next waiting task into the channel once the engine has taken the previous one.
void pump_waiting_tasks(EngineLink& link);

// Notices an engine thread that has ended (either channel closed from its side).
bool engine_has_stopped(EngineLink& link);

// The acceptance test of a result: intermediate images only of the latest task, pick geometry
// only of the latest task, everything else only when newer than the last completed task (or the
// pending save's thumbnail).
bool result_accepted(const EngineLink& link, const EngineResult& result,
                     std::optional<std::uint64_t> thumbnail_task);

}  // namespace zelvik::gui
