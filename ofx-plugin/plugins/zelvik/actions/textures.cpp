/*
 * Fetches the effect's source clips from the host and copies them into textures.
 * fetch_source_clips works out the project frame in scaled pixels, reads three parameter groups,
 * then walks a slot table and calls clip_to_texture for each clip. That helper holds the host
 * image while image_to_texture checks its format and copies it, top row first and four floats per
 * pixel, going through reduce_rows when it's much larger than the limit. A clip without an image
 * is left out; other failures end the whole fetch. Textures of disabled groups reach the editor
 * set but not the render set.
 */
#include "ofx-plugin/plugins/zelvik/actions/textures.hpp"

#include "ofx-plugin/plugins/zelvik/log.hpp"
#include "ofx-plugin/plugins/zelvik/params.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace zelvik::ofx_plugin {
namespace {

constexpr std::string_view kTexturesTarget = "zelvik_ofx::plugins::zelvik::actions::textures";

// A kind's numeric value indexes the table, so the words must stay in TextureKind's order.
const char* kind_text(TextureKind kind) {
  static constexpr const char* texts[] = {"Format",  "Drive",  "Iris",
                                          "Dirtmap", "Barrel", "Occlusion"};
  return texts[static_cast<int>(kind)];
}

constexpr std::uint64_t kMaxTextureValues = std::uint64_t{1} << 32;

// The project's area in the pixel coordinates of the image bounds, that is, with render scale and
// pixel aspect applied.
struct ProjectFrame {
  double x0, y0, x1, y1;
};

bool positive_finite(double v) {
  return std::isfinite(v) && v > 0.0;
}

ofx::Result<const OfxPropertySuiteV1*> props(const ofx::CallContext& ctx) {
  auto suite = ofx::property_suite(ctx);
  if (!suite) return std::unexpected(std::move(suite.error()));
  return *suite;
}

// A property the host may not answer: absent then.
std::optional<std::array<double, 2>> optional_doubles(const ofx::CallContext& ctx,
                                                      OfxPropertySetHandle set, const char* name,
                                                      int count) {
  auto suite = props(ctx);
  if (!suite || (*suite)->propGetDoubleN == nullptr) return std::nullopt;
  std::array<double, 2> values{};
  if ((*suite)->propGetDoubleN(set, name, count, values.data()) != kOfxStatOK) return std::nullopt;
  return values;
}

ofx::Result<> get_ints(const ofx::CallContext& ctx, OfxPropertySetHandle set, const char* name,
                       int count, int* out) {
  auto suite = props(ctx);
  if (!suite) return std::unexpected(std::move(suite.error()));
  if ((*suite)->propGetIntN == nullptr) return ofx::missing_suite_error("property");
  return ofx::check((*suite)->propGetIntN(set, name, count, out));
}

struct TextureGroup {
  bool enabled = false;
  core::HostTextureMapping mapping;
};

// Reads all four parameters at the given time, even for a disabled group, because the editor set
// still needs its mapping.
ofx::Result<TextureGroup> read_group(const ofx::CallContext& ctx, OfxParamSetHandle params,
                                     OfxTime time, ParamId enabled, ParamId scale, ParamId aspect,
                                     ParamId offset) {
  int on = 0;
  double s = 1, a = 1, ox = 0, oy = 0;
  ZELVIK_TRY(get_param_at_time(ctx, params, enabled, 0, time, &on));
  ZELVIK_TRY(get_param_at_time(ctx, params, scale, 0, time, &s));
  ZELVIK_TRY(get_param_at_time(ctx, params, aspect, 0, time, &a));
  ZELVIK_TRY(get_param_at_time(ctx, params, offset, 0, time, &ox, &oy));
  return TextureGroup{on != 0, texture_mapping(s, a, ox, oy)};
}

// Holds an image from clipGetImage and gives it back on every way out of clip_to_texture, errors
// included. Copying is disabled because a second owner would release the handle twice. The host's
// pixel pointer is valid just until the release, so pixels must be copied out before then.
class ReleasedImage {
 public:
  ReleasedImage(const OfxImageEffectSuiteV1* suite, OfxPropertySetHandle image)
      : suite_(suite), image_(image) {}
  ReleasedImage(const ReleasedImage&) = delete;
  ReleasedImage& operator=(const ReleasedImage&) = delete;
  ~ReleasedImage() { suite_->clipReleaseImage(image_); }
  OfxPropertySetHandle get() const { return image_; }

