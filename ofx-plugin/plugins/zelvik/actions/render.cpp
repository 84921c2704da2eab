/*
 * Carries out the host's render call and reports its failures on the node. render_frame reads the
 * arguments, fetches the output image and source clips, and then takes one of two paths: a
 * pixel-driven preview is computed and written directly, while a normal frame combines the baked
 * preset, its overrides and the lights of the chosen mode into a request to the worker. The
 * returned tile is made finite, colour transformed and copied to the host. The source clips come
 * before the lights because they supply the drive texture and the pixel aspect. render_action
 * wraps this, so an error returned at any step reaches the user the same way.
 */
#include "ofx-plugin/plugins/zelvik/actions/render.hpp"

#include "ofx-plugin/plugins/zelvik/actions/baked_preset.hpp"
#include "ofx-plugin/plugins/zelvik/actions/gui.hpp"
#include "ofx-plugin/plugins/zelvik/actions/host_message.hpp"
#include "ofx-plugin/plugins/zelvik/actions/manual_lights.hpp"
#include "ofx-plugin/plugins/zelvik/actions/output.hpp"
#include "ofx-plugin/plugins/zelvik/actions/overrides.hpp"
#include "ofx-plugin/plugins/zelvik/actions/render_manager.hpp"
#include "ofx-plugin/plugins/zelvik/actions/textures.hpp"
#include "ofx-plugin/plugins/zelvik/actions/worker_launch.hpp"
#include "ofx-plugin/plugins/zelvik/data.hpp"
#include "ofx-plugin/plugins/zelvik/editor/session.hpp"
#include "ofx-plugin/plugins/zelvik/log.hpp"
#include "ofx-plugin/plugins/zelvik/params.hpp"
#include "ofx-plugin/plugins/zelvik/pixel_lights/pixel_lights.hpp"
#include "ofx-plugin/plugins/zelvik/usd_lights/import.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace zelvik::ofx_plugin {
namespace {

constexpr std::string_view kRenderTarget = "zelvik_ofx::plugins::zelvik::actions::render";

// Passes the lookup's error on, so callers are left to check just the function pointer they need.
ofx::Result<const OfxPropertySuiteV1*> props_suite(const ofx::CallContext& ctx) {
  auto suite = ofx::property_suite(ctx);
  if (!suite) return std::unexpected(std::move(suite.error()));
  return *suite;
}

// Fills `count` values in one host call, so `out` must have room for that many. A suite that lacks
// the function is reported like a missing suite.
ofx::Result<> get_ints(const ofx::CallContext& ctx, OfxPropertySetHandle props, const char* name,
                       int count, int* out) {
  auto suite = props_suite(ctx);
  if (!suite) return std::unexpected(std::move(suite.error()));
  if ((*suite)->propGetIntN == nullptr) return ofx::missing_suite_error("property");
  return ofx::check((*suite)->propGetIntN(props, name, count, out));
}

// The counterpart of get_ints for doubles, used for the two-part render scale.
ofx::Result<> get_doubles(const ofx::CallContext& ctx, OfxPropertySetHandle props, const char* name,
                          int count, double* out) {
  auto suite = props_suite(ctx);
  if (!suite) return std::unexpected(std::move(suite.error()));
  if ((*suite)->propGetDoubleN == nullptr) return ofx::missing_suite_error("property");
  return ofx::check((*suite)->propGetDoubleN(props, name, count, out));
}

// A property that cannot be read counts as false, so a host that leaves out such a flag does not
// stop the render.
bool get_flag(const ofx::CallContext& ctx, OfxPropertySetHandle props, const char* name) {
  auto value = ofx::get_int(ctx, props, name, 0);
  return value && *value != 0;
}

// The Output image, released on every path once fetched.
class ImageHandle {
 public:
  // Takes over the image but only borrows the suite, which must outlive the handle.
  ImageHandle(const OfxImageEffectSuiteV1* suite, OfxPropertySetHandle image)
      : suite_(suite), image_(image) {}
  // A copy would release the same image a second time.
  ImageHandle(const ImageHandle&) = delete;
  ImageHandle& operator=(const ImageHandle&) = delete;
  ~ImageHandle() {
    if (image_ != nullptr && suite_->clipReleaseImage != nullptr) suite_->clipReleaseImage(image_);
  }
  OfxPropertySetHandle get() const { return image_; }

