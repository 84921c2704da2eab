#pragma once
// An engine body for the flare view's tests: every ghost refresh comes back with the task's own
// ghost lists and every other job with an empty preview.

#include <utility>
#include <variant>

#include "gui/app/editor_session.hpp"

namespace zelvik::gui::flare_view {

inline void answer_everything(Receiver<WorkerTask> jobs, Sender<EngineResult> results) {
  while (auto t = jobs.receive()) {
    EngineResult r;
    if (std::holds_alternative<jobs::RefreshGhosts>(t->job)) {
      r = results::GhostsRefreshed{t->task_id, t->ghost_setups()};
    } else {
      results::Preview p;
      p.task_id = t->task_id;
      r = std::move(p);
    }
    if (!results.send(std::move(r))) return;
  }
}

}  // namespace zelvik::gui::flare_view
