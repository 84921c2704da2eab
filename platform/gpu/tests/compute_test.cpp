/*
 * Exercises compute dispatches, an indirect draw, layout limits and timestamp queries on a real
 * device. The fixture builds two pipelines over one layout, with a bind group that holds a counter
 * buffer at binding 0 and an indirect-argument buffer at binding 1. Tests record into a command
 * encoder, let each pass go out of scope to end it, then submit and read the results back.
 * Commands that must fail run inside an error scope, because the base fixture fails a test whose
 * device has uncaught errors at tear-down.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/gpu/tests/gpu_fixture.hpp"

namespace zelvik::gpu::test {
namespace {

class Compute : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    auto layout = device.create_bind_group_layout(
        {"zelvik_gpu_preview_prepare_draw_bind_group_layout",
         {{0, ShaderStage::Compute, BufferBindingLayout{BufferBindingType::Storage}},
          {1, ShaderStage::Compute, BufferBindingLayout{BufferBindingType::Storage}}}});
    ASSERT_TRUE(layout);
    compute_layout = *layout;
    auto pl = device.create_pipeline_layout(
        {"zelvik_gpu_preview_trace_pipeline_layout", {compute_layout}});
    ASSERT_TRUE(pl);
    module = test_module("tests/indirect.glsl");
    // Two pipelines share one module and one layout.
    auto scout = device.create_compute_pipeline(
        {"zelvik_gpu_preview_scout_pipeline", *pl, {module, "scout_main"}});
    auto prepare = device.create_compute_pipeline(
        {"zelvik_gpu_preview_prepare_draw_pipeline", *pl, {module, "main"}});
    ASSERT_TRUE(scout && prepare) << (scout ? "" : scout.error().message);
    scout_pipeline = *scout;
    prepare_pipeline = *prepare;
    // CopyDst lets a test reset the counts and CopySrc lets it copy them to a MapRead buffer, as
    // this buffer cannot be mapped itself.
    counters = make_buffer(16, BufferUsage::Storage | BufferUsage::CopyDst | BufferUsage::CopySrc,
                           "zelvik_gpu_preview_counters");
    // Sixteen bytes hold the four 32-bit arguments of a non-indexed indirect draw. Storage lets a
    // shader write them and Indirect lets the draw fetch them.
    indirect = make_buffer(
        16,
        BufferUsage::Indirect | BufferUsage::Storage | BufferUsage::CopyDst | BufferUsage::CopySrc,
        "zelvik_gpu_preview_triangle_indirect");
    auto group =
        device.create_bind_group({"zelvik_gpu_preview_prepare_draw_bind_group",
                                  compute_layout,
                                  {{0, BufferBinding{counters}}, {1, BufferBinding{indirect}}}});
    ASSERT_TRUE(group);
    compute_group = *group;
  }

  BindGroupLayout compute_layout;
  ShaderModule module;
  ComputePipeline scout_pipeline, prepare_pipeline;
  Buffer counters, indirect;
  BindGroup compute_group;
};

TEST_F(Compute, AtomicsAndAnIndirectDrawWrittenByCompute) {
  auto draw_layout = device.create_bind_group_layout(
      {"zelvik_gpu_preview_draw_bind_group_layout",
       {{0, ShaderStage::Vertex | ShaderStage::Fragment,
         BufferBindingLayout{BufferBindingType::ReadOnlyStorage}}}});
  auto draw_pl =
      device.create_pipeline_layout({"zelvik_gpu_preview_draw_pipeline_layout", {*draw_layout}});
  ASSERT_TRUE(draw_layout && draw_pl);
  auto draw = device.create_render_pipeline(
      {"zelvik_gpu_preview_draw_pipeline",
       *draw_pl,
       {module, "vs_main", {}},
       {PrimitiveTopology::TriangleList, FrontFace::Cw},
       FragmentState{module, "fs_main", {{TextureFormat::Rgba16Float, BlendState::additive()}}}});
  ASSERT_TRUE(draw) << draw.error().message;
  // The pixels are compared with the second group of four floats, so a draw that picked the first
  // entry would show 9s.
  std::vector<float> palette = {9, 9, 9, 9, 0.25f, 0.5f, 0.75f, 1.0f};
  auto palette_buffer =
      device.create_buffer_init({"palette", bytes_of(palette), BufferUsage::Storage});
  auto draw_group =
      device.create_bind_group({"draw", *draw_layout, {{0, BufferBinding{*palette_buffer}}}});
  ASSERT_TRUE(draw_group);

  // Stale counts from an earlier frame must be cleared first.
  std::vector<uint32_t> stale = {1000, 0, 0, 0};
  queue.write_buffer(counters, 0, bytes_of(stale));
  Texture target = make_target(4, 4, TextureFormat::Rgba16Float);
  Buffer overflow = make_buffer(8, BufferUsage::MapRead | BufferUsage::CopyDst,
                                "zelvik_gpu_preview_overflow_readback");
  CommandEncoder enc = device.create_command_encoder({"zelvik_gpu_preview_encoder"});
  // The queue write lands before this encoder is submitted, so the clear wipes it. Without the
  // clear the count would read 1000 + 128 = 1128.
  enc.clear_buffer(counters, 0, 16);
  {
    ComputePass pass = enc.begin_compute_pass({"zelvik_gpu_preview_trace"});
    pass.set_pipeline(scout_pipeline);
    // Both pipelines share the layout, so the group stays bound when the pipeline changes before
    // the second dispatch.
    pass.set_bind_group(0, compute_group);
    pass.dispatch_workgroups(2, 1, 1);  // 128 invocations
    // The test never fills `indirect` from the CPU, so the draw below can cover the target only if
    // the dispatches stored usable arguments.
    pass.set_pipeline(prepare_pipeline);
    pass.dispatch_workgroups(1, 1, 1);
  }
  {
    // The pass loads instead of clearing and the pipeline blends additively, so the expected
    // colour requires a new target to start at zero and the draw to cover each pixel once.
    RenderPass pass =
        enc.begin_render_pass({"zelvik_gpu_preview_draw", {{*target.create_view(), LoadOp::Load}}});
    pass.set_pipeline(*draw);
    pass.set_bind_group(0, *draw_group);
    pass.draw_indirect(indirect, 0);
  }
  enc.copy_buffer_to_buffer(counters, 0, overflow, 0, 8);
  submit(enc);
  auto raw = read_buffer(overflow);
  ASSERT_EQ(raw.size(), 8u);
  uint32_t invocations;
  std::memcpy(&invocations, raw.data(), 4);
  EXPECT_EQ(invocations, 128u);
  auto px = read_texture_floats(target);
  // 4 x 4 pixels with 4 channels each.
  ASSERT_EQ(px.size(), 64u);
  for (size_t i = 0; i < px.size(); ++i) EXPECT_NEAR(px[i], palette[4 + i % 4], 1e-3f) << i;
}

// Each bad dispatch must do two things: raise an error in the scope and spoil the encoder. The
// limit applies to each dimension separately, so x and y are pushed one past it in turn while the
// other stays at 1.
TEST_F(Compute, DispatchesAreChecked) {
  const uint32_t max = device.limits().max_compute_workgroups_per_dimension;
  struct Case {
    const char* what;
    bool with_pipeline;
    uint32_t x, y;
  };
  for (Case c : {Case{"x over the limit", true, max + 1, 1},
                 Case{"y over the limit", true, 1, max + 1}, Case{"no pipeline", false, 1, 1}}) {
    CommandEncoder enc = device.create_command_encoder();
    auto error = capture([&] {
      ComputePass pass = enc.begin_compute_pass();
      if (c.with_pipeline) pass.set_pipeline(scout_pipeline);
      pass.set_bind_group(0, compute_group);
      pass.dispatch_workgroups(c.x, c.y);
    });
    EXPECT_TRUE(error) << c.what;
    // This runs outside the scope, so finish() has to return the failure to its caller; reporting
    // it to the device's sink would fail the test in TearDown.
    EXPECT_FALSE(enc.finish()) << c.what;
  }
  CommandEncoder missing_group = device.create_command_encoder();
  EXPECT_TRUE(capture([&] {
    ComputePass pass = missing_group.begin_compute_pass();
    pass.set_pipeline(scout_pipeline);
    pass.dispatch_workgroups(1);
  }));
}

TEST_F(Compute, LayoutsRespectPerStageLimits) {
  Limits limits;
  limits.max_storage_buffers_per_shader_stage = 2;
  // The fixture's device is replaced, so TearDown checks this one. The pipelines, buffers and
  // queue made in SetUp still belong to the earlier device and must not be mixed with it.
  device = make_device(limits, "two_storage_buffers");
  std::vector<BindGroupLayoutEntry> entries;
  for (uint32_t i = 0; i < 3; ++i) {
    entries.push_back(
        {i, ShaderStage::Compute, BufferBindingLayout{BufferBindingType::ReadOnlyStorage}});
  }
  // Three storage buffers exceed the limit of two, yet the bind group layout alone is accepted.
  // The sum is checked when the pipeline layout is built, which is where the refusal is expected.
  auto layout = device.create_bind_group_layout({"three", entries});
  ASSERT_TRUE(layout);
  auto pl = device.create_pipeline_layout({"three_storage", {*layout}});
  ASSERT_FALSE(pl);
  EXPECT_NE(pl.error().message.find("storage buffers"), std::string::npos);
  // One buffer is within the limit of two, so this refusal comes from writable storage being
  // visible to the vertex stage.
  auto writable_in_vertex = device.create_bind_group_layout(
      {"bad", {{0, ShaderStage::Vertex, BufferBindingLayout{BufferBindingType::Storage}}}});
  EXPECT_FALSE(writable_in_vertex);
}

// Timestamps around a dispatch read back in order once the work is done; a timestamp that no
// finished command wrote, a range outside the set and a bad index are errors.
TEST_F(Compute, TimestampsMeasureTheWorkBetweenThem) {
  ASSERT_TRUE(device.supports_timestamps());
  EXPECT_FALSE(device.create_query_set({"none", 0}));
  EXPECT_FALSE(device.create_query_set({"too many", MAX_TIMESTAMP_QUERIES + 1}));
  auto queries = device.create_query_set({"pass_times", 3});
  ASSERT_TRUE(queries) << queries.error().message;
  EXPECT_EQ(queries->count(), 3u);
  EXPECT_FALSE(queries->read_nanoseconds(0, 1)) << "nothing wrote it yet";
  // The arguments are first index and count: this asks for queries 2 and 3, but a set of three
  // ends at index 2.
  EXPECT_FALSE(queries->read_nanoseconds(2, 2));

  CommandEncoder enc = device.create_command_encoder({"timed"});
  enc.write_timestamp(*queries, 0);
  {
    ComputePass pass = enc.begin_compute_pass({"timed_pass"});
    pass.set_pipeline(scout_pipeline);
    pass.set_bind_group(0, compute_group);
    pass.dispatch_workgroups(64, 1, 1);
  }
  enc.write_timestamp(*queries, 1);
  submit(enc);
  // Timestamps can be read only after the commands that write them have finished, so the test
  // waits for the submission first.
  device.poll(PollType::Wait);
  auto times = queries->read_nanoseconds(0, 2);
  ASSERT_TRUE(times) << times.error().message;
  // Equal values are allowed, since a coarse timer may not advance during a short dispatch.
  EXPECT_LE((*times)[0], (*times)[1]);
  EXPECT_GT((*times)[0], 0u);
  EXPECT_FALSE(queries->read_nanoseconds(1, 2)) << "timestamp 2 was never written";

  CommandEncoder bad = device.create_command_encoder({"bad_index"});
  EXPECT_TRUE(capture([&] { bad.write_timestamp(*queries, 3); }));
  EXPECT_FALSE(bad.finish());
  CommandEncoder in_pass = device.create_command_encoder({"in_pass"});
  // The pass is still open when the encoder is asked for a timestamp, so the command must be
  // refused although index 0 is valid.
  EXPECT_TRUE(capture([&] {
    ComputePass pass = in_pass.begin_compute_pass();
    in_pass.write_timestamp(*queries, 0);
  }));
}

}  // namespace
}  // namespace zelvik::gpu::test
