/*
 * Checks how GPU errors travel and what the trace recorder logs. An error goes to the innermost
 * open scope whose filter matches it, and otherwise to the device's uncaptured handler and
 * counter. Misuse of an encoder is also remembered by the encoder, so its later finish() fails.
 * The base fixture requires a count of zero at tear-down, so deliberate errors are either caught
 * in a scope or sent to a separate device.
 */
#include <gtest/gtest.h>

#include "platform/gpu/tests/gpu_fixture.hpp"

namespace zelvik::gpu::test {
namespace {

class Errors : public GpuTest {};

TEST_F(Errors, UncapturedErrorsAreCountedAndHandledWithoutAborting) {
  // A second device takes the deliberate errors, because TearDown demands a count of zero from the
  // fixture's own `device`.
  Device other = make_device(Limits::defaults(), "error_sink_device");
  std::vector<std::string> seen;
  other.set_uncaptured_error_handler([&](const GpuError& e) { seen.push_back(e.message); });
  auto b = other.create_buffer({"no_copy_dst", 16, BufferUsage::Uniform, false});
  ASSERT_TRUE(b);
  std::vector<uint32_t> data(4, 1);
  other.queue().write_buffer(*b, 0, bytes_of(data));
  // This write breaks more than one rule: the buffer lacks CopyDst, and bytes 2 to 18 run past its
  // 16. It must still count as one error, giving a total of 2.
  other.queue().write_buffer(*b, 2, bytes_of(data));
  EXPECT_EQ(other.uncaptured_error_count(), 2u);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].find("\"no_copy_dst\""), std::string::npos);
  EXPECT_NE(seen[0].find("COPY_DST"), std::string::npos);
}

TEST_F(Errors, ScopesCaptureByFilterAndKeepTheFirstError) {
  Buffer uniform = make_buffer(16, BufferUsage::Uniform, "first");
  Buffer other = make_buffer(16, BufferUsage::Uniform, "second");
  std::vector<uint32_t> data(4, 1);
  // Scopes form a stack. The validation scope is pushed first and so lies outside; errors that do
  // not match the inner out-of-memory filter must pass through to it.
  device.push_error_scope(ErrorFilter::Validation);
  device.push_error_scope(ErrorFilter::OutOfMemory);
  queue.write_buffer(uniform, 0, bytes_of(data));
  queue.write_buffer(other, 0, bytes_of(data));
  EXPECT_FALSE(device.pop_error_scope());  // the out-of-memory scope saw nothing
  // Both writes failed, but the scope keeps the earlier error, so the message has to name "first"
  // and not "second".
  auto error = device.pop_error_scope();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, ErrorKind::Validation);
  EXPECT_NE(error->message.find("\"first\""), std::string::npos);
  // Popping the empty stack returns the error to the caller; it must not also reach the sink, or
  // TearDown would fail.
  EXPECT_TRUE(device.pop_error_scope());  // nothing left to pop is itself an error
}

TEST_F(Errors, EncoderMisuseInvalidatesTheEncoder) {
  Buffer src = make_buffer(16, BufferUsage::Storage, "no_copy_src");
  Buffer dst = make_buffer(16, BufferUsage::CopyDst);
  Texture target = make_target(1, 1, TextureFormat::Rgba16Float);
  struct Case {
    const char* what;
    std::function<void(CommandEncoder&)> record;
  };
  const Case cases[] = {
      {"copy without COPY_SRC",
       [&](CommandEncoder& e) { e.copy_buffer_to_buffer(src, 0, dst, 0, 16); }},
      {"clear past the end", [&](CommandEncoder& e) { e.clear_buffer(dst, 8, 16); }},
      {"copy while a pass is open",
       [&](CommandEncoder& e) {
         // The pass needs a name to stay open across the next call. As a temporary it would end
         // with this statement and the clear would be legal.
         RenderPass pass = e.begin_render_pass({"open", {{*target.create_view()}}});
         e.clear_buffer(dst);
       }},
      {"draw without a pipeline",
       [&](CommandEncoder& e) {
         e.begin_render_pass({"empty", {{*target.create_view()}}}).draw(3);
       }},
      {"render pass without attachments",
       [&](CommandEncoder& e) {
         e.begin_render_pass({"none", {}});
       }},
  };
  for (const Case& c : cases) {
    CommandEncoder enc = device.create_command_encoder({"zelvik_test_encoder"});
    // Passes opened by a case end inside the lambda, so errors raised on closing them fall in the
    // scope too.
    auto error = capture([&] { c.record(enc); });
    ASSERT_TRUE(error) << c.what;
    // The label in the message is how a user finds the faulty encoder among many, so it is part of
    // what is tested.
    EXPECT_NE(error->message.find("\"zelvik_test_encoder\""), std::string::npos) << error->message;
    EXPECT_FALSE(enc.finish()) << c.what;
  }
}

// An encoder with no commands still finishes into a valid command buffer. Submitting that buffer
// again and finishing the encoder again must each raise a validation error.
TEST_F(Errors, CommandBuffersRunOnce) {
  CommandEncoder enc = device.create_command_encoder({"once"});
  auto cb = enc.finish();
  ASSERT_TRUE(cb);
  queue.submit(*cb);
  EXPECT_TRUE(capture([&] { queue.submit(*cb); }));
  EXPECT_TRUE(capture([&] { (void)enc.finish(); }));
}

