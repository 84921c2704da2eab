/*
 * Draws small scenes and compares the pixels read back with values worked out by hand. The Render
 * fixture wraps a solid-colour pipeline, its bind group and a one-pass draw; tests vary targets,
 * blending, culling, offsets and vertex layouts around it. The usual path is to create a target,
 * record a pass, end it, submit, then read the texture as floats. Lifetime tests cover resources
 * released while the GPU may still need them and mappings delivered by polling. Rejected commands
 * must raise an error and make finish() fail.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/gpu/tests/gpu_fixture.hpp"

namespace zelvik::gpu::test {
namespace {

// Checks that all pixels hold the same colour. The size comes first, so an empty read-back fails
// instead of passing with no comparisons, and the first mismatch stops the check to avoid one
// message per channel. A tolerance of 0 demands exact values.
void expect_pixels(const std::vector<float>& got, size_t pixels, const std::vector<float>& rgba,
                   float tolerance, const std::string& what) {
  ASSERT_EQ(got.size(), pixels * 4) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], rgba[i % 4], tolerance) << what << " at float " << i;
  }
}

class Render : public GpuTest {
 protected:
  // The solid-colour pipeline of tests/solid.glsl with its one uniform at binding 0.
  struct Solid {
    BindGroupLayout layout;
    RenderPipeline pipeline;
  };

  // Builds the layout and pipeline together, since group_for needs the layout that the pipeline
  // was made with. With `dynamic` set, every set_bind_group call has to supply an offset for the
  // uniform.
  Solid solid(std::vector<ColorTargetState> targets, const std::string& vs = "vs_main",
              const std::string& fs = "fs_main", PrimitiveState primitive = {},
              bool dynamic = false) {
    Solid s;
    auto layout = device.create_bind_group_layout(
        {"zelvik:solid:layout",
         {{0, ShaderStage::Fragment,
           BufferBindingLayout{BufferBindingType::Uniform, dynamic, 16}}}});
    EXPECT_TRUE(layout);
    s.layout = *layout;
    auto pl = device.create_pipeline_layout({"zelvik:solid", {s.layout}});
    EXPECT_TRUE(pl);
    ShaderModule module = test_module("tests/solid.glsl");
    auto p = device.create_render_pipeline({"zelvik:solid",
                                            *pl,
                                            {module, vs, {}},
                                            primitive,
                                            FragmentState{module, fs, std::move(targets)}});
    EXPECT_TRUE(p) << (p ? "" : p.error().message);
    // On failure the pipeline stays an empty handle and the recorded failure explains why.
    if (p) s.pipeline = *p;
    return s;
  }

  // `size` limits how much of the buffer the shader sees from the bound offset. Dynamic offsets
  // need it smaller than the buffer, so that the window has room to move.
  BindGroup group_for(const Solid& s, const Buffer& uniform, uint64_t size = WHOLE_SIZE) {
    auto g = device.create_bind_group(
        {"zelvik_solid_group", s.layout, {{0, BufferBinding{uniform, 0, size}}}});
    EXPECT_TRUE(g) << (g ? "" : g.error().message);
    return g ? *g : BindGroup();
  }

  TextureView view_of(const Texture& t) { return *t.create_view({t.label() + ":view"}); }

  // One pass over `target` drawing the full-screen triangle of `s` in `colour`.
  void draw_solid(const Solid& s, const Texture& target, const Buffer& colour,
                  LoadOp load = LoadOp::Clear, Color clear = {}) {
    CommandEncoder enc = device.create_command_encoder();
    {
      RenderPass pass =
          enc.begin_render_pass({"solid", {{view_of(target), load, StoreOp::Store, clear}}});
      pass.set_pipeline(s.pipeline);
      // The group and the view are temporaries that die before the submission; the encoder has to
      // keep them alive.
      pass.set_bind_group(0, group_for(s, colour));
      pass.draw(3);
    }
    submit(enc);
  }
};

TEST_F(Render, ClearReadsBackWithRowsPaddedTo256Bytes) {
  struct Case {
    uint32_t width, padded_bytes_per_row;
  };
  // A texel takes 8 bytes, so the rows hold 8, 256 and 264 bytes. They need 256, 256 and 512 after
  // padding, which covers a short row, an exact fit and one just over.
  for (Case c : {Case{1, 256}, Case{32, 256}, Case{33, 512}}) {
    Texture target = make_target(c.width, 3, TextureFormat::Rgba16Float);
    Buffer readback = make_buffer(uint64_t(c.padded_bytes_per_row) * 3,
                                  BufferUsage::MapRead | BufferUsage::CopyDst);
    CommandEncoder enc = device.create_command_encoder({"zelvik_raw_render_readback_encoder"});
    enc.begin_render_pass(
           {"clear", {{view_of(target), LoadOp::Clear, StoreOp::Store, {0.25, 0.5, 1.0, 2.0}}}})
        .end();
    // The copy is written out here instead of calling read_texture, so that the padded layout
    // itself is tested.
    enc.copy_texture_to_buffer({target}, {readback, {0, c.padded_bytes_per_row, 3}}, target.size());
    submit(enc);
    auto raw = read_buffer(readback);
    ASSERT_EQ(raw.size(), size_t(c.padded_bytes_per_row) * 3);
    for (uint32_t y = 0; y < 3; ++y) {
      for (uint32_t x = 0; x < c.width; ++x) {
        uint16_t h[4];
        std::memcpy(h, raw.data() + y * c.padded_bytes_per_row + x * 8, 8);
        // The clear values are exact in half precision, so equality is safe to demand. The 2.0 in
        // alpha also shows that float targets do not clamp to 1.
        EXPECT_EQ(from_half(h[0]), 0.25f);
        EXPECT_EQ(from_half(h[1]), 0.5f);
        EXPECT_EQ(from_half(h[2]), 1.0f);
        EXPECT_EQ(from_half(h[3]), 2.0f);
      }
    }
  }
}

// A row here is 33 x 8 = 264 bytes, so a correct layout has a 512-byte pitch and ends at 512 + 264
// = 776, within the 1024-byte buffer. Each case breaks one rule and keeps the others, so no
// refusal can be credited to the wrong check.
TEST_F(Render, ReadbackRowsMustBeAlignedAndLongEnough) {
  Texture target = make_target(33, 2, TextureFormat::Rgba16Float);
  Buffer readback = make_buffer(1024, BufferUsage::MapRead | BufferUsage::CopyDst);
  struct Case {
    const char* what;
    TextureDataLayout layout;
  };
  const Case cases[] = {
      {"rows too short", {0, 256, 2}},
      {"rows not a multiple of 256", {0, 264, 2}},
      {"fewer rows per image than copied", {0, 512, 1}},
      {"offset not a multiple of the texel", {4, 512, 2}},
      {"past the end of the buffer", {512, 512, 2}},
  };
  for (const Case& c : cases) {
    CommandEncoder enc = device.create_command_encoder();
    auto error = capture([&] {
      enc.copy_texture_to_buffer({target}, {readback, c.layout}, target.size());
    });
    EXPECT_TRUE(error) << c.what;
    EXPECT_FALSE(enc.finish().has_value()) << c.what;
  }
}

// Vulkan's own clip space has y pointing down, so without a flip the lit half would land in rows 2
// and 3. Rows 0 and 1 must hold the drawn red of 1.0, and the rest the cleared 0.
TEST_F(Render, NormalisedYPointsUpAndRowZeroIsTheTop) {
  Solid s = solid({{TextureFormat::Rgba32Float}}, "vs_top_half");
  Texture target = make_target(4, 4, TextureFormat::Rgba32Float);
  draw_solid(s, target, uniform_of({1.0f, 0.5f, 0.25f, 1.0f}));
  auto px = read_texture_floats(target);
  ASSERT_EQ(px.size(), 64u);
  for (uint32_t y = 0; y < 4; ++y) {
    float want = y < 2 ? 1.0f : 0.0f;
    // Each pixel has four floats, so this index picks the red channel.
    for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(px[(y * 4 + x) * 4], want) << "row " << y;
  }
}

TEST_F(Render, FrontFaceIsJudgedAsInWebGpu) {
  // The full-screen triangle winds counter-clockwise with y up.
  struct Case {
    FrontFace front;
    CullMode cull;
    bool drawn;
  };
  // With Ccw as front the triangle is a front face: culling Back keeps it and culling Front
  // removes it. With Cw as front it is a back face, so culling Back removes it, while None keeps
  // it regardless. A wrong flip of y would invert the first three results.
  for (Case c :
       {Case{FrontFace::Ccw, CullMode::Back, true}, Case{FrontFace::Cw, CullMode::Back, false},
        Case{FrontFace::Ccw, CullMode::Front, false}, Case{FrontFace::Cw, CullMode::None, true}}) {
    Solid s = solid({{TextureFormat::Rgba32Float}}, "vs_main", "fs_main",
                    {PrimitiveTopology::TriangleList, c.front, c.cull});
    Texture target = make_target(2, 2, TextureFormat::Rgba32Float);
    draw_solid(s, target, uniform_of({1.0f, 1.0f, 1.0f, 1.0f}));
    EXPECT_EQ(read_texture_floats(target)[0], c.drawn ? 1.0f : 0.0f)
        << int(c.front) << " " << int(c.cull);
  }
}

TEST_F(Render, DynamicUniformOffsetsSelectRecords) {
  Solid s =
      solid({{TextureFormat::Rgba16Float, BlendState::additive()}}, "vs_main", "fs_main", {}, true);
  // Dynamic offsets must be multiples of this limit, so records are spaced by it and not by their
  // own size.
  const uint32_t stride = device.limits().min_uniform_buffer_offset_alignment;
  std::vector<float> records(3 * stride / 4, 0.0f);
  for (int i = 0; i < 3; ++i) {
    // Record i holds (i + 1) / 8 in its first four floats: 0.125, 0.25 and 0.375. `stride` is in
    // bytes, hence the division by 4 to index floats.
    for (int c = 0; c < 4; ++c) records[i * stride / 4 + c] = float(i + 1) / 8.0f;
  }
  Buffer tweaks = uniform_of(records, "zelvik_ghost_tweaks");
  // Binding the whole buffer would push any non-zero offset past its end, so the group covers a
  // 128-byte window.
  BindGroup group = group_for(s, tweaks, 128);
  Texture target = make_target(2, 2, TextureFormat::Rgba16Float);
  CommandEncoder enc = device.create_command_encoder();
  {
    RenderPass pass = enc.begin_render_pass({"zelvik_ghost_draw", {{view_of(target)}}});
    pass.set_pipeline(s.pipeline);
    // Starting with the last record and then going back to the first shows that an offset replaces
    // the previous one and is not added to it.
    const uint32_t third[] = {2 * stride};
    pass.set_bind_group(0, group, third);
    pass.draw(3);
    const uint32_t first[] = {0};
    pass.set_bind_group(0, group, first);
    pass.draw(3);
  }
  submit(enc);
  // Record 2 adds 0.375 and record 0 adds 0.125, which makes 0.5. The middle record's 0.25 in
  // place of either would give another sum.
  expect_pixels(read_texture_floats(target), 4, {0.5f, 0.5f, 0.5f, 0.5f}, 1e-3f, "offsets 2 and 0");

  struct Bad {
    uint32_t offset;
    const char* what;
  };
  // Half a stride lies inside the buffer but breaks the alignment; three strides are aligned but
  // start exactly at the buffer's end. Each offset therefore trips a different check.
  for (Bad b : {Bad{stride / 2, "misaligned"}, Bad{3 * stride, "past the end"}}) {
    CommandEncoder bad = device.create_command_encoder();
    auto error = capture([&] {
      RenderPass pass = bad.begin_render_pass({"bad", {{view_of(target)}}});
      pass.set_pipeline(s.pipeline);
      const uint32_t offsets[] = {b.offset};
      pass.set_bind_group(0, group, offsets);
      pass.draw(3);
    });
    EXPECT_TRUE(error) << b.what;
    EXPECT_FALSE(bad.finish().has_value()) << b.what;
  }
}

TEST_F(Render, BlendModes) {
  struct Case {
    const char* name;
    std::optional<BlendState> blend;
    std::vector<float> want;
  };
  // The source is 0.5 in all channels over a destination of 0.125, 0.25, 0.375 and 0.5. Without
  // blending the source replaces it; additive blending sums, so red is 0.5 + 0.125 = 0.625. The
  // last mode sums the colours but leaves alpha at 0.5.
  const Case cases[] = {
      {"none", std::nullopt, {0.5f, 0.5f, 0.5f, 0.5f}},
      {"additive", BlendState::additive(), {0.625f, 0.75f, 0.875f, 1.0f}},
      {"additive keeping alpha", BlendState::additive_keep_alpha(), {0.625f, 0.75f, 0.875f, 0.5f}},
  };
  for (const Case& c : cases) {
    Solid s = solid({{TextureFormat::Rgba16Float, c.blend}});
    Texture target = make_target(2, 2, TextureFormat::Rgba16Float);
    draw_solid(s, target, uniform_of({0.5f, 0.5f, 0.5f, 0.5f}), LoadOp::Clear,
               {0.125, 0.25, 0.375, 0.5});
    expect_pixels(read_texture_floats(target), 4, c.want, 1e-3f, c.name);
  }
}

// The software driver blends rgba32float (devices without the feature refuse it, below).
TEST_F(Render, Rgba32FloatTargetsBlendOnDevicesWithTheFeature) {
  ASSERT_TRUE(device.features().float32_blendable);
  // 2048 + 0.25 is lost in half floats (11 significant bits) and kept in single floats.
  Solid s = solid({{TextureFormat::Rgba32Float, BlendState::additive()}});
  Texture target = make_target(2, 2, TextureFormat::Rgba32Float);
  draw_solid(s, target, uniform_of({0.25f, 0.25f, 0.25f, 0.25f}), LoadOp::Clear,
             {2048, 2048, 2048, 2048});
  // No tolerance is given: half floats near 2048 are 2 apart, so a blend done at half precision
  // would return 2048.
  expect_pixels(read_texture_floats(target), 4, {2048.25f, 2048.25f, 2048.25f, 2048.25f}, 0.0f,
                "blended");
}

TEST_F(Render, LoadKeepsEarlierContents) {
  Solid s = solid({{TextureFormat::Rgba16Float, BlendState::additive()}});
  Texture target = make_target(2, 2, TextureFormat::Rgba16Float);
  Buffer colour = uniform_of({0.25f, 0.25f, 0.25f, 0.25f});
  // The first draw clears and leaves 0.25, and the second adds another 0.25 to it. If Load
  // discarded the contents, the result would stay at 0.25.
  for (LoadOp op : {LoadOp::Clear, LoadOp::Load}) draw_solid(s, target, colour, op);
  expect_pixels(read_texture_floats(target), 4, {0.5f, 0.5f, 0.5f, 0.5f}, 1e-3f, "clear then load");
}

TEST_F(Render, TwoRgba32FloatTargetsInOnePass) {
  Solid s = solid({{TextureFormat::Rgba32Float}, {TextureFormat::Rgba32Float}}, "vs_main",
                  "fs_two_targets");
  Texture first = make_target(3, 2, TextureFormat::Rgba32Float, "zelvik_render_target_a");
  Texture second = make_target(3, 2, TextureFormat::Rgba32Float, "zelvik_render_target_b");
  Buffer colour = uniform_of({0.1f, -0.2f, 3.5f, 0.25f});
  CommandEncoder enc = device.create_command_encoder();
  {
    RenderPass pass =
        enc.begin_render_pass({"zelvik_fft_pack", {{view_of(first)}, {view_of(second)}}});
    pass.set_pipeline(s.pipeline);
    pass.set_bind_group(0, group_for(s, colour));
    pass.draw(3);
  }
  submit(enc);
  // The two expected colours differ in every channel, so swapped or duplicated attachments would
  // be noticed. Values below 0 and above 1 also show that nothing is clamped.
  expect_pixels(read_texture_floats(first), 6, {0.1f, -0.2f, 3.5f, 0.25f}, 0.0f, "first target");
  expect_pixels(read_texture_floats(second), 6, {0.2f, -0.4f, 7.0f, 1.5f}, 0.0f, "second target");
}

TEST_F(Render, Float16AttributesAtOutOfOrderOffsets) {
  auto layout = device.create_bind_group_layout({"empty", {}});
  auto pl = device.create_pipeline_layout({"zelvik:half_vertices", {*layout}});
  ShaderModule module = test_module("tests/half_vertices.glsl");
  // 16-byte vertex: colour (location 1) first, then position (location 0), then scale (location 2).
  VertexBufferLayout vertex_layout{16,
                                   VertexStepMode::Vertex,
                                   {{VertexFormat::Float16x2, 8, 0},
                                    {VertexFormat::Float16x4, 0, 1},
                                    {VertexFormat::Float16, 12, 2}}};
  auto pipeline = device.create_render_pipeline(
      {"zelvik:half_vertices",
       *pl,
       {module, "vs_main", {vertex_layout}},
       {},
       FragmentState{module, "fs_main", {{TextureFormat::Rgba32Float}}}});
  ASSERT_TRUE(pipeline) << pipeline.error().message;

  const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
  std::vector<uint16_t> vertices;
  for (auto& c : corners) {
    for (float v : {0.25f, 0.5f, 0.75f, 1.0f}) vertices.push_back(to_half(v));
    vertices.push_back(to_half(c[0]));
    vertices.push_back(to_half(c[1]));
    vertices.push_back(to_half(2.0f));
    // Pads the vertex from 14 bytes to the 16-byte stride; without it, each later vertex would be
    // read 2 bytes further off.
    vertices.push_back(0);
  }
  // Two triangles share the diagonal from corner 0 to corner 2 and together cover the whole
  // target.
  std::vector<uint32_t> indices = {0, 1, 2, 0, 2, 3};
  auto vb = device.create_buffer_init(
      {"zelvik_geometry_vertices", bytes_of(vertices), BufferUsage::Vertex | BufferUsage::CopyDst});
  auto ib = device.create_buffer_init(
      {"zelvik_geometry_indices", bytes_of(indices), BufferUsage::Index | BufferUsage::CopyDst});
  auto group = device.create_bind_group({"empty", *layout, {}});
  ASSERT_TRUE(vb && ib && group);
  Texture target = make_target(4, 4, TextureFormat::Rgba32Float);
  CommandEncoder enc = device.create_command_encoder();
  {
    RenderPass pass = enc.begin_render_pass({"half_vertices", {{view_of(target)}}});
    pass.set_pipeline(*pipeline);
    pass.set_bind_group(0, *group);
    pass.set_vertex_buffer(0, *vb);
    pass.set_index_buffer(*ib, IndexFormat::Uint32);
    pass.draw_indexed(6, 1, 0, 0, 0);
  }
  submit(enc);
  // Colour times the scale of 2 gives these values. Every input is exact in half precision, so the
  // result is compared without tolerance.
  expect_pixels(read_texture_floats(target), 16, {0.5f, 1.0f, 1.5f, 2.0f}, 0.0f, "scaled colour");
}

TEST_F(Render, PipelineCreationChecksItsDescription) {
  // Without the optional features, so that rgba32float cannot blend.
  device = make_device(Limits::defaults(), "no_features", Features{});
  ASSERT_TRUE(device);
  // Keeps the queue matched to the replaced device.
  queue = device.queue();
  auto layout = device.create_bind_group_layout({"empty", {}});
  auto pl = device.create_pipeline_layout({"p", {*layout}});
  ShaderModule module = test_module("tests/half_vertices.glsl");
  // Runs one creation with the varying parts as arguments. Failures come back in the result and
  // must not reach the sink, as no scope is open here.
  auto make = [&](VertexBufferLayout vbl, std::vector<ColorTargetState> targets,
                  std::string fs = "fs_main") {
    return device.create_render_pipeline({"checked",
                                          *pl,
                                          {module, "vs_main", {vbl}},
                                          {},
                                          FragmentState{module, fs, std::move(targets)}});
  };
  VertexBufferLayout good{16,
                          VertexStepMode::Vertex,
                          {{VertexFormat::Float16x2, 8, 0},
                           {VertexFormat::Float16x4, 0, 1},
                           {VertexFormat::Float16, 12, 2}}};
  VertexBufferLayout repeated = good;
  // Attribute 2 now claims location 0, which attribute 0 already uses.
  repeated.attributes[2].shader_location = 0;
  VertexBufferLayout outside = good;
  // A Float16x2 takes 4 bytes, so at offset 14 it would end at 18, beyond the stride of 16.
  outside.attributes[0].offset = 14;
  struct Case {
    const char* what;
    VertexBufferLayout vbl;
    std::vector<ColorTargetState> targets;
    std::string fs;
  };
  const Case cases[] = {
      {"repeated location", repeated, {{TextureFormat::Rgba16Float}}, "fs_main"},
      {"attribute past the stride", outside, {{TextureFormat::Rgba16Float}}, "fs_main"},
      {"blending an rgba32float target",
       good,
       {{TextureFormat::Rgba32Float, BlendState::additive()}},
       "fs_main"},
      {"unknown entry point", good, {{TextureFormat::Rgba16Float}}, "fs_missing"},
      {"no targets", good, {}, "fs_main"},
  };
  // The unchanged description must succeed first; otherwise the refusals below could stem from
  // something all the cases share.
  ASSERT_TRUE(make(good, {{TextureFormat::Rgba16Float}}).has_value());
  for (const Case& c : cases) {
    auto p = make(c.vbl, c.targets, c.fs);
    ASSERT_FALSE(p.has_value()) << c.what;
    EXPECT_NE(p.error().message.find("\"checked\""), std::string::npos) << p.error().message;
  }
}

}  // namespace
}  // namespace zelvik::gpu::test

namespace zelvik::gpu::test {
namespace {

class Lifetime : public GpuTest {};

// The commands refer to objects whose last handles in the test are gone before submission. The
// encoder, and after it the submitted work, must hold them until the GPU is done.
TEST_F(Lifetime, PipelinesGroupsAndTexturesDroppedBeforeTheGpuFinishes) {
  Texture target = make_target(2, 2, TextureFormat::Rgba32Float, "kept_target");
  CommandEncoder enc = device.create_command_encoder({"dropping"});
  {
    // Everything but the target and the encoder goes out of scope before the submission.
    auto layout = device.create_bind_group_layout(
        {"l",
         {{0, ShaderStage::Fragment, BufferBindingLayout{BufferBindingType::Uniform, false, 16}}}});
    auto pl = device.create_pipeline_layout({"p", {*layout}});
    ShaderModule module = test_module("tests/solid.glsl");
    auto pipeline = device.create_render_pipeline(
        {"short_lived",
         *pl,
         {module, "vs_main", {}},
         {},
         FragmentState{module, "fs_main", {{TextureFormat::Rgba32Float}}}});
    Buffer colour = uniform_of({0.5f, 1.5f, 2.5f, 3.5f}, "zelvik:glow:params");
    auto group = device.create_bind_group({"g", *layout, {{0, BufferBinding{colour}}}});
    Texture scratch = make_target(2, 2, TextureFormat::Rgba32Float, "replaced_target");
    ASSERT_TRUE(pipeline && group);
    {
      RenderPass pass = enc.begin_render_pass({"draw", {{*scratch.create_view()}}});
      pass.set_pipeline(*pipeline);
      pass.set_bind_group(0, *group);
      pass.draw(3);
    }
    // The drawn texture is dropped too, so its pixels are copied to `target`, which outlives the
    // block and can be read.
    enc.copy_texture_to_texture({scratch}, {target}, target.size());
  }
  submit(enc);
  // Drops the encoder's own references straight after submitting, when the work may still be
  // running. The first wait comes in the read-back below.
  enc = CommandEncoder();
  auto px = read_texture_floats(target);
  ASSERT_EQ(px.size(), 16u);
  // The uniform's colour is 0.5, 1.5, 2.5 and 3.5, which is 0.5 plus the channel index.
  for (size_t i = 0; i < px.size(); ++i) EXPECT_EQ(px[i], 0.5f + float(i % 4)) << i;
}

TEST_F(Lifetime, PollWithoutWaitingEventuallyDeliversTheMapping) {
  Buffer readback = make_buffer(16, BufferUsage::MapRead | BufferUsage::CopyDst);
  int calls = 0;
  readback.map_async(MapMode::Read, 0, 16, [&](std::expected<void, GpuError> r) {
    EXPECT_TRUE(r.has_value());
    ++calls;
  });
  // Each unsuccessful poll sleeps for a millisecond, so a mapping that never arrives fails the
  // test after about ten seconds or a little more instead of hanging it.
  for (int i = 0; i < 10000 && calls == 0; ++i) {
    // poll() returns true once the device has nothing outstanding, so the loop sleeps only while
    // work remains.
    if (!device.poll(PollType::Poll)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(device.poll(PollType::Poll));  // idle once everything is delivered
}

}  // namespace
}  // namespace zelvik::gpu::test
