#pragma once
// The six optional input clips, fetched for every render as host textures.

#include "core/model/host_texture.hpp"
#include "ofx-plugin/ofx/host.hpp"

#include <cstdint>

namespace zelvik::ofx_plugin {

enum class TextureKind { Format, Drive, Iris, Dirtmap, Barrel, Occlusion };

struct ClipImageView {
  const void* data = nullptr;
  std::string pixel_depth;
  std::string components;
  int bounds[4] = {};
  std::int64_t row_bytes = 0;
};

// The most pixels a texture needs across and down; 0 is no limit.
struct TextureLimit {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The limit for a clip of `kind` in a render whose region of definition is rod_width x
// rod_height pixels: clips seen at the frame's pixels (format, drive, occlusion) need no more
// than the frame has; textures the renderer samples (iris, dirt map, barrel) keep more detail.
TextureLimit texture_limit(TextureKind kind, std::int64_t rod_width, std::int64_t rod_height);

// Copies one clip image into a texture (rows from the top), with every check. An image at least
// twice `limit` across or down is reduced while it is read, by the largest whole factor that
// keeps the limit's pixels, each texture pixel the mean of the finite pixels it covers, so
// memory follows the render and not the clip.
ofx::Result<core::HostTexture> image_to_texture(TextureKind kind, const ClipImageView& image,
                                                const core::HostTextureMapping& mapping,
                                                TextureLimit limit = {});

// scale s, aspect a and offset (ox, oy) of a texture group.
core::HostTextureMapping texture_mapping(double s, double a, double ox, double oy);

struct SourceTextures {
  core::HostTextureSet render;  // iris, dirt map and barrel only when switched on
  core::HostTextureSet editor;  // every clip that had an image
  double pixel_aspect = 1.0;    // the host's, checked positive and finite
};

ofx::Result<SourceTextures> fetch_source_clips(const ofx::CallContext& ctx, const void* instance,
                                               const int rod[4], double time, double scale_x,
                                               double scale_y);

}  // namespace zelvik::ofx_plugin