 private:
  const OfxImageEffectSuiteV1* suite_;
  OfxPropertySetHandle image_;
};

// Has three outcomes: a texture, an empty optional when the host gives no image at this time, or
// an error for everything else that goes wrong.
ofx::Result<std::optional<core::HostTexture>> clip_to_texture(
    const ofx::CallContext& ctx, const void* instance, const char* name, TextureKind kind,
    core::HostTextureMapping mapping, const ProjectFrame* frame, double time, TextureLimit limit) {
  auto suite = ofx::image_effect_suite(ctx);
  if (!suite) return std::unexpected(std::move(suite.error()));
  const OfxImageEffectSuiteV1* effects = *suite;
  if (effects->clipGetHandle == nullptr || effects->clipGetImage == nullptr ||
      effects->clipReleaseImage == nullptr) {
    return ofx::missing_suite_error("image effect");
  }
  auto* effect = static_cast<OfxImageEffectHandle>(const_cast<void*>(instance));
  OfxImageClipHandle clip = nullptr;
  ZELVIK_TRY(ofx::check(effects->clipGetHandle(effect, name, &clip, nullptr)));
  OfxPropertySetHandle handle = nullptr;
  const OfxStatus status = effects->clipGetImage(clip, time, nullptr, &handle);
  if (status != kOfxStatOK || handle == nullptr) {
    log(LogLevel::Debug, kTexturesTarget,
        "Optional input texture clip {} is not available at time {}: {}", name, time,
        ofx::status_name(status));
    return std::optional<core::HostTexture>{};
  }
  const ReleasedImage image(effects, handle);
  ClipImageView view;
  ZELVIK_TRY(get_ints(ctx, image.get(), kOfxImagePropBounds, 4, view.bounds));
  // Builds the mapping from a position in the project frame to one in the image, as
  // occlusion_visibility applies it. With a frame of 0 to 1920 and image bounds of 480 to 1440,
  // scale is 1920 / 960 = 2 and offset is -480 / 960 = -0.5, so 0.5 stays 0.5, while 0.1 becomes
  // -0.3, outside the image.
  if (frame != nullptr) {
    const double w = std::max(std::int64_t{view.bounds[2]} - view.bounds[0], std::int64_t{1});
    const double h = std::max(std::int64_t{view.bounds[3]} - view.bounds[1], std::int64_t{1});
    mapping.scale_x = static_cast<float>((frame->x1 - frame->x0) / w);
    mapping.scale_y = static_cast<float>((frame->y1 - frame->y0) / h);
    mapping.offset_x = static_cast<float>((frame->x0 - view.bounds[0]) / w);
    mapping.offset_y = static_cast<float>((frame->y0 - view.bounds[1]) / h);
    log(LogLevel::Debug, kTexturesTarget,
        "Occlusion input: project pixel frame=({}, {})-({}, {}), image bounds=({}, {})-({}, {}), "
        "mapping=(scale {}, {}, offset {}, {})",
        frame->x0, frame->y0, frame->x1, frame->y1, view.bounds[0], view.bounds[1], view.bounds[2],
        view.bounds[3], mapping.scale_x, mapping.scale_y, mapping.offset_x, mapping.offset_y);
  }
  auto data = ofx::get_pointer(ctx, image.get(), kOfxImagePropData, 0);
  if (!data) return std::unexpected(std::move(data.error()));
  view.data = *data;
  if (view.data == nullptr) {
    return ofx::failed_error(fmt::format("{} input texture has no pixel data", kind_text(kind)));
  }
  auto depth = ofx::get_string(ctx, image.get(), kOfxImageEffectPropPixelDepth, 0);
  if (!depth) return std::unexpected(std::move(depth.error()));
  view.pixel_depth = std::move(*depth);
  auto components = ofx::get_string(ctx, image.get(), kOfxImageEffectPropComponents, 0);
  if (!components) return std::unexpected(std::move(components.error()));
  view.components = std::move(*components);
  const bool empty = view.bounds[2] == view.bounds[0] || view.bounds[3] == view.bounds[1];
  // Row bytes are asked for just when there are rows to read; image_to_texture rejects negative
  // sizes and returns early on empty ones before it looks at the stride.
  if (!empty && view.bounds[2] > view.bounds[0] && view.bounds[3] > view.bounds[1]) {
    auto row_bytes = ofx::get_int(ctx, image.get(), kOfxImagePropRowBytes, 0);
    if (!row_bytes) return std::unexpected(std::move(row_bytes.error()));
    view.row_bytes = *row_bytes;
  }
  auto texture = image_to_texture(kind, view, mapping, limit);
  if (!texture) return std::unexpected(std::move(texture.error()));
  return std::optional<core::HostTexture>(std::move(*texture));
}

}  // namespace

