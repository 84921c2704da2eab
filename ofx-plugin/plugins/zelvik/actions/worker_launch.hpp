#pragma once
// Makes sure a live worker with working channels belongs to the instance.

#include "ofx-plugin/ofx/error.hpp"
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

// How long a started worker may take to send its bootstrap before it is killed.
inline constexpr std::chrono::seconds kWorkerBootstrapLimit{120};

ofx::Result<> launch_worker(
    InstanceData& data,
    std::chrono::steady_clock::duration bootstrap_limit = kWorkerBootstrapLimit);

}  // namespace zelvik::ofx_plugin
