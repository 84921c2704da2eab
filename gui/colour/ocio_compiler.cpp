/*
 * Turns an OpenColorIO GPU program into a render pipeline that draws one full-screen triangle
 * through the program's colour function. Bindings are planned first, and that plan then drives the
 * GLSL rewrite, the reflection check of the compiled SPIR-V and the layouts built on the device.
 * The steps up to checked SPIR-V need no device; pipeline creation runs them first and creates
 * device objects once they succeed. Descriptor set 0 belongs to the source image and its sampler,
 * while the program's own uniforms and lookup tables live in the set it names, which must then not
 * be 0. To draw, a caller compiles the program, makes a source bind group from that pipeline, and
 * passes both to the encoding function.
 */
#include "gui/colour/ocio_compiler.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <glslang/Public/ShaderLang.h>
#include <spirv-tools/libspirv.h>
#include <shaderc/shaderc.hpp>
#include <spirv-tools/optimizer.hpp>
#include <spirv_cross/spirv_cross.hpp>

#include "gui/colour/ocio_fullscreen.hpp"

namespace zelvik::gui::colour {

namespace {

using K = OcioGpuError::Kind;

// These names are written into the generated GLSL, and validate_ocio_bindings compares the two
// resource names with the names reflected from the module, so both uses have to share one
// spelling.
constexpr const char* kSourceTexture = "zelvik_ocio_source_texture";
constexpr const char* kSourceSampler = "zelvik_ocio_source_sampler";
constexpr const char* kOutputColor = "zelvik_ocio_output_color";

// Plain ASCII ranges keep the result independent of the C locale, and the unsigned parameter keeps
// bytes from 0x80 up from turning negative.
bool ident_start(unsigned char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ident_char(unsigned char c) {
  return ident_start(c) || (c >= '0' && c <= '9');
}

// Bytes of the UTF-8 character that starts with `lead` (1 for anything malformed).
std::size_t utf8_length(unsigned char lead) {
  // Tested from the highest threshold down: a lead of 0xE2 fails the first test and gives 3, while
  // a stray continuation byte such as 0x85 falls through to 1.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Length of the Unicode white-space character at `i`, or 0.
std::size_t unicode_space(std::string_view s, std::size_t i) {
  // Reads past the end give 0, which matches none of the trailing bytes below, so a sequence cut
  // off by the end of the text is not taken for a space.
  const auto u = [&](std::size_t k) {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u;
  };
  const unsigned c = u(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // U+0085 and U+00A0, the two-byte spaces.
  if (c == 0xC2 && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && u(i + 1) == 0x9A && u(i + 2) == 0x80) return 3;
  // The third byte selects within the U+2000 block: 0x80 to 0x8A are U+2000 to U+200A, 0xA8 and
  // 0xA9 the line and paragraph separators, 0xAF is U+202F.
  if (c == 0xE2 && u(i + 1) == 0x80) {
    const unsigned d = u(i + 2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && u(i + 1) == 0x81 && u(i + 2) == 0x9F) return 3;
  if (c == 0xE3 && u(i + 1) == 0x80 && u(i + 2) == 0x80) return 3;
  return 0;
}

// One sampler declaration in the shader text. The byte range runs from `layout`, or from `uniform`
// when there is no layout, through the closing semicolon; the candidate is the token of the
// sampler name inside it.
struct Declaration {
  std::size_t begin = 0;      // byte
  std::size_t end = 0;        // byte, exclusive
  std::size_t candidate = 0;  // token index
};

}  // namespace

// Dimensions above 2 are clamped, so 7 also gives "texture3D" and the index stays inside the
// table.
const char* ocio_texture_type(std::uint32_t dimension) {
  static const char* const names[] = {"texture1D", "texture2D", "texture3D"};
  return names[std::min<std::uint32_t>(dimension, 2)];
}

const char* ocio_sampler_type(std::uint32_t dimension) {
  static const char* const names[] = {"sampler1D", "sampler2D", "sampler3D"};
  return names[std::min<std::uint32_t>(dimension, 2)];
}

// Names that pass are pasted unquoted into generated GLSL, so an empty name, a leading digit or
// any non-ASCII byte is refused.
bool is_ocio_glsl_identifier(std::string_view name) {
  if (name.empty() || !ident_start(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return ident_char(static_cast<unsigned char>(c)); });
}

// Collects one slot for each lookup table, sorts them, rejects clashes, and then numbers the
// samplers. The sampler binding stays 0 in each slot until the last loop fills it in.
std::expected<OcioBindingPlan, OcioGpuError> plan_ocio_bindings(const OcioGpuProgram& program) {
  // Size and uniform list must be both present or both absent: 64 bytes with no uniforms fails,
  // and so does size 0 with one uniform.
  if ((program.uniform_buffer_size != 0) != !program.uniforms.empty()) {
    return std::unexpected(
        OcioGpuError::binding_plan(OcioBindingPlanError::InconsistentUniformMetadata));
  }
  OcioBindingPlan plan;
  plan.has_uniform_buffer = program.uniform_buffer_size != 0;
  plan.uniform_buffer_size = program.uniform_buffer_size;
  plan.uniform_binding = 0;
  plan.descriptor_set = program.descriptor_set;
  for (std::size_t i = 0; i < program.textures.size(); ++i) {
    const OcioTexture& t = program.textures[i];
    plan.slots.push_back(
        {OcioResourceSlot::Kind::Lut, i, t.name, t.sampler_name, t.binding, 0, t.two_d ? 1u : 0u});
  }
  for (std::size_t i = 0; i < program.textures_3d.size(); ++i) {
    const OcioTexture3d& t = program.textures_3d[i];
    plan.slots.push_back(
        {OcioResourceSlot::Kind::Lut3d, i, t.name, t.sampler_name, t.binding, 0, 2u});
  }
  // The sampler numbering below relies on this order: the last slot holds the highest texture
  // binding, and samplers are handed out in slot order.
  std::stable_sort(plan.slots.begin(), plan.slots.end(), [](const auto& a, const auto& b) {
    return std::tuple(a.texture_binding, a.kind, a.index) <
           std::tuple(b.texture_binding, b.kind, b.index);
  });
  // Binding 0 is taken in advance when there is a uniform block, so a texture that asks for 0 is
  // then reported as reused.
  std::set<std::uint32_t> taken;
  if (plan.has_uniform_buffer) taken.insert(plan.uniform_binding);
  std::set<std::string> names;
  for (const OcioResourceSlot& slot : plan.slots) {
    if (!taken.insert(slot.texture_binding).second) {
      return std::unexpected(OcioGpuError::binding_plan(OcioBindingPlanError::ReusedBinding, {},
                                                        slot.texture_binding));
    }
    // Texture and sampler names share one set because both become globals in the same shader; a
    // slot whose two names are equal fails here too.
    for (const std::string* name : {&slot.texture_name, &slot.sampler_name}) {
      if (!names.insert(*name).second) {
        return std::unexpected(
            OcioGpuError::binding_plan(OcioBindingPlanError::ReusedGlslName, *name));
      }
    }
  }
  if (!plan.slots.empty()) {
    const std::uint64_t max = plan.slots.back().texture_binding;
    for (std::size_t i = 0; i < plan.slots.size(); ++i) {
      // Samplers go directly above the highest texture binding. Textures at 1, 2 and 5 get
      // samplers at 6, 7 and 8. The sum is 64-bit so that going past the 32-bit range is detected
      // instead of wrapping to a low binding.
      const std::uint64_t binding = max + 1 + i;
      if (binding > UINT32_MAX) {
        return std::unexpected(
            OcioGpuError::binding_plan(OcioBindingPlanError::BindingRangeExceeded));
      }
      plan.slots[i].sampler_binding = std::uint32_t(binding);
    }
  }
  return plan;
}

// Splits the text into identifiers and single characters, dropping white space, comments and
// quoted text. Offsets are bytes into `text`, so callers can cut and replace in the original.
// Numbers get no token of their own: "2e5" yields the character "2" and then the identifier "e5".
std::expected<std::vector<OcioGlslToken>, OcioGpuError> scan_ocio_glsl(std::string_view text) {
  std::vector<OcioGlslToken> tokens;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 9 || c == 10 || c == 12 || c == 13 || c == 32) {
      ++i;
    } else if (c == '"' || c == '\'') {
      ++i;
      while (i < n && text[i] != static_cast<char>(c)) i += text[i] == '\\' ? 2 : 1;
      // Steps over the closing quote. An escape as the last byte can leave `i` at n + 1 and an
      // unclosed quote leaves it at n, so the clamp brings both back to the end.
      i = std::min(i + 1, n);
    } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      const std::size_t end = text.find('\n', i);
      // Stops on the newline itself, which the next round skips as white space.
      i = end == std::string_view::npos ? n : end;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      const std::size_t close = n - i < 4 ? std::string_view::npos : text.find("*/", i + 2);
      if (close == std::string_view::npos) {
        return std::unexpected(OcioGpuError::of(K::UnterminatedBlockComment, {}, i));
      }
      i = close + 2;
    } else if (ident_start(c)) {
      const std::size_t start = i;
      while (i < n && ident_char(static_cast<unsigned char>(text[i]))) ++i;
      tokens.push_back({start, i, true});
    } else {
      // A multi-byte character becomes one token. Its length is cut to the bytes left, which keeps
      // token ends inside the text, and it is at least 1, so the scan moves forward.
      const std::size_t length = c < 0x80 ? 1 : std::min(utf8_length(c), n - i);
      tokens.push_back({i, i + length, false});
      i += length;
    }
  }
  return tokens;
}

// Vulkan GLSL binds textures and samplers separately, so each combined sampler declaration is
// split in two and each other mention of the sampler becomes a constructor call. All edits are
// collected as byte ranges of the untouched text and applied together; the source resources and a
// `main` are then appended.
std::expected<std::string, OcioGpuError> normalize_ocio_glsl(const OcioGpuProgram& program,
                                                             const OcioBindingPlan& plan) {
  const std::string_view text = program.shader_source;
  auto scanned = scan_ocio_glsl(text);
  if (!scanned) return std::unexpected(scanned.error());
  const std::vector<OcioGlslToken>& tokens = *scanned;
  const auto token_text = [&](std::size_t k) {
    return text.substr(tokens[k].start, tokens[k].end - tokens[k].start);
  };
  // The identifier test matters for one-letter names, and the length test keeps the lead byte of a
  // longer character from being compared.
  const auto is_punct = [&](std::size_t k, char c) {
    return !tokens[k].identifier && tokens[k].end - tokens[k].start == 1 &&
           text[tokens[k].start] == c;
  };
  std::set<std::string_view> identifiers;
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    if (tokens[k].identifier) identifiers.insert(token_text(k));
  }