// Scales about the centre: a position is sampled at position * scale + offset, and 0.5 maps to
// itself when ox and oy are 0. With s = 2 and a = 1, scale is 0.5 and offset 0.5 - 0.25 = 0.25, so
// 0 to 1 samples 0.25 to 0.75 and the texture looks twice as large.
core::HostTextureMapping texture_mapping(double s, double a, double ox, double oy) {
  core::HostTextureMapping m;
  m.scale_x = static_cast<float>(1.0 / (a * s));
  m.scale_y = static_cast<float>(1.0 / s);
  m.offset_x = static_cast<float>(ox + 0.5 - 0.5 * double{m.scale_x});
  m.offset_y = static_cast<float>(oy + 0.5 - 0.5 * double{m.scale_y});
  return m;
}

// Gives the side lengths that image_to_texture turns into whole reduction factors. For a 1280 by
// 720 region an iris texture gets 2048 by 2048, a drive texture 1280 by 720.
TextureLimit texture_limit(TextureKind kind, std::int64_t rod_width, std::int64_t rod_height) {
  // Sampled textures keep at least this much detail whatever the frame's size.
  constexpr std::int64_t kSampledTextureDetail = 2048;
  const bool sampled =
      kind == TextureKind::Iris || kind == TextureKind::Dirtmap || kind == TextureKind::Barrel;
  const std::int64_t floor = sampled ? kSampledTextureDetail : 1;
  auto side = [&](std::int64_t pixels) {
    // A floor of at least 1 matters for an empty region, since image_to_texture takes a limit of 0
    // as no limit.
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(pixels, floor, 1 << 30));
  };
  return {side(rod_width), side(rod_height)};
}

namespace {

// The image read k_x by k_y pixels at a time; each texture pixel is the mean of the finite
// pixels of its block, NaN when it has none (every user of a texture treats NaN as no data).
void reduce_rows(const unsigned char* base, std::int64_t row_bytes, std::int64_t width,
                 std::int64_t height, int components, std::int64_t kx, std::int64_t ky,
                 core::HostTexture& texture) {
  const std::int64_t out_w = texture.width, out_h = texture.height;
  std::vector<double> sums(static_cast<std::size_t>(out_w) * 4);
  std::vector<std::uint32_t> counts(static_cast<std::size_t>(out_w));
  float* out = texture.pixels.data();
  for (std::int64_t oy = 0; oy < out_h; ++oy) {
    std::fill(sums.begin(), sums.end(), 0.0);
    std::fill(counts.begin(), counts.end(), 0u);
    // k counts rows from the top; the last block is shorter when ky doesn't divide the height.
    for (std::int64_t k = oy * ky; k < std::min(height, (oy + 1) * ky); ++k) {
      // The host's data pointer is at the bottom row, so counting down from height - 1 puts the
      // top row first. row_bytes is signed, so a negative stride works as well.
      const auto* row = reinterpret_cast<const float*>(base + (height - 1 - k) * row_bytes);
      for (std::int64_t x = 0; x < width; ++x) {
        float p[4];
        if (components == 4) {
          std::memcpy(p, row + x * 4, sizeof p);
        } else {
          p[0] = p[1] = p[2] = p[3] = row[x];
        }
        // One non-finite channel drops the whole pixel, so the four means rest on the same pixels.
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]) ||
            !std::isfinite(p[3])) {
          continue;
        }
        const auto column = static_cast<std::size_t>(x / kx);
        for (int c = 0; c < 4; ++c) sums[column * 4 + c] += p[c];
        ++counts[column];
      }
    }
    // Dividing by the pixels counted, not by kx * ky, keeps partial edge blocks and blocks with
    // gaps from darkening. At a width of 10 and kx = 3, columns 0 to 2 take three pixels per row
    // and column 3 takes one.
    for (std::size_t column = 0; column < counts.size(); ++column) {
      for (int c = 0; c < 4; ++c) {
        *out++ = counts[column] == 0 ? std::numeric_limits<float>::quiet_NaN()
                                     : static_cast<float>(sums[column * 4 + c] / counts[column]);
      }
    }
  }
}

}  // namespace

