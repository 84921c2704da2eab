/*
 * Copies what OpenColorIO knows about a config or a processor into plain records, so that later
 * reads need no call into the library. For a config it lists colour spaces, displays and views.
 * For a GPU program it generates the shader, copies tables and uniform values, assigns bindings,
 * optionally rewrites the 3-D lookups, lays the uniforms out, and then assembles the source and
 * its cache id. The order matters: the lookup rewrite moves text, so uniform declarations are
 * located only afterwards. Unusable shader data comes back as a BridgeFailure, while exceptions
 * from OpenColorIO pass through to the caller.
 */
#include "ocio_reader.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include "lut3d_rewrite.hpp"
#include "zelvik_ocio_bridge.h"

namespace zelvik::ocio_bridge {
namespace {

bool is_identifier_start(char c) {
  // The cast matters because the ctype functions are undefined for negative char values, which
  // bytes outside ASCII can be.
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool is_identifier_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The tokens of one line: identifiers, digit runs and single punctuation characters. A line
// holding a comment or anything unusual simply does not match the shapes looked for below.
std::vector<std::string_view> line_tokens(std::string_view line) {
  // "uniform float lut[16];" gives seven tokens: uniform, float, lut, [, 16, ] and ;. The tokens
  // are views into the line and live no longer than its text.
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (is_identifier_start(c)) {
      std::size_t j = i + 1;
      while (j < line.size() && is_identifier_char(line[j])) ++j;
      tokens.push_back(line.substr(i, j - i));
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      std::size_t j = i + 1;
      while (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j]))) ++j;
      tokens.push_back(line.substr(i, j - i));
      i = j;
    } else {
      tokens.push_back(line.substr(i, 1));
      ++i;
    }
  }
  return tokens;
}

// The offsets count from the start of the whole text, so that replacing begin to end removes a
// line together with its line feed.
struct Line {
  std::string_view text;  // without the line feed
  std::size_t begin;
  std::size_t end;  // past the line feed, when there is one
};

// "a\n\nb" gives three lines with ranges 0-2, 2-3 and 3-4. A line feed at the very end adds no
// empty line after it, and empty text gives no lines.
std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t feed = text.find('\n', begin);
    const std::size_t stop = feed == std::string_view::npos ? text.size() : feed;
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
    lines.push_back({text.substr(begin, stop - begin), begin, end});
    begin = end;
  }
  return lines;
}

// Reads OpenColorIO's uniform getters now, so that later reads of the program cannot call back
// into OpenColorIO.
std::expected<void, std::string> snapshot_uniform_values(
    const OCIO::GpuShaderDesc::UniformData& source, UniformData& uniform) {
  // The caller must have set the name already; it is dereferenced here for the error messages.
  const std::string& name = *uniform.name;
  // The getters are std::function objects, and calling an empty one throws, so each case tests its
  // getter first and reports through this.
  auto missing = [&] {
    return std::unexpected("OpenColorIO gave no value getter for uniform '" + name + "'");
  };
  switch (source.m_type) {
    case OCIO::UNIFORM_DOUBLE:
      if (!source.m_getDouble) return missing();
      uniform.type = ZELVIK_OCIO_UNIFORM_DOUBLE;
      // Narrowed to float because the shader declares the uniform as a 4-byte float.
      uniform.float_values = {static_cast<float>(source.m_getDouble())};
      break;
    case OCIO::UNIFORM_BOOL:
      if (!source.m_getBool) return missing();
      uniform.type = ZELVIK_OCIO_UNIFORM_BOOL;
      uniform.int_values = {source.m_getBool() ? 1 : 0};
      break;
    case OCIO::UNIFORM_FLOAT3: {
      if (!source.m_getFloat3) return missing();
      uniform.type = ZELVIK_OCIO_UNIFORM_FLOAT3;
      const OCIO::Float3& value = source.m_getFloat3();
      uniform.float_values.assign(value.begin(), value.end());
      break;
    }
    case OCIO::UNIFORM_VECTOR_FLOAT: {
      if (!source.m_vectorFloat.m_getSize || !source.m_vectorFloat.m_getVector) return missing();
      uniform.type = ZELVIK_OCIO_UNIFORM_FLOAT_VECTOR;
      const int size = source.m_vectorFloat.m_getSize();
      const float* values = source.m_vectorFloat.m_getVector();
      // A null pointer is accepted only with size 0, which leaves the values empty. A negative
      // size would make the range passed to assign invalid.
      if (size < 0 || (size > 0 && values == nullptr)) {
        return std::unexpected("OpenColorIO gave no values for uniform '" + name + "'");
      }
      uniform.float_values.assign(values, values + size);
      break;
    }
    case OCIO::UNIFORM_VECTOR_INT: {
      if (!source.m_vectorInt.m_getSize || !source.m_vectorInt.m_getVector) return missing();
      uniform.type = ZELVIK_OCIO_UNIFORM_INT_VECTOR;
      const int size = source.m_vectorInt.m_getSize();
      const int* values = source.m_vectorInt.m_getVector();
      if (size < 0 || (size > 0 && values == nullptr)) {
        return std::unexpected("OpenColorIO gave no values for uniform '" + name + "'");
      }
      uniform.int_values.assign(values, values + size);
      break;
    }
    default:
      return std::unexpected("OpenColorIO gave uniform '" + name + "' an unknown type");
  }
  // One of the two vectors was filled, so the other count is 0. lay_out_uniforms relies on this
  // when it takes the larger count.
  uniform.float_count = uniform.float_values.size();
  uniform.int_count = uniform.int_values.size();
  return {};
}