  std::vector<OcioGlslRewrite> rewrites;
  for (const OcioResourceSlot& slot : plan.slots) {
    if (!is_ocio_glsl_identifier(slot.texture_name)) {
      OcioGpuError e = OcioGpuError::of(K::InvalidGlslName, "texture name");
      e.text2 = slot.texture_name;
      return std::unexpected(e);
    }
    if (!is_ocio_glsl_identifier(slot.sampler_name)) {
      OcioGpuError e = OcioGpuError::of(K::InvalidGlslName, "sampler name");
      e.text2 = slot.sampler_name;
      return std::unexpected(e);
    }
    // The rewrite introduces the texture name as a new global, so it must not occur in the source
    // yet. A mention inside a comment does not count, because comments produce no tokens.
    if (identifiers.contains(slot.texture_name)) {
      return std::unexpected(OcioGpuError::of(K::TextureNameInGlsl, slot.texture_name));
    }
    const std::string_view combined = ocio_sampler_type(slot.dimension);
    std::vector<Declaration> declarations;
    std::vector<std::size_t> candidates;
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      // Whole tokens are compared, so a sampler called "lut1" is not found inside "lut10".
      if (!tokens[k].identifier || token_text(k) != slot.sampler_name) continue;
      // Recorded before any declaration test, so occurrences that turn out not to be declarations
      // are still rewritten as uses.
      candidates.push_back(k);
      std::size_t start = 0;
      // Walks back to the token after the nearest semicolon or brace, which is where the statement
      // begins. With none before it, the statement starts at token 0.
      for (std::size_t j = k; j-- > 0;) {
        if (is_punct(j, ';') || is_punct(j, '{') || is_punct(j, '}')) {
          start = j + 1;
          break;
        }
      }
      std::size_t end = tokens.size();
      for (std::size_t j = k; j < tokens.size(); ++j) {
        if (is_punct(j, ';')) {
          end = j;
          break;
        }
      }
      // Without a closing semicolon this is no declaration, and `tokens[end]` further down would
      // be out of range.
      if (end == tokens.size()) continue;
      std::optional<std::size_t> uniform;
      for (std::size_t j = k; j-- > start;) {
        if (tokens[j].identifier && token_text(j) == "uniform") {
          uniform = j;
          break;
        }
      }
      if (!uniform) continue;
      // The expected sampler type must stand between `uniform` and the name. Other tokens, such as
      // a precision qualifier, may stand there too.
      bool typed = false;
      for (std::size_t j = *uniform + 1; j < k; ++j) typed = typed || token_text(j) == combined;
      if (!typed) continue;
      // Includes an existing layout qualifier in the replaced range; otherwise the old one would
      // remain in front of the new declaration and its binding.
      std::size_t first = *uniform;
      for (std::size_t j = *uniform; j-- > start;) {
        if (tokens[j].identifier && token_text(j) == "layout") {
          first = j;
          break;
        }
      }
      declarations.push_back({tokens[first].start, tokens[end].end, k});
    }
    if (declarations.empty()) {
      OcioGpuError e = OcioGpuError::of(K::MissingSamplerDeclaration, std::string(combined));
      e.text2 = slot.sampler_name;
      return std::unexpected(e);
    }
    // Exactly one declaration can be replaced by the split pair; the error carries the number
    // found.
    if (declarations.size() > 1) {
      return std::unexpected(
          OcioGpuError::of(K::RepeatedSamplerDeclaration, slot.sampler_name, declarations.size()));
    }
    const Declaration& d = declarations.front();
    // For set 1, a 2-D table at binding 1 and its sampler at 3, the one statement becomes a
    // `texture2D` at binding 1 and a `sampler` at binding 3. The sampler keeps its old name, and
    // the texture name is new to the shader.
    rewrites.push_back({fmt::format("layout(set = {}, binding = {}) uniform {} {};\n"
                                    "layout(set = {}, binding = {}) uniform sampler {};",
                                    plan.descriptor_set, slot.texture_binding,
                                    ocio_texture_type(slot.dimension), slot.texture_name,
                                    plan.descriptor_set, slot.sampler_binding, slot.sampler_name),
                        d.begin, d.end});
    // A use such as `texture(s, uv)` becomes `texture(sampler2D(t, s), uv)`. The name inside the
    // declaration is skipped because the declaration's own rewrite already covers it.
    for (std::size_t k : candidates) {
      if (k == d.candidate) continue;
      rewrites.push_back({fmt::format("{}({}, {})", combined, slot.texture_name, slot.sampler_name),
                          tokens[k].start, tokens[k].end});
    }
  }
  std::sort(rewrites.begin(), rewrites.end(), [](const auto& a, const auto& b) {
    return std::tie(a.start, a.end) < std::tie(b.start, b.end);
  });
  // Two slots declared in one statement, as in `uniform sampler2D a, b;`, both claim the whole
  // statement. Their ranges are equal, so the second starts before the first ends and the program
  // is refused.
  for (std::size_t i = 1; i < rewrites.size(); ++i) {
    if (rewrites[i].start < rewrites[i - 1].end)
      return std::unexpected(OcioGpuError::of(K::OverlappingRewrites));
  }
  std::string rewritten(text);
  // Applied from the last to the first, so a replacement of a different length does not shift the
  // offsets still to be used.
  for (auto it = rewrites.rbegin(); it != rewrites.rend(); ++it) {
    rewritten.replace(it->start, it->end - it->start, it->text);
  }

