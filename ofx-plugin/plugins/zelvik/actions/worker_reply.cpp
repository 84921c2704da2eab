/*
 * Bounds and carries out the wait for one worker reply. The limit comes from the environment when
 * that holds a valid number, otherwise from the frame size and the light count. The wait itself is
 * cut into slices that end at the deadline or at the next warning, whichever is nearer, so a slow
 * frame can be logged without being given up. Failures come back as text, and stopping the worker
 * is left to the caller.
 */
#include "ofx-plugin/plugins/zelvik/actions/worker_reply.hpp"

#include "ofx-plugin/plugins/zelvik/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace zelvik::ofx_plugin {
namespace {

constexpr std::string_view kRenderTarget = "zelvik_ofx::plugins::zelvik::actions::render";

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Far enough for any frame, near enough that adding it to a time point cannot overflow.
constexpr double kLongestReplyLimitSeconds = 1e7;

// At the cap the value is 1e16 in nanoseconds, well inside a signed 64-bit count. The fmin also
// turns a NaN into the cap.
Clock::duration from_seconds(double value) {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::fmin(value, kLongestReplyLimitSeconds)));
}

}  // namespace

// A 1920 x 1080 frame with 3 lights is 2.0736 * 3 = 6.2208 megapixel lights, which gives 180 + 60
// * 6.2208, about 553 s. With no lights the base of 180 s remains.
std::chrono::steady_clock::duration default_reply_limit(std::uint64_t frame_pixels,
                                                        std::size_t lights) {
  const double megapixel_lights =
      static_cast<double>(frame_pixels) / 1e6 * static_cast<double>(lights);
  return from_seconds(seconds(kWorkerReplyBase) +
                      seconds(kWorkerReplyPerMegapixelLight) * megapixel_lights);
}

std::optional<std::optional<std::chrono::steady_clock::duration>> worker_timeout_setting() {
  const char* text = std::getenv(kWorkerReplyTimeoutVariable);
  if (text == nullptr) return std::nullopt;
  const std::string_view value(text);
  double limit = 0;
  // The end pointer must reach the end of the text, so "30s" is refused. The isfinite test is
  // needed because from_chars also reads "inf" and "nan".
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), limit);
  if (value.empty() || error != std::errc() || end != value.data() + value.size() ||
      !std::isfinite(limit) || limit < 0) {
    log(LogLevel::Warn, kRenderTarget, "ignoring {}=\"{}\": not a number of seconds",
        kWorkerReplyTimeoutVariable, value);
    return std::nullopt;
  }
  if (limit == 0) return std::optional<Clock::duration>{};
  return std::optional<Clock::duration>{from_seconds(limit)};
}

ReplyWait reply_wait_for(std::uint64_t frame_pixels, std::size_t lights) {
  ReplyWait wait;
  // value_or looks at the outer optional only, so a setting of 0 stays "no limit" and does not
  // fall back to the default.
  wait.limit = worker_timeout_setting().value_or(default_reply_limit(frame_pixels, lights));
  return wait;
}

std::string worker_exchange_failure(InstanceData& data, const ipc::IpcError& error) {
  const bool peer_gone = error.kind == ipc::ErrorKind::ChildExited ||
                         error.kind == ipc::ErrorKind::Closed ||
                         error.kind == ipc::ErrorKind::Disconnected;
  if (peer_gone && data.worker_process) {
    if (auto exited = child_exit_text(*data.worker_process, "render worker", kChildExitGrace)) {
      return *exited;
    }
  }
  return error.message();
}

ofx::Result<worker::protocol::WorkerResponse> await_worker_reply(InstanceData& data,
                                                                 const ReplyWait& wait) {
  if (!data.worker_responses) return ofx::failed_error("worker response channel missing");
  const auto start = Clock::now();
  const std::optional<Clock::time_point> deadline =
      wait.limit ? std::optional(start + *wait.limit) : std::nullopt;
  // A zero or negative interval turns warnings off. The step loop further down relies on this, as
  // adding zero would never move next_warning past now.
  const bool warns = wait.warn_every > Clock::duration::zero();
  auto next_warning = warns ? start + wait.warn_every : Clock::time_point::max();
  const ipc::ChildProcess* child = data.worker_process ? &*data.worker_process : nullptr;
  for (;;) {
    const auto until = deadline ? std::min(*deadline, next_warning) : next_warning;
    ipc::WaitLimit limit{until, child};
    // The maximum time point only stands for "nothing due"; the channel must be given no deadline
    // instead.
    if (until == Clock::time_point::max()) limit.deadline.reset();
    auto reply = data.worker_responses->recv(limit);
    if (reply) return std::move(*reply);
    if (reply.error().kind != ipc::ErrorKind::TimedOut) {
      return ofx::failed_error(worker_exchange_failure(data, reply.error()));
    }
    const auto now = Clock::now();
    // Tested before the warning, so when both fall due together only the failure is reported.
    if (deadline && now >= *deadline) {
      return ofx::failed_error(
          fmt::format("render worker gave no reply within {:g} s; {} sets this limit in seconds",
                      seconds(*wait.limit), kWorkerReplyTimeoutVariable));
    }
    // A late wake-up skips the missed warnings: with a 10 s interval and 25 s gone, one line is
    // logged and the next is due at 30 s.
    if (now >= next_warning) {
      const pid_t pid = child != nullptr ? child->pid() : 0;
      if (deadline) {
        log(LogLevel::Warn, kRenderTarget,
            "still waiting for the render worker (pid {}): {:.0f} s so far, giving up after {:g} s",
            pid, seconds(now - start), seconds(*wait.limit));
      } else {
        log(LogLevel::Warn, kRenderTarget,
            "still waiting for the render worker (pid {}): {:.0f} s so far", pid,
            seconds(now - start));
      }
      while (next_warning <= now) next_warning += wait.warn_every;
    }
  }
}

}  // namespace zelvik::ofx_plugin
