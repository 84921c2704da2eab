#pragma once
// Draws the GUI toolkit's triangles with the GPU layer: the font atlas, clip rectangles, vertex
// offsets and textures of our own (thumbnails, icons, views) named by texture ids.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/gpu/gpu.hpp"

struct ImDrawData;
struct ImFontAtlas;

namespace zelvik::gui::ui {

class ImGuiRenderer {
 public:
  // The label of the command buffer that draws a frame.
  static constexpr std::string_view kFrameLabel = "gui frame";

  static std::expected<std::unique_ptr<ImGuiRenderer>, std::string> create(
      gpu::Device device, gpu::TextureFormat target_format);

  // Uploads the atlas's pixels and makes it the font texture; call after every rebuild.
  std::expected<void, std::string> upload_font_atlas(ImFontAtlas& atlas);

  // Uploads RGBA pixels (8 bits a channel, rows top to bottom) as a texture to draw.
  std::expected<gpu::TextureView, std::string> upload_rgba(const std::string& label,
                                                           std::uint32_t width,
                                                           std::uint32_t height,
                                                           const std::vector<std::uint8_t>& pixels);

  // The texture id that draws `view` (linear filtering). Ids stay valid while the view is drawn
  // at least once every other frame.
  void* texture_id(const gpu::TextureView& view);

  // Draws one small triangle sampling a texture of each format in `formats`, with sides that
  // are powers of two and with sides that are not, into a small target of the window's format, and
  // submits the draws without waiting. The software driver makes a program of the frame's
  // pipeline for each kind of texture the first time it samples one: this lets a thread other
  // than the window's make them ahead (the textures the views will show), so that the frame
  // that first shows such a texture does not wait for the driver's compile. Safe beside the
  // window's frames: it touches none of the frames' buffers or textures.
  std::expected<void, std::string> warm_up_sampling(std::span<const gpu::TextureFormat> formats);

  // Records the frame into `target`, cleared to `clear` first, and submits it.
  void render(const ImDrawData& draw_data, const gpu::TextureView& target, gpu::Color clear);

  const gpu::Device& device() const { return device_; }

 private:
  struct DrawTexture {
    gpu::TextureView view;
    gpu::BindGroup group;
    bool used = true;
  };
  ImGuiRenderer() = default;
  std::expected<gpu::BindGroup, std::string> bind_texture(const gpu::TextureView& view);
  void ensure_buffer(gpu::Buffer& buffer, uint64_t size, gpu::BufferUsage usage, const char* label);

  gpu::Device device_;
  gpu::Queue queue_;
  gpu::TextureFormat target_format_ = gpu::TextureFormat::Bgra8Unorm;
  gpu::RenderPipeline pipeline_;
  gpu::BindGroupLayout frame_layout_;
  gpu::BindGroupLayout texture_layout_;
  gpu::Sampler sampler_;
  gpu::Buffer uniforms_;
  gpu::BindGroup frame_group_;
  gpu::Buffer vertices_;
  gpu::Buffer indices_;
  std::unique_ptr<DrawTexture> font_;
  std::unordered_map<const void*, std::unique_ptr<DrawTexture>> textures_;
  std::vector<std::byte> staging_;
};

}  // namespace zelvik::gui::ui
