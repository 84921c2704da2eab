// Adding lights into the final target, and the per-frame effect settings.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core/render/composite.hpp"
#include "core/render/tests/render_fixture.hpp"
#include "core/sim/mesh/half_float.hpp"

namespace zelvik::core::test {
namespace {

// Tests the additive composite on a real device and the per-frame effect settings on the CPU
// alone. The fixture writes one colour over a half-float target and reads a target back as floats,
// so a test can fill, record passes, submit and then compare numbers. The device must exist before
// either helper runs, and the passes must be submitted before the read, which submits a copy of
// its own.
class CompositeTest : public RenderTest {
 protected:
  void fill(const RenderTarget& target, std::array<float, 4> rgba) {
    std::vector<std::uint16_t> texels;
    for (std::uint32_t i = 0; i < target.width * target.height; ++i) {
      for (float c : rgba) texels.push_back(float_to_half(c));
    }
    // Four half floats make 8 bytes a texel, and the rows are tightly packed: a queue write needs
    // no 256-byte row alignment, unlike the copy in `read`.
    queue.write_texture({target.texture}, std::as_bytes(std::span(texels)),
                        {0, target.width * 8, target.height}, {target.width, target.height, 1});
  }
  std::vector<float> read(const RenderTarget& target) {
    // Texture-to-buffer copies need rows in multiples of 256 bytes, so this holds targets up to 32
    // texels wide; a wider one needs a larger multiple.
    const std::uint32_t row = 256;
    gpu::Buffer buffer =
        device
            .create_buffer({"test_readback", std::uint64_t(row) * target.height,
                            gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst, false})
            .value();
    gpu::CommandEncoder encoder = device.create_command_encoder({"test"});
    encoder.copy_texture_to_buffer({target.texture}, {buffer, {0, row, target.height}},
                                   {target.width, target.height, 1});
    queue.submit(encoder.finish().value());
    bool mapped = false;
    buffer.map_async(gpu::MapMode::Read, 0, buffer.size(),
                     [&](auto result) { mapped = result.has_value(); });
    // The map callback runs during this wait, so `mapped` is settled before it is tested.
    device.poll(gpu::PollType::Wait);
    std::vector<float> out;
    // A failed mapping gives an empty vector, which the caller's size check turns into a test
    // failure.
    if (!mapped) return out;
    const auto bytes = buffer.get_mapped_range();
    for (std::uint32_t y = 0; y < target.height; ++y) {
      for (std::uint32_t i = 0; i < target.width * 4; ++i) {
        std::uint16_t h;
        // Steps by the padded row but reads only the texels: at width 3, 24 of each 256 bytes.
        std::memcpy(&h, bytes.data() + y * row + i * 2, 2);
        out.push_back(half_to_float(h));
      }
    }
    buffer.unmap();
    return out;
  }
};

TEST_F(CompositeTest, LightsAddTheirColourAndLeaveAlpha) {
  make_device();
  RenderPipelines r = render_pipelines_new(device, queue);
  ASSERT_TRUE(ensure_render_target_size(r.output_target, device, 3, 2).has_value());
  ASSERT_TRUE(ensure_render_target_size(r.final_target, device, 3, 2).has_value());
  // Nonzero everywhere, so a clear that did nothing would show in the sums and in alpha.
  fill(r.final_target, {9.0f, 9.0f, 9.0f, 9.0f});
  fill(r.output_target, {0.5f, 0.25f, 2.0f, 1.0f});
  gpu::CommandEncoder encoder = device.create_command_encoder({"test"});
  record_final_clear(r, encoder);
  // Recorded twice to tell adding from overwriting: red goes 0, 0.5, 1. The values and their sums
  // are exact in half floats, so the checks can ask for equality.
  record_rgb_composite_pass(r, device, encoder);
  record_rgb_composite_pass(r, device, encoder);
  queue.submit(encoder.finish().value());
  const std::vector<float> v = read(r.final_target);
  ASSERT_EQ(v.size(), 24u);
  for (std::size_t p = 0; p < 6; ++p) {
    EXPECT_EQ(v[p * 4 + 0], 1.0f);
    EXPECT_EQ(v[p * 4 + 1], 0.5f);
    EXPECT_EQ(v[p * 4 + 2], 4.0f);
    EXPECT_EQ(v[p * 4 + 3], 0.0f);  // the cleared alpha stays
  }
}

TEST(FrameEffects, IrisShapesTheStarburstAndABackLightDrawsNoEffects) {
  RenderSettings s;
  s.starburst.enabled = true;
  s.starburst.aperture.radius = 0.6f;
  Element iris;
  iris.kind = Iris{7, 3.0, 12.5, 0.25, 1.0};
  // The iris is second, so it has to be searched for along the lens.
  const std::vector<Element> lens = {Element{}, iris};
  FrameEffects e = prepare_frame_effects(s, lens, true);
  EXPECT_EQ(e.starburst.aperture.blade_count, 7u);
  EXPECT_EQ(e.starburst.aperture.rotation_deg, 12.5f);
  EXPECT_EQ(e.starburst.aperture.roundness, 0.25f);
  EXPECT_EQ(e.starburst.aperture.radius, 0.6f);
  EXPECT_TRUE(e.starburst.enabled);
  EXPECT_TRUE(e.glow.enabled);
  s.starburst.aperture.use_lens_system_aperture = false;
  e = prepare_frame_effects(s, lens, false);
  // Six comes from the settings, which also shows that the first call did not write the iris's
  // seven blades into them.
  EXPECT_EQ(e.starburst.aperture.blade_count, 6u);
  EXPECT_FALSE(e.starburst.enabled);
  EXPECT_FALSE(e.glow.enabled);
  EXPECT_TRUE(s.glow.enabled);  // the stored settings are untouched
}

}  // namespace
}  // namespace zelvik::core::test
