// Times the self-test's render of the built-in preset at 1280x720, split into its stages, and
// prints the process's peak memory. While the Standard renderer is not built in, the preset is
// rendered on the Legacy road.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include <fmt/core.h>

#include "worker/self_test.hpp"
#include "worker/session.hpp"

int main() {
  using namespace zelvik;
  const auto start = std::chrono::steady_clock::now();
  auto builtin = worker::load_builtin_preset();
  if (!builtin) {
    fmt::print(stderr, "{}\n", builtin.error().display());
    return 1;
  }
  worker::RenderTimings timings;
  auto session = worker::create_worker_session(core::process_environment(), &timings);
  if (!session) {
    fmt::print(stderr, "{}\n", session.error().display());
    return 1;
  }
  core::RenderPreset preset = *builtin;
  preset.render_settings.rendering.engine = core::RenderEngine::Legacy;
  worker::protocol::RenderRequest request = worker::self_test_request(preset);
  // One light: the road that measures draw and post-processing apart.
  request.lights = std::vector<core::RenderPreset>{preset};
  auto result = (*session)->render_generation(std::move(request));
  if (result.error) {
    fmt::print(stderr, "{}\n", *result.error);
    return 1;
  }
  const double total =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  fmt::print("self-test render 1280x720 (Legacy): {:.3f}s\n", total);
  fmt::print("  set-up        {:.3f}s\n", timings.set_up);
  fmt::print("  trace         {:.3f}s\n", timings.trace);
  fmt::print("  draw          {:.3f}s\n", timings.draw);
  fmt::print("  post-process  {:.3f}s\n", timings.post_process);
  fmt::print("  readback      {:.3f}s\n", timings.readback);
  fmt::print("peak memory     {} MiB\n", usage.ru_maxrss / 1024);
  return 0;
}