  // GLSL wants `#version` ahead of the other code, so the default line is put in front unless the
  // text already starts with one after white space. The white space is skipped for this test but
  // stays in the output.
  std::size_t lead = 0;
  while (lead < rewritten.size()) {
    const std::size_t space = unicode_space(rewritten, lead);
    if (space == 0) break;
    lead += space;
  }
  const bool has_version = std::string_view(rewritten).substr(lead).starts_with("#version");
  std::string out = has_version ? std::string() : std::string("#version 460\n");
  out += rewritten;
  // Ends the last source line, which could be a `//` comment without a newline and would swallow
  // the first appended declaration.
  out += '\n';
  // Set 0, bindings 0 and 1, must agree with the expectations in validate_ocio_bindings and the
  // entries of create_ocio_source_group.
  out +=
      fmt::format("layout(set = {}, binding = {}) uniform texture2D {};\n", 0, 0, kSourceTexture);
  out += fmt::format("layout(set = {}, binding = {}) uniform sampler {};\n", 0, 1, kSourceSampler);
  out += "layout(location = 0) in vec2 zelvik_ocio_source_uv;\n";
  out += fmt::format("layout(location = 0) out vec4 {};\n", kOutputColor);
  // The source has the target's size, so each pixel reads its own texel: what a filtered read
  // at the texel's centre returns, for a fraction of the cost on a software rasteriser.
  const std::string source = fmt::format("sampler2D({}, {})", kSourceTexture, kSourceSampler);
  out += "void main() {\n";
  out += "vec4 source_color = texelFetch(\n";
  out += source + ",\n";
  // `texelFetch` needs coordinates inside the image. For a source 1920 wide the largest x is 1919,
  // so pixels beyond that repeat the edge texel.
  out += "min(ivec2(gl_FragCoord.xy), textureSize(" + source + ", 0) - 1),\n";
  out += "0\n";
  out += ");\n";
  // The program's function is called with one vec4 and its result must be assignable to the vec4
  // output, or the compile fails. Its name was checked by prepare_ocio_fragment before it got
  // here.
  out += fmt::format("{} = {}(source_color);\n", kOutputColor, program.function_name);
  out += "}\n";
  return out;
}

