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

// Copies one clip image into a texture (rows from the top), with every check.
ofx::Result<core::HostTexture> image_to_texture(TextureKind kind, const ClipImageView& image,
                                                const core::HostTextureMapping& mapping);

// scale s, aspect a and offset (ox, oy) of a texture group.
core::HostTextureMapping texture_mapping(double s, double a, double ox, double oy);

struct SourceTextures {
  core::HostTextureSet render;  // iris, dirt map and barrel only when switched on
  core::HostTextureSet editor;  // every clip that had an image
  double pixel_aspect = 1.0;     // the host's, checked positive and finite
};

ofx::Result<SourceTextures> fetch_source_clips(const ofx::CallContext& ctx, const void* instance,
                                               const int rod[4], double time, double scale_x,
                                               double scale_y);

}  // namespace zelvik::ofx_plugin
