/*
 * Paints a preview image and an optional host plate into a texture of the view's size, through one
 * pipeline with four bindings. Setters swap what is shown, then rebuild the bind group and raise a
 * generation counter. render_to_image compares that counter, the callback and the size with its
 * last painted frame, and either returns the kept image or calls prepare and then paint on one
 * encoder. prepare chooses between sampling the preview directly and sampling the output of two
 * OpenColorIO passes, and writes the uniforms to match. A slot that is empty is bound to a 1 x 1
 * transparent texture, so the layout can be filled.
 */
#include "gui/widgets/flare_view/flare_view_gpu.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <span>

#include "core/render/input_textures.hpp"
#include "core/util/log.hpp"
#include "flare_view_shaders.hpp"
#include "gui/colour/ocio_compiler.hpp"

namespace zelvik::gui::flare_view {

namespace {

std::string err(const gpu::GpuError& e) {
  return e.message;
}

// Whether a colour target stores sRGB-encoded values (the hardware encodes on write). Every
// format is named, so a new one is decided here when it is added.
bool is_srgb_format(gpu::TextureFormat format) {
  switch (format) {
    case gpu::TextureFormat::Bgra8UnormSrgb:
      return true;
    case gpu::TextureFormat::Rgba8Unorm:
    case gpu::TextureFormat::Rgba16Float:
    case gpu::TextureFormat::Rgba32Float:
    case gpu::TextureFormat::Bgra8Unorm:
    case gpu::TextureFormat::R32Uint:
      return false;
  }
  return false;
}

// Copies the float's raw bytes to a byte offset. Nothing checks the range: the caller keeps offset
// + 4 within kGhostUniformBytes.
void put(std::array<std::byte, kGhostUniformBytes>& out, std::size_t offset, float v) {
  std::memcpy(out.data() + offset, &v, sizeof v);
}

float clamp01(float v) {
  return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}  // NaN becomes 0

}  // namespace

// An Ocio frame that falls back to the raw path gets 0 here too, so its uniforms carry the same
// gamma as Raw.
float display_gamma(DisplayTransform transform) {
  switch (transform) {
    case DisplayTransform::Gamma22:
      return 2.2f;
    case DisplayTransform::Gamma24:
      return 2.4f;
    case DisplayTransform::Gamma26:
      return 2.6f;
    case DisplayTransform::Raw:
    case DisplayTransform::Ocio:
      return 0.0f;
  }
  return 0.0f;
}

// Packs the block by fixed byte offsets, which have to agree with the shader's own declaration.
// The array starts zeroed, so the gaps left between groups (40 to 47, 108 to 111, 124 to 127) and
// the fourth float of each matrix row stay 0. The last float written ends at byte 172 of 176.
std::array<std::byte, kGhostUniformBytes> ghost_uniform_bytes(const FlareViewCallback& cb,
                                                              bool target_is_srgb,
                                                              bool ocio_applied) {
  std::array<std::byte, kGhostUniformBytes> out{};
  put(out, 0, cb.pan[0]);
  put(out, 4, cb.pan[1]);
  put(out, 8, cb.half_extent[0]);
  put(out, 12, cb.half_extent[1]);
  put(out, 16, cb.image_center[0]);
  put(out, 20, cb.image_center[1]);
  // The block holds half sizes, measured from the image centre: the default width of 15 is stored
  // as 7.5.
  put(out, 24, cb.image_size[0] * 0.5f);
  put(out, 28, cb.image_size[1] * 0.5f);
  put(out, 32, std::max(cb.viewport_size[0], 1.0f));
  put(out, 36, std::max(cb.viewport_size[1], 1.0f));
  // Three colours of four floats, 16 bytes each, from bytes to 0..1. The last one (c = 2, i = 3)
  // lands at 48 + 32 + 12 = 92, just before the plate flag at 96.
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t i = 0; i < 4; ++i)
      put(out, 48 + 16 * c + 4 * i, float(cb.background[c][i]) / 255.0f);
  }
  put(out, 96, cb.plate != 0 ? 1.0f : 0.0f);
  // Blend modes above 3 are treated as 3, so 7 is written as 3.0.
  put(out, 100, float(std::min<std::uint8_t>(cb.format_blend, 3)));
  put(out, 104, clamp01(cb.format_mix));
  put(out, 112, display_gamma(cb.display_transform));
  put(out, 116, target_is_srgb ? 1.0f : 0.0f);
  put(out, 120, ocio_applied ? 1.0f : 0.0f);
  // Rows are 16 bytes apart although they hold three floats: view_matrix[5] (row 1, column 2) goes
  // to 128 + 16 + 8 = 152.
  for (std::size_t row = 0; row < 3; ++row) {
    for (std::size_t col = 0; col < 3; ++col)
      put(out, 128 + 16 * row + 4 * col, cb.view_matrix[row * 3 + col]);
  }
  return out;
}