namespace {

// glslang builds its tables of built-in declarations when a compile starts with no other one
// running and drops them when it ends, which costs far more than compiling a display program.
// One reference held for the life of the process keeps the tables for every later build.
void keep_glslang_tables() {
  // A function-local static is constructed once even when several threads arrive together; the
  // destructor gives the reference back at process exit.
  static const struct Hold {
    Hold() { glslang::InitializeProcess(); }
    ~Hold() { glslang::FinalizeProcess(); }
  } hold;
}

std::expected<std::vector<std::uint32_t>, OcioGpuError> parse_glsl(const std::string& glsl) {
  keep_glslang_tables();
  shaderc::Compiler compiler;
  shaderc::CompileOptions options;
  options.SetTargetEnvironment(shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_2);
  options.SetTargetSpirv(shaderc_spirv_version_1_5);
  options.SetSourceLanguage(shaderc_source_language_glsl);
  // Level zero leaves the resource names in the module, which validate_ocio_bindings compares.
  // Optimisation is a separate, later step.
  options.SetOptimizationLevel(shaderc_optimization_level_zero);
  auto result = compiler.CompileGlslToSpv(glsl, shaderc_fragment_shader, "ocio_display_fragment",
                                          "main", options);
  if (result.GetCompilationStatus() != shaderc_compilation_status_success) {
    return std::unexpected(OcioGpuError::of(K::GlslParseFailed, result.GetErrorMessage()));
  }
  return std::vector<std::uint32_t>(result.cbegin(), result.cend());
}

std::expected<void, OcioGpuError> validate_spirv(const std::vector<std::uint32_t>& words) {
  spv_context context = spvContextCreate(SPV_ENV_VULKAN_1_2);
  spv_validator_options options = spvValidatorOptionsCreate();
  // Accepts block members at offsets that the stricter default layout rules would refuse.
  // optimize_spirv sets the same option and has to stay in step.
  spvValidatorOptionsSetScalarBlockLayout(options, true);
  spv_const_binary_t binary{words.data(), words.size()};
  spv_diagnostic diagnostic = nullptr;
  const spv_result_t result = spvValidateWithOptions(context, options, &binary, &diagnostic);
  // Copied into a string before the diagnostic that owns the text is destroyed below.
  std::string message =
      diagnostic != nullptr && diagnostic->error != nullptr ? diagnostic->error : "invalid module";
  spvDiagnosticDestroy(diagnostic);
  spvValidatorOptionsDestroy(options);
  spvContextDestroy(context);
  if (result != SPV_SUCCESS)
    return std::unexpected(OcioGpuError::of(K::ShaderValidationFailed, std::move(message)));
  return {};
}

// The location-0 input must be interpolated as the vertex stage writes it: perspective, centre.
std::expected<void, OcioGpuError> check_source_input(const std::vector<std::uint32_t>& words) {
  try {
    spirv_cross::Compiler compiler(words);
    for (const auto& input : compiler.get_shader_resources().stage_inputs) {
      // SPIRV-Cross returns 0 for a decoration that is absent, so an input without a location is
      // examined as well.
      if (compiler.get_decoration(input.id, spv::DecorationLocation) != 0) continue;
      for (spv::Decoration d : {spv::DecorationFlat, spv::DecorationNoPerspective,
                                spv::DecorationSample, spv::DecorationCentroid}) {
        if (compiler.has_decoration(input.id, d)) {
          return std::unexpected(OcioGpuError::of(
              K::ShaderValidationFailed,
              "the location-0 input is not interpolated with perspective at the centre"));
        }
      }
    }
  } catch (const std::exception& e) {
    // SPIRV-Cross reports modules it cannot parse by throwing, and this turns that into an
    // ordinary error result.
    return std::unexpected(OcioGpuError::of(K::ShaderValidationFailed, e.what()));
  }
  return {};
}

// The validated module with the optimiser's performance passes; the names that the binding
// check needs are gone afterwards, so this runs last. Falls back to the module as it was.
std::vector<std::uint32_t> optimize_spirv(const std::vector<std::uint32_t>& words) {
  spvtools::Optimizer optimizer(SPV_ENV_VULKAN_1_2);
  optimizer.RegisterPerformancePasses();
  // The optimiser validates its input before running passes. Without the scalar layout option it
  // could refuse a module that validate_spirv accepted, and the unoptimised words would be used.
  spvtools::ValidatorOptions validator;
  validator.SetScalarBlockLayout(true);
  spvtools::OptimizerOptions options;
  options.set_validator_options(validator);
  std::vector<std::uint32_t> out;
  if (!optimizer.Run(words.data(), words.size(), &out, options)) return words;
  return out;
}

}  // namespace