// Checks format and size before touching pixels, so a wrong depth or component set gives an error
// rather than misread memory. The result is its own copy and doesn't depend on the host image.
ofx::Result<core::HostTexture> image_to_texture(TextureKind kind, const ClipImageView& image,
                                                const core::HostTextureMapping& mapping,
                                                TextureLimit limit) {
  const char* text = kind_text(kind);
  if (image.data == nullptr) {
    return ofx::failed_error(fmt::format("{} input texture has no pixel data", text));
  }
  if (image.pixel_depth != kOfxBitDepthFloat) {
    return ofx::failed_error(
        fmt::format("{} input texture uses unsupported pixel depth {}", text, image.pixel_depth));
  }
  int components = 0;
  if (image.components == kOfxImageComponentRGBA) {
    components = 4;
  } else if (image.components == kOfxImageComponentAlpha) {
    components = 1;
  } else {
    return ofx::failed_error(
        fmt::format("{} input texture uses unsupported components {}", text, image.components));
  }
  const std::int64_t width = std::int64_t{image.bounds[2]} - image.bounds[0];
  const std::int64_t height = std::int64_t{image.bounds[3]} - image.bounds[1];
  if (width < 0) return ofx::failed_error(fmt::format("{} input texture has negative width", text));
  if (height < 0) {
    return ofx::failed_error(fmt::format("{} input texture has negative height", text));
  }
  core::HostTexture texture;
  texture.mapping = mapping;
  if (width == 0 || height == 0) return texture;
  const std::uint64_t expected = static_cast<std::uint64_t>(width) * components * 4;
  // The stride may be negative for images stored top row first; its size must still cover a row of
  // floats, such as 1920 * 4 * 4 = 30720 bytes for RGBA.
  const std::uint64_t magnitude = static_cast<std::uint64_t>(std::llabs(image.row_bytes));
  if (magnitude < expected) {
    return ofx::failed_error(fmt::format("{} input texture row bytes {} smaller than expected {}",
                                         text, image.row_bytes, expected));
  }
  // Whole factors that leave at least the limit's pixels: never coarser than the render.
  const auto factor = [](std::int64_t size, std::uint32_t most) -> std::int64_t {
    // Rounds down, so a larger image keeps at least the limit and less than twice as much: against
    // 1920, 5000 gives 2 and leaves 2500, while 3839 gives 1 and isn't reduced.
    return most == 0 ? 1 : std::max<std::int64_t>(1, size / most);
  };
  const std::int64_t kx = factor(width, limit.width), ky = factor(height, limit.height);
  const std::int64_t out_w = (width + kx - 1) / kx, out_h = (height + ky - 1) / ky;
  const std::uint64_t values =
      static_cast<std::uint64_t>(out_w) * static_cast<std::uint64_t>(out_h);
  if (values > kMaxTextureValues / 4) {
    return ofx::failed_error(fmt::format("{} input texture is too large", text));
  }
  texture.width = static_cast<std::uint32_t>(out_w);
  texture.height = static_cast<std::uint32_t>(out_h);
  texture.pixels.resize(values * 4);
  const auto* base = static_cast<const unsigned char*>(image.data);
  // One reduced axis is enough to take this path. The plain copy below keeps non-finite values as
  // they are, whereas averaging leaves them out.
  if (kx > 1 || ky > 1) {
    log(LogLevel::Debug, kTexturesTarget, "{} input texture {}x{} read as {}x{}", text, width,
        height, out_w, out_h);
    reduce_rows(base, image.row_bytes, width, height, components, kx, ky, texture);
    return texture;
  }
  float* out = texture.pixels.data();
  for (std::int64_t k = 0; k < height; ++k) {
    const auto* row = reinterpret_cast<const float*>(base + (height - 1 - k) * image.row_bytes);
    if (components == 4) {
      // Sixteen bytes are four floats; padding past the row's width is skipped because row is
      // worked out afresh from the stride.
      std::memcpy(out, row, static_cast<std::size_t>(width) * 16);
      out += width * 4;
    } else {
      // Alpha goes into all four channels, so an RGB mean such as the one in occlusion_visibility
      // equals the alpha value.
      for (std::int64_t x = 0; x < width; ++x) {
        *out++ = row[x];
        *out++ = row[x];
        *out++ = row[x];
        *out++ = row[x];
      }
    }
  }
  return texture;
}