// Applies the same limits to the plate flag, blend mode and mix as ghost_uniform_bytes, so both
// paths read the settings alike. The fourth column pads each matrix row and is 0.
colour::CompositeUniform composite_uniform(const FlareViewCallback& cb) {
  colour::CompositeUniform u;
  u.settings[0] = cb.plate != 0 ? 1.0f : 0.0f;
  u.settings[1] = float(std::min<std::uint8_t>(cb.format_blend, 3));
  u.settings[2] = clamp01(cb.format_mix);
  u.settings[3] = 0.0f;
  for (std::size_t row = 0; row < 3; ++row) {
    for (std::size_t col = 0; col < 3; ++col)
      u.view_color_transform[row][col] = cb.view_matrix[row * 3 + col];
    u.view_color_transform[row][3] = 0.0f;
  }
  return u;
}

// Builds the fixed resources in dependency order and returns the message of the first step that
// fails; what was made until then is released with `r`.
std::expected<std::shared_ptr<FlareViewResources>, std::string> FlareViewResources::create(
    gpu::Device device, gpu::TextureFormat image_format) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<FlareViewResources> r(new FlareViewResources());
  r->device_ = device;
  r->queue_ = device.queue();
  r->image_format_ = image_format;
  r->target_is_srgb_ = is_srgb_format(image_format);

  const gpu::EmbeddedShader* source =
      gpu::find_embedded_shader(flare_view_shaders(), "shaders/flare_view");
  if (source == nullptr)
    return std::unexpected(std::string("the flare view's shader was not built"));
  auto module = device.create_shader_module(gpu::shader_module_descriptor("ghost", *source));
  if (!module) return std::unexpected(err(module.error()));
  r->module_ = *module;

  using gpu::ShaderStage;
  // Binding 0 is the shown image, 1 the sampler, 2 the uniforms and 3 the plate. Both places that
  // make a bind group for this layout, rebuild_display_bind_group and prepare, must keep these
  // numbers.
  auto layout = device.create_bind_group_layout(
      {"ghost",
       {{0, ShaderStage::Fragment, gpu::TextureBindingLayout{}},
        {1, ShaderStage::Fragment, gpu::SamplerBindingLayout{}},
        {2, ShaderStage::Fragment,
         gpu::BufferBindingLayout{gpu::BufferBindingType::Uniform, false, kGhostUniformBytes}},
        {3, ShaderStage::Fragment, gpu::TextureBindingLayout{}}}});
  if (!layout) return std::unexpected(err(layout.error()));
  r->layout_ = *layout;
  auto pipeline_layout = device.create_pipeline_layout({"ghost", {r->layout_}});
  if (!pipeline_layout) return std::unexpected(err(pipeline_layout.error()));
  gpu::RenderPipelineDescriptor desc;
  desc.label = "ghost";
  desc.layout = *pipeline_layout;
  desc.vertex = {r->module_, "vs_main", {}};
  // Colour is weighted by the source alpha, while alpha itself accumulates. Over the opaque clear
  // of render_to_image the result stays opaque: a source alpha of 0.25 gives 0.25 + 1 x 0.75 = 1.
  const gpu::BlendState alpha_blend{
      {gpu::BlendFactor::SrcAlpha, gpu::BlendFactor::OneMinusSrcAlpha, gpu::BlendOperation::Add},
      {gpu::BlendFactor::One, gpu::BlendFactor::OneMinusSrcAlpha, gpu::BlendOperation::Add}};
  desc.fragment = gpu::FragmentState{
      r->module_, "fs_main", {{image_format, alpha_blend, gpu::ColorWrite::All}}};
  auto pipeline = device.create_render_pipeline(desc);
  if (!pipeline) return std::unexpected(err(pipeline.error()));
  r->pipeline_ = *pipeline;

  // Enlarged previews show their pixels as hard-edged blocks; shrunk ones are smoothed.
  gpu::SamplerDescriptor sampler;
  sampler.mag_filter = gpu::FilterMode::Nearest;
  sampler.min_filter = gpu::FilterMode::Linear;
  auto made_sampler = device.create_sampler(sampler);
  if (!made_sampler) return std::unexpected(err(made_sampler.error()));
  r->sampler_ = *made_sampler;
  auto uniforms =
      device.create_buffer({"ghost_uniforms", kGhostUniformBytes,
                            gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst, false});
  if (!uniforms) return std::unexpected(err(uniforms.error()));
  r->uniforms_ = *uniforms;

  auto fallback =
      device.create_texture({"ghost_view_fallback_texture",
                             {1, 1, 1},
                             1,
                             1,
                             gpu::TextureDimension::D2,
                             gpu::TextureFormat::Rgba16Float,
                             gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst});
  if (!fallback) return std::unexpected(err(fallback.error()));
  // One Rgba16Float pixel is four halves of 2 bytes, and all-zero bytes read as 0.0 in every
  // channel.
  const std::array<std::byte, 8> transparent{};
  r->queue_.write_texture({*fallback}, transparent, {}, {1, 1, 1});
  auto fallback_view = fallback->create_view();
  if (!fallback_view) return std::unexpected(err(fallback_view.error()));
  r->fallback_ = {*fallback, *fallback_view};
  // Needs the layout, sampler, uniforms and fallback, so it comes last.
  r->rebuild_display_bind_group();
  return r;
}

