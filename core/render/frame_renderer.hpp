#pragma once
// The frame renderer: the one place where frames are made. It owns the renderer's GPU state
// (pipelines, render targets, input textures, uploaded ghost geometry) and the ghost tracer, and
// works out once what every frame needs: the screen light's convention, the light's place and
// colour, the frame's effects, and the inputs of the trace and of the draw. The programs keep
// only their own concerns: the worker its requests, crops and timings; the editor its
// scheduling and results; the tools their arguments and files.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/model/ghost_setups.hpp"
#include "core/model/host_texture.hpp"
#include "core/model/lens_system.hpp"
#include "core/model/preset.hpp"
#include "core/model/render_settings.hpp"
#include "core/render/gpu_preview/gpu_preview.hpp"
#include "core/render/readback.hpp"
#include "core/sim/lens/validation.hpp"
#include "core/sim/mesh/ghost_mesh_batch.hpp"
#include "core/sim/tracer/ghost_tracer.hpp"
#include "platform/gpu/device.hpp"

namespace zelvik::core {

// Where a screen-space light's y is counted from. The renderer counts from the top of the
// frame; the documents of the plug-in and of the editor count from the bottom.
enum class ScreenLightOrigin : std::uint8_t { Top, Bottom };

enum class InputTexture : std::uint8_t { DirtMap, Iris, Barrel };

// Seconds spent in each stage of the frames rendered while measuring, summed.
struct FrameTimings {
  double set_up = 0;  // device and pipelines, input textures, target sizes
  double trace = 0;
  double draw = 0;
  double post_process = 0;
  double readback = 0;
  // The Standard renderer's GPU time per pass within `draw`, and what it traced (none when the
  // GPU cannot write timestamps).
  std::optional<GpuPreviewProfile> gpu_passes;
};

// A step of one light of a frame of several lights, reported for the caller's log.
enum class LightStep : std::uint8_t {
  Started,
  Traced,        // Legacy only: `traced` is the light's mesh
  SceneEncoded,  // `seconds` since the light started
  PostEncoded,   // `seconds` since its post-processing started
  Submitted,     // `seconds` the submission took
};
struct LightProgress {
  std::size_t index = 0;  // from 0
  std::size_t count = 0;
  LightStep step = LightStep::Started;
  double seconds = 0.0;
  const GhostMeshBatch* traced = nullptr;
};
using LightProgressSink = std::function<void(const LightProgress&)>;

// A frame's failure: the current lens could not be prepared for the Standard renderer, or the
// frame itself failed.
struct FrameError {
  enum class Kind : std::uint8_t { Scene, Render };
  Kind kind = Kind::Render;
  std::string message;
};

// One whole frame of the current scene, read back.
struct FrameRequest {
  RenderEngine engine = RenderEngine::Standard;
  const GhostSetups* ghosts = nullptr;  // expanded
  const LensSystem* lens_system = nullptr;
  SelectedGhost selected;
  // The Standard renderer's settings; none: those of the scene's render settings.
  std::optional<GpuPreviewSettings> standard;
  std::uint32_t width = 1;  // 0 counts as 1
  std::uint32_t height = 1;
};

// One of the editor's previews of the current scene. Its image stays in the output target.
struct PreviewRequest {
  std::span<const Element> elements;
  const GhostSetups* ghosts = nullptr;  // expanded
  SelectedGhost selected;
  GpuPreviewSettings standard;
};

struct PreviewError {
  enum class Kind : std::uint8_t {
    Failed,       // a pass or the render size
    Unavailable,  // the lens could not be prepared for the Standard renderer
    Overflow,     // the Standard renderer's output pages did not hold the frame
  };
  Kind kind = Kind::Failed;
  std::string message;
};

// The limits a render device is asked for: the defaults with the texture side, the storage
// binding and the buffer size raised to what the adapter offers, up to 16384 and 1 GiB (the
// Standard renderer's pages grow with the binding).
gpu::Limits render_device_limits(const gpu::Limits& adapter);

// A device for rendering on the first Vulkan 1.3 adapter, asked for render_device_limits, with
// its queue. The instance and the adapters are released before it returns; the device lives on.
struct RenderDevice {
  gpu::Device device;
  gpu::Queue queue;
};
std::expected<RenderDevice, std::string> open_render_device(std::string label);

// Fills what a Standard frame of `preset` computes on the CPU and keeps across frames (its
// ghosts' band factors and, given the frame's size, which of its ghosts have their bands split),
// as FrameRenderer::set_preset and render_frame would, without a device: a program can run it
// while it makes its device, and its first frame then finds it done. Does nothing for a Legacy
// preset or one whose lens or ghosts a frame would refuse (the frame says why).
void warm_standard_frame(const RenderPreset& preset, bool iris_texture_given,
                         std::uint32_t width = 0, std::uint32_t height = 0);

struct RenderPipelines;

class FrameRenderer {
 public:
  // Builds the pipelines on `device`.
  FrameRenderer(gpu::Device device, gpu::Queue queue);
  ~FrameRenderer();
  FrameRenderer(FrameRenderer&&) noexcept;
  FrameRenderer& operator=(FrameRenderer&&) noexcept;

  gpu::Device& device();
  gpu::Queue& queue();
  const GhostTracer& tracer() const;

  // ---- The scene: the lens, the render settings and the ghosts that the next frames draw.

