#pragma once
// The worker's self-test: renders the built-in preset through the same road as a plug-in
// request and saves the result as "test-output.png" in the working directory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/model/preset.hpp"
#include "protocol/worker_request.hpp"
#include "worker/worker.hpp"

namespace zelvik::worker {

inline constexpr std::uint32_t self_test_width = 1280;
inline constexpr std::uint32_t self_test_height = 720;

// The whole frame of the preset alone, as one tile.
protocol::RenderRequest self_test_request(const core::RenderPreset& preset,
                                          std::uint32_t width = self_test_width,
                                          std::uint32_t height = self_test_height);

// One byte a value: clamped to [0, 1] (NaN gives 0), times 255, rounded half away from zero.
std::vector<std::uint8_t> to_rgba8(std::span<const float> values);

// Writes an 8-bit RGBA PNG next to `path` and renames it into place.
std::expected<void, std::string> save_rgba8_png(const std::filesystem::path& path,
                                                std::uint32_t width, std::uint32_t height,
                                                std::span<const std::uint8_t> rgba);

// The preset compiled into the program.
std::expected<core::RenderPreset, WorkerError> load_builtin_preset();

// What the program renders is the default; tests render a smaller frame of a cheaper preset.
struct SelfTestVariant {
  std::uint32_t width = self_test_width;
  std::uint32_t height = self_test_height;
  std::function<void(core::RenderPreset&)> adjust_preset;
};

std::expected<void, WorkerError> run_self_test(const SessionFactory& create_worker_gpu,
                                               const SelfTestVariant& variant = {});

}  // namespace zelvik::worker