// The GLSL declaration a uniform of this type must have, as (type, is array).
std::pair<std::string_view, bool> expected_declaration(std::uint32_t type) {
  switch (type) {
    case ZELVIK_OCIO_UNIFORM_DOUBLE:
      return {"float", false};
    case ZELVIK_OCIO_UNIFORM_BOOL:
      return {"bool", false};
    case ZELVIK_OCIO_UNIFORM_FLOAT3:
      return {"vec3", false};
    case ZELVIK_OCIO_UNIFORM_FLOAT_VECTOR:
      return {"float", true};
    // Covers ZELVIK_OCIO_UNIFORM_INT_VECTOR, the one remaining type that snapshot_uniform_values
    // sets.
    default:
      return {"int", true};
  }
}

std::size_t declaration_bytes(const UniformDeclaration& declaration) {
  // Scalar layout: every scalar takes 4 bytes, a vec3 12, an array its elements side by side.
  const std::size_t element = declaration.type == "vec3" ? 12 : 4;
  return declaration.array_size == 0 ? element : element * declaration.array_size;
}

BridgeFailure unsupported(std::string message) {
  return {ZELVIK_OCIO_ERROR_UNSUPPORTED, std::move(message)};
}

// Lays the uniforms out in one block in declaration order, checks each declaration against its
// values, and (when asked) replaces the loose declarations with the block.
std::expected<std::string, BridgeFailure> lay_out_uniforms(const std::string& text,
                                                           std::vector<UniformData>& uniforms,
                                                           bool rewrite, std::size_t& block_size) {
  // Set first, so that a program without uniforms reports size 0 and keeps its text unchanged.
  block_size = 0;
  if (uniforms.empty()) return text;
  // The index lets the declarations be sorted by position while uniforms keeps OpenColorIO's
  // order, which the indexed getters expose.
  std::vector<std::pair<UniformDeclaration, std::size_t>> declarations;  // with uniform index
  std::set<std::string> names;
  for (std::size_t i = 0; i < uniforms.size(); ++i) {
    const std::string& name = *uniforms[i].name;
    // Two uniforms of one name would resolve to the same declaration, and its text range would
    // then be replaced twice.
    if (!names.insert(name).second)
      return std::unexpected(unsupported("OpenColorIO names two uniforms '" + name + "'"));
    auto declaration = find_uniform_declaration(text, name);
    if (!declaration) return std::unexpected(unsupported(declaration.error()));
    const auto [type, is_array] = expected_declaration(uniforms[i].type);
    // An array size of 0 stands for a plain variable, so a float declared where a float array is
    // expected fails here, as does the reverse.
    if (declaration->type != type || (declaration->array_size > 0) != is_array) {
      return std::unexpected(unsupported("OpenColorIO declares uniform '" + name + "' as " +
                                         declaration->type + ", which does not match its values"));
    }
    // Plain uniforms compare 0 with 0 and pass. An array may bring fewer values than declared but
    // not more: 10 values for float[16] are accepted, and the layout still reserves all 64 bytes.
    const std::size_t count =
        is_array ? std::max(uniforms[i].float_count, uniforms[i].int_count) : 0;
    if (count > declaration->array_size) {
      return std::unexpected(unsupported("OpenColorIO gives uniform '" + name + "' " +
                                         std::to_string(count) + " values for " +
                                         std::to_string(declaration->array_size) + " declared"));
    }
    declarations.emplace_back(std::move(*declaration), i);
  }
  // Sorting by text position makes the block follow declaration order and puts the earliest
  // declaration at index 0, where the block is inserted.
  std::sort(declarations.begin(), declarations.end(),
            [](const auto& a, const auto& b) { return a.first.begin < b.first.begin; });

  std::string block = "layout(set = " + std::to_string(kDescriptorSet) +
                      ", binding = " + std::to_string(kUniformBlockBinding) +
                      ", scalar) uniform ZelvikOcioUniforms\n{\n";
  std::size_t offset = 0;
  for (const auto& [declaration, index] : declarations) {
    // A vec3 followed by a float[16] and a bool gets offsets 0, 12 and 76, for a block of 80
    // bytes. The offset must be stored before it is advanced.
    uniforms[index].buffer_offset = offset;
    offset += declaration_bytes(declaration);
    block += "  " + declaration.type + " " + declaration.name;
    if (declaration.array_size > 0) block += "[" + std::to_string(declaration.array_size) + "]";
    block += ";\n";
  }
  block += "};\n";
  // Offsets and size are filled in even when the loose declarations stay in the text.
  block_size = offset;
  if (!rewrite) return text;

  // The block takes the place of the first declaration, so the code after it sees the same names.
  std::string out = text;
  // Goes from the last declaration to the first, because each replacement shifts the text behind
  // it and would spoil later offsets. The test k-- > 0 ends the loop without the unsigned index
  // wrapping inside the body.
  for (std::size_t k = declarations.size(); k-- > 0;) {
    const UniformDeclaration& declaration = declarations[k].first;
    out.replace(declaration.begin, declaration.end - declaration.begin,
                k == 0 ? block : std::string());
  }
  return out;
}

}  // namespace

