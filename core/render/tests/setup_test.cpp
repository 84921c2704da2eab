/*
 * Checks what the renderer sets up before its first frame: the device limits it asks for, the
 * exact sequence of GPU objects that render_pipelines_new creates, the size of the ghost tweak
 * buffer, the bytes of a default tweak record and the lookup of shader sources. The tests with a
 * device call make_device and then build the pipelines on the fixture's device and queue, so that
 * TearDown also checks for errors the device reported. The others call plain functions and open no
 * device.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/render/color_space.hpp"
#include "core/render/frame_renderer.hpp"
#include "core/render/render_pipelines.hpp"
#include "core/render/tests/render_fixture.hpp"
#include "core/render/uniforms.hpp"
#include "core/sim/fatal.hpp"

namespace zelvik::core::test {
namespace {

using gpu::TraceKind;

// Gives one trace event as a line to compare, such as create_buffer zelvik_draw_settings (32
// bytes): the kind's name, the label, then the detail in parentheses. An event without detail ends
// at its label, as the bind group lines do.
std::string step(const gpu::TraceEvent& e) {
  return std::string(gpu::trace_kind_name(e.kind)) + " " + e.label +
         (e.detail.empty() ? "" : " (" + e.detail + ")");
}

class SetupTest : public RenderTest {};

// A render device asks for what the adapter offers, within the caps.
TEST(RenderDeviceLimits, FollowTheAdapterWithinTheCaps) {
  gpu::Limits big;
  big.max_buffer_size = 4ull << 30;
  big.max_storage_buffer_binding_size = 2ull << 30;
  big.max_texture_dimension_2d = 32768;
  // Values above a cap come back as the cap: 4 GiB and 2 GiB both drop to 1 GiB (1 << 30), and
  // 32768 to 16384.
  const gpu::Limits capped = render_device_limits(big);
  EXPECT_EQ(capped.max_buffer_size, 1ull << 30);
  EXPECT_EQ(capped.max_storage_buffer_binding_size, 1ull << 30);
  EXPECT_EQ(capped.max_texture_dimension_2d, 16384u);
  EXPECT_EQ(capped.max_texture_dimension_1d, gpu::Limits::defaults().max_texture_dimension_1d);

  gpu::Limits small;
  small.max_texture_dimension_2d = 8192;
  small.max_buffer_size = 256u << 20;
  // Below the caps nothing is raised: 8192 and 256 MiB pass through as given, since a device
  // cannot be asked for more than its adapter offers.
  const gpu::Limits kept = render_device_limits(small);
  EXPECT_EQ(kept.max_texture_dimension_2d, 8192u);
  EXPECT_EQ(kept.max_buffer_size, 256u << 20);
}

TEST_F(SetupTest, CreatesEveryObjectInOrderWithItsLabel) {
  make_device();
  // Tracing starts after the device exists and before the pipelines are built, so the trace holds
  // the set-up's own steps.
  device.set_tracing(true);
  RenderPipelines r = render_pipelines_new(device, queue);
  std::vector<std::string> steps;
  for (const gpu::TraceEvent& e : device.take_trace()) {
    // Events of other kinds are dropped and cannot fail the test. Since WriteBuffer is kept, the
    // one write expected at the end also states that set-up records no other buffer write.
    if (e.kind == TraceKind::CreateTexture || e.kind == TraceKind::CreateBuffer ||
        e.kind == TraceKind::CreateSampler || e.kind == TraceKind::CreateBindGroupLayout ||
        e.kind == TraceKind::CreateBindGroup || e.kind == TraceKind::CreatePipelineLayout ||
        e.kind == TraceKind::CreateShaderModule || e.kind == TraceKind::CreateRenderPipeline ||
        e.kind == TraceKind::WriteBuffer) {
      steps.push_back(step(e));
    }
  }
  // The tweak buffer's size depends on the alignment of the device in use, so its line is built at
  // run time: 128 bytes at an alignment of 64, 256 at 256.
  const std::string stride =
      std::to_string(ghost_tweak_stride(device.limits().min_uniform_buffer_offset_alignment));
  // Whole vectors are compared, so order, repeats and sizes all count. Many targets share the
  // label zelvik_render_target and are told apart only by their place, size and format; a step
  // added to or moved within set-up needs the same change at the same place here.
  std::vector<std::string> expected = {
      // The scene, single float where the device blends it.
      "create_texture zelvik_render_target (2x2 rgba32float)",
      "create_texture zelvik_render_target (1x1 rgba16float)",
      "create_texture zelvik_render_target (1x1 rgba16float)",
      "create_bind_group_layout zelvik:rgb_composite:layout",
      "create_bind_group_layout zelvik:ghost_draw",
      "create_bind_group_layout zelvik:ghost_draw:area_chunk",
      "create_buffer zelvik_draw_settings (32 bytes)",
      "create_buffer zelvik_ghost_tweaks (" + stride + " bytes)",
      "create_buffer zelvik_iris_settings (48 bytes)",
      "create_buffer zelvik_texture_settings (64 bytes)",
      "create_sampler zelvik_repeat_sampler",
      "create_sampler zelvik_clamp_sampler",
      "create_texture zelvik_fallback_texture (1x1 rgba16float)",
      "create_bind_group zelvik_ghost_draw",
      // The layouts of the spectral filter's passes and of the first FFT set. The pipelines of
      // every full-screen pass, of the composite of several lights and of the ghost draw of all
      // features are made by the first frame that records them.
      "create_bind_group_layout zelvik:spectral:real_adjust:layout",
      "create_bind_group_layout zelvik:spectral:real_adjust:layout",
      "create_bind_group_layout zelvik:fft:pack_real:layout",
      "create_bind_group_layout zelvik:fft:unpack_real:layout",
      "create_bind_group_layout zelvik:fft:fft:layout",
      "create_bind_group_layout zelvik:fft:remap:layout",
      "create_bind_group_layout zelvik:spectral:chirp_mul:layout",
      "create_bind_group_layout zelvik:spectral:chirp_generate:layout",
      "create_bind_group_layout zelvik:fft:complex_mul:layout",
      // Spectral filter: three pairs and one target.
      "create_texture zelvik_render_target (1x1 rgba32float)",
      "create_texture zelvik_render_target (1x1 rgba32float)",
      "create_texture zelvik_render_target (1x1 rgba32float)",
      "create_texture zelvik_render_target (1x1 rgba32float)",
      "create_texture zelvik_render_target (1x1 rgba32float)",
      "create_texture zelvik_render_target (1x1 rgba32float)",
      "create_texture zelvik_render_target (1x1 rgba16float)",
      // Dark-pixel filter.
      "create_bind_group_layout zelvik:dark_pixel_filter:layout",
      // Dark-pixel target, in the scene's format (single float where the device blends it).
      "create_texture zelvik_render_target (1x1 rgba32float)",
      // The layouts of the starburst passes, of the second FFT set (colour in one target) and of
      // the pattern levels, and the two bilinear samplers.
      "create_bind_group_layout zelvik:starburst:aperture_generate:layout",
      "create_bind_group_layout zelvik:fft:pack_rgb:layout",
      "create_bind_group_layout zelvik:fft:unpack_rgb:layout",
      "create_bind_group_layout zelvik:fft:fft:layout",
      "create_bind_group_layout zelvik:starburst:blur:layout",
      "create_sampler zelvik:starburst:bilinear",
      "create_bind_group_layout zelvik:starburst:pattern_level:layout",
      "create_bind_group_layout zelvik:starburst:composite:layout",
      "create_sampler zelvik:starburst:bilinear",
      // Starburst: two pairs and three targets.
      "create_texture zelvik_render_target (1x1 rgba32float)",
      "create_texture zelvik_render_target (1x1 rgba32float)",
      "create_texture zelvik_render_target (1x1 rgba32float)",
      "create_texture zelvik_render_target (1x1 rgba32float)",
      "create_texture zelvik_render_target (1x1 rgba16float)",
      "create_texture zelvik_render_target (1x1 rgba16float)",
      "create_texture zelvik_render_target (1x1 rgba16float)",
      // Glow and light blur layouts.
      "create_bind_group_layout zelvik:glow:layout",
      "create_bind_group_layout zelvik:light_blur:layout",
      // Light-blur target.
      "create_texture zelvik_render_target (1x1 rgba16float)",
      // GPU preview. Its mesh, splat and small records' draws of every set of textures are made by
      // the first frame without the builds per set of textures.
      "create_shader_module zelvik_gpu_preview_trace",
      "create_shader_module zelvik_gpu_preview_prepare_draw",
      "create_bind_group_layout zelvik_gpu_preview_trace_bind_group_layout",
      "create_bind_group_layout zelvik_gpu_preview_prepare_draw_bind_group_layout",
      "create_bind_group_layout zelvik_gpu_preview_draw_bind_group_layout",
      "create_bind_group_layout zelvik_gpu_preview_accumulate_bind_group_layout",
      "create_bind_group_layout zelvik_gpu_preview_resolve_bind_group_layout",
      "create_pipeline_layout zelvik_gpu_preview_trace_pipeline_layout",
      "create_pipeline_layout zelvik_gpu_preview_prepare_draw_pipeline_layout",
      "create_pipeline_layout zelvik_gpu_preview_draw_pipeline_layout",
      "create_pipeline_layout zelvik_gpu_preview_accumulate_pipeline_layout",
      "create_pipeline_layout zelvik_gpu_preview_resolve_pipeline_layout",
      "create_shader_module zelvik_gpu_preview_accumulate_small",
      "create_shader_module zelvik_gpu_preview_resolve_small",
      "create_render_pipeline zelvik_gpu_preview_resolve_small",
      "create_buffer zelvik_gpu_preview_draw_params (80 bytes)",
      "create_buffer zelvik_gpu_preview_reduced_draw_params (80 bytes)",
      "create_buffer zelvik_gpu_preview_iris_settings (48 bytes)",
      "create_buffer zelvik_gpu_preview_texture_settings (64 bytes)",
      "create_sampler zelvik_gpu_preview_repeat_sampler",
      "create_sampler zelvik_gpu_preview_clamp_sampler",
      "create_texture zelvik_gpu_preview_fallback_texture (1x1 rgba16float)",
      "create_buffer zelvik_gpu_preview_elements (16 bytes)",
      "create_buffer zelvik_gpu_preview_wavelengths (16 bytes)",
      "create_buffer zelvik_gpu_preview_triangle_spans (16 bytes)",
      "create_buffer zelvik_gpu_preview_splat_spans (16 bytes)",
      "create_buffer zelvik_gpu_preview_adaptive_tiles (16 bytes)",
      "create_buffer zelvik_gpu_preview_adaptive_tiles (16 bytes)",
      "create_buffer zelvik_gpu_preview_cpu_ray_slots (16 bytes)",
      "create_buffer zelvik_gpu_preview_cpu_rays (16 bytes)",
      "create_buffer zelvik_gpu_preview_counters (16 bytes)",
      "create_buffer zelvik_gpu_preview_overflow_readback (8 bytes)",
      "create_buffer zelvik_gpu_preview_walk_readback (8 bytes)",
      "create_buffer zelvik_gpu_preview_triangle_indirect (48 bytes)",
      "create_buffer zelvik_gpu_preview_splat_indirect (16 bytes)",
      "create_buffer zelvik_gpu_preview_accumulate_work (136 bytes)",
      "create_buffer zelvik_gpu_preview_accumulation (16 bytes)",
      "create_buffer zelvik_gpu_preview_listed_triangles (16 bytes)",
      "create_buffer zelvik_gpu_preview_reduced_listed_triangles (16 bytes)",
      "create_buffer zelvik_gpu_preview_reduced_indirect (20 bytes)",
      "create_sampler zelvik_gpu_preview_linear_sampler",
      "create_bind_group_layout zelvik:post_process",
      "create_shader_module zelvik_post_process",
      "create_pipeline_layout zelvik:post_process",
      "create_render_pipeline zelvik:post_process",
      "create_buffer zelvik:post_process:image_settings (80 bytes)",
      "create_bind_group zelvik:post_process",
      "write_buffer zelvik:post_process:image_settings (80 bytes at 0)",
  };
  // No build of the Standard renderer's trace: each (for a set of surface kinds, or reading the
  // CPU's rays) is made by the first frame that picks it.
  EXPECT_EQ(steps, expected);
  // State before any frame: the scene target is 2 pixels wide against the output's 1, and the
  // tweak buffer has room for one ghost, in line with the single stride in its creation step.
  EXPECT_EQ(r.scene_target.width, 2u);
  EXPECT_EQ(r.output_target.width, 1u);
  EXPECT_EQ(r.frame, FrameGeometry{});
  EXPECT_EQ(r.instance_count, 10u);
  EXPECT_FLOAT_EQ(r.scene_padding, 1.08f);
  EXPECT_EQ(r.ghost_tweak_capacity, 1u);
  EXPECT_TRUE(r.geometry_chunks.empty());
  for (const auto& slot : r.input_textures) EXPECT_FALSE(slot.has_value());
}

// The stride is 128 bytes rounded up to a multiple of the alignment, since each ghost's record has
// to start at an offset the device accepts. An alignment of 96 gives 192, as 128 is not a multiple
// of it; 256 gives 256; 0 and 1 need no rounding and give 128.
TEST_F(SetupTest, GhostTweakBufferHoldsOneGhostAtTheDeviceStride) {
  struct Case {
    std::uint32_t alignment;
    std::uint64_t stride;
  };
  for (const Case c : {Case{256, 256}, Case{64, 128}, Case{0, 128}, Case{1, 128}, Case{96, 192}}) {
    EXPECT_EQ(ghost_tweak_stride(c.alignment), c.stride) << c.alignment;
  }
  // The same rule seen through a real device; 1 and 96 are tried on the function alone. The
  // request of 0 yields 128 only if the alignment the device then reports divides 128.
  for (const Case c : {Case{256, 256}, Case{64, 128}, Case{0, 128}}) {
    gpu::Limits limits = gpu::Limits::defaults();
    limits.min_uniform_buffer_offset_alignment = c.alignment;
    make_device(limits);
    RenderPipelines r = render_pipelines_new(device, queue);
    EXPECT_EQ(r.ghost_tweak_stride, c.stride) << c.alignment;
    EXPECT_EQ(r.ghost_tweaks_buffer.size(), c.stride) << c.alignment;
  }
}

// The alignment a device enforces can differ from the one requested. The stride must follow the
// value read back from the device, or the offsets of later ghosts in the buffer could break its
// rule.
TEST_F(SetupTest, ZeroAlignmentRequestGivesTheStrideTheDeviceEnforces) {
  gpu::Limits limits = gpu::Limits::defaults();
  limits.min_uniform_buffer_offset_alignment = 0;
  make_device(limits);
  const std::uint32_t enforced = device.limits().min_uniform_buffer_offset_alignment;
  // Fatal on failure, because the remainder taken below would divide by zero.
  ASSERT_GT(enforced, 0u);
  RenderPipelines r = render_pipelines_new(device, queue);
  EXPECT_EQ(r.ghost_tweak_stride, ghost_tweak_stride(enforced));
  EXPECT_EQ(r.ghost_tweak_stride % enforced, 0u);
}

// Pins the byte layout of the default record in a 256-byte stride: 1.0 at 0, the floats 0.0 and
// 0.1 at 64 and 68, three rows of four floats from 80 to 127, and zeros elsewhere.
TEST(SetupRecords, DefaultTweakIsWhiteLightWithoutBarrel) {
  const std::vector<std::byte> bytes = default_ghost_tweak_bytes(256);
  ASSERT_EQ(bytes.size(), 256u);
  const auto f32 = [&](std::size_t offset) {
    float v;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
  };
  EXPECT_EQ(f32(0), 1.0f);
  EXPECT_EQ(f32(64), 0.0f);
  EXPECT_EQ(f32(68), 0.1f);
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 4; ++col) {
      // Identity in the first three columns and zero in the fourth; row 2, column 2 sits at 80 +
      // 32 + 8 = 120. The tolerance leaves room for single-float rounding, whose steps just above
      // 1 are about 1.2e-7.
      EXPECT_NEAR(f32(80 + row * 16 + col * 4), row == col ? 1.0f : 0.0f, 2e-7) << row << col;
    }
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Skips the ranges checked above, which leaves 4 to 63, 72 to 79 and 128 to 255. Zeros there
    // mean that neither the gaps nor the padding up to the stride carry stray data.
    if (i < 4 || (i >= 64 && i < 72) || (i >= 80 && i < 128)) continue;
    EXPECT_EQ(bytes[i], std::byte{0}) << i;
  }
}

// Sources are looked up by their full path with the .wgsl extension; the shortened key without
// src/ and the extension is not found.
TEST(SetupRecords, ShaderStoreKeepsPathKeys) {
  EXPECT_TRUE(shader_source_exists("src/render/shaders/ghost_draw.wgsl"));
  EXPECT_TRUE(shader_source_exists("src/render/shaders/post_process.wgsl"));
  EXPECT_TRUE(shader_source_exists("src/render/shaders/rgb_composite.wgsl"));
  EXPECT_FALSE(shader_source_exists("render/shaders/ghost_draw"));
  // An unknown key must throw FatalError with the key in its message. A return without a throw
  // reaches ADD_FAILURE, and an unrelated exception type passes the handler and fails the test in
  // the framework.
  try {
    shader_module_for("src/render/shaders/nothing.wgsl", "x");
    ADD_FAILURE() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(),
                 "encoded WGSL shader was not generated: src/render/shaders/nothing.wgsl");
  }
}

}  // namespace
}  // namespace zelvik::core::test
