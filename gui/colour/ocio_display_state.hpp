#pragma once
// The viewer's OpenColorIO choices and the GPU state built from them: a build that rebuilds the
// display pipeline or, when the program keeps its cache identities, only rewrites its uniforms;
// the fallback to gamma 2.2 when a build fails; clearing; and saving the choices.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/util/environment.hpp"
#include "gui/colour/ocio_compiler.hpp"
#include "gui/colour/ocio_resources.hpp"
#include "gui/session/settings_file.hpp"
#include "platform/gpu/device.hpp"

namespace zelvik::gui::colour {

inline constexpr const char* kNoUsableDisplayTransform =
    "OCIO config has no usable display transform";

// The OCIO fields of the editor's application state.
struct OcioViewState {
  std::optional<std::string> ocio_config_path;  // never saved
  std::string ocio_source_color_space;          // empty: not chosen
  std::string ocio_display;
  std::string ocio_view;
  std::optional<std::string> ocio_error;
  bool ocio_ready = false;
  DisplayTransform display_transform = DisplayTransform::Raw;
};

// The linear composite pass: flare over plate, into the viewing colour space.
struct OcioLinearComposite {
  gpu::ShaderModule shader;
  gpu::BindGroupLayout layout;
  gpu::PipelineLayout pipeline_layout;
  gpu::RenderPipeline pipeline;
  gpu::Sampler sampler;
  gpu::Buffer uniform;  // CompositeUniform, 64 bytes
};

// CompositeUniform as the composite pass reads it.
struct CompositeUniform {
  float settings[4] = {0, 0, 0, 0};  // plate shown above 0.5, mode, mix factor, unused
  float view_color_transform[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
};
static_assert(sizeof(CompositeUniform) == 64);

std::expected<OcioLinearComposite, OcioGpuError> create_ocio_linear_composite(gpu::Device& device);

// The composite's group of one frame: the flare and plate images, its sampler and uniform.
std::expected<gpu::BindGroup, OcioGpuError> create_ocio_composite_group(
    gpu::Device& device, const OcioLinearComposite& composite, const gpu::TextureView& flare,
    const gpu::TextureView& plate);

// Writes the frame's settings and matrix, then records the composite pass into `target`, which
// it overwrites whole (the target is not cleared first).
void encode_ocio_linear_composite_pass(gpu::Queue& queue, gpu::CommandEncoder& encoder,
                                       const OcioLinearComposite& composite,
                                       const gpu::BindGroup& group, const CompositeUniform& uniform,
                                       const gpu::TextureView& target);

struct OcioGpuState {
  OcioDisplayPipeline display;
  OcioLinearComposite composite;
};

// What the flare view's GPU resources hold for colour management.
struct OcioFlareResources {
  std::optional<OcioGpuState> ocio;
  std::optional<OcioRenderTarget> linear_composite_output;
  std::optional<OcioRenderTarget> display_output;
};

// Where the build runs: the device, and the flare view's resources behind the paint-callback
// map's lock. `rebuild_display_binding` re-creates the binding through which the flare view
// presents its output, under that lock, after the OCIO state is dropped.
struct OcioDisplayContext {
  gpu::Device device;
  gpu::Queue queue;
  std::shared_mutex* lock = nullptr;
  OcioFlareResources* resources = nullptr;
  std::function<void(OcioFlareResources&)> rebuild_display_binding;
  // The bridge call, replaceable for tests; by default create_ocio_gpu_program.
  std::function<std::expected<OcioGpuProgram, OcioError>(
      const std::filesystem::path&, std::string_view, std::string_view, std::string_view)>
      create_program;
};

// Builds or refreshes the OCIO GPU state; the error text on failure (the old state stays).
std::optional<std::string> build_ocio_pipeline(OcioDisplayContext& context,
                                               const std::filesystem::path& config_path,
                                               const std::string& source_color_space,
                                               const std::string& display, const std::string& view);

// Applies the current choices; true when a display program was built or refreshed (a path
// without a usable choice leaves `ocio_ready` as it was, but builds nothing).
bool refresh_ocio(OcioViewState& state, OcioDisplayContext& context);

// Drops the OCIO GPU state.
void clear_ocio_program(OcioDisplayContext& context);

// Saves the choices and the display transform into the session settings; the other settings
// keep what the file held.
void persist_ocio_session(const OcioViewState& state, const core::EnvLookup& env);

}  // namespace zelvik::gui::colour
