// Shader normalisation and the binding plan, without a GPU: the text a program becomes, every
// refusal before the shader translator, and the translator's and validator's own verdicts.
#include <gtest/gtest.h>

#include "gui/colour/ocio_compiler.hpp"

namespace zelvik::gui::colour {
namespace {

// Builds a small table with consistent fields: 2 texels for a 1-D table, or 2 by 2 for a 2-D one,
// with one value per texel. The sampler is named after the table, so lut("lut", 1) matches a
// shader that declares lutSampler.
OcioTexture lut(std::string name, std::uint32_t binding, bool two_d = false) {
  OcioTexture t;
  // Must come before name is moved from on the next line.
  t.sampler_name = name + "Sampler";
  t.name = std::move(name);
  t.binding = binding;
  t.width = 2;
  t.height = two_d ? 2 : 1;
  t.two_d = two_d;
  t.values.assign(t.width * t.height, 0.5f);
  t.interpolation = OcioInterpolation::Linear;
  return t;
}

// Wraps shader text in a program whose other fields are acceptable, so a test changes only what it
// is about. It has no tables or uniforms until the test adds them.
OcioGpuProgram program_with(std::string body) {
  OcioGpuProgram p;
  p.processor_cache_id = "p";
  p.gpu_processor_cache_id = "g";
  p.shader_cache_id = "s";
  p.function_name = "zelvik_ocio_display";
  // Group 0 is taken by the source image, so a program with resources has to use another one.
  p.descriptor_set = 1;
  p.shader_source = std::move(body);
  return p;
}

// A program sampling one 1-D table through its combined sampler.
OcioGpuProgram one_lut_program() {
  OcioGpuProgram p = program_with(
      "uniform sampler1D lutSampler;\n"
      "vec4 zelvik_ocio_display(vec4 inPixel) {\n"
      "  return vec4(texture(lutSampler, inPixel.r).r, inPixel.gba);\n"
      "}\n");
  // Binding 1 leaves 0 free for the uniform block, which some cases add later.
  p.textures.push_back(lut("lut", 1));
  return p;
}

// Runs the whole preparation, from the plan through normalisation and translation to the final
// checks, and reports the first refusal as text.
std::string error_text(const OcioGpuProgram& program) {
  auto r = prepare_ocio_fragment(program);
  return r ? std::string("ok") : ocio_gpu_error_display(r.error());
}

TEST(OcioCompiler, RefusalsBeforeTheTranslator) {
  struct Case {
    const char* what;
    std::function<void(OcioGpuProgram&)> edit;
    std::string text;
  };
  // Each edit breaks one rule of a program that is otherwise accepted. Texture and sampler names
  // share one namespace, so a clash counts even within a single table. The binding range case uses
  // the largest 32-bit value: samplers are placed above the textures, and 4294967295 + 1 no longer
  // fits. The last case marks the table as 2-D while the text still declares a sampler1D, so the
  // expected declaration isn't found.
  const Case cases[] = {
      {"set 0 with a table", [](OcioGpuProgram& p) { p.descriptor_set = 0; },
       "OCIO resources collide with the source image bind group 0"},
      {"GLSL 4.0", [](OcioGpuProgram& p) { p.shader_language = OcioShaderLanguage::Glsl400; },
       "OCIO GPU compiler requires Vulkan GLSL 4.6, received Glsl400"},
      {"digit first", [](OcioGpuProgram& p) { p.function_name = "1display"; },
       "invalid OCIO GLSL function name '1display'"},
      {"hyphen", [](OcioGpuProgram& p) { p.function_name = "ocio-display"; },
       "invalid OCIO GLSL function name 'ocio-display'"},
      {"empty", [](OcioGpuProgram& p) { p.function_name = ""; },
       "invalid OCIO GLSL function name ''"},
      {"block without uniforms", [](OcioGpuProgram& p) { p.uniform_buffer_size = 32; },
       "OCIO uniform metadata is inconsistent with its uniform-buffer size"},
      {"uniforms without block",
       [](OcioGpuProgram& p) {
         // A uniform is added while no block size is set; the case before this one has a size but
         // no uniforms.
         p.uniforms.push_back({"e", OcioUniformDouble{1}, 0});
       },
       "OCIO uniform metadata is inconsistent with its uniform-buffer size"},
      {"two tables at 1", [](OcioGpuProgram& p) { p.textures.push_back(lut("other", 1)); },
       "OCIO resources reuse binding 1"},
      {"table at the block's binding",
       [](OcioGpuProgram& p) {
         // The size and the uniform are set together so that the consistency check passes and the
         // clash with the block at binding 0 is what gets reported.
         p.textures[0].binding = 0;
         p.uniform_buffer_size = 4;
         p.uniforms.push_back({"e", OcioUniformDouble{1}, 0});
       },
       "OCIO resources reuse binding 0"},
      {"reused name",
       [](OcioGpuProgram& p) {
         // The second table gets a free binding, 2, so only the name can clash: its sampler is
         // called what the first texture is called.
         p.textures.push_back(lut("other", 2));
         p.textures[1].sampler_name = "lut";
       },
       "OCIO resources reuse GLSL name 'lut'"},
      {"same names in one slot", [](OcioGpuProgram& p) { p.textures[0].sampler_name = "lut"; },
       "OCIO resources reuse GLSL name 'lut'"},
      {"binding range", [](OcioGpuProgram& p) { p.textures[0].binding = 4294967295u; },
       "OCIO resource bindings exceed the supported u32 binding range"},
      {"bad texture name", [](OcioGpuProgram& p) { p.textures[0].name = "lut table"; },
       "invalid OCIO GLSL texture name 'lut table'"},
      {"bad sampler name", [](OcioGpuProgram& p) { p.textures[0].sampler_name = "9s"; },
       "invalid OCIO GLSL sampler name '9s'"},
      {"texture name in the text", [](OcioGpuProgram& p) { p.textures[0].name = "inPixel"; },
       "OCIO texture name 'inPixel' already occurs in the generated GLSL"},
      {"wrong sampler type", [](OcioGpuProgram& p) { p.textures[0].two_d = true; },
       "OCIO GLSL is missing declaration 'uniform sampler2D lutSampler' for a snapshotted "
       "resource"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The edits change the program, so each case starts from a fresh one.
    OcioGpuProgram p = one_lut_program();
    c.edit(p);
    EXPECT_EQ(error_text(p), c.text);
  }
}

TEST(OcioCompiler, AProgramWithoutResourcesMayKeepSetZero) {
  OcioGpuProgram p =
      program_with("vec4 zelvik_ocio_display(vec4 inPixel) { return inPixel * 2.0; }\n");
  // Set 0 is refused only when the program has resources that could collide with the source image.
  // This one has no tables and no uniforms.
  p.descriptor_set = 0;
  auto fragment = prepare_ocio_fragment(p);
  ASSERT_TRUE(fragment) << ocio_gpu_error_display(fragment.error());
  EXPECT_TRUE(fragment->plan.slots.empty());
  EXPECT_FALSE(fragment->spirv.empty());
}

TEST(OcioCompiler, SamplersAreBoundAboveEveryTexture) {
  // Neither the empty shader text nor the cube's missing values stop the plan, which is built from
  // names and bindings.
  OcioGpuProgram p = program_with("");
  p.textures.push_back(lut("b", 4));
  p.textures_3d.push_back({"cube", "cubeSampler", {}, 1, 2, OcioInterpolation::Tetrahedral});
  auto plan = plan_ocio_bindings(p);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->slots.size(), 2u);
  EXPECT_EQ(plan->slots[0].texture_name, "cube");
  EXPECT_EQ(plan->slots[0].dimension, 2u);
  // The highest texture binding is 4, so samplers start at 5 and follow the slot order: cube gets
  // 5 and b gets 6.
  EXPECT_EQ(plan->slots[0].sampler_binding, 5u);
  EXPECT_EQ(plan->slots[1].texture_name, "b");
  EXPECT_EQ(plan->slots[1].sampler_binding, 6u);
}

TEST(OcioCompiler, DeclarationsFoundAndCounted) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  // Declarations inside line or block comments don't count, even when the text matches exactly. In
  // the last case both samplers are found in the same statement, so their two replacements would
  // cover the same text and the rewrite is refused.
  const Case cases[] = {
      {"only in a comment",
       "// uniform sampler1D lutSampler;\nvec4 zelvik_ocio_display(vec4 c) { return c; }\n",
       "OCIO GLSL is missing declaration 'uniform sampler1D lutSampler' for a snapshotted "
       "resource"},
      {"only in a block comment and a quote",
       "/* uniform sampler1D lutSampler; */ const int q = 0; // \"uniform sampler1D "
       "lutSampler;\"\n",
       "OCIO GLSL is missing declaration 'uniform sampler1D lutSampler' for a snapshotted "
       "resource"},
      {"twice", "uniform sampler1D lutSampler;\nuniform sampler1D lutSampler;\n",
       "OCIO GLSL declares sampler 'lutSampler' 2 times"},
      {"two in one statement", "uniform sampler1D lutSampler, otherSampler;\n",
       "OCIO GLSL rewrites overlap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OcioGpuProgram p = program_with(c.text);
    p.textures.push_back(lut("lut", 1));
    // The overlap needs a second table whose sampler, otherSampler, is declared in that shared
    // statement.
    if (c.error == "OCIO GLSL rewrites overlap") p.textures.push_back(lut("other", 2));
    auto plan = plan_ocio_bindings(p);
    // Planning must succeed in each case, so that the refusal comes from the normalisation step.
    ASSERT_TRUE(plan);
    auto text = normalize_ocio_glsl(p, *plan);
    ASSERT_FALSE(text);
    EXPECT_EQ(ocio_gpu_error_display(text.error()), c.error);
  }
}

TEST(OcioCompiler, UnterminatedBlockCommentGivesItsByte) {
  // The 120 spaces put the opening of the comment at byte 120, the offset the message must give:
  // where the comment starts, not where the text ends.
  std::string text(120, ' ');
  text += "/* never closed";
  auto tokens = scan_ocio_glsl(text);
  ASSERT_FALSE(tokens);
  EXPECT_EQ(ocio_gpu_error_display(tokens.error()),
            "OCIO GLSL contains an unterminated block comment at byte 120");
  EXPECT_FALSE(scan_ocio_glsl("a /*"));
  // The closing star is there but its slash is not. The shortest closed form is the one tested
  // next.
  EXPECT_FALSE(scan_ocio_glsl("a /**"));
  EXPECT_TRUE(scan_ocio_glsl("a /**/"));
}

TEST(OcioCompiler, ScannerTokens) {
  // Quoted text and spaces give no tokens. The double-quoted part covers bytes 5 to 10, and the
  // single-quoted part bytes 11 to 16, because its escaped quote doesn't end it. That puts b at
  // 17. The operator += is split into two tokens, and the two-byte é is a single token from 18 to
  // 20 that is not an identifier.
  auto tokens = scan_ocio_glsl("a_1+=\"x y\" 'q\\'' b\xC3\xA9");
  ASSERT_TRUE(tokens);
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::vector<bool> idents;
  for (const auto& t : *tokens) {
    spans.push_back({t.start, t.end});
    idents.push_back(t.identifier);
  }
  EXPECT_EQ(spans, (std::vector<std::pair<std::size_t, std::size_t>>{
                       {0, 3}, {3, 4}, {4, 5}, {17, 18}, {18, 20}}));
  EXPECT_EQ(idents, (std::vector<bool>{true, false, false, true, false}));
}

TEST(OcioCompiler, RewritesTheDeclarationAndEveryUse) {
  // The leading blank lines and the program's own version line must survive. The declaration's
  // binding 7 differs from the table's binding 2 to show that the plan decides and the old layout
  // is dropped.
  OcioGpuProgram p = program_with(
      "\n\n  #version 460 core\n"
      "layout(binding = 7) uniform sampler2D lutSampler;\n"
      "vec4 zelvik_ocio_display(vec4 c) { return texture(lutSampler, c.rg) + texture(lutSampler, "
      "c.gb); }");
  p.textures.push_back(lut("lut", 2, true));
  auto plan = plan_ocio_bindings(p);
  ASSERT_TRUE(plan);
  // The only texture is at 2, so its sampler takes the next number.
  EXPECT_EQ(plan->slots[0].sampler_binding, 3u);
  auto text = normalize_ocio_glsl(p, *plan);
  ASSERT_TRUE(text) << ocio_gpu_error_display(text.error());
  // One combined sampler becomes a texture and a sampler, and each use joins them again with
  // sampler2D(lut, lutSampler). The appended main reads the source by pixel position without
  // filtering and limits the position to the last texel: at x = 9 in a source 8 wide it reads
  // texel 7.
  const std::string expected =
      "\n\n  #version 460 core\n"
      "layout(set = 1, binding = 2) uniform texture2D lut;\n"
      "layout(set = 1, binding = 3) uniform sampler lutSampler;\n"
      "vec4 zelvik_ocio_display(vec4 c) { return texture(sampler2D(lut, lutSampler), c.rg) + "
      "texture(sampler2D(lut, lutSampler), c.gb); }\n"
      "layout(set = 0, binding = 0) uniform texture2D zelvik_ocio_source_texture;\n"
      "layout(set = 0, binding = 1) uniform sampler zelvik_ocio_source_sampler;\n"
      "layout(location = 0) in vec2 zelvik_ocio_source_uv;\n"
      "layout(location = 0) out vec4 zelvik_ocio_output_color;\n"
      "void main() {\n"
      "vec4 source_color = texelFetch(\n"
      "sampler2D(zelvik_ocio_source_texture, zelvik_ocio_source_sampler),\n"
      "min(ivec2(gl_FragCoord.xy), textureSize(sampler2D(zelvik_ocio_source_texture, "
      "zelvik_ocio_source_sampler), 0) - 1),\n"
      "0\n"
      ");\n"
      "zelvik_ocio_output_color = zelvik_ocio_display(source_color);\n"
      "}\n";
  EXPECT_EQ(*text, expected);
  // Matching the expected text isn't enough; the result also has to get through the translator and
  // the binding check.
  auto fragment = prepare_ocio_fragment(p);
  EXPECT_TRUE(fragment) << ocio_gpu_error_display(fragment.error());
}

TEST(OcioCompiler, AddsAVersionLineWhenThereIsNone) {
  OcioGpuProgram p = one_lut_program();
  auto plan = plan_ocio_bindings(p);
  auto text = normalize_ocio_glsl(p, *plan);
  ASSERT_TRUE(text);
  // GLSL wants the version directive ahead of any declaration, so the added line must be the very
  // first. With the table at 1, its sampler goes to 2.
  EXPECT_TRUE(
      text->starts_with("#version 460\nlayout(set = 1, binding = 1) uniform texture1D lut;\n"
                        "layout(set = 1, binding = 2) uniform sampler lutSampler;\n"))
      << *text;
  EXPECT_TRUE(prepare_ocio_fragment(p));
}

TEST(OcioCompiler, TranslatorValidatorAndReflectionVerdicts) {
  struct Case {
    const char* what;
    std::function<void(OcioGpuProgram&)> edit;
    std::string prefix;
  };
  // These programs get past the early refusals and fail later. The syntax case is stopped by the
  // translator. The others hold resources that disagree with the plan: one it doesn't list, one it
  // lists but the shader lacks, and one at the right place but of the wrong kind.
  const Case cases[] = {
      {"syntax", [](OcioGpuProgram& p) { p.shader_source += "this is not glsl;\n"; },
       "glslang failed to parse the normalized OCIO GLSL:\n"},
      {"an extra resource",
       [](OcioGpuProgram& p) {
         p.shader_source =
             "layout(set = 1, binding = 9) uniform Extra { float extra; };\n" + p.shader_source;
       },
       "normalized OCIO shader bindings do not match the plan: shader contains unexpected resource "
       "at group 1 "
       "binding 9"},
      {"a block the text lacks",
       [](OcioGpuProgram& p) {
         // The metadata is consistent in itself and promises a block at binding 0, but the shader
         // text declares none.
         p.uniform_buffer_size = 4;
         p.uniforms.push_back({"e", OcioUniformDouble{1}, 0});
       },
       "normalized OCIO shader bindings do not match the plan: shader is missing resource at group "
       "1 binding 0"},
      {"a block in the wrong place",
       [](OcioGpuProgram& p) {
         // The same metadata again, now with a texture declared where the block belongs.
         p.uniform_buffer_size = 4;
         p.uniforms.push_back({"e", OcioUniformDouble{1}, 0});
         p.shader_source =
             "layout(set = 1, binding = 0) uniform texture2D stray;\n" + p.shader_source;
       },
       "normalized OCIO shader bindings do not match the plan: shader resource 'stray' at group 1 "
       "binding 0 does "
       "not match the binding plan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OcioGpuProgram p = one_lut_program();
    c.edit(p);
    const std::string text = error_text(p);
    // Only the start is compared, since the translator's own log follows the fixed text in the
    // syntax case.
    EXPECT_TRUE(text.starts_with(c.prefix)) << text;
    EXPECT_NE(text, "ok");
  }
}

TEST(OcioCompiler, ScalarBlocksValidate) {
  // The bridge's block layout: a vec3 right after a float is valid only with scalar layout.
  OcioGpuProgram p = program_with(
      "#version 460\n#extension GL_EXT_scalar_block_layout : require\n"
      "layout(set = 1, binding = 0, scalar) uniform ZelvikOcioUniforms { float gain; vec3 offset; "
      "};\n"
      "vec4 zelvik_ocio_display(vec4 c) { return vec4(c.rgb * gain + offset, c.a); }\n");
  // The float takes bytes 0 to 4 and the vec3 bytes 4 to 16, which gives the size of 16. Under
  // std140 rules the vec3 would have to be aligned to 16 bytes and could not start at 4.
  p.uniform_buffer_size = 16;
  p.uniforms.push_back({"gain", OcioUniformDouble{2}, 0});
  p.uniforms.push_back({"offset", OcioUniformFloat3{{0.1f, 0.2f, 0.3f}}, 4});
  EXPECT_EQ(error_text(p), "ok");
}

}  // namespace
}  // namespace zelvik::gui::colour