// Clears the placeholder flag, so a caller showing a placeholder has to set the flag afterwards.
void FlareViewResources::set_display_texture(gpu::Texture texture, gpu::TextureView view,
                                             std::uint32_t width, std::uint32_t height) {
  display_ = Slot{std::move(texture), std::move(view)};
  display_is_placeholder_ = false;
  display_size_ = {std::max<std::uint32_t>(width, 1), std::max<std::uint32_t>(height, 1)};
  ++generation_;
  rebuild_display_bind_group();
}

void FlareViewResources::show_placeholder() {
  // Raised before anything can fail, so the early returns also make the next frame paint again.
  // Success raises it a second time in set_display_texture, which does no harm because generations
  // are only compared for equality.
  ++generation_;
  // Never written: the device's zero initialisation makes it transparent black.
  auto texture = device_.create_texture({"zelvik_placeholder_texture",
                                         {1, 1, 1},
                                         1,
                                         1,
                                         gpu::TextureDimension::D2,
                                         gpu::TextureFormat::Rgba16Float,
                                         gpu::TextureUsage::TextureBinding});
  if (!texture) {
    core::log_warn(kWorkerBridgeTarget, "Failed to create the placeholder texture: {}",
                   texture.error().message);
    // With the slot empty, the rebuild binds the fallback texture instead.
    display_.reset();
    rebuild_display_bind_group();
    return;
  }
  auto view = texture->create_view();
  if (!view) {
    display_.reset();
    rebuild_display_bind_group();
    return;
  }
  set_display_texture(*texture, *view, 1, 1);
  // Must follow set_display_texture, which has just cleared the flag and recorded the source as
  // Display.
  display_is_placeholder_ = true;
  last_source_ = FlareImageSource::Placeholder;
}

// Returns nothing both when the plate was uploaded and when it was cleared on request; a text
// means the upload failed.
std::optional<std::string> FlareViewResources::upload_host_format_texture(
    const std::optional<core::HostTexture>& clip) {
  ++generation_;  // every way out changes the plate
  if (!clip) {
    format_.reset();
    rebuild_display_bind_group();
    return std::nullopt;
  }
  // The same checks as every other host clip: size, pixel count, the program's cap, the device.
  std::optional<std::string> problem;
  auto source = core::host_texture_source(*clip, "format", device_);
  if (!source) {
    problem = source.error();
  } else {
    auto texture =
        device_.create_texture({"host_format_view_texture",
                                {source->width, source->height, 1},
                                1,
                                1,
                                gpu::TextureDimension::D2,
                                gpu::TextureFormat::Rgba16Float,
                                gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst});
    if (!texture) {
      problem = texture.error().message;
    } else {
      queue_.write_texture({*texture}, source->bytes, {}, {source->width, source->height, 1});
      auto view = texture->create_view();
      if (!view) {
        problem = view.error().message;
      } else {
        // The slot is filled only once both texture and view exist, so it never holds half a
        // plate.
        format_ = Slot{*texture, *view};
        rebuild_display_bind_group();
        return std::nullopt;
      }
    }
  }
  core::log_warn(kWorkerBridgeTarget, "Failed to upload OpenFX format texture: {}", *problem);
  format_.reset();
  rebuild_display_bind_group();
  return problem;
}

