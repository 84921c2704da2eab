/*
 * Checks how shaders reach the GPU layer: from the embedded table, from GLSL compiled at run time
 * and from raw SPIR-V words. The table test only looks entries up, while the Shaders tests build
 * modules on the fixture's device and judge them by their entry points, by drawn pixels or by the
 * error returned.
 */
#include <gtest/gtest.h>

#include "platform/gpu/tests/gpu_fixture.hpp"
#include "test_shaders.hpp"

namespace zelvik::gpu::test {
namespace {

TEST(EmbeddedShaders, TableHoldsEveryEntryUnderItsKey) {
  const EmbeddedShader* solid = find_embedded_shader(test_shaders(), "tests/solid.glsl");
  ASSERT_NE(solid, nullptr);
  std::vector<std::pair<std::string, ShaderStage>> entries;
  for (const auto& e : solid->entries) {
    entries.emplace_back(std::string(e.name), e.stage);
    ASSERT_FALSE(e.words.empty());
    // A SPIR-V module starts with this magic number, so a byte-swapped table would fail here too.
    EXPECT_EQ(e.words[0], 0x07230203u);
  }
  std::vector<std::pair<std::string, ShaderStage>> want = {
      {"vs_main", ShaderStage::Vertex},
      {"vs_top_half", ShaderStage::Vertex},
      {"fs_main", ShaderStage::Fragment},
      {"fs_two_targets", ShaderStage::Fragment}};
  // Vector equality compares order as well, so reordering the entries in the table breaks this
  // even when the set is unchanged.
  EXPECT_EQ(entries, want);
  EXPECT_EQ(find_embedded_shader(test_shaders(), "tests/missing.glsl"), nullptr);
  EXPECT_NE(find_embedded_shader(test_shaders(), "tests/indirect.glsl"), nullptr);
}

class Shaders : public GpuTest {};

TEST_F(Shaders, ModuleFindsEntriesByNameAndStage) {
  ShaderModule m = test_module("tests/indirect.glsl");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m.has_entry_point("scout_main", ShaderStage::Compute));
  EXPECT_TRUE(m.has_entry_point("main", ShaderStage::Compute));
  EXPECT_TRUE(m.has_entry_point("vs_main", ShaderStage::Vertex));
  // The name exists in this module, but as a vertex entry; the stage has to match too.
  EXPECT_FALSE(m.has_entry_point("vs_main", ShaderStage::Fragment));
  EXPECT_FALSE(m.has_entry_point("fs_other", ShaderStage::Fragment));
}

TEST_F(Shaders, RuntimeGlslRendersLikeBuiltInShaders) {
  // Both entries are called main, so each sits behind its own ZELVIK_ENTRY_ macro to keep them
  // from clashing. Vertices 0, 1 and 2 give p = (0,0), (2,0), (0,2), hence corners (-1,-1),
  // (3,-1), (-1,3): one triangle that covers the whole target.
  GlslSource source{R"(#version 460
#ifdef ZELVIK_ENTRY_vs_main
void main() {
  vec2 p = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2));
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
#endif
#ifdef ZELVIK_ENTRY_fs_main
layout(location = 0) out vec4 colour;
void main() { colour = vec4(0.25, 0.5, 0.75, 1.0); }
#endif
)",
                    {{"vs_main", ShaderStage::Vertex}, {"fs_main", ShaderStage::Fragment}}};
  auto module = device.create_shader_module({"zelvik_display_program", source});
  ASSERT_TRUE(module) << module.error().message;
  auto layout = device.create_pipeline_layout({"display", {}});
  auto pipeline = device.create_render_pipeline(
      {"display",
       *layout,
       {*module, "vs_main", {}},
       {},
       FragmentState{*module, "fs_main", {{TextureFormat::Rgba8Unorm}}}});
  ASSERT_TRUE(pipeline) << pipeline.error().message;
  Texture target = make_target(2, 2, TextureFormat::Rgba8Unorm);
  CommandEncoder enc = device.create_command_encoder();
  {
    RenderPass pass = enc.begin_render_pass({"display", {{*target.create_view()}}});
    pass.set_pipeline(*pipeline);
    pass.draw(3);
  }
  submit(enc);
  auto px = read_texture(target);
  ASSERT_EQ(px.size(), 16u);
  for (size_t i = 0; i < 16; i += 4) {
    // Unorm8 stores the channel times 255, rounded: 0.25 gives 63.75 and so 64, 0.5 gives 127.5
    // and so 128, 0.75 gives 191.25 and so 191.
    EXPECT_EQ(uint8_t(px[i]), 64);
    EXPECT_EQ(uint8_t(px[i + 1]), 128);
    EXPECT_EQ(uint8_t(px[i + 2]), 191);
    EXPECT_EQ(uint8_t(px[i + 3]), 255);
  }
}

TEST_F(Shaders, CompileErrorsNameTheModuleAndEntry) {
  GlslSource broken{
      "#version 460\n#ifdef ZELVIK_ENTRY_fs_main\nvoid main() { undefined_call(); }\n#endif\n",
      {{"fs_main", ShaderStage::Fragment}}};
  auto module = device.create_shader_module({"zelvik_broken", broken});
  ASSERT_FALSE(module);
  EXPECT_NE(module.error().message.find("\"zelvik_broken\""), std::string::npos);
  EXPECT_NE(module.error().message.find("fs_main"), std::string::npos);
  EXPECT_NE(module.error().message.find("undefined_call"), std::string::npos);

  // The first word is not the SPIR-V magic number, so creation must fail although the entry's name
  // and stage are well formed.
  const uint32_t not_spirv[] = {1, 2, 3};
  auto bad = device.create_shader_module(
      {"bad", SpirvSource{{{"main", ShaderStage::Compute, not_spirv}}}});
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace zelvik::gpu::test
