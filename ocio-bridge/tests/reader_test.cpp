// The OpenColorIO side of the bridge on processors built in code: uniform layout, the Vulkan
// rewrite of the shader text, and the declaration scanner behind both.
#include <gtest/gtest.h>

#include <shaderc/shaderc.h>
#include <spirv-tools/libspirv.h>

#include <cstring>
#include <map>

#include "lut3d_rewrite.hpp"
#include "ocio_reader.hpp"
#include "zelvik_ocio_bridge.h"

namespace {

using namespace zelvik::ocio_bridge;

// Exposure and an RGB curve, both dynamic: OpenColorIO then hands their parameters out as
// uniforms instead of baking them into the text.
OCIO::ConstProcessorRcPtr dynamic_grade(double exposure) {
  // The group applies the exposure first and the curve second, and the uniform order that the
  // layout test expects follows the same sequence.
  auto group = OCIO::GroupTransform::Create();
  auto ec = OCIO::ExposureContrastTransform::Create();
  ec->setExposure(exposure);
  ec->makeExposureDynamic();
  auto curve = OCIO::GradingRGBCurveTransform::Create(OCIO::GRADING_LOG);
  curve->makeDynamic();
  group->appendTransform(ec);
  group->appendTransform(curve);
  // A raw config is enough here because both transforms carry their own parameters and name no
  // colour space.
  return OCIO::Config::CreateRaw()->getProcessor(group);
}

// Unwraps the reader's result for the tests. A failed read records a test failure with the
// reader's message and yields an empty ProgramData, so the calling test runs on; tests that need a
// field present have to assert it themselves.
ProgramData read(const OCIO::ConstProcessorRcPtr& processor, ProgramOptions options = {}) {
  auto program = read_gpu_program(processor, options);
  EXPECT_TRUE(program.has_value()) << (program ? "" : program.error().message);
  return program ? *program : ProgramData{};
}

// Compiles the text as the body of a fragment shader for Vulkan 1.2 and validates the module,
// with or without scalar block layout.
struct Compiled {
  // The flags start false and the two validity flags are set only after a successful compile, so a
  // false validity flag means something only when this one is true.
  bool compiled = false;
  std::string log;
  bool valid_scalar = false;
  bool valid_default = false;
};

// Wraps the text in a small fragment shader, compiles it with shaderc and runs the SPIR-V
// validator twice over the same module. The text must define zelvik_ocio_display taking and
// returning a vec4, and its samplers must already have bindings.
Compiled compile(const std::string& text) {
  // The wrapper is appended, not prepended: a #version line has to stay at the top, and the
  // display function has to be declared before main calls it.
  const std::string shader = text +
                             "layout(location = 0) out vec4 zelvik_ocio_output_color;\n"
                             "void main() { zelvik_ocio_output_color = "
                             "zelvik_ocio_display(vec4(0.25, 0.5, 0.75, 1.0)); }\n";
  Compiled out;
  shaderc_compiler_t compiler = shaderc_compiler_initialize();
  shaderc_compile_options_t options = shaderc_compile_options_initialize();
  shaderc_compile_options_set_target_env(options, shaderc_target_env_vulkan,
                                         shaderc_env_version_vulkan_1_2);
  shaderc_compilation_result_t result =
      shaderc_compile_into_spv(compiler, shader.data(), shader.size(), shaderc_glsl_fragment_shader,
                               "ocio.frag", "main", options);
  out.compiled =
      shaderc_result_get_compilation_status(result) == shaderc_compilation_status_success;
  // The message belongs to the result object, so it is copied into a string before the release
  // below.
  out.log = shaderc_result_get_error_message(result);
  if (out.compiled) {
    const auto* words = reinterpret_cast<const uint32_t*>(shaderc_result_get_bytes(result));
    // The length is in bytes, while the validator counts 32-bit words, hence the division by 4.
    const size_t count = shaderc_result_get_length(result) / 4;
    spv_context context = spvContextCreate(SPV_ENV_VULKAN_1_2);
    // Scalar block layout is a validator option and not a property of the module, so the one
    // binary can be judged under both rules.
    for (bool scalar : {true, false}) {
      spv_validator_options validator = spvValidatorOptionsCreate();
      spvValidatorOptionsSetScalarBlockLayout(validator, scalar);
      spv_const_binary_t binary{words, count};
      // Starts null in both rounds, because the validator fills it in only when it has something
      // to report.
      spv_diagnostic diagnostic = nullptr;
      const bool valid =
          spvValidateWithOptions(context, validator, &binary, &diagnostic) == SPV_SUCCESS;
      (scalar ? out.valid_scalar : out.valid_default) = valid;
      spvDiagnosticDestroy(diagnostic);
      spvValidatorOptionsDestroy(validator);
    }
    spvContextDestroy(context);
  }
  // The words checked above point into this result, so it can be released only after the
  // validation loop is done.
  shaderc_result_release(result);
  shaderc_compile_options_release(options);
  shaderc_compiler_release(compiler);
  return out;
}

// Checks the block's layout against offsets worked out by hand. Each offset is the previous one
// plus the previous size: 8 ints from 4 end at 36, 60 floats from there end at 276, 8 more ints
// end at 308, 180 floats end at 1028, and the 4-byte bool brings the total to 1032.
TEST(OcioReader, DynamicGradeUniformsSitInOneScalarBlock) {
  const ProgramData program = read(dynamic_grade(0.5));
  struct Expected {
    std::uint32_t type;
    // In bytes from the start of the block.
    std::uint64_t offset;
  };
  // Scalar layout in declaration order: every value 4 bytes, arrays at their declared length.
  const std::map<std::string, Expected> expected = {
      {"zelvik_ocio_exposure_contrast_exposureVal", {ZELVIK_OCIO_UNIFORM_DOUBLE, 0}},
      {"zelvik_ocio_grading_rgbcurve_knotsOffsets", {ZELVIK_OCIO_UNIFORM_INT_VECTOR, 4}},
      {"zelvik_ocio_grading_rgbcurve_knots", {ZELVIK_OCIO_UNIFORM_FLOAT_VECTOR, 36}},
      {"zelvik_ocio_grading_rgbcurve_coefsOffsets", {ZELVIK_OCIO_UNIFORM_INT_VECTOR, 276}},
      {"zelvik_ocio_grading_rgbcurve_coefs", {ZELVIK_OCIO_UNIFORM_FLOAT_VECTOR, 308}},
      {"zelvik_ocio_grading_rgbcurve_localBypass", {ZELVIK_OCIO_UNIFORM_BOOL, 1028}},
  };
  // The stated count and the vector must both match the table. With equal sizes, a uniform the
  // table lacks is caught by the lookup in the loop.
  ASSERT_EQ(program.uniform_count, expected.size());
  ASSERT_EQ(program.uniforms.size(), expected.size());
  EXPECT_EQ(program.uniform_buffer_size, 1032u);
  for (const UniformData& uniform : program.uniforms) {
    ASSERT_TRUE(uniform.name);
    SCOPED_TRACE(*uniform.name);
    auto it = expected.find(*uniform.name);
    ASSERT_NE(it, expected.end());
    EXPECT_EQ(uniform.type, it->second.type);
    EXPECT_EQ(uniform.buffer_offset, it->second.offset);
    // The counts describe the value arrays, so both have to agree for every type, including the
    // array that a type leaves empty.
    EXPECT_EQ(uniform.float_count, uniform.float_values.size());
    EXPECT_EQ(uniform.int_count, uniform.int_values.size());
  }
  // The map above is sorted by name and says nothing about order; this index and the ones below
  // rely on uniforms being listed in declaration order.
  const UniformData& exposure = program.uniforms[0];
  // A uniform of type DOUBLE still arrives as a single float, which fits the 4 bytes it takes in
  // the block.
  ASSERT_EQ(exposure.float_values.size(), 1u);
  EXPECT_FLOAT_EQ(exposure.float_values[0], 0.5f);
  EXPECT_TRUE(exposure.int_values.empty());
  const UniformData& bypass = program.uniforms.back();
  ASSERT_EQ(bypass.int_values.size(), 1u);
  // Either value is accepted, since the test is about a bool being delivered as one int and not
  // about the curve's bypass state.
  EXPECT_TRUE(bypass.int_values[0] == 0 || bypass.int_values[0] == 1);
  // Eight ints match the 32 bytes between offsets 4 and 36.
  EXPECT_EQ(program.uniforms[1].int_values.size(), 8u);
}

// Follows the rewritten text from its first lines through the uniform block to a validated SPIR-V
// module.
TEST(OcioReader, RewrittenTextDeclaresTheBlockAndCompilesForVulkan) {
  const ProgramData program = read(dynamic_grade(0.0));
  ASSERT_TRUE(program.shader_source);
  const std::string& text = *program.shader_source;
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(text.rfind("#version 460\n#extension GL_EXT_scalar_block_layout : require\n", 0), 0u);
  EXPECT_NE(text.find("layout(set = 1, binding = 0, scalar) uniform ZelvikOcioUniforms\n{\n"
                      "  float zelvik_ocio_exposure_contrast_exposureVal;\n"
                      "  int zelvik_ocio_grading_rgbcurve_knotsOffsets[8];\n"),
            std::string::npos)
      << text;
  // No loose uniform is left: each name is declared once, inside the block.
  for (const UniformData& uniform : program.uniforms) {
    // The scanner looks for loose declarations, so it must not find the members that now sit
    // inside the block.
    EXPECT_FALSE(find_uniform_declaration(text, *uniform.name).has_value()) << *uniform.name;
  }
  EXPECT_EQ(program.shader_language, unsigned{ZELVIK_OCIO_GLSL_VULKAN_460});

  const Compiled compiled = compile(text);
  // Stops here on a failed compile; otherwise the last check would pass merely because its flag
  // was never set.
  ASSERT_TRUE(compiled.compiled) << compiled.log;
  EXPECT_TRUE(compiled.valid_scalar);
  // The arrays' 4-byte stride is scalar layout, which a validator without it rejects.
  EXPECT_FALSE(compiled.valid_default);
}

// Runs the views of a config file through the same compile, this time with lookup textures whose
// samplers need bindings first.
TEST(OcioReader, FixtureViewsAreVulkanGlslOnceTheirSamplersAreBound) {
  const auto config = OCIO::Config::CreateFromFile(ZELVIK_OCIO_TEST_CONFIG);
  for (const char* view : {"Standard", "Curve", "Raw"}) {
    SCOPED_TRACE(view);
    const ProgramData program =
        read(config->getProcessor("linear", "sRGB", view, OCIO::TRANSFORM_DIR_FORWARD));
    std::string text = *program.shader_source;
    // The caller gives each combined sampler its binding; a plain qualifier stands in for that.
    auto bind = [&](const std::string& sampler, std::uint32_t binding) {
      // Finds the first mention of the sampler's name and walks back to the declaration keyword
      // before it, which relies on the declaration coming ahead of any use.
      const std::size_t declaration = text.rfind("uniform sampler", text.find(sampler));
      // A failed assertion leaves only the lambda, so the test goes on to the compile and reports
      // its log as well.
      ASSERT_NE(declaration, std::string::npos);
      // The qualifier lands directly before the keyword, for example "layout(set = 1, binding = 2)
      // uniform sampler". The text grows, but each call searches it afresh, so earlier insertions
      // shift nothing that is remembered.
      text.insert(declaration, "layout(set = 1, binding = " + std::to_string(binding) + ") ");
    };
    for (const TextureData& texture : program.textures)
      bind(*texture.sampler_name, texture.binding);
    for (const Texture3dData& texture : program.textures_3d)
      bind(*texture.sampler_name, texture.binding);
    const Compiled compiled = compile(text);
    EXPECT_TRUE(compiled.compiled) << compiled.log << text;
    EXPECT_TRUE(compiled.valid_scalar);
  }
}

// Turning the block off changes the text alone: offsets and buffer size are still reported as for
// the block. The options object is then reused with Vulkan GLSL off too.
TEST(OcioReader, LooseUniformsKeepTheirOffsetsButNotABlock) {
  ProgramOptions options;
  options.uniform_block = false;
  const ProgramData loose = read(dynamic_grade(0.0), options);
  EXPECT_EQ(loose.uniform_buffer_size, 1032u);
  EXPECT_EQ(loose.shader_source->find("ZelvikOcioUniforms"), std::string::npos);
  // The opposite of the block case: the scanner has to find this array as a declaration of its
  // own.
  EXPECT_TRUE(find_uniform_declaration(*loose.shader_source, "zelvik_ocio_grading_rgbcurve_knots"));

  options.vulkan_glsl = false;
  const ProgramData glsl400 = read(dynamic_grade(0.0), options);
  EXPECT_EQ(glsl400.shader_language, unsigned{ZELVIK_OCIO_GLSL_400});
  EXPECT_EQ(glsl400.shader_source->find("#version"), std::string::npos);
}

TEST(OcioReader, CacheIdsDoNotDependOnTheDynamicValues) {
  // A new exposure only changes the uniform values, so the caller can refresh the buffer alone.
  const ProgramData a = read(dynamic_grade(0.0));
  // Differs from the first program in exposure only. If the value were baked into the text, the
  // source and cache ids compared below would differ.
  const ProgramData b = read(dynamic_grade(1.5));
  EXPECT_EQ(a.processor_cache_id, b.processor_cache_id);
  EXPECT_EQ(a.gpu_processor_cache_id, b.gpu_processor_cache_id);
  EXPECT_EQ(a.shader_cache_id, b.shader_cache_id);
  EXPECT_EQ(a.shader_source, b.shader_source);
  EXPECT_FLOAT_EQ(b.uniforms[0].float_values[0], 1.5f);
}

// Feeds the scanner a small text in which each line is one situation: a comment, a scalar, an
// array with odd spacing, a duplicate, a zero length, a sampler, and a plain variable.
TEST(OcioReader, FindsOnlyWholeLooseDeclarations) {
  const std::string text =
      "// uniform float commented;\n"
      "uniform float a;\n"
      "  uniform int list[ 8 ] ;\n"
      "uniform float twice;\n"
      "uniform float twice;\n"
      "uniform float zero[0];\n"
      "uniform sampler2D lutSampler;\n"
      "float aa = a;\n";
  struct Case {
    const char* name;
    bool found;
    const char* type;
    // Zero stands for a declaration without brackets, as for "a"; the text's explicit "zero[0]" is
    // refused and not reported as a scalar.
    std::size_t array_size;
  };
  for (const Case& c :
       {Case{"a", true, "float", 0}, Case{"list", true, "int", 8}, Case{"commented", false, "", 0},
        Case{"twice", false, "", 0}, Case{"zero", false, "", 0}, Case{"aa", false, "", 0}}) {
    SCOPED_TRACE(c.name);
    auto found = find_uniform_declaration(text, c.name);
    ASSERT_EQ(found.has_value(), c.found) << (found ? "" : found.error());
    // The expected refusals end here, since there is no declaration to look into.
    if (!found) continue;
    EXPECT_EQ(found->type, c.type);
    EXPECT_EQ(found->array_size, c.array_size);
    // The range from begin to end includes the line's newline, so cutting it out removes the whole
    // line.
    const std::string line = text.substr(found->begin, found->end - found->begin);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_NE(line.find(c.name), std::string::npos);
  }
  // A duplicate has its own message, so it can be told from a name that is simply not there.
  EXPECT_EQ(find_uniform_declaration(text, "twice").error(),
            "OpenColorIO declares uniform 'twice' twice");
  EXPECT_EQ(declared_sampler_dimension(text, "lutSampler"), 2);
  // Zero covers both a uniform that is no sampler and a name the text does not contain.
  EXPECT_EQ(declared_sampler_dimension(text, "a"), 0);
  EXPECT_EQ(declared_sampler_dimension(text, "other"), 0);
}

// The tetrahedral lookup in the Vulkan text has to be free of branches and filtered reads, while
// the plain GLSL text keeps them.
TEST(OcioReader, TetrahedralLookupsReadTheirCornersWithoutBranches) {
  const auto config = OCIO::Config::CreateFromFile(ZELVIK_OCIO_TEST_CONFIG);
  const auto processor =
      config->getProcessor("linear", "sRGB", "Standard", OCIO::TRANSFORM_DIR_FORWARD);
  const ProgramData vulkan = read(processor);
  const std::string& text = *vulkan.shader_source;
  EXPECT_EQ(text.find("if ("), std::string::npos) << text;
  EXPECT_EQ(text.find("texture("), std::string::npos) << text;
  std::size_t fetches = 0;
  // Each search resumes one character past the last hit, so the loop counts every fetch from this
  // sampler.
  for (std::size_t at = text.find("texelFetch(zelvik_ocio_lut3d_0Sampler,");
       at != std::string::npos; at = text.find("texelFetch(zelvik_ocio_lut3d_0Sampler,", at + 1)) {
    ++fetches;
  }
  // One read for each of the four corners of the tetrahedron that encloses the colour.
  EXPECT_EQ(fetches, 4u);
  // The suffix keeps the id of the rewritten text apart from that of the unrewritten one, so a
  // cache keyed on it does not mix the two.
  EXPECT_TRUE(vulkan.shader_cache_id->ends_with(" lut3d-select")) << *vulkan.shader_cache_id;

  // OpenColorIO's own GLSL 4.0 text is handed out as it was written.
  ProgramOptions raw;
  raw.vulkan_glsl = false;
  const ProgramData glsl400 = read(processor, raw);
  EXPECT_NE(glsl400.shader_source->find("if (frac.r >= frac.g)"), std::string::npos);
  EXPECT_FALSE(glsl400.shader_cache_id->ends_with(" lut3d-select"));
}

// The rewrite is all or nothing: on a lookup it does not recognise it must return false and leave
// the text untouched.
TEST(OcioReader, LookupsOfAnotherShapeAreLeftAsOpenColorIOWroteThem) {
  const auto config = OCIO::Config::CreateFromFile(ZELVIK_OCIO_TEST_CONFIG);
  ProgramOptions raw;
  raw.vulkan_glsl = false;
  const std::string original =
      *read(config->getProcessor("linear", "sRGB", "Standard", OCIO::TRANSFORM_DIR_FORWARD), raw)
           .shader_source;
  // Replaces the first occurrence in a copy of the original. A pattern that is not there fails the
  // test, so a case cannot quietly run on unedited text.
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string text = original;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  struct Case {
    const char* what;
    std::string text;
    std::string texture;
    std::string pixel;
  };
  // The first two cases keep the text and pass arguments that do not fit it; the others damage the
  // text. The cut adds 10, the length of "(f4 * v4);", so it ends right after that statement and
  // before the block's closing brace.
  const std::vector<Case> cases = {
      {"another table's name", original, "zelvik_ocio_lut3d_", "outColor"},
      {"another colour variable", original, "zelvik_ocio_lut3d_0", "inPixel"},
      {"a changed branch", edited("if (frac.g <= frac.b)", "if (frac.g < frac.b)"),
       "zelvik_ocio_lut3d_0", "outColor"},
      {"a missing read",
       edited("vec3 v4 = texture(zelvik_ocio_lut3d_0Sampler, nextInd).rgb;", "vec3 v4 = vec3(0.);"),
       "zelvik_ocio_lut3d_0", "outColor"},
      {"an unclosed block", original.substr(0, original.find("(f4 * v4);") + 10),
       "zelvik_ocio_lut3d_0", "outColor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rewrite edits its argument in place, so it gets a copy that can be compared with the
    // case's text afterwards.
    std::string text = c.text;
    EXPECT_FALSE(
        rewrite_tetrahedral_lookup(text, c.texture, "zelvik_ocio_lut3d_0Sampler", 5, c.pixel));
    EXPECT_EQ(text, c.text);
  }
  // The counterpart to the cases above: the unedited text with matching arguments is rewritten, so
  // the refusals come from the differences.
  std::string text = original;
  EXPECT_TRUE(rewrite_tetrahedral_lookup(text, "zelvik_ocio_lut3d_0", "zelvik_ocio_lut3d_0Sampler",
                                         5, "outColor"));
  // An edge length of 5 gives grid indices 0 to 4, and the rewritten text carries that highest
  // index.
  EXPECT_NE(text.find("vec3 top = vec3(4.);"), std::string::npos);
}

}  // namespace
