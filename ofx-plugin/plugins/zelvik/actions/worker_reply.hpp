#pragma once
// The wait for the render worker's reply: bounded by a limit that grows with the request (or one
// the user sets), ended early by the worker's death, and logged while it goes on.

#include "ofx-plugin/ofx/error.hpp"
#include "ofx-plugin/plugins/zelvik/data.hpp"
#include "platform/ipc/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zelvik::ofx_plugin {

// How long to wait for the worker's reply, and how often to log that the wait goes on.
struct ReplyWait {
  // None: as long as the worker lives. Past the limit the worker is taken as hung and the render
  // fails (the render action then stops that worker).
  std::optional<std::chrono::steady_clock::duration> limit;
  std::chrono::steady_clock::duration warn_every = std::chrono::seconds(10);
};

// Seconds the reply may take, overriding the default; 0 waits as long as the worker lives.
inline constexpr const char* kWorkerReplyTimeoutVariable = "ZELVIK_WORKER_REPLY_TIMEOUT";

// What ZELVIK_WORKER_REPLY_TIMEOUT asks for: std::nullopt when it is unset or not a number of
// seconds (a warning is logged then), a limit of none for 0 (wait as long as the worker lives).
std::optional<std::optional<std::chrono::steady_clock::duration>> worker_timeout_setting();

// The default limit grows with the work: a base for the worker's one-off preparations plus a
// share per megapixel of the frame for every light, generous for the software driver.
inline constexpr std::chrono::seconds kWorkerReplyBase{180};
inline constexpr std::chrono::seconds kWorkerReplyPerMegapixelLight{60};
std::chrono::steady_clock::duration default_reply_limit(std::uint64_t frame_pixels,
                                                        std::size_t lights);

// The wait for one request: the limit from ZELVIK_WORKER_REPLY_TIMEOUT when it holds a number
// of seconds, else the default for a frame of that size and that many lights.
ReplyWait reply_wait_for(std::uint64_t frame_pixels, std::size_t lights);

// Waits for the one reply on the instance's response channel.
ofx::Result<worker::protocol::WorkerResponse> await_worker_reply(InstanceData& data,
                                                                 const ReplyWait& wait);

// The words for a failed exchange with the worker: one that died is named with how it ended
// ("render worker exited (killed by signal 9)"), whatever the channel said about it.
std::string worker_exchange_failure(InstanceData& data, const ipc::IpcError& error);

}  // namespace zelvik::ofx_plugin
