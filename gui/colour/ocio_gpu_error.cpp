/*
 * Turns an OcioGpuError into the one-line or multi-line text shown to the user. The kind selects a
 * message, and the generic fields text, text2 and a to d take their meaning from that kind, so the
 * code that fills an error and the case that prints it must agree on the order. Binding-plan
 * failures carry a second code and go through plan_text.
 */
#include "gui/colour/ocio_gpu_error.hpp"

#include <fmt/format.h>

namespace zelvik::gui::colour {

namespace {

// Reads `plan` rather than `kind`, so it is meaningful only for BindingPlan errors. Of the other
// fields, a reused binding uses `a` and a reused name uses `text`.
std::string plan_text(const OcioGpuError& e) {
  switch (e.plan) {
    case OcioBindingPlanError::InconsistentUniformMetadata:
      return "OCIO uniform metadata is inconsistent with its uniform-buffer size";
    case OcioBindingPlanError::ReusedBinding:
      return fmt::format("OCIO resources reuse binding {}", e.a);
    case OcioBindingPlanError::ReusedGlslName:
      return fmt::format("OCIO resources reuse GLSL name '{}'", e.text);
    case OcioBindingPlanError::BindingRangeExceeded:
      return "OCIO resource bindings exceed the supported u32 binding range";
  }
  // Reached only when `plan` holds a value outside the enumerators; the message is then empty.
  return {};
}

}  // namespace

std::string ocio_gpu_error_display(const OcioGpuError& e) {
  using K = OcioGpuError::Kind;
  switch (e.kind) {
    case K::UnsupportedShaderLanguage:
      return fmt::format("OCIO GPU compiler requires Vulkan GLSL 4.6, received {}", e.text);
    case K::SourceGroupCollision:
      return fmt::format("OCIO resources collide with the source image bind group {}", e.a);
    case K::BindingPlan:
      return plan_text(e);
    case K::InvalidGlslName:
      // `text` says what sort of name was refused and `text2` is the name itself.
      return fmt::format("invalid OCIO GLSL {} '{}'", e.text, e.text2);
    case K::TextureNameInGlsl:
      return fmt::format("OCIO texture name '{}' already occurs in the generated GLSL", e.text);
    case K::MissingSamplerDeclaration:
      return fmt::format(
          "OCIO GLSL is missing declaration 'uniform {} {}' for a snapshotted resource", e.text,
          e.text2);
    case K::RepeatedSamplerDeclaration:
      return fmt::format("OCIO GLSL declares sampler '{}' {} times", e.text, e.a);
    case K::UnterminatedBlockComment:
      return fmt::format("OCIO GLSL contains an unterminated block comment at byte {}", e.a);
    case K::OverlappingRewrites:
      return "OCIO GLSL rewrites overlap";
    case K::GlslParseFailed:
      return fmt::format("glslang failed to parse the normalized OCIO GLSL:\n{}", e.text);
    case K::ShaderValidationFailed:
      return fmt::format("SPIRV-Tools rejected the normalized OCIO shader IR: {}", e.text);
    case K::BindingMismatch:
      return fmt::format("normalized OCIO shader bindings do not match the plan: {}", e.text);
    case K::BindGroupLimit:
      return fmt::format("OCIO bind group {} exceeds the device limit of {} groups", e.a, e.b);
    case K::EmptyTextureExtent:
      return fmt::format("OCIO texture '{}' has an empty extent", e.text);
    case K::TextureExtentLimit:
      // The three sides are `a`, `b` and `c`, and the limit is `d`. A 20000x1x1 table on a device
      // limited to 16384 fills them as 20000, 1, 1, 16384.
      return fmt::format(
          "OCIO texture '{}' of {}x{}x{} texels exceeds the device limit of {} texels per side",
          e.text, e.a, e.b, e.c, e.d);
    case K::TextureValueCount:
      return fmt::format("OCIO texture has {} values, which is not divisible by {} channels", e.a,
                         e.b);
    case K::UniformOffsetOverflow:
      return "OCIO uniform offset arithmetic overflowed";
    case K::UniformOutOfRange:
      // `a` is where the value that did not fit starts, not where its uniform starts: three floats
      // at byte 12 of a 20-byte buffer report byte 20.
      return fmt::format("OCIO uniform at byte {} exceeds the {}-byte buffer", e.a, e.b);
    case K::UniformBufferTooLarge:
      return fmt::format("OCIO uniform buffer of {} bytes exceeds the limit of {} bytes", e.a, e.b);
    case K::UniformBufferSizeChanged:
      return fmt::format("OCIO uniform buffer size changed from {} to {}; rebuild the GPU pipeline",
                         e.a, e.b);
    case K::UniformBufferPresenceChanged:
      return "OCIO uniform-buffer presence changed; rebuild the GPU pipeline";
    // Also the default kind of an OcioGpuError, so a value that nobody filled in prints this
    // message with nothing after the colon.
    case K::Device:
      return fmt::format("OCIO GPU object could not be created: {}", e.text);
  }
  return {};
}

}  // namespace zelvik::gui::colour
