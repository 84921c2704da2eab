// Shader modules. A module is a named bundle of entry points ("vs_main", "fs_main", ...). Each
// entry is compiled from the module's one GLSL text with the macro ZELVIK_ENTRY_<name> defined,
// so the text wraps every entry's `void main()` in `#ifdef ZELVIK_ENTRY_<name>`.
//
// Built-in shaders are compiled at build time (cmake: zelvik_embed_shaders) and arrive here as
// SPIR-V; generated shaders go through the run-time GLSL front end.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/gpu/handle.hpp"
#include "platform/gpu/types.hpp"

namespace zelvik::gpu {

namespace detail {
struct ShaderModuleImpl;
}

// One entry point as SPIR-V words (the SPIR-V entry itself is always "main").
struct SpirvEntry {
  std::string_view name;
  ShaderStage stage = ShaderStage::None;
  std::span<const uint32_t> words = {};
};

// A shader compiled into the program, found by its key (a path-like text).
struct EmbeddedShader {
  std::string_view key;
  std::span<const SpirvEntry> entries = {};
};

// The shader of `table` stored under `key`, or nullptr.
const EmbeddedShader* find_embedded_shader(std::span<const EmbeddedShader> table,
                                           std::string_view key);

struct GlslEntry {
  std::string name = {};
  ShaderStage stage = ShaderStage::None;
};

// GLSL (Vulkan dialect, #version 460) compiled at module creation, once per entry.
struct GlslSource {
  std::string code = {};
  std::vector<GlslEntry> entries = {};
};

struct SpirvSource {
  std::vector<SpirvEntry> entries = {};
};

struct ShaderModuleDescriptor {
  std::string label = {};
  std::variant<SpirvSource, GlslSource> source = {};
};

// Descriptor for an embedded shader (its entries are referenced, not copied).
ShaderModuleDescriptor shader_module_descriptor(std::string label, const EmbeddedShader& shader);

class ShaderModule : public Handle<detail::ShaderModuleImpl> {
 public:
  using Handle::Handle;
  const std::string& label() const;
  bool has_entry_point(std::string_view name, ShaderStage stage) const;
};

}  // namespace zelvik::gpu