TEST_F(Errors, ValidationLayerMessagesReachTheErrorSink) {
  if (!test_instance().validation_enabled())
    GTEST_SKIP() << "the Vulkan validation layer is not installed";
  // Our own checks do not look inside shaders: a layout missing the shader's binding is only
  // caught by the validation layer, whose message must land in the scope.
  auto empty = device.create_bind_group_layout({"empty", {}});
  auto pl = device.create_pipeline_layout({"missing_binding", {*empty}});
  ShaderModule module = test_module("tests/solid.glsl");
  // The returned pipeline is ignored: what matters is that the layer's message, raised during the
  // Vulkan call, arrives in the scope open at that time.
  auto error = capture([&] {
    (void)device.create_render_pipeline(
        {"zelvik:mismatched",
         *pl,
         {module, "vs_main", {}},
         {},
         FragmentState{module, "fs_main", {{TextureFormat::Rgba16Float}}}});
  });
  ASSERT_TRUE(error);
  EXPECT_NE(error->message.find("Vulkan validation"), std::string::npos);
  // Labels reach Vulkan as debug names, so the layer's messages name our objects.
  EXPECT_NE(error->message.find("missing_binding"), std::string::npos) << error->message;
}

TEST_F(Errors, LabelsAreKept) {
  Buffer b = make_buffer(16, BufferUsage::Uniform, "zelvik_draw_settings");
  auto t = device.create_texture({"zelvik_render_target",
                                  {2, 2, 1},
                                  1,
                                  1,
                                  TextureDimension::D2,
                                  TextureFormat::Rgba16Float,
                                  TextureUsage::TextureBinding});
  ASSERT_TRUE(t);
  auto v = t->create_view({"zelvik_render_target_view"});
  auto s = device.create_sampler(
      {"zelvik_repeat_sampler", AddressMode::Repeat, AddressMode::Repeat, AddressMode::Repeat});
  auto l = device.create_bind_group_layout({"zelvik:fft:remap:layout", {}});
  ASSERT_TRUE(v && s && l);
  EXPECT_EQ(b.label(), "zelvik_draw_settings");
  EXPECT_EQ(t->label(), "zelvik_render_target");
  EXPECT_EQ(v->label(), "zelvik_render_target_view");
  // A view hands back the texture it was made from, and handles to the same object compare equal.
  EXPECT_EQ(v->texture(), *t);
  EXPECT_EQ(s->label(), "zelvik_repeat_sampler");
  EXPECT_EQ(l->label(), "zelvik:fft:remap:layout");
  // The fixture's SetUp creates its device with make_device's default label.
  EXPECT_EQ(device.label(), "test_device");
}

}  // namespace
}  // namespace zelvik::gpu::test

namespace zelvik::gpu::test {
namespace {

class Trace : public GpuTest {};

TEST_F(Trace, RecordsWhatWasAskedInOrder) {
  Texture target = make_target(4, 2, TextureFormat::Rgba16Float, "zelvik_final_target");
  Buffer counters = make_buffer(
      16, BufferUsage::Storage | BufferUsage::CopyDst | BufferUsage::CopySrc, "counters");
  Buffer readback = make_buffer(16, BufferUsage::MapRead | BufferUsage::CopyDst, "readback");
  // Tracing starts after the target and buffers exist, so their creation is not in the expected
  // list.
  device.set_tracing(true);
  std::vector<uint32_t> zeros(4, 0);
  queue.write_buffer(counters, 0, bytes_of(zeros));
  CommandEncoder enc = device.create_command_encoder({"frame"});
  // The view is created as an argument, so its event precedes the pass that uses it. Calling end()
  // closes the pass before the encoder records the clear.
  enc.begin_render_pass({"zelvik_clear_final", {{*target.create_view({"zelvik_final_view"})}}})
      .end();
  enc.clear_buffer(counters, 0, 8);
  enc.copy_buffer_to_buffer(counters, 0, readback, 0, 8);
  submit(enc);
  device.set_tracing(false);
  std::vector<std::pair<TraceKind, std::string>> got;
  for (const TraceEvent& e : device.take_trace()) got.emplace_back(e.kind, e.label);
  // The comparison is exact, so it also shows that ending a pass and finishing the encoder add no
  // events. A copy is labelled with both buffers, and a submission takes the encoder's label.
  std::vector<std::pair<TraceKind, std::string>> want = {
      {TraceKind::WriteBuffer, "counters"},
      {TraceKind::CreateCommandEncoder, "frame"},
      {TraceKind::CreateTextureView, "zelvik_final_view"},
      {TraceKind::BeginRenderPass, "zelvik_clear_final"},
      {TraceKind::ClearBuffer, "counters"},
      {TraceKind::CopyBufferToBuffer, "counters -> readback"},
      {TraceKind::Submit, "frame"},
  };
  EXPECT_EQ(got, want);
  // Taking the trace also empties it.
  EXPECT_TRUE(device.take_trace().empty());
}

}  // namespace
}  // namespace zelvik::gpu::test