// Succeeds only when exactly one line has one of the two accepted forms. The returned offsets are
// valid for this very text, so any edit to it calls for a new search.
std::expected<UniformDeclaration, std::string> find_uniform_declaration(std::string_view text,
                                                                        std::string_view name) {
  // The scan goes on after a match, since a second declaration has to be noticed and reported.
  std::optional<UniformDeclaration> found;
  for (const Line& line : split_lines(text)) {
    const std::vector<std::string_view> t = line_tokens(line.text);
    // uniform TYPE NAME ; | uniform TYPE NAME [ N ] ;
    if (t.size() < 4 || t[0] != "uniform" || t[2] != name) continue;
    std::size_t array_size = 0;
    // The plain form needs no work: array_size stays 0, which marks a variable that is not an
    // array.
    if (t.size() == 4 && t[3] == ";") {
    } else if (t.size() == 7 && t[3] == "[" && t[5] == "]" && t[6] == ";") {
      const auto [end, error] = std::from_chars(t[4].data(), t[4].data() + t[4].size(), array_size);
      // The whole token must be a number, so a named constant as size is refused, as is a number
      // too large for size_t. Zero is refused because it would read as "not an array", and 1048576
      // is the largest size accepted.
      if (error != std::errc() || end != t[4].data() + t[4].size() || array_size == 0 ||
          array_size > (1u << 20)) {
        return std::unexpected("OpenColorIO declares uniform '" + std::string(name) +
                               "' with an unusable array size");
      }
    } else {
      // Other forms, such as a declaration with an initialiser, are passed over, so the uniform
      // ends up reported as having no declaration.
      continue;
    }
    if (found)
      return std::unexpected("OpenColorIO declares uniform '" + std::string(name) + "' twice");
    found =
        UniformDeclaration{std::string(t[1]), std::string(name), array_size, line.begin, line.end};
  }
  if (!found)
    return std::unexpected("OpenColorIO's shader has no declaration of uniform '" +
                           std::string(name) + "'");
  return *found;
}

