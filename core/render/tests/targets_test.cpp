// Render-target size policy, replacement, and the frame geometry of the padded scene.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "core/render/post_process.hpp"
#include "core/render/render_target.hpp"
#include "core/render/tests/render_fixture.hpp"
#include "core/sim/fatal.hpp"

namespace zelvik::core::test {
namespace {

// Pins down the sizes a render target may take, when a resize makes new textures, and how the
// scene size follows from the output size. The tables pair each request with its expected result
// or exact error text, so a reworded message fails here. Tests on the fixture must call
// make_device before they create targets, while the geometry test works on plain numbers without a
// device. Kept and replaced textures are told apart by comparing texture handles or the device's
// object counters.
class TargetsTest : public RenderTest {};

TEST_F(TargetsTest, SizePolicyAndItsTexts) {
  gpu::Limits limits = gpu::Limits::defaults();
  limits.max_texture_dimension_2d = 8192;
  make_device(limits);
  struct Case {
    std::uint32_t w, h;
    std::string error;  // empty: success
    std::uint32_t out_w = 0, out_h = 0;
  };
  // A side of 0 becomes 1, also in the error texts. The fixed cap is tested before the device's
  // limit: 16385 breaks both but reports the cap, while 16384 passes the cap and fails on the
  // device's 8192.
  const Case cases[] = {
      {0, 0, "", 1, 1},
      {8192, 0, "", 8192, 1},
      {16385, 0, "render target requires 16385x1, but Zelvik is capped at 16384x16384"},
      {16385, 1, "render target requires 16385x1, but Zelvik is capped at 16384x16384"},
      {16384, 1, "render target requires 16384x1, but this GPU device is limited to 8192x8192"},
      {9000, 10, "render target requires 9000x10, but this GPU device is limited to 8192x8192"},
  };
  for (const Case& c : cases) {
    auto t = create_render_target(device, c.w, c.h, gpu::TextureFormat::Rgba16Float);
    if (c.error.empty()) {
      ASSERT_TRUE(t.has_value()) << t.error();
      EXPECT_EQ(t->width, c.out_w);
      EXPECT_EQ(t->height, c.out_h);
      EXPECT_EQ(t->texture.width(), c.out_w);
      EXPECT_EQ(t->texture.label(), "zelvik_render_target");
    } else {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error(), c.error);
    }
  }
  // The pair version throws FatalError where the single one returns its error, and it puts that
  // error in quotes after its own prefix.
  try {
    create_render_target_pair(device, 9000, 1);
    ADD_FAILURE() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(
        e.what(),
        "render target dimensions must fit Zelvik GPU texture policy: \"render target requires "
        "9000x1, but this GPU device is limited to 8192x8192\"");
  }
}

TEST_F(TargetsTest, EnsureSizeKeepsOrReplaces) {
  make_device();
  RenderTarget t = create_render_target(device, 1, 5, gpu::TextureFormat::Rgba16Float).value();
  const gpu::Texture first = t.texture;
  // Width 0 counts as 1, so this asks for the 1x5 the target already has and must keep the
  // texture.
  ASSERT_TRUE(ensure_render_target_size(t, device, 0, 5).has_value());
  EXPECT_EQ(t.texture, first);
  ASSERT_TRUE(ensure_render_target_size(t, device, 2, 5).has_value());
  EXPECT_NE(t.texture, first);
  EXPECT_EQ(t.width, 2u);
  EXPECT_EQ(t.format, gpu::TextureFormat::Rgba16Float);
  const gpu::Texture second = t.texture;
  // 20000 is above the 16384 cap, so this fails whatever the device allows.
  auto failed = ensure_render_target_size(t, device, 20000, 1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(t.texture, second);  // the old target stays usable
  RenderTargetPair pair = create_render_target_pair(device, 3, 0);
  EXPECT_EQ(pair.a.format, gpu::TextureFormat::Rgba32Float);
  EXPECT_EQ(pair.b.texture.format(), gpu::TextureFormat::Rgba32Float);
  EXPECT_EQ(pair.b.height, 1u);
}

TEST(FrameGeometry, PaddedSceneAndLimits) {
  struct Case {
    std::uint32_t w, h, max_side;
    FrameGeometry frame;
    std::string error;
  };
  // Padded sides round up and margins round down: 1080 * 1.08 = 1166.4 gives 1167, and (1167 -
  // 1080) / 2 = 43.5 gives 43. Width 15170 is the last that fits, as 16383.6 rounds up to 16384,
  // while 15171 gives 16384.68 and so 16385.
  const Case cases[] = {
      {1920, 1080, 16384, {1920, 1080, 2074, 1167, 77, 43}, ""},
      {1, 1, 16384, {1, 1, 2, 2, 0, 0}, ""},
      {15170, 1, 16384, {15170, 1, 16384, 2, 607, 0}, ""},
      {15171,
       1,
       16384,
       {},
       "Render output 15171x1 requires a padded 16385x2 scene target, but Zelvik is capped at "
       "16384x16384 "
       "textures. Maximum output dimension with scene padding 1.080 is 15170."},
      {7777,
       3333,
       8192,
       {},
       "padded scene render target requires 8400x3600, but this GPU device is limited to "
       "8192x8192"},
  };
  for (const Case& c : cases) {
    auto g = frame_geometry(c.w, c.h, 1.08f, c.max_side);
    if (c.error.empty()) {
      ASSERT_TRUE(g.has_value()) << g.error();
      EXPECT_EQ(*g, c.frame) << c.w;
    } else {
      ASSERT_FALSE(g.has_value());
      EXPECT_EQ(g.error(), c.error);
    }
  }
  // With a scale of 1 nothing is added, yet the 9000 side still meets the device limit.
  EXPECT_EQ(
      frame_geometry(100, 9000, 1.0f, 8192).error(),
      "padded scene render target requires 100x9000, but this GPU device is limited to 8192x8192");
  EXPECT_FALSE(frame_geometry(1, 1, NAN, 16384).has_value());
  // Negative values and NaN give 0 and too large ones the maximum; a plain cast of these floats to
  // an unsigned integer would be undefined.
  EXPECT_EQ(saturating_u32(-3.0f), 0u);
  EXPECT_EQ(saturating_u32(NAN), 0u);
  EXPECT_EQ(saturating_u32(5e9f), 4294967295u);
}

TEST_F(TargetsTest, FrameTargetsAreReplacedOnlyWhenTheSizeChanges) {
  make_device();
  RenderPipelines r = render_pipelines_new(device, queue);
  ASSERT_TRUE(resize_frame_targets(r, device, 40, 30).has_value());
  // The scene and dark pixel targets take the padded size, the output and light blur targets the
  // plain one.
  EXPECT_EQ(r.scene_target.width, 44u);   // ceil(43.2)
  EXPECT_EQ(r.scene_target.height, 33u);  // ceil(32.4)
  EXPECT_EQ(r.output_target.width, 40u);
  EXPECT_EQ(r.final_target.height, 30u);
  EXPECT_EQ(r.dark_pixel_target.width, 44u);
  EXPECT_EQ(r.light_blur_target.width, 40u);
  EXPECT_EQ(r.frame, (FrameGeometry{40, 30, 44, 33, 2, 1}));
  const gpu::ObjectCounters before = device.object_counters();
  // Equal counters show that a repeated size creates no GPU objects.
  ASSERT_TRUE(resize_frame_targets(r, device, 40, 30).has_value());
  EXPECT_EQ(device.object_counters(), before);
  ASSERT_TRUE(resize_frame_targets(r, device, 20, 30).has_value());
  EXPECT_GT(device.object_counters().textures, before.textures);
  EXPECT_EQ(r.output_target.width, 20u);
  // A refused size leaves the previous frame geometry in place.
  const FrameGeometry kept = r.frame;
  EXPECT_FALSE(resize_frame_targets(r, device, 20000, 1).has_value());
  EXPECT_EQ(r.frame, kept);
}

}  // namespace
}  // namespace zelvik::core::test