std::optional<std::array<std::uint32_t, 2>> FlareViewResources::format_size() const {
  if (!format_) return std::nullopt;
  return std::array<std::uint32_t, 2>{format_->texture.width(), format_->texture.height()};
}

// Binds the raw path: the preview and plate slots, each replaced by the fallback when empty. It
// takes no lock, so it can be called while ocio_lock_ is held.
void FlareViewResources::rebuild_display_bind_group() {
  const gpu::TextureView& shown = display_ ? display_->view : fallback_.view;
  const gpu::TextureView& plate = format_ ? format_->view : fallback_.view;
  auto group = device_.create_bind_group(
      {"", layout_, {{0, shown}, {1, sampler_}, {2, gpu::BufferBinding{uniforms_}}, {3, plate}}});
  if (group) {
    bind_group_ = *group;
  } else {
    // Keeping the old group would go on showing textures that have been replaced; without one,
    // paint draws nothing.
    bind_group_.reset();
  }
  last_source_ = display_ && !display_is_placeholder_ ? FlareImageSource::Display
                                                      : FlareImageSource::Placeholder;
}

// The context points at this object's lock and program, and its callback captures `this`, so it
// must not outlive these resources.
colour::OcioDisplayContext FlareViewResources::ocio_context() {
  ++generation_;  // the program may change through the context
  colour::OcioDisplayContext context;
  context.device = device_;
  context.queue = queue_;
  context.lock = &ocio_lock_;
  context.resources = &ocio_;
  context.rebuild_display_binding = [this](colour::OcioFlareResources&) {
    rebuild_display_bind_group();
  };
  return context;
}

// Call it before the render pass begins, since the OpenColorIO passes are recorded into the same
// encoder. Success of every step sets ocio_applied; a failure at any step leaves it false and the
// frame takes the raw path.
void FlareViewResources::prepare(const FlareViewCallback& cb, gpu::CommandEncoder& encoder) {
  bool ocio_applied = false;
  {
    // Held until both passes are recorded, because they read the program and may replace its
    // targets.
    std::unique_lock lock(ocio_lock_);
    // Until a preview arrives the placeholder is shown as it is, on the raw path.
    if (cb.display_transform == DisplayTransform::Ocio && ocio_.ocio && display_ &&
        !display_is_placeholder_) {
      colour::OcioGpuState& state = *ocio_.ocio;
      const gpu::TextureView& plate = format_ ? format_->view : fallback_.view;
      // The targets follow the preview's size, not the view's: a 1920 x 1080 preview is converted
      // at that size even in a small panel.
      const auto [w, h] = display_size_;
      // Targets that cannot be made (the device is out of memory) leave the frame on the raw path.
      const bool targets =
          colour::ensure_ocio_target(device_, ocio_.linear_composite_output, w, h,
                                     "ocio_linear_composite_output") &&
          ocio_.linear_composite_output &&
          colour::ensure_ocio_target(device_, ocio_.display_output, w, h, "ocio_display_output") &&
          ocio_.display_output;
      std::optional<gpu::BindGroup> composite_group;
      if (targets) {
        if (auto made = colour::create_ocio_composite_group(device_, state.composite,
                                                            display_->view, plate)) {
          composite_group = std::move(*made);
        }
      }
      // The first pass combines preview and plate in linear light; the second reads that result
      // and writes display_output, which the view then samples. The order cannot be swapped.
      if (composite_group) {
        colour::encode_ocio_linear_composite_pass(queue_, encoder, state.composite,
                                                  *composite_group, composite_uniform(cb),
                                                  ocio_.linear_composite_output->view);
        auto source_group = colour::create_ocio_source_group(device_, state.display,
                                                             ocio_.linear_composite_output->view);
        if (source_group) {
          colour::encode_ocio_display_pass(encoder, state.display, *source_group,
                                           ocio_.display_output->view);
          // Same layout as the raw path with display_output in place of the preview. The plate is
          // still bound because the layout has a slot for it.
          auto group = device_.create_bind_group({"",
                                                  layout_,
                                                  {{0, ocio_.display_output->view},
                                                   {1, sampler_},
                                                   {2, gpu::BufferBinding{uniforms_}},
                                                   {3, plate}}});
          if (group) {
            bind_group_ = *group;
            last_source_ = FlareImageSource::OcioOutput;
            ocio_applied = true;
          }
        }
      }
    }
  }
  // The group may still hold the OpenColorIO output of an earlier frame, so a raw frame has to
  // bind the preview again.
  if (!ocio_applied) rebuild_display_bind_group();
  // Written last because the block tells the shader whether the OpenColorIO passes really ran.
  queue_.write_buffer(uniforms_, 0, ghost_uniform_bytes(cb, target_is_srgb_, ocio_applied));
}

