#pragma once
// Makes sure a live worker with working channels belongs to the instance.

#include "ofx-plugin/ofx/error.hpp"
#include "ofx-plugin/plugins/zelvik/actions/worker_reply.hpp"
#include "ofx-plugin/plugins/zelvik/data.hpp"
#include "platform/ipc/child_process.hpp"

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

namespace zelvik::ofx_plugin {

inline constexpr std::uint32_t kExpectedWorkerProtocol = 11;

bool force_cpu_requested();

// The thread count as plain decimal when the text is an unsigned integer (optional "+").
std::optional<std::string> parse_thread_count(std::string_view text);

// The environment changes of one launch attempt.
std::vector<ipc::EnvChange> worker_environment(const std::filesystem::path& bundle_path,
                                               bool software_driver);

// How long a started worker may take to send its bootstrap before it is killed, unless
// ZELVIK_WORKER_REPLY_TIMEOUT sets another limit (0: as long as the worker lives).
inline constexpr std::chrono::seconds kWorkerBootstrapLimit{120};
// None: no limit but the worker's own end.
using BootstrapLimit = std::optional<std::chrono::steady_clock::duration>;
BootstrapLimit bootstrap_limit_setting();

// Without `bootstrap_limit` the wait is bootstrap_limit_setting().
ofx::Result<> launch_worker(InstanceData& data,
                            std::optional<BootstrapLimit> bootstrap_limit = std::nullopt);

}  // namespace zelvik::ofx_plugin