 private:
  const OfxImageEffectSuiteV1* suite_;
  OfxPropertySetHandle image_;
};

// Wraps the out-parameter read in a Result, so a value can be checked and used in one expression
// by the callers below.
ofx::Result<int> int_param_at(const ofx::CallContext& ctx, OfxParamSetHandle params, ParamId id,
                              OfxTime time) {
  int value = 0;
  ZELVIK_TRY(get_param_at_time(ctx, params, id, 0, time, &value));
  return value;
}

ofx::Result<double> double_param_at(const ofx::CallContext& ctx, OfxParamSetHandle params,
                                    ParamId id, OfxTime time) {
  double value = 0;
  ZELVIK_TRY(get_param_at_time(ctx, params, id, 0, time, &value));
  return value;
}

// A texture that is absent, has a zero side or holds no pixels counts as no drive image: the
// preview is then blank and no lights are found.
bool usable(const std::optional<core::HostTexture>& texture) {
  return texture && texture->width != 0 && texture->height != 0 && !texture->pixels.empty();
}

// Runs the same blob search with the same inputs as pixel_driven_lights, so the preview shows the
// blobs the real render would start from. Keep the two in step when changing either.
ofx::Result<std::vector<float>> pixel_preview(const ofx::CallContext& ctx, OfxParamSetHandle params,
                                              OfxTime time,
                                              const std::optional<core::HostTexture>& drive,
                                              std::uint32_t width, std::uint32_t height) {
  // Four zero floats per pixel, so a 100 by 50 tile gets 20000. The size must match the tile, or
  // write_output_image refuses it.
  if (!usable(drive)) return std::vector<float>(std::uint64_t{width} * height * 4, 0.0f);
  auto threshold = double_param_at(ctx, params, ParamId::PixelDrivenZelvikThreshold, time);
  if (!threshold) return std::unexpected(std::move(threshold.error()));
  auto render_threshold =
      double_param_at(ctx, params, ParamId::PixelDrivenZelvikRenderThreshold, time);
  if (!render_threshold) return std::unexpected(std::move(render_threshold.error()));
  auto area = double_param_at(ctx, params, ParamId::PixelDrivenZelvikAreaWeight, time);
  if (!area) return std::unexpected(std::move(area.error()));
  auto max_lights = int_param_at(ctx, params, ParamId::PixelDrivenZelvikMaxLights, time);
  if (!max_lights) return std::unexpected(std::move(max_lights.error()));
  MaskImage mask;
  // A negative limit becomes 0 before the cast, which would otherwise turn -1 into a huge count.
  const BlobParams blob_params{static_cast<std::uint64_t>(std::max(*max_lights, 0)),
                               static_cast<float>(*threshold), static_cast<float>(*area), 150.0f};
  // The search also fills the mask, which the preview is drawn from together with the blobs. The
  // drive image can differ in size from the requested width and height.
  const auto blobs = find_blobs(drive->pixels, drive->width, drive->height, blob_params, mask);
  return build_pixel_preview(mask, blobs, static_cast<float>(*render_threshold), width, height);
}

ofx::Result<std::vector<FrameLight>> pixel_driven_lights(
    const ofx::CallContext& ctx, OfxParamSetHandle params, OfxTime time,
    const std::optional<core::HostTexture>& drive) {
  if (!usable(drive)) return std::vector<FrameLight>{};
  double values[3] = {};
  // The order fixes the meaning of `values`: 0 is the detection threshold, 1 the render threshold
  // and 2 the strength.
  const ParamId first[] = {ParamId::PixelDrivenZelvikThreshold,
                           ParamId::PixelDrivenZelvikRenderThreshold,
                           ParamId::PixelDrivenZelvikStrength};
  for (int i = 0; i < 3; ++i) {
    auto value = double_param_at(ctx, params, first[i], time);
    if (!value) return std::unexpected(std::move(value.error()));
    values[i] = *value;
  }
  auto area = double_param_at(ctx, params, ParamId::PixelDrivenZelvikAreaWeight, time);
  if (!area) return std::unexpected(std::move(area.error()));
  auto max_lights = int_param_at(ctx, params, ParamId::PixelDrivenZelvikMaxLights, time);
  if (!max_lights) return std::unexpected(std::move(max_lights.error()));
  auto size = double_param_at(ctx, params, ParamId::PixelDrivenZelvikLightSizeMultiplier, time);
  if (!size) return std::unexpected(std::move(size.error()));
  // The search needs a mask to write to, but only the blobs are used here.
  MaskImage mask;
  const BlobParams blob_params{static_cast<std::uint64_t>(std::max(*max_lights, 0)),
                               static_cast<float>(values[0]), static_cast<float>(*area), 150.0f};
  const auto blobs = find_blobs(drive->pixels, drive->width, drive->height, blob_params, mask);
  return blobs_to_lights(blobs, {static_cast<float>(values[1]), values[2], *size});
}

// Sets the format size from the region of definition and re-derives every sensor element.
void apply_format_size(core::RenderPreset& preset, std::int64_t rod_width,
                       std::int64_t rod_height) {
  // The overrides derived the sensor height from the preset's own format, so it has to be derived
  // again for this one. A 36 mm sensor with height scale 1 becomes 18 mm high at 2048 by 1024.
  // Sizes below 1 are raised to 1, which keeps an empty region from giving a zero format.
  auto& window = preset.render_settings.sensor_window;
  window.format_width_px =
      static_cast<decltype(window.format_width_px)>(std::max<std::int64_t>(rod_width, 1));
  window.format_height_px =
      static_cast<decltype(window.format_height_px)>(std::max<std::int64_t>(rod_height, 1));
  rederive_sensor_elements(preset);
}

bool positive_finite(double v) {
  // Positive infinity passes the second test, so the first is needed as well; NaN fails both.
  return std::isfinite(v) && v > 0.0;
}

// One render call; every failure comes back to render_action, which tells the user once.
ofx::Result<ofx::Reply> render_frame(const ofx::CallContext& ctx, const void* instance,
                                     OfxPropertySetHandle in_args) {
  HostRenderArguments args;
  {
    auto suite = props_suite(ctx);
    if (!suite) return std::unexpected(std::move(suite.error()));
    if ((*suite)->propGetDouble == nullptr) return ofx::missing_suite_error("property");
    ZELVIK_TRY(ofx::check((*suite)->propGetDouble(in_args, kOfxPropTime, 0, &args.time)));
  }
  auto field = ofx::get_string(ctx, in_args, kOfxImageEffectPropFieldToRender, 0);
  if (!field) return std::unexpected(std::move(field.error()));
  args.field = std::move(*field);
  // Filled in the order x1, y1, x2, y2, as are the bounds and the region of definition below.
  int window[4] = {};
  ZELVIK_TRY(get_ints(ctx, in_args, kOfxImageEffectPropRenderWindow, 4, window));
  args.render_window = {window[0], window[1], window[2], window[3]};
  double scale[2] = {};
  ZELVIK_TRY(get_doubles(ctx, in_args, kOfxImageEffectPropRenderScale, 2, scale));
  args.render_scale_x = scale[0];
  args.render_scale_y = scale[1];
  (void)get_flag(ctx, in_args, kOfxImageEffectPropSequentialRenderStatus);
  (void)get_flag(ctx, in_args, kOfxImageEffectPropInteractiveRenderStatus);
  args.draft = get_flag(ctx, in_args, kOfxImageEffectPropRenderQualityDraft);

  auto effect_suite = ofx::image_effect_suite(ctx);
  if (!effect_suite) return std::unexpected(std::move(effect_suite.error()));
  const OfxImageEffectSuiteV1* effects = *effect_suite;
  // Checked before an image is fetched, so one that has been fetched can also be released.
  if (effects->clipGetHandle == nullptr || effects->clipGetImage == nullptr ||
      effects->clipReleaseImage == nullptr) {
    return ofx::missing_suite_error("image effect");
  }
  // The action receives its instance as a const pointer, while the suite's functions take a
  // mutable handle.
  auto* effect = static_cast<OfxImageEffectHandle>(const_cast<void*>(instance));
  OfxImageClipHandle output_clip = nullptr;
  ZELVIK_TRY(ofx::check(effects->clipGetHandle(effect, "Output", &output_clip, nullptr)));
  OfxPropertySetHandle output_props = nullptr;
  ZELVIK_TRY(ofx::check(effects->clipGetImage(output_clip, args.time, nullptr, &output_props)));
  // Has to live until the last write, because the data pointer read from it points into the host's
  // image. Creating it straight after the fetch covers each return below.
  const ImageHandle output(effects, output_props);

  auto params = ofx::effect_param_set(ctx, instance);
  if (!params) return std::unexpected(std::move(params.error()));
  auto mode_value = int_param_at(ctx, *params, ParamId::LightSource, args.time);
  if (!mode_value) return std::unexpected(std::move(mode_value.error()));
  auto mode = light_source_mode_from_choice(*mode_value);
  if (!mode) return std::unexpected(std::move(mode.error()));
  // A preset the editor applied meanwhile is stored now, so this render already uses it.
  ZELVIK_TRY(editor_session_poll(ctx, instance));

  auto data_pointer = ofx::get_pointer(ctx, output.get(), kOfxImagePropData, 0);
  if (!data_pointer) return std::unexpected(std::move(data_pointer.error()));
  int bounds[4] = {};
  ZELVIK_TRY(get_ints(ctx, output.get(), kOfxImagePropBounds, 4, bounds));
  int rod[4] = {};
  ZELVIK_TRY(get_ints(ctx, output.get(), kOfxImagePropRegionOfDefinition, 4, rod));
  auto row_bytes = ofx::get_int(ctx, output.get(), kOfxImagePropRowBytes, 0);
  if (!row_bytes) return std::unexpected(std::move(row_bytes.error()));

  // Widened to 64 bits first, since the difference of two 32-bit coordinates can exceed 32 signed
  // bits.
  const std::int64_t tile_width = std::int64_t{window[2]} - window[0];
  const std::int64_t tile_height = std::int64_t{window[3]} - window[1];
  const std::int64_t rod_width = std::int64_t{rod[2]} - rod[0];
  const std::int64_t rod_height = std::int64_t{rod[3]} - rod[1];
  if (tile_width < 0) return ofx::failed_error("negative render window width");
  if (tile_height < 0) return ofx::failed_error("negative render window height");
  if (rod_width < 0) return ofx::failed_error("negative region of definition width");
  if (rod_height < 0) return ofx::failed_error("negative region of definition height");
  // Tested before the scale is handed to the clip fetch and the light geometry.
  if (!positive_finite(args.render_scale_x) || !positive_finite(args.render_scale_y)) {
    return ofx::failed_error(fmt::format("render scale {:g}, {:g} is not positive and finite",
                                         args.render_scale_x, args.render_scale_y));
  }

  auto data = get_instance_data(ctx, instance);
  if (!data) return std::unexpected(std::move(data.error()));

  auto textures =
      fetch_source_clips(ctx, instance, rod, args.time, args.render_scale_x, args.render_scale_y);
  if (!textures) return std::unexpected(std::move(textures.error()));
  // The editor's part of the textures is moved away here, so only the render part and the pixel
  // aspect may be used afterwards.
  remember_editor_context(**data, args.time, std::move(textures->editor));
  const OutputImage image{*data_pointer, *row_bytes, bounds[0], bounds[1], bounds[2], bounds[3]};
  // The width was checked to be non-negative, and the difference of two 32-bit integers then fits
  // 32 unsigned bits.
  const auto tile_w = static_cast<std::uint32_t>(tile_width);
  const auto tile_h = static_cast<std::uint32_t>(tile_height);

  if (*mode == LightSourceMode::PixelDriven) {
    auto preview_on = int_param_at(ctx, *params, ParamId::PixelDrivenZelvikPreview, args.time);
    if (!preview_on) return std::unexpected(std::move(preview_on.error()));
    // The preview needs neither worker nor preset, so it returns before both. A worker that cannot
    // start therefore does not block it.
    if (*preview_on != 0) {
      auto preview =
          pixel_preview(ctx, *params, args.time, textures->render.drive_texture, tile_w, tile_h);
      if (!preview) return std::unexpected(std::move(preview.error()));
      // Written without a colour matrix, so the output colour space choice does not affect the
      // preview.
      ZELVIK_TRY(write_output_image(image, {*preview, tile_w, tile_h, window[0], window[1]},
                                    std::nullopt));
      // This path returns early, so it has to clear an earlier failure itself, as the end of the
      // function does.
      clear_render_failure(ctx, instance, **data);
      return ofx::Reply::Ok;
    }
  }
  // With USD lights the worker starts only once the scene has given its lights.
  if (*mode != LightSourceMode::Usd) {
    ZELVIK_TRY(launch_worker(**data));
  }

  // Must come after the editor poll above, or a newly applied preset would only show in the next
  // render.
  auto preset = load_baked_render_preset(ctx, instance, **data);
  if (!preset) return std::unexpected(std::move(preset.error()));
  auto overrides = read_preset_overrides(ctx, *params, args.time);
  if (!overrides) return std::unexpected(std::move(overrides.error()));
  ZELVIK_TRY(apply_preset_overrides(*preset, *overrides));
  apply_format_size(*preset, rod_width, rod_height);
  auto engine = int_param_at(ctx, *params, ParamId::RenderEngine, args.time);
  if (!engine) return std::unexpected(std::move(engine.error()));
  // Any other choice keeps the engine stored in the preset.
  if (*engine == 1) preset->render_settings.rendering.engine = core::RenderEngine::Standard;
  if (*engine == 2) preset->render_settings.rendering.engine = core::RenderEngine::Legacy;
  auto color_choice = int_param_at(ctx, *params, ParamId::OutputColorSpace, args.time);
  if (!color_choice) return std::unexpected(std::move(color_choice.error()));
  // Worked out before the worker is asked, so an invalid choice fails without rendering a frame.
  // The result has two layers: an error, or an optional matrix that is empty when no conversion is
  // needed.
  auto transform =
      output_color_transform(*color_choice, preset->render_settings.working_color_space);
  if (!transform) return std::unexpected(std::move(transform.error()));

  const RenderGeometry geometry{rod_width, rod_height, args.render_scale_x, args.render_scale_y,
                                textures->pixel_aspect};
  ofx::Result<std::vector<FrameLight>> lights;
  if (*mode == LightSourceMode::Usd) {
    const ProjectionFrame frame{static_cast<double>(rod_width), static_cast<double>(rod_height),
                                textures->pixel_aspect};
    // The lights are imported for the preset's working colour space, so the preset has to be
    // loaded by now.
    lights = import_usd_lights(ctx, instance, (*data)->usd_state,
                               preset->render_settings.working_color_space, frame, args.time);
    // Checked here as well as after the branches, so a failed import returns before the worker is
    // started.
    if (!lights) return std::unexpected(std::move(lights.error()));
    ZELVIK_TRY(launch_worker(**data));
  } else if (*mode == LightSourceMode::Manual2D) {
    lights = gather_manual_lights(ctx, *params, args.time, geometry);
  } else {
    lights = pixel_driven_lights(ctx, *params, args.time, textures->render.drive_texture);
  }
  // Covers the manual and pixel-driven branches, which do not check their own result.
  if (!lights) return std::unexpected(std::move(lights.error()));

  const core::IntRect rod_rect{rod[0], rod[1], rod[2], rod[3]};
  // The worker gets the tile's origin and size as well as the whole region, because the host may
  // ask for only part of it: a 960 pixel wide tile of a 1920 pixel wide region, for example.
  auto tile = request_worker_render(**data, args, *preset, *lights, textures->render, window[0],
                                    window[1], tile_w, tile_h, rod_rect);
  if (!tile) {
    log(LogLevel::Error, kRenderTarget, "render worker failed: {}", ofx::display(tile.error()));
    // Only a failed request resets the worker; a failed write further down leaves it as it is. The
    // error is logged here and again by render_action, there with the text shown to the user.
    reset_worker(**data);
    return std::unexpected(std::move(tile.error()));
  }
  // Has to run before the colour matrix, which mixes channels: a NaN in red alone would spread to
  // green and blue.
  if (const auto replaced = replace_non_finite(tile->pixels); replaced > 0) {
    log(LogLevel::Warn, kRenderTarget,
        "the worker's frame held {} values that are not finite; they were made finite", replaced);
  }
  // The size is the one the worker returned and the position is the host's, so write_output_image
  // tests the actual tile against the image bounds.
  const TileView view{tile->pixels, tile->width, tile->height, window[0], window[1]};
  ZELVIK_TRY(write_output_image(image, view, *transform));
  clear_render_failure(ctx, instance, **data);
  return ofx::Reply::Ok;
}

}  // namespace

// The single place where a failed frame is reported, so the steps in render_frame only need to
// return their error.
ofx::Result<ofx::Reply> render_action(const ofx::CallContext& ctx, const void* instance,
                                      OfxPropertySetHandle in_args) {
  auto rendered = render_frame(ctx, instance, in_args);
  if (rendered) return rendered;
  // Whatever stopped the frame, the artist sees why on the node, and the log says the same.
  const std::string text = render_failure_text(rendered.error());
  log(LogLevel::Error, kRenderTarget, "{}", text);
  // The instance data may be the very thing that failed, so the message is shown even without it,
  // with a null pointer in its place.
  auto data = get_instance_data(ctx, instance);
  show_render_failure(ctx, instance, data ? *data : nullptr, text);
  // Returns the error of the render itself; a failed lookup of the instance data above does not
  // replace it.
  return rendered;
}

}  // namespace zelvik::ofx_plugin