// Compares the module with the plan in both directions: each bound resource must be planned, and
// each planned one must be present. Returns none on a match, otherwise a text for the first
// difference. The module must still carry its names, so it has to be the unoptimised one.
std::optional<std::string> validate_ocio_bindings(const std::vector<std::uint32_t>& spirv,
                                                  const OcioBindingPlan& plan) {
  enum class What { Uniform, Texture, Sampler };
  struct Expected {
    What what;
    std::string name;
    spv::Dim dim = spv::Dim2D;
  };
  std::map<std::pair<std::uint32_t, std::uint32_t>, Expected> expected;
  expected[{0, 0}] = {What::Texture, kSourceTexture, spv::Dim2D};
  expected[{0, 1}] = {What::Sampler, kSourceSampler};
  // The block's name is left empty because it is not compared. A plan with resources in set 0
  // would overwrite the source entries above; prepare_ocio_fragment refuses such a program
  // beforehand.
  if (plan.has_uniform_buffer)
    expected[{plan.descriptor_set, plan.uniform_binding}] = {What::Uniform, {}};
  for (const OcioResourceSlot& slot : plan.slots) {
    const spv::Dim dim = slot.dimension == 0   ? spv::Dim1D
                         : slot.dimension == 1 ? spv::Dim2D
                                               : spv::Dim3D;
    expected[{plan.descriptor_set, slot.texture_binding}] = {What::Texture, slot.texture_name, dim};
    expected[{plan.descriptor_set, slot.sampler_binding}] = {What::Sampler, slot.sampler_name};
  }
  try {
    spirv_cross::Compiler compiler(spirv);
    const spirv_cross::ShaderResources resources = compiler.get_shader_resources();
    struct Global {
      spirv_cross::ID id;
      std::optional<What> kind;  // none: a kind the plan never has
    };
    std::vector<Global> globals;
    const auto add = [&](const auto& list, std::optional<What> kind) {
      for (const auto& r : list) globals.push_back({r.id, kind});
    };
    add(resources.uniform_buffers, What::Uniform);
    add(resources.separate_images, What::Texture);
    add(resources.separate_samplers, What::Sampler);
    // An empty kind never equals a planned one. A combined sampler that was not split is therefore
    // reported as a mismatch at a planned binding, or as unexpected at another.
    add(resources.storage_buffers, std::nullopt);
    add(resources.sampled_images, std::nullopt);
    add(resources.storage_images, std::nullopt);
    add(resources.acceleration_structures, std::nullopt);
    // Ordering by id makes the first reported difference independent of the order in which the
    // lists were added.
    std::sort(globals.begin(), globals.end(),
              [](const Global& a, const Global& b) { return a.id < b.id; });

    std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
    for (const Global& g : globals) {
      // A resource without a binding cannot be matched here; if the plan wanted it, the last loop
      // reports its place as missing.
      if (!compiler.has_decoration(g.id, spv::DecorationBinding)) continue;
      const std::uint32_t group = compiler.get_decoration(g.id, spv::DecorationDescriptorSet);
      const std::uint32_t binding = compiler.get_decoration(g.id, spv::DecorationBinding);
      if (!seen.insert({group, binding}).second) {
        return fmt::format("shader repeats group {} binding {}", group, binding);
      }
      auto it = expected.find({group, binding});
      if (it == expected.end()) {
        return fmt::format("shader contains unexpected resource at group {} binding {}", group,
                           binding);
      }
      const std::string& name = compiler.get_name(g.id);
      bool matches = g.kind == it->second.what;
      if (matches && it->second.what != What::Uniform) matches = name == it->second.name;
      if (matches && it->second.what == What::Texture) {
        const spirv_cross::SPIRType& type = compiler.get_type_from_variable(g.id);
        // The image must also be a plain one: a depth, multisampled or arrayed image fails even
        // when its name and dimension agree.
        matches = type.basetype == spirv_cross::SPIRType::Image &&
                  type.image.dim == it->second.dim && !type.image.depth && !type.image.ms &&
                  !type.image.arrayed;
      }
      if (!matches) {
        return fmt::format(
            "shader resource '{}' at group {} binding {} does not match the binding plan",
            name.empty() ? "<unnamed>" : name, group, binding);
      }
    }
    for (const auto& [pair, resource] : expected) {
      if (!seen.contains(pair)) {
        return fmt::format("shader is missing resource at group {} binding {}", pair.first,
                           pair.second);
      }
    }
  } catch (const std::exception& e) {
    return fmt::format("shader cannot be reflected: {}", e.what());
  }
  return std::nullopt;
}

