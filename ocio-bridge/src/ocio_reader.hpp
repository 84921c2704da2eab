// Reading OpenColorIO configurations and display transforms into the bridge's handle data.
#pragma once

#include <OpenColorIO/OpenColorIO.h>

#include <expected>
#include <string>
#include <string_view>

#include "records.hpp"

namespace zelvik::ocio_bridge {

namespace OCIO = OCIO_NAMESPACE;

// The names the bridge gives OpenColorIO's generated shader.
inline constexpr const char* kFunctionName = "zelvik_ocio_display";
inline constexpr const char* kResourcePrefix = "zelvik_ocio";
inline constexpr const char* kPixelName = "outColor";
// The descriptor set of every program resource: set 0 belongs to the caller's source image.
inline constexpr std::uint32_t kDescriptorSet = 1;
inline constexpr std::uint32_t kUniformBlockBinding = 0;

struct ProgramOptions {
  bool vulkan_glsl = true;    // version line and uniform block, else OpenColorIO's GLSL 4.0
  bool uniform_block = true;  // gather the loose uniforms into one block (Vulkan GLSL only)
  bool optimize = true;       // OpenColorIO's default optimisation of the processor
};

// Colour spaces, displays and views of a configuration, with its preferred source space.
ConfigData read_config(const OCIO::ConstConfigRcPtr& config);

// The GPU program of a processor: shader text (rewritten as the options say), lookup tables
// with their bindings, and uniforms with their offsets in the uniform block, all copied.
std::expected<ProgramData, BridgeFailure> read_gpu_program(
    const OCIO::ConstProcessorRcPtr& processor, const ProgramOptions& options);

// One loose uniform declaration found in a shader text.
struct UniformDeclaration {
  std::string type;  // "float", "int", "bool", "vec3", ...
  std::string name;
  std::size_t array_size;  // 0 when not an array
  std::size_t begin;       // byte range of the whole line, line feed included
  std::size_t end;
};

// Finds the declaration "uniform <type> <name>[N];" of name on a line of its own. Fails when it
// is missing or declared twice.
std::expected<UniformDeclaration, std::string> find_uniform_declaration(std::string_view text,
                                                                        std::string_view name);

// The dimension (1, 2 or 3) of the combined sampler "uniform samplerND <name>;" declared in
// text, or 0 when there is no such single declaration.
int declared_sampler_dimension(std::string_view text, std::string_view name);

}  // namespace zelvik::ocio_bridge