  // Sets the tracer's inputs (and finds the lens's ghost paths); a screen light counted from
  // the bottom is turned into the renderer's convention here. `iris_texture_given`: an iris
  // image replaces the iris's shape in the trace. On failure the scene is left as it was.
  std::expected<void, TraceInputError> set_scene(std::span<const Element> elements,
                                                 const RenderSettings& settings,
                                                 ScreenLightOrigin origin, bool iris_texture_given);
  // The render settings of the scene, in the renderer's convention.
  const RenderSettings& scene_settings() const;
  // None when every stored ghost names a path of the scene's lens; otherwise fresh setups for
  // its paths.
  std::optional<GhostSetups> resolve_ghost_setups(const GhostSetups& setups);
  // The ghost list a frame draws: `setups` checked against the mesh bounds and expanded.
  std::expected<GhostSetups, std::string> expand_ghost_setups(
      const GhostSetups& setups, const std::optional<GhostIdentity>& selected,
      GhostVisibilityFilter filter) const;
  // A preset's whole scene as a render request takes it: the inputs set (the screen light as
  // the renderer counts it), the baked ghost setups checked against the lens's paths (stale
  // ones are refused, not replaced) and expanded with no filter and nothing selected.
  std::expected<GhostSetups, std::string> set_preset(const RenderPreset& preset,
                                                     bool iris_texture_given);

  // ---- Input textures, kept in the renderer's slots and uploaded only when they change.

  // An absent image clears the slot.
  std::expected<void, std::string> set_texture(InputTexture slot,
                                               const std::optional<HostTexture>& image);
  // The barrel slot with the built-in image.
  std::expected<void, std::string> set_default_barrel_texture();
  void clear_texture(InputTexture slot);
  // The three at once, as a request carries them: an absent barrel image is the built-in one.
  std::expected<void, std::string> set_textures(const std::optional<HostTexture>& iris,
                                                const std::optional<HostTexture>& dirt_map,
                                                const std::optional<HostTexture>& barrel);

  // ---- The Legacy renderer's geometry.

  // Traces the ghosts of the list on the CPU into the renderer's batch, or into `into`.
  std::expected<std::reference_wrapper<const GhostMeshBatch>, std::string> trace_ghosts(
      const GhostSetups& ghosts);
  std::expected<void, std::string> trace_ghosts(const GhostSetups& ghosts, GhostMeshBatch& into);
  // The same into `into`, asking `give_way` before each ghost is started: false once it answered
  // true (the ghosts under way finished, `into` left empty).
  std::expected<bool, std::string> trace_ghosts(const GhostSetups& ghosts, GhostMeshBatch& into,
                                                const std::function<bool()>& give_way);
  // Uploads `batch` as the geometry that Legacy frames draw.
  void upload_geometry(const GhostMeshBatch& batch);
  // The ghosts the frame of `request` draws: traced meshes (Legacy) or listed ghosts (Standard).
  std::size_t ghosts_drawn(const FrameRequest& request);

  // ---- Whole frames, read back.

  // Traces (Legacy: on the CPU, then uploads the mesh) and draws one frame of the scene's light.
  std::expected<RgbHalfImage, FrameError> render_frame(const FrameRequest& request);
  // A frame of several lights, each a preset of its own: the targets are sized once, each
  // light's finished image is added into the final target, which is read back once. Lights that
  // differ only in place, colour and strength share the lens's preparation, ghost list and trace
  // scene, whatever their light blurs; a light of no colour or strength is left out (it adds
  // exactly nothing). The lights of one scene and one light blur whose image passes after the
  // dark-pixel filter are linear (no highlight limit or diffraction filter) are summed into one
  // scene (with the dark-pixel filter, each light's scene filtered on its own first), which is
  // cropped once and given their starbursts and glows and their shared light blur together.
  std::expected<RgbHalfImage, std::string> render_lights(std::span<const RenderPreset> lights,
                                                         bool iris_texture_given,
                                                         std::uint32_t width, std::uint32_t height,
                                                         const LightProgressSink& progress = {});

  // ---- The editor's previews, left in the output target.

  // Sizes the targets for a W x H output (0 counts as 1).
  std::expected<void, std::string> resize(std::uint32_t width, std::uint32_t height);
  const gpu::Texture& output_texture() const;
  const gpu::TextureView& output_view() const;
  std::array<std::uint32_t, 2> output_size() const;

  // The padded scene a W x H preview draws (none when no target of that size can be made).
  std::optional<std::array<std::uint32_t, 2>> padded_size(std::uint32_t width,
                                                          std::uint32_t height) const;
  // Prepares the scene for the Standard renderer; false when its lens cannot be traced there.
  // A scene prepared since the last set_scene is kept: it is the scene of the current inputs.
  bool prepare_standard_scene();
  // Generates the starburst pattern of the scene's settings (with `elements`, the scene's lens)
  // and submits it without waiting, so that the next preview of those settings finds it made;
  // nothing is added to the output. False when the settings draw no starburst.
  std::expected<bool, std::string> prepare_starburst(std::span<const Element> elements);
  // The Standard renderer one ghost batch after the other, each added to the image of those
  // before and submitted on its own; `batch_done(last)` follows each batch and returns whether
  // to go on. Needs prepare_standard_scene first.
  std::expected<void, PreviewError> render_progressive_preview(
      const PreviewRequest& request, const std::function<bool(bool last)>& batch_done);
  // The whole preview in one submission: Legacy draws the uploaded geometry, Standard traces on
  // the GPU. `post_only`: the filtered scene of the last draw is still in place, only the image
  // passes run again.
  std::expected<void, PreviewError> render_settled_preview(const PreviewRequest& request,
                                                           RenderEngine engine, bool post_only);

  // ---- Measuring.

  // While set, the renderer waits for the GPU after each stage and submits each light's scene
  // draw on its own, so that `timings` splits the work; the pixels stay the same. With
  // timestamps the GPU tracer's passes are timed too. Null turns it off.
  void measure_stages(FrameTimings* timings);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zelvik::core