// Runs each stage that needs no device and stops at the first error. The returned words are still
// unoptimised, because the binding check needs the names.
std::expected<OcioFragmentShader, OcioGpuError> prepare_ocio_fragment(
    const OcioGpuProgram& program) {
  const bool has_resources =
      program.uniform_buffer_size != 0 || !program.textures.empty() || !program.textures_3d.empty();
  // The appended source texture and sampler occupy set 0. A program that names set 0 is accepted
  // only if it has no uniforms and no lookup tables to bind there.
  if (program.descriptor_set == 0 && has_resources) {
    return std::unexpected(OcioGpuError::of(K::SourceGroupCollision, {}, 0));
  }
  // normalize_ocio_glsl writes separate textures and samplers with `set` qualifiers, which is the
  // Vulkan dialect of GLSL.
  if (program.shader_language != OcioShaderLanguage::GlslVulkan460) {
    return std::unexpected(
        OcioGpuError::of(K::UnsupportedShaderLanguage,
                         std::string(ocio_shader_language_name(program.shader_language))));
  }
  if (!is_ocio_glsl_identifier(program.function_name)) {
    OcioGpuError e = OcioGpuError::of(K::InvalidGlslName, "function name");
    e.text2 = program.function_name;
    return std::unexpected(e);
  }
  auto plan = plan_ocio_bindings(program);
  if (!plan) return std::unexpected(plan.error());
  auto glsl = normalize_ocio_glsl(program, *plan);
  if (!glsl) return std::unexpected(glsl.error());
  auto words = parse_glsl(*glsl);
  if (!words) return std::unexpected(words.error());
  if (auto input = check_source_input(*words); !input) return std::unexpected(input.error());
  if (auto valid = validate_spirv(*words); !valid) return std::unexpected(valid.error());
  if (auto mismatch = validate_ocio_bindings(*words, *plan)) {
    return std::unexpected(OcioGpuError::of(K::BindingMismatch, *mismatch));
  }
  return OcioFragmentShader{std::move(*plan), std::move(*glsl), std::move(*words)};
}

