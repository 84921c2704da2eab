#pragma once
// GPU test set-up for the renderer: one instance per process on the software driver, with the
// validation layer whenever it is installed, and a device per test whose error sink must stay
// empty.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/render/render_pipelines.hpp"
#include "platform/gpu/instance.hpp"

namespace zelvik::core::test {

gpu::Instance& render_test_instance();

float half_to_float(std::uint16_t h);

// The vertices of the large triangles that each draw of the last Standard frame (drawn with
// keep_chunk_counts) listed for the mesh draw at the scene's resolution, at the reduced one, and
// at the scene's for the triangles that sample the iris image or the barrel texture.
std::vector<std::array<std::uint32_t, 3>> listed_vertices_per_draw(gpu::Device& device,
                                                                   GpuPreviewResources& res);

class RenderTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // A device with the given limits and features (unset: the adapter's); the first call also
  // sets `device` and `queue`.
  gpu::Device& make_device(gpu::Limits limits = gpu::Limits::defaults(),
                           std::optional<gpu::Features> features = std::nullopt);
  // The adapter's own limits, for tests that lower one of them.
  gpu::Limits adapter_limits();

  gpu::Device device;
  gpu::Queue queue;
  std::vector<std::string> uncaptured;
};

}  // namespace zelvik::core::test