// Gives 1, 2 or 3 for a single matching sampler declaration. The result is 0 when there is none,
// when the type is another one, or when the name is declared more than once.
int declared_sampler_dimension(std::string_view text, std::string_view name) {
  int dimension = 0;
  int declarations = 0;
  for (const Line& line : split_lines(text)) {
    const std::vector<std::string_view> t = line_tokens(line.text);
    if (t.size() != 4 || t[0] != "uniform" || t[2] != name || t[3] != ";") continue;
    ++declarations;
    if (t[1] == "sampler1D")
      dimension = 1;
    else if (t[1] == "sampler2D")
      dimension = 2;
    else if (t[1] == "sampler3D")
      dimension = 3;
    else
      dimension = 0;
  }
  return declarations == 1 ? dimension : 0;
}

// Missing names are stored as absent entries instead of being dropped, so that the indexes here
// agree with OpenColorIO's. The config pointer must not be null.
ConfigData read_config(const OCIO::ConstConfigRcPtr& config) {
  ConfigData data;
  const int space_count =
      config->getNumColorSpaces(OCIO::SEARCH_REFERENCE_SPACE_ALL, OCIO::COLORSPACE_ACTIVE);
  for (int i = 0; i < space_count; ++i) {
    const char* name = config->getColorSpaceNameByIndex(OCIO::SEARCH_REFERENCE_SPACE_ALL,
                                                        OCIO::COLORSPACE_ACTIVE, i);
    data.source_color_spaces.emplace_back(name ? CText(name) : CText());
  }
  data.source_color_space_count = data.source_color_spaces.size();

  // The preferred source is the scene-linear role, else the default role, and only when that
  // space is one of the listed (active) ones.
  for (const char* role : {OCIO::ROLE_SCENE_LINEAR, OCIO::ROLE_DEFAULT}) {
    OCIO::ConstColorSpaceRcPtr space = config->getColorSpace(role);
    if (!space || space->getName() == nullptr) continue;
    const std::string name = space->getName();
    // Absent entries never equal a real name. If the scene-linear role points to an inactive
    // space, the loop moves on to the default role, and if that is not listed either, the default
    // stays absent.
    if (std::find(data.source_color_spaces.begin(), data.source_color_spaces.end(), CText(name)) !=
        data.source_color_spaces.end()) {
      data.default_source_color_space = name;
      break;
    }
  }
  if (const char* display = config->getDefaultDisplay(); display != nullptr) {
    data.default_display = display;
  }

  const int display_count = config->getNumDisplays();
  for (int d = 0; d < display_count; ++d) {
    DisplayData display;
    const char* name = config->getDisplay(d);
    // The remaining calls need a name, so the display is stored with ok false and its slot is
    // kept.
    if (name == nullptr) {
      display.ok = false;
      data.displays.push_back(std::move(display));
      continue;
    }
    display.name = name;
    if (const char* view = config->getDefaultView(name); view != nullptr)
      display.default_view = view;
    const int view_count = config->getNumViews(name);
    for (int v = 0; v < view_count; ++v) {
      const char* view = config->getView(name, v);
      display.views.emplace_back(view ? CText(view) : CText());
    }
    display.view_count = display.views.size();
    data.displays.push_back(std::move(display));
  }
  data.display_count = data.displays.size();
  return data;
}