std::expected<OcioDisplayPipeline, OcioGpuError> compile_ocio_program(
    gpu::Device& device, gpu::Queue& queue, const OcioGpuProgram& program) {
  auto fragment = prepare_ocio_fragment(program);
  if (!fragment) return std::unexpected(fragment.error());
  const OcioBindingPlan& plan = fragment->plan;
  const std::uint32_t max_groups = device.limits().max_bind_groups;
  // Sets count from 0, so with a limit of 4 set 3 is accepted and set 4 is refused.
  if (plan.descriptor_set >= max_groups) {
    return std::unexpected(
        OcioGpuError::of(K::BindGroupLimit, {}, plan.descriptor_set, max_groups));
  }
  if (plan.uniform_buffer_size > device.limits().max_uniform_buffer_binding_size) {
    return std::unexpected(OcioGpuError::of(K::UniformBufferTooLarge, {}, plan.uniform_buffer_size,
                                            device.limits().max_uniform_buffer_binding_size));
  }

  OcioDisplayPipeline out;
  out.processor_cache_id = program.processor_cache_id;
  out.gpu_processor_cache_id = program.gpu_processor_cache_id;
  out.shader_cache_id = program.shader_cache_id;
  out.descriptor_set = plan.descriptor_set;
  out.uniform_buffer_size = plan.uniform_buffer_size;

  auto source_layout = create_ocio_source_layout(device);
  if (!source_layout) return std::unexpected(source_layout.error());
  out.source_layout = *source_layout;
  // `texelFetch` does not filter, but the shader builds its `sampler2D` from this sampler, so
  // binding 1 still has to be filled.
  auto source_sampler = device.create_sampler(
      ocio_sampler_descriptor("ocio_source_sampler", gpu::FilterMode::Linear));
  if (!source_sampler) return std::unexpected(ocio_device_error(source_sampler.error()));
  out.source_sampler = *source_sampler;

  auto bytes = pack_ocio_uniforms(program);
  if (!bytes) return std::unexpected(bytes.error());
  // The result holds an optional inside an expected: the outer layer was tested for failure above,
  // and this one tells whether there are any uniform bytes to upload.
  if (*bytes) {
    auto buffer = device.create_buffer_init(
        {"ocio_uniform_buffer", **bytes, gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    if (!buffer) return std::unexpected(ocio_device_error(buffer.error()));
    out.uniform_buffer = *buffer;
  }
  auto luts = create_ocio_luts(device, queue, plan.slots, program);
  if (!luts) return std::unexpected(luts.error());
  out.luts = std::move(*luts);

  // Stays empty when the program has neither uniforms nor lookup tables; the pipeline layout then
  // consists of the source group alone.
  std::optional<gpu::BindGroupLayout> resource_layout;
  if (plan.has_uniform_buffer || !plan.slots.empty()) {
    auto layout = create_ocio_resource_layout(device, plan);
    if (!layout) return std::unexpected(layout.error());
    resource_layout = *layout;
    auto group =
        create_ocio_resource_bind_group(device, *layout, plan, out.uniform_buffer, out.luts);
    if (!group) return std::unexpected(group.error());
    out.resource_group = *group;
    out.has_resource_group = true;
  }

  auto vertex = device.create_shader_module(ocio_fullscreen_vertex_descriptor());
  if (!vertex) return std::unexpected(ocio_device_error(vertex.error()));
  gpu::SpirvSource fragment_source;
  const std::vector<std::uint32_t> optimized = optimize_spirv(fragment->spirv);
  // "main" is the function appended by normalize_ocio_glsl, and the pipeline's fragment state
  // below names the same entry point.
  fragment_source.entries.push_back({"main", gpu::ShaderStage::Fragment, optimized});
  auto fragment_module =
      device.create_shader_module({"ocio_display_fragment", std::move(fragment_source)});
  if (!fragment_module) return std::unexpected(ocio_device_error(fragment_module.error()));

  gpu::PipelineLayoutDescriptor layout_desc;
  layout_desc.label = "ocio_display_pipeline_layout";
  layout_desc.bind_group_layouts.push_back(out.source_layout);
  if (resource_layout) {
    // A layout's position in the list is its set number, so gaps are filled with empty layouts.
    // For set 3 the list is source, empty, empty, resources; for set 1 the loop adds none.
    for (std::uint32_t g = 1; g < plan.descriptor_set; ++g) {
      auto empty = device.create_bind_group_layout({"ocio_empty_bind_group_layout", {}});
      if (!empty) return std::unexpected(ocio_device_error(empty.error()));
      layout_desc.bind_group_layouts.push_back(*empty);
    }
    layout_desc.bind_group_layouts.push_back(*resource_layout);
  }
  auto pipeline_layout = device.create_pipeline_layout(layout_desc);
  if (!pipeline_layout) return std::unexpected(ocio_device_error(pipeline_layout.error()));

  gpu::RenderPipelineDescriptor desc;
  desc.label = "ocio_display_pipeline";
  desc.layout = *pipeline_layout;
  desc.vertex = {*vertex, "vs_main", {}};
  // The pipeline is fixed to this colour format, so the target view given to
  // encode_ocio_display_pass must be Rgba16Float.
  desc.fragment =
      gpu::FragmentState{*fragment_module,
                         "main",
                         {{gpu::TextureFormat::Rgba16Float, std::nullopt, gpu::ColorWrite::All}}};
  auto pipeline = device.create_render_pipeline(desc);
  if (!pipeline) return std::unexpected(ocio_device_error(pipeline.error()));
  out.pipeline = *pipeline;
  return out;
}

// The group is tied to one source view, so a different source image needs a new group, while the
// pipeline can be kept.
std::expected<gpu::BindGroup, OcioGpuError> create_ocio_source_group(
    gpu::Device& device, const OcioDisplayPipeline& pipeline, const gpu::TextureView& source) {
  auto group = device.create_bind_group({"ocio_source_bind_group",
                                         pipeline.source_layout,
                                         {{0, source}, {1, pipeline.source_sampler}}});
  if (!group) return std::unexpected(ocio_device_error(group.error()));
  return *group;
}

void encode_ocio_display_pass(gpu::CommandEncoder& encoder, const OcioDisplayPipeline& pipeline,
                              const gpu::BindGroup& source_group, const gpu::TextureView& target) {
  // The triangle writes every pixel without blending, so the old contents are never seen and
  // clearing them first would only cost a pass over the target.
  gpu::RenderPass pass = encoder.begin_render_pass(
      {"ocio_display_pass", {{target, gpu::LoadOp::Load, gpu::StoreOp::Store, {0, 0, 0, 0}}}});
  pass.set_pipeline(pipeline.pipeline);
  pass.set_bind_group(0, source_group);
  // The resource group goes to the same index that compile_ocio_program gave its layout. Programs
  // without resources have no group to set.
  if (pipeline.resource_group)
    pass.set_bind_group(pipeline.descriptor_set, *pipeline.resource_group);
  // Three vertices make the one covering triangle; no vertex buffer is bound.
  pass.draw(3);
  pass.end();
}

}  // namespace zelvik::gui::colour
