/*
 * Opens test devices on a CPU adapter taken from one process-wide instance and gathers the errors
 * they report. make_device replaces the fixture's device and queue on each call that succeeds, and
 * TearDown asks the device held at that point for its error count. Two helpers turn GPU results
 * into plain numbers: one decodes half floats, the other maps the per-draw count buffers one after
 * another.
 */
#include "core/render/tests/render_fixture.hpp"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/render/gpu_preview/gpu_preview.hpp"

namespace zelvik::core::test {
namespace {

gpu::Adapter software_adapter() {
  auto adapters = render_test_instance().enumerate_adapters();
  for (auto& a : adapters) {
    if (a.info().device_type == gpu::DeviceType::Cpu) return a;
  }
  // Without a CPU adapter the first one listed serves; an empty list gives an empty handle, which
  // callers test for.
  return adapters.empty() ? gpu::Adapter() : adapters.front();
}

}  // namespace

gpu::Instance& render_test_instance() {
  static gpu::Instance instance = [] {
    gpu::ValidationMode mode = gpu::ValidationMode::IfAvailable;
    // Read on the first call only; values other than 0 and 1 leave validation at IfAvailable.
    if (const char* v = std::getenv("ZELVIK_GPU_VALIDATION")) {
      if (std::string(v) == "0") mode = gpu::ValidationMode::Off;
      if (std::string(v) == "1") mode = gpu::ValidationMode::Required;
    }
    auto created = gpu::Instance::create({mode});
    return created ? *created : gpu::Instance();
  }();
  return instance;
}

float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = std::uint32_t(h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1F;
  const std::uint32_t mant = h & 0x3FFu;
  if (exp == 0) {
    // Zero and subnormals have no implicit leading one: mantissa 1 is 2^-24.
    const float v = std::ldexp(float(mant), -24);
    return sign ? -v : v;
  }
  if (exp == 31) return std::bit_cast<float>(sign | 0x7F800000u | (mant << 13));
  // Moves the exponent bias from 15 to 127: 0x3C00 has exponent 15, which becomes 127 and gives
  // 1.0.
  return std::bit_cast<float>(sign | ((exp - 15 + 127) << 23) | (mant << 13));
}

std::vector<std::array<std::uint32_t, 3>> listed_vertices_per_draw(gpu::Device& device,
                                                                   GpuPreviewResources& res) {
  std::vector<std::array<std::uint32_t, 3>> out;
  for (gpu::Buffer& buffer : res.listed_counts) {
    const auto mapped = gpu::map_and_wait(buffer, device, 0, 12);
    EXPECT_TRUE(mapped && *mapped);
    if (!mapped || !*mapped) return out;
    std::array<std::uint32_t, 3> counts;
    std::memcpy(counts.data(), buffer.get_mapped_range().data(), 12);
    buffer.unmap();
    out.push_back(counts);
  }
  return out;
}

gpu::Limits RenderTest::adapter_limits() {
  gpu::Adapter adapter = software_adapter();
  return adapter ? adapter.limits() : gpu::Limits::defaults();
}

gpu::Device& RenderTest::make_device(gpu::Limits limits, std::optional<gpu::Features> features) {
  gpu::Adapter adapter = software_adapter();
  if (!adapter) {
    ADD_FAILURE() << "no Vulkan 1.3 adapter";
    return device;
  }
  auto created = adapter.request_device({"render_test_device", limits, features});
  if (!created) {
    ADD_FAILURE() << created.error().message;
    return device;
  }
  created->set_uncaptured_error_handler(
      [this](const gpu::GpuError& e) { uncaptured.push_back(e.message); });
  device = *created;
  queue = device.queue();
  return device;
}

void RenderTest::TearDown() {
  if (!device) return;
  // Waits first, so that errors from work still running are in the count.
  device.poll(gpu::PollType::Wait);
  EXPECT_EQ(device.uncaptured_error_count(), 0u)
      << "first error: " << (uncaptured.empty() ? "" : uncaptured.front());
}

}  // namespace zelvik::core::test