ofx::Result<SourceTextures> fetch_source_clips(const ofx::CallContext& ctx, const void* instance,
                                               const int rod[4], double time, double sx,
                                               double sy) {
  auto effect_props = ofx::effect_property_set(ctx, instance);
  if (!effect_props) return std::unexpected(std::move(effect_props.error()));
  double aspect = 1.0;
  if (auto value =
          optional_doubles(ctx, *effect_props, kOfxImageEffectPropProjectPixelAspectRatio, 1)) {
    aspect = (*value)[0];
  }
  // All three can serve as divisors below, so zero or NaN would spoil the frame.
  if (!positive_finite(aspect) || !positive_finite(sx) || !positive_finite(sy)) {
    return ofx::failed_error("Occlusion requires positive finite pixel aspect and render scale");
  }
  const double rw = double(std::int64_t{rod[2]} - rod[0]);
  const double rh = double(std::int64_t{rod[3]} - rod[1]);
  // Project size and offset are in canonical units; multiplying by render scale and dividing by
  // aspect gives pixels. The fallback goes the other way so that the frame lands on the rod: a
  // width of 960 at sx = 0.5 and aspect 2 becomes 3840, and then 3840 * 0.5 / 2 = 960 again. Each
  // property falls back by itself.
  auto size = optional_doubles(ctx, *effect_props, kOfxImageEffectPropProjectSize, 2)
                  .value_or(std::array<double, 2>{rw * aspect / sx, rh / sy});
  auto offset = optional_doubles(ctx, *effect_props, kOfxImageEffectPropProjectOffset, 2)
                    .value_or(std::array<double, 2>{rod[0] * aspect / sx, rod[1] / sy});
  const ProjectFrame frame{offset[0] * sx / aspect, offset[1] * sy,
                           (offset[0] + size[0]) * sx / aspect, (offset[1] + size[1]) * sy};
  if (!std::isfinite(frame.x0) || !std::isfinite(frame.y0) || !std::isfinite(frame.x1) ||
      !std::isfinite(frame.y1) || !(frame.x1 > frame.x0) || !(frame.y1 > frame.y0)) {
    return ofx::failed_error("Occlusion requires a positive finite project frame");
  }
  auto params = ofx::effect_param_set(ctx, instance);
  if (!params) return std::unexpected(std::move(params.error()));
  auto iris =
      read_group(ctx, *params, time, ParamId::ApertureTextureEnabled, ParamId::ApertureTextureScale,
                 ParamId::ApertureTextureAspect, ParamId::ApertureTextureOffset);
  if (!iris) return std::unexpected(std::move(iris.error()));
  auto dirt = read_group(ctx, *params, time, ParamId::DirtTextureEnabled, ParamId::DirtTextureScale,
                         ParamId::DirtTextureAspect, ParamId::DirtTextureOffset);
  if (!dirt) return std::unexpected(std::move(dirt.error()));
  auto barrel =
      read_group(ctx, *params, time, ParamId::BarrelTextureEnabled, ParamId::BarrelTextureScale,
                 ParamId::BarrelTextureAspect, ParamId::BarrelTextureOffset);
  if (!barrel) return std::unexpected(std::move(barrel.error()));

  const core::HostTextureMapping identity;
  SourceTextures out;
  out.pixel_aspect = aspect;
  struct Slot {
    const char* name;
    TextureKind kind;
    core::HostTextureMapping mapping;
    // False keeps the texture out of the render set; the editor set still gets it.
    bool render;
    std::optional<core::HostTexture> core::HostTextureSet::*member;
  };
  const Slot slots[] = {
      {"format", TextureKind::Format, identity, true, &core::HostTextureSet::format_texture},
      {"drive", TextureKind::Drive, identity, true, &core::HostTextureSet::drive_texture},
      {"iris", TextureKind::Iris, iris->mapping, iris->enabled,
       &core::HostTextureSet::iris_texture},
      {"dirtmap", TextureKind::Dirtmap, dirt->mapping, dirt->enabled,
       &core::HostTextureSet::dirtmap_texture},
      {"barrel", TextureKind::Barrel, barrel->mapping, barrel->enabled,
       &core::HostTextureSet::barrel_texture},
      {"occlusion", TextureKind::Occlusion, identity, true,
       &core::HostTextureSet::occlusion_texture},
  };
  // The occlusion slot alone passes the frame, from which clip_to_texture computes a mapping that
  // replaces the listed one.
  for (const Slot& slot : slots) {
    auto texture = clip_to_texture(
        ctx, instance, slot.name, slot.kind, slot.mapping,
        slot.kind == TextureKind::Occlusion ? &frame : nullptr, time,
        texture_limit(slot.kind, std::int64_t{rod[2]} - rod[0], std::int64_t{rod[3]} - rod[1]));
    if (!texture) return std::unexpected(std::move(texture.error()));
    if (!*texture) continue;
    // The copy must come first, as the next line moves the texture away.
    if (slot.render) out.render.*slot.member = **texture;
    out.editor.*slot.member = std::move(*texture);
  }
  return out;
}

}  // namespace zelvik::ofx_plugin
