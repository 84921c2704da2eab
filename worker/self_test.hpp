#pragma once
// The worker's self-test: renders the built-in preset through the same road as a plug-in
// request and saves the result as "test-output.png" in the working directory.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/model/preset.hpp"
#include "core/util/environment.hpp"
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

// Names a file into which the self-test writes when each of its stages ended, for a bench that
// starts the program and splits its time.
inline constexpr const char* self_test_times_variable = "ZELVIK_SELF_TEST_TIMES";

// The stages of the self-test in their order, each marked when it ends: "start" when the
// self-test begins (the program's start before it), "preset", "device" (the render session is
// made), "frame" (rendered and read back), "image" (8-bit values), "png" (the file is in place)
// and "end" (the session is torn down, on a thread of its own from "frame" on).
class StageTimes {
 public:
  void mark(std::string name);
  // One line a stage: its name and the monotonic clock's nanoseconds (CLOCK_MONOTONIC, the
  // clock every process of the machine reads alike). Written beside `path` and renamed onto it.
  std::expected<void, std::string> write(const std::filesystem::path& path) const;

  // The lines of a file written by write(), in order; an error for anything else.
  static std::expected<std::vector<std::pair<std::string, std::chrono::nanoseconds>>, std::string>
  read(const std::filesystem::path& path);

 private:
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> marks_;
};

// What the program renders is the default; tests render a smaller frame of a cheaper preset.
struct SelfTestVariant {
  std::uint32_t width = self_test_width;
  std::uint32_t height = self_test_height;
  std::function<void(core::RenderPreset&)> adjust_preset;
  // Runs on a thread of its own while the render session is made, with the preset the frame
  // renders: the frame's work that needs no device (see core::warm_standard_frame).
  std::function<void(const core::RenderPreset&)> while_session_is_made;
};

// With `self_test_times_variable` set, the stages' times go to the file it names; a file that
// cannot be written fails the self-test.
std::expected<void, WorkerError> run_self_test(
    const SessionFactory& create_worker_gpu, const SelfTestVariant& variant = {},
    const core::EnvLookup& env = core::process_environment());

}  // namespace zelvik::worker
