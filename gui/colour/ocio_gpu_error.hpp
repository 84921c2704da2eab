#pragma once
// Every failure of the colour-management GPU path, from the shader text to the uniform refresh,
// as one value whose text the viewer shows as its OCIO error.

#include <cstdint>
#include <string>

namespace zelvik::gui::colour {

enum class OcioBindingPlanError {
  InconsistentUniformMetadata,
  ReusedBinding,
  ReusedGlslName,
  BindingRangeExceeded,
};

struct OcioGpuError {
  enum class Kind {
    UnsupportedShaderLanguage,
    SourceGroupCollision,
    BindingPlan,
    InvalidGlslName,
    TextureNameInGlsl,
    MissingSamplerDeclaration,
    RepeatedSamplerDeclaration,
    UnterminatedBlockComment,
    OverlappingRewrites,
    GlslParseFailed,
    ShaderValidationFailed,
    BindingMismatch,
    BindGroupLimit,
    EmptyTextureExtent,
    TextureExtentLimit,
    TextureValueCount,
    UniformOffsetOverflow,
    UniformOutOfRange,
    UniformBufferTooLarge,
    UniformBufferSizeChanged,
    UniformBufferPresenceChanged,
    Device,
  };
  Kind kind = Kind::Device;
  OcioBindingPlanError plan = OcioBindingPlanError::InconsistentUniformMetadata;  // BindingPlan
  std::string text;     // a name, a type or a message, by kind
  std::string text2;    // a second name or type
  std::uint64_t a = 0;  // numbers, by kind
  std::uint64_t b = 0;
  std::uint64_t c = 0;
  std::uint64_t d = 0;

  static OcioGpuError of(Kind kind, std::string text = {}, std::uint64_t a = 0,
                         std::uint64_t b = 0) {
    OcioGpuError e;
    e.kind = kind;
    e.text = std::move(text);
    e.a = a;
    e.b = b;
    return e;
  }
  static OcioGpuError binding_plan(OcioBindingPlanError plan, std::string name = {},
                                   std::uint64_t binding = 0) {
    OcioGpuError e = of(Kind::BindingPlan, std::move(name), binding);
    e.plan = plan;
    return e;
  }
};

// The error's text as the viewer shows it.
std::string ocio_gpu_error_display(const OcioGpuError& error);

}  // namespace zelvik::gui::colour
