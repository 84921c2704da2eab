/*
 * Turns a requested output size into padded scene geometry, fits the frame targets to it, and sets
 * up and records the pass that crops the scene into the output. The geometry is stored in r.frame
 * during a resize, and the uniform write later takes its crop margins from there, so the resize
 * has to come before the settings are written. Sizes are checked before the targets are touched
 * and problems come back as error strings, while a bind group that can't be created is fatal.
 */
#include "core/render/post_process.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/render/color_space.hpp"
#include "core/sim/fatal.hpp"

namespace zelvik::core {

std::uint32_t saturating_u32(float value) {
  // Written as a negated test so that NaN, for which value > 0 is false, also gives 0.
  if (!(value > 0.0f)) return 0;
  // 4294967296 is 2^32, the first float beyond the u32 range. Casting it or anything larger would
  // be undefined, so the result stops at 4294967295.
  if (value >= 4294967296.0f) return 4294967295u;
  return static_cast<std::uint32_t>(value);
}

std::expected<FrameGeometry, std::string> frame_geometry(std::uint32_t width, std::uint32_t height,
                                                         float s, std::uint32_t max_side) {
  // Padding can't shrink the scene: for s below 1 the max keeps the output size. With s = 1.5,
  // 1920x1080 becomes 2880x1620.
  const std::uint32_t pw =
      std::max(saturating_u32(std::ceil(static_cast<float>(width) * s)), width);
  const std::uint32_t ph =
      std::max(saturating_u32(std::ceil(static_cast<float>(height) * s)), height);
  const bool finite = std::isfinite(s);
  // The largest output side whose padded scene stays within the texture limit, found by dividing
  // the limit by the padding. A NaN or infinite padding gives 0 and is refused below; the
  // saturating conversions above still leave numbers fit for the message.
  const std::uint32_t cap =
      finite ? saturating_u32(std::floor(static_cast<float>(kMaxTextureSide) / std::fmax(s, 1.0f)))
             : 0;
  if (!finite || width > cap || height > cap) {
    return std::unexpected(fmt::format(
        "Render output {}x{} requires a padded {}x{} scene target, but Zelvik is capped at {}x{} "
        "textures. Maximum output dimension with scene padding {:.3f} is {}.",
        width, height, pw, ph, kMaxTextureSide, kMaxTextureSide, s, cap));
  }
  const auto device_text = [&](const char* label, std::uint32_t w, std::uint32_t h) {
    return fmt::format("{} requires {}x{}, but this GPU device is limited to {}x{}", label, w, h,
                       max_side, max_side);
  };
  if (pw > max_side || ph > max_side) {
    return std::unexpected(device_text("padded scene render target", pw, ph));
  }
  if (width > max_side || height > max_side) {
    return std::unexpected(device_text("output render target", width, height));
  }
  // The margins round down, so an odd surplus is split unevenly: width 5 with s = 1.5 pads to 8
  // and gets margin 1, leaving 2 columns on the other side.
  return FrameGeometry{width, height, pw, ph, (pw - width) / 2, (ph - height) / 2};
}

gpu::BindGroup create_post_process_bind_group(const RenderPipelines& r, gpu::Device& device) {
  auto group = device.create_bind_group(
      {"zelvik:post_process",
       r.post_process_layout,
       {{0, r.scene_target.view}, {1, gpu::BufferBinding{r.post_process_image_settings}}}});
  if (!group) fatal(fmt::format("post-process bind group: {}", group.error().message));
  return *group;
}

std::expected<void, std::string> resize_frame_targets(RenderPipelines& r, gpu::Device& device,
                                                      std::uint32_t width, std::uint32_t height) {
  auto geometry =
      frame_geometry(width, height, r.scene_padding, device.limits().max_texture_dimension_2d);
  if (!geometry) return std::unexpected(geometry.error());
  r.frame = *geometry;

  // Same-size frames keep their targets, so a steady sequence of frames allocates nothing.
  const gpu::Texture previous_scene = r.scene_target.texture;
  if (auto ok = ensure_render_target_size(r.scene_target, device, geometry->padded_width,
                                          geometry->padded_height);
      !ok) {
    return ok;
  }
  if (auto ok = ensure_render_target_size(r.output_target, device, width, height); !ok) return ok;
  if (auto ok = ensure_render_target_size(r.final_target, device, width, height); !ok) return ok;
  // The bind group refers to the scene target's view, so a replaced scene texture needs a new
  // group. The second test covers the case where no group has been made yet.
  if (r.scene_target.texture != previous_scene || !r.post_process_bind_group) {
    r.post_process_bind_group = create_post_process_bind_group(r, device);
  }
  if (auto ok = ensure_render_target_size(r.dark_pixel_target, device, geometry->padded_width,
                                          geometry->padded_height);
      !ok) {
    return ok;
  }
  return ensure_render_target_size(r.light_blur_target, device, width, height);
}

PostProcessImageSettings post_process_image_settings(const ImageSettings& image,
                                                     WorkingColorSpace space,
                                                     const FrameGeometry& frame) {
  PostProcessImageSettings s;
  // Exposure acts as a squared control: 0.1 gives a factor of 1, and 0.5 gives 25.
  s.exposure = image.exposure * image.exposure * 100.0f;
  s.clamping = image.clamping;
  s.highlight_limit_enabled = image.highlight_limit_enabled ? 1 : 0;
  s.margin_x = frame.margin_x;
  s.margin_y = frame.margin_y;
  s.xyz_to_rgb = color_rows(xyz_to_rgb_matrix(space));
  return s;
}

void write_post_process_image_settings(RenderPipelines& r, gpu::Queue& queue,
                                       const ImageSettings& image, WorkingColorSpace space) {
  // Takes the margins from r.frame, so it must run after the resize for this frame.
  const PostProcessImageSettings s = post_process_image_settings(image, space, r.frame);
  queue.write_buffer(r.post_process_image_settings, 0, record_bytes(s));
}

void record_post_process_pass(RenderPipelines& r, gpu::CommandEncoder& encoder) {
  // The two triangles write every texel of the output: nothing to clear.
  gpu::RenderPass pass = encoder.begin_render_pass(
      {"zelvik_post_process",
       {{r.output_target.view, gpu::LoadOp::Load, gpu::StoreOp::Store, {}}}});
  pass.set_pipeline(r.post_process_pipeline);
  pass.set_bind_group(0, r.post_process_bind_group);
  pass.draw(6, 1);
  pass.end();
}

}  // namespace zelvik::core
