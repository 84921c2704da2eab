#pragma once
// The worker's self-test: renders the built-in preset through the same road as a plug-in
// request and saves the result as "test-output.png" in the working directory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/model/preset.hpp"
#include "worker/protocol/worker_request.hpp"
#include "worker/worker.hpp"

namespace zelvik::worker {

inline constexpr std::uint32_t self_test_width = 1280;
inline constexpr std::uint32_t self_test_height = 720;

// The whole frame of the preset alone, as one tile.
protocol::RenderRequest self_test_request(const core::RenderPreset& preset);

// One byte a value: clamped to [0, 1] (NaN gives 0), times 255, rounded half away from zero.
std::vector<std::uint8_t> to_rgba8(std::span<const float> values);

// Writes an 8-bit RGBA PNG next to `path` and renames it into place.
std::expected<void, std::string> save_rgba8_png(const std::filesystem::path& path,
                                                std::uint32_t width, std::uint32_t height,
                                                std::span<const std::uint8_t> rgba);

std::expected<void, WorkerError> run_self_test(const SessionFactory& create_worker_gpu);

}  // namespace zelvik::worker