// Works in stages and returns the first failure, so a caller gets either a complete program or
// none. The processor is dereferenced at once and must not be null.
std::expected<ProgramData, BridgeFailure> read_gpu_program(
    const OCIO::ConstProcessorRcPtr& processor, const ProgramOptions& options) {
  OCIO::ConstGPUProcessorRcPtr gpu =
      options.optimize ? processor->getOptimizedGPUProcessor(OCIO::OPTIMIZATION_DEFAULT)
                       : processor->getDefaultGPUProcessor();
  OCIO::GpuShaderDescRcPtr desc = OCIO::GpuShaderDesc::CreateShaderDesc();
  // The language and the names must be set before extractGpuShaderInfo, which writes the shader
  // text from them.
  desc->setLanguage(OCIO::GPU_LANGUAGE_GLSL_4_0);
  desc->setFunctionName(kFunctionName);
  desc->setResourcePrefix(kResourcePrefix);
  desc->setPixelName(kPixelName);
  gpu->extractGpuShaderInfo(desc);

  ProgramData program;
  // A copy, since the description owns its text. The sampler checks below read it, and it stays as
  // generated while the rewriting works on body.
  const std::string text = desc->getShaderText() ? desc->getShaderText() : "";
  program.processor_cache_id = processor->getCacheID();
  program.gpu_processor_cache_id = gpu->getCacheID();
  program.function_name = desc->getFunctionName();
  program.pixel_name = desc->getPixelName();
  program.resource_prefix = desc->getResourcePrefix();
  program.descriptor_set = kDescriptorSet;
  program.extra_index = 0;

  // Lookup tables: bindings after the uniform block, the 1-D/2-D tables first.
  const unsigned texture_count = desc->getNumTextures();
  const unsigned texture_3d_count = desc->getNum3DTextures();
  // The block's binding stays reserved even without uniforms. Numbering runs on into the 3-D
  // tables: with two 1-D/2-D tables and one 3-D table, the 3-D one gets kUniformBlockBinding + 3.
  std::uint32_t binding = kUniformBlockBinding + 1;
  for (unsigned i = 0; i < texture_count; ++i) {
    // The outputs start out null, so a call that leaves them unset is caught by the test below.
    const char* name = nullptr;
    const char* sampler = nullptr;
    unsigned width = 0;
    unsigned height = 0;
    OCIO::GpuShaderDesc::TextureType channel = OCIO::GpuShaderDesc::TEXTURE_RGB_CHANNEL;
    OCIO::Interpolation interpolation = OCIO::INTERP_UNKNOWN;
    desc->getTexture(i, name, sampler, width, height, channel, interpolation);
    if (name == nullptr || sampler == nullptr) {
      return std::unexpected(unsupported("OpenColorIO gave a lookup table without a name"));
    }
    TextureData texture;
    texture.name = name;
    texture.sampler_name = sampler;
    texture.binding = binding++;
    texture.width = width;
    texture.height = height;
    texture.channel = channel == OCIO::GpuShaderDesc::TEXTURE_RED_CHANNEL ? ZELVIK_OCIO_CHANNEL_RED
                                                                          : ZELVIK_OCIO_CHANNEL_RGB;
    texture.interpolation = static_cast<std::uint32_t>(interpolation);
    // The declared sampler decides the dimension, because a height of 1 does not tell a 1-D table
    // from a 2-D one with a single row.
    const int dimension = declared_sampler_dimension(text, sampler);
    if (dimension != 1 && dimension != 2) {
      return std::unexpected(
          unsupported(std::string("OpenColorIO's shader has no 1-D or 2-D sampler '") + sampler +
                      "' for lookup table '" + name + "'"));
    }
    // Ruling out a zero height here also protects the division in the overflow check below.
    if (width == 0 || height == 0 || (dimension == 1 && height != 1)) {
      return std::unexpected(unsupported(std::string("OpenColorIO gave lookup table '") + name +
                                         "' an unusable size"));
    }
    texture.dimensions = static_cast<std::uint32_t>(dimension);
    const std::size_t channels = texture.channel == ZELVIK_OCIO_CHANNEL_RGB ? 3 : 1;
    const std::size_t count =
        std::size_t{width} * height * channels;  // each factor below 2^32 and 4
    // Dividing back detects a product that wrapped. A 4096 x 16 RGB table has 196608 values, and
    // 196608 / 3 / 16 gives 4096 again; a wrapped product gives a smaller number.
    if (count / channels / height != width) {
      return std::unexpected(unsupported(std::string("lookup table '") + name + "' is too large"));
    }
    const float* values = nullptr;
    desc->getTextureValues(i, values);
    if (values == nullptr) {
      return std::unexpected(
          unsupported(std::string("OpenColorIO gave no values for lookup table '") + name + "'"));
    }
    // Copies the values because the array belongs to the description, which is released when this
    // function returns.
    texture.values.assign(values, values + count);
    texture.value_count = count;
    program.textures.push_back(std::move(texture));
  }
  for (unsigned i = 0; i < texture_3d_count; ++i) {
    const char* name = nullptr;
    const char* sampler = nullptr;
    unsigned edge = 0;
    OCIO::Interpolation interpolation = OCIO::INTERP_UNKNOWN;
    desc->get3DTexture(i, name, sampler, edge, interpolation);
    if (name == nullptr || sampler == nullptr) {
      return std::unexpected(unsupported("OpenColorIO gave a 3-D lookup table without a name"));
    }
    if (declared_sampler_dimension(text, sampler) != 3) {
      return std::unexpected(unsupported(std::string("OpenColorIO's shader has no 3-D sampler '") +
                                         sampler + "' for lookup table '" + name + "'"));
    }
    // OpenColorIO limits the edge to 129; a much larger one is not a table we can hold.
    if (edge == 0 || edge > 1024) {
      return std::unexpected(unsupported(std::string("OpenColorIO gave 3-D lookup table '") + name +
                                         "' an unusable size"));
    }
    Texture3dData texture;
    texture.name = name;
    texture.sampler_name = sampler;
    texture.binding = binding++;
    texture.edge_length = edge;
    texture.interpolation = static_cast<std::uint32_t>(interpolation);
    // An edge of 33 gives 107811 values. At the limit of 1024 the count is 3221225472, which fits
    // even in 32 bits, so no overflow check is needed here.
    const std::size_t count = std::size_t{edge} * edge * edge * 3;
    const float* values = nullptr;
    desc->get3DTextureValues(i, values);
    if (values == nullptr) {
      return std::unexpected(unsupported(
          std::string("OpenColorIO gave no values for 3-D lookup table '") + name + "'"));
    }
    texture.values.assign(values, values + count);
    texture.value_count = count;
    program.textures_3d.push_back(std::move(texture));
  }
  program.texture_count = program.textures.size();
  program.texture_3d_count = program.textures_3d.size();

  const unsigned uniform_count = desc->getNumUniforms();
  for (unsigned i = 0; i < uniform_count; ++i) {
    OCIO::GpuShaderDesc::UniformData source;
    const char* name = desc->getUniform(i, source);
    if (name == nullptr || *name == '\0') {
      return std::unexpected(unsupported("OpenColorIO gave a uniform without a name"));
    }
    UniformData uniform;
    uniform.name = name;
    // Has to follow the assignment of the name, which the snapshot dereferences.
    if (auto snapshot = snapshot_uniform_values(source, uniform); !snapshot) {
      return std::unexpected(unsupported(snapshot.error()));
    }
    program.uniforms.push_back(std::move(uniform));
  }
  program.uniform_count = program.uniforms.size();

  // The Vulkan text reads 3-D tables without OpenColorIO's branches (same corners, same sums).
  std::string body = text;
  // Counts the tables actually rewritten, because only those change the text and so call for a
  // different cache id.
  std::size_t selected_lookups = 0;
  if (options.vulkan_glsl) {
    for (const Texture3dData& texture : program.textures_3d) {
      // A false result is no error: the table's lookup then stays in body as OpenColorIO wrote it.
      if (rewrite_tetrahedral_lookup(body, *texture.name, *texture.sampler_name,
                                     texture.edge_length, kPixelName)) {
        ++selected_lookups;
      }
    }
  }

  std::size_t block_size = 0;
  // Must be given body and not text, since the declaration offsets have to fit the text being
  // edited. The declarations are checked in each mode, even when none is replaced.
  auto laid_out = lay_out_uniforms(body, program.uniforms,
                                   options.vulkan_glsl && options.uniform_block, block_size);
  if (!laid_out) return std::unexpected(laid_out.error());
  program.uniform_buffer_size = block_size;

  std::string shader_cache_id = desc->getCacheID() ? desc->getCacheID() : "";
  if (options.vulkan_glsl) {
    // The extension line has to follow the version line.
    const bool block = options.uniform_block && !program.uniforms.empty();
    program.shader_source = std::string("#version 460\n") +
                            (block ? "#extension GL_EXT_scalar_block_layout : require\n" : "") +
                            *laid_out;
    program.shader_language = ZELVIK_OCIO_GLSL_VULKAN_460;
    // The options yield different source for one OpenColorIO id, so the suffixes keep the variants
    // apart. An id "X" with the block and a rewritten table becomes "X vulkan460 block
    // lut3d-select".
    shader_cache_id += options.uniform_block ? " vulkan460 block" : " vulkan460 loose";
    if (selected_lookups > 0) shader_cache_id += " lut3d-select";
  } else {
    // Without vulkan_glsl neither rewrite ran, so this is exactly the text OpenColorIO generated.
    program.shader_source = std::move(*laid_out);
    program.shader_language = ZELVIK_OCIO_GLSL_400;
    shader_cache_id += " glsl400";
  }
  program.shader_cache_id = std::move(shader_cache_id);
  return program;
}

}  // namespace zelvik::ocio_bridge