void FlareViewResources::paint(gpu::RenderPass& pass) const {
  if (!bind_group_) return;
  pass.set_pipeline(pipeline_);
  pass.set_bind_group(0, *bind_group_);
  pass.draw(6, 1);
}

std::expected<gpu::TextureView, std::string> FlareViewResources::render_to_image(
    const FlareViewCallback& cb, std::uint32_t width, std::uint32_t height) {
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  const Painted now{cb, width, height, generation_};
  const bool ocio = cb.display_transform == DisplayTransform::Ocio;
  // The callback is compared field by field as floats, so a NaN in it never matches and the frame
  // is painted again.
  if (!ocio && image_ && painted_ && painted_->callback == now.callback &&
      painted_->width == width && painted_->height == height &&
      painted_->generation == now.generation) {
    return image_view_;
  }
  // Forgotten before any step that can fail; otherwise a later call could return an image that was
  // only partly replaced.
  painted_.reset();
  if (!image_ || image_.width() != width || image_.height() != height) {
    auto made = device_.create_texture({"flare_view_image",
                                        {width, height, 1},
                                        1,
                                        1,
                                        gpu::TextureDimension::D2,
                                        image_format_,
                                        gpu::TextureUsage::RenderAttachment |
                                            gpu::TextureUsage::TextureBinding |
                                            gpu::TextureUsage::CopySrc});
    if (!made) return std::unexpected(err(made.error()));
    auto view = made->create_view();
    if (!view) return std::unexpected(err(view.error()));
    // Texture and view are replaced together, after both were made, so a failure leaves the old
    // pair intact.
    image_ = *made;
    image_view_ = *view;
  }
  gpu::CommandEncoder encoder = device_.create_command_encoder({"flare_view_image"});
  prepare(cb, encoder);
  {
    // The enclosing braces end the pass before the encoder is finished.
    gpu::RenderPass pass = encoder.begin_render_pass(
        {"flare_view_pass",
         {{image_view_, gpu::LoadOp::Clear, gpu::StoreOp::Store, {0, 0, 0, 1}}}});
    paint(pass);
  }
  auto finished = encoder.finish();
  if (!finished) return std::unexpected(err(finished.error()));
  queue_.submit(*finished);
  // Recorded only after the submit. OpenColorIO frames are not recorded, so the first frame after
  // leaving that path is painted.
  if (!ocio) painted_ = now;
  return image_view_;
}

// Repeating the current number changes nothing and keeps the painted image. The stored number
// starts at 0, so a first call with 0 counts as no change.
void FlareViewResources::display_content(std::uint64_t generation) {
  if (generation == display_content_) return;
  display_content_ = generation;
  ++generation_;
}

// Replaces whatever is displayed, so it belongs before the first real preview. The default
// callback uses Gamma22, so the OpenColorIO passes are not run here.
std::expected<void, std::string> FlareViewResources::warm_up() {
  // A preview is a half-float image whose sides are not powers of two (the driver's programs
  // differ for those); the placeholder is 1 x 1.
  auto texture = device_.create_texture({"flare_view_warm_up",
                                         {3, 3, 1},
                                         1,
                                         1,
                                         gpu::TextureDimension::D2,
                                         gpu::TextureFormat::Rgba16Float,
                                         gpu::TextureUsage::TextureBinding});
  if (!texture) return std::unexpected(err(texture.error()));
  auto view = texture->create_view();
  if (!view) return std::unexpected(err(view.error()));
  FlareViewCallback cb;
  cb.viewport_size = {7, 5};
  set_display_texture(*texture, *view, 3, 3);
  if (auto painted = render_to_image(cb, 7, 5); !painted) return std::unexpected(painted.error());
  show_placeholder();
  // Same callback and size as the first paint, but swapping the texture raised the generation, so
  // this really draws again instead of returning the kept image.
  if (auto painted = render_to_image(cb, 7, 5); !painted) return std::unexpected(painted.error());
  // The first frame makes the image at the view's size.
  image_ = {};
  image_view_ = {};
  painted_.reset();
  return {};
}

}  // namespace zelvik::gui::flare_view
