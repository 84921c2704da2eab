#pragma once
// The flare view on the GPU: its resources (the displayed preview, the host's format plate, the
// placeholder that stands in for either, the view pipeline and its uniforms), the per-frame
// prepare step that runs the two OpenColorIO passes when the viewer uses them, and the paint
// step that places the image in the view. The editor shows the painted view as a toolkit
// image, so the paint step renders into a texture of the view's size.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/model/host_texture.hpp"
#include "gui/colour/ocio_display_state.hpp"
#include "gui/session/settings_file.hpp"
#include "platform/gpu/gpu.hpp"

namespace zelvik::gui::flare_view {

inline constexpr const char* kWorkerBridgeTarget = "zelvik_gui::app::worker_bridge";

// What the panel hands to the GPU side each frame.
struct FlareViewCallback {
  std::array<float, 9> view_matrix{1, 0, 0, 0, 1, 0, 0, 0, 1};  // row-major
  std::array<float, 2> pan{0, 0};
  std::array<float, 2> half_extent{5, 5};  // view units to the right edge and to the top edge
  std::array<float, 2> image_center{0, 0};
  std::array<float, 2> image_size{15, 15};
  std::array<float, 2> viewport_size{1, 1};  // points, each at least 1
  std::array<std::array<std::uint8_t, 4>, 3> background{};
  float format_mix = 0.5f;
  std::uint8_t format_blend = 0;  // 0 flare only, 1 plate, 2 mix, 3 add
  std::uint8_t plate = 0;         // the plate is shown
  DisplayTransform display_transform = DisplayTransform::Gamma22;
  bool operator==(const FlareViewCallback&) const = default;
};

inline constexpr std::size_t kGhostUniformBytes = 176;

// The display gamma of a transform: 0 for Raw and OCIO.
float display_gamma(DisplayTransform transform);

// The view uniform block of one frame.
std::array<std::byte, kGhostUniformBytes> ghost_uniform_bytes(const FlareViewCallback& callback,
                                                              bool target_is_srgb,
                                                              bool ocio_applied);

// The linear composite's uniform of one frame: plate settings and the viewing matrix.
colour::CompositeUniform composite_uniform(const FlareViewCallback& callback);

// Which path a frame takes and which image the view binds.
enum class FlareImageSource { Placeholder, Display, OcioOutput };

class FlareViewResources {
 public:
  // `image_format` is the format of the texture the view is painted into.
  static std::expected<std::shared_ptr<FlareViewResources>, std::string> create(
      gpu::Device device, gpu::TextureFormat image_format);

  // The texture the view shows (the preview, or the 1 x 1 placeholder); 0 sides count as 1.
  void set_display_texture(gpu::Texture texture, gpu::TextureView view, std::uint32_t width,
                           std::uint32_t height);
  // Makes the 1 x 1 transparent "zelvik_placeholder_texture" the displayed texture.
  void show_placeholder();
  // Uploads the host's format clip (none clears the plate). A clip that fails the checks
  // clears the plate too; the warning text is returned and logged.
  std::optional<std::string> upload_host_format_texture(
      const std::optional<core::HostTexture>& clip);
  // Rebuilds the view's binding from the current display and format slots.
  void rebuild_display_bind_group();

  // Writes the frame's uniforms and, on the OpenColorIO path, records its two passes.
  void prepare(const FlareViewCallback& callback, gpu::CommandEncoder& encoder);
  // Draws the view; nothing without a binding.
  void paint(gpu::RenderPass& pass) const;
  // prepare and paint into a texture of width x height (re-created as the size changes). The
  // image painted last is kept while nothing it shows changed: the same callback and size, the
  // same display and plate textures and contents (`display_content`), no OpenColorIO program
  // (that path paints every time).
  std::expected<gpu::TextureView, std::string> render_to_image(const FlareViewCallback& callback,
                                                               std::uint32_t width,
                                                               std::uint32_t height);
  // Names what the display texture holds: a new `generation` (a new engine image, which may
  // have been written into the texture already shown) has the next image painted again.
  void display_content(std::uint64_t generation);

  // Paints once with a preview-like texture and once with the placeholder into a small image,
  // then shows the placeholder with no image made. The software driver compiles a pipeline's
  // fragment program for each kind of texture it samples at its first draw, on its queue's
  // thread: run on the thread that prepares the view, those compiles are done before the first
  // frame that shows it.
  std::expected<void, std::string> warm_up();

  // The colour state's view of these resources (the OCIO program lives here).
  colour::OcioDisplayContext ocio_context();

  // A preview image is shown (not the placeholder).
  bool has_display_texture() const { return display_.has_value() && !display_is_placeholder_; }
  bool displays(const gpu::TextureView& view) const {
    return display_ && !display_is_placeholder_ && display_->view == view;
  }
  bool has_format_texture() const { return format_.has_value(); }
  std::optional<std::array<std::uint32_t, 2>> format_size() const;
  std::array<std::uint32_t, 2> display_size() const { return display_size_; }
  FlareImageSource last_source() const { return last_source_; }
  bool target_is_srgb() const { return target_is_srgb_; }
  const gpu::Texture& image_texture() const { return image_; }

 private:
  FlareViewResources() = default;
  struct Slot {
    gpu::Texture texture;
    gpu::TextureView view;
  };

  gpu::Device device_;
  gpu::Queue queue_;
  gpu::TextureFormat image_format_ = gpu::TextureFormat::Rgba8Unorm;
  bool target_is_srgb_ = false;
  gpu::ShaderModule module_;
  gpu::BindGroupLayout layout_;
  gpu::RenderPipeline pipeline_;
  gpu::Sampler sampler_;
  gpu::Buffer uniforms_;
  Slot fallback_;
  std::optional<Slot> display_;
  bool display_is_placeholder_ = false;
  std::array<std::uint32_t, 2> display_size_{1, 1};
  std::optional<Slot> format_;
  std::optional<gpu::BindGroup> bind_group_;
  FlareImageSource last_source_ = FlareImageSource::Placeholder;
  gpu::Texture image_;
  gpu::TextureView image_view_;
  // What the view samples changes generation with every new binding, display content and
  // colour program; the image was painted from `painted_`.
  std::uint64_t generation_ = 0;
  std::uint64_t display_content_ = 0;
  struct Painted {
    FlareViewCallback callback;
    std::uint32_t width = 0, height = 0;
    std::uint64_t generation = 0;
  };
  std::optional<Painted> painted_;
  // The OpenColorIO program and its off-screen targets, changed by the colour state under the lock.
  std::shared_mutex ocio_lock_;
  colour::OcioFlareResources ocio_;
};

}  // namespace zelvik::gui::flare_view
