/*
 * Turns the lights of a USD stage into FrameLight values for one frame. import_usd_lights reads
 * and validates the host parameters, then import_usd_lights_with opens or reuses the reader,
 * samples camera, lights and occluders at one scene revision, and takes the lights one by one
 * through a chain of tests and conversions. UsdImportState lives across calls and carries the
 * reader, the occluder cache and the diagnostics already reported. Bad settings, scene or camera
 * fail the whole import, while many faults of a single light only drop that light and add a
 * SceneIssue.
 */
#include "ofx-plugin/plugins/zelvik/usd_lights/import.hpp"

#include "core/render/color_space.hpp"
#include "ofx-plugin/plugins/zelvik/params.hpp"
#include "usd/camera.hpp"
#include "usd/lights.hpp"
#include "usd/occluder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <span>

namespace zelvik::ofx_plugin {
namespace {

namespace scene = usd::scene;
using core::WorkingColorSpace;

bool finite(double v) {
  return std::isfinite(v);
}
bool nonnegative(double v) {
  return finite(v) && !(v < 0.0);
}  // negative zero passes
bool positive(double v) {
  return finite(v) && v > 0.0;
}

// ---- Parameter reads ----------------------------------------------------------------------------

ofx::Result<int> current_int(const ofx::CallContext& ctx, OfxParamSetHandle params, ParamId id) {
  return get_int_param(ctx, params, id);
}

// Takes the frame time so that an animated value follows the frame; choices and integers go
// through current_int, which has no time argument.
ofx::Result<double> double_at(const ofx::CallContext& ctx, OfxParamSetHandle params, ParamId id,
                              double time) {
  double value = 0.0;
  ZELVIK_TRY(get_param_at_time(ctx, params, id, 0, time, &value));
  return value;
}

ofx::Result<std::pair<double, double>> double2d_at(const ofx::CallContext& ctx,
                                                   OfxParamSetHandle params, ParamId id,
                                                   double time) {
  auto handle = param_handle(ctx, params, id);
  if (!handle) return std::unexpected(std::move(handle.error()));
  return get_double2d_param_at_time(ctx, *handle, time);
}

ofx::Result<std::string> current_string(const ofx::CallContext& ctx, OfxParamSetHandle params,
                                        ParamId id) {
  auto handle = param_handle(ctx, params, id);
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto suite = ofx::parameter_suite(ctx);
  if (!suite) return std::unexpected(std::move(suite.error()));
  if ((*suite)->paramGetValue == nullptr) return ofx::missing_suite_error("parameter");
  const char* value = nullptr;
  ZELVIK_TRY(ofx::check((*suite)->paramGetValue(*handle, &value)));
  // The text is copied at once because the buffer behind the pointer belongs to the host. A null
  // pointer counts as an empty string.
  return std::string(value != nullptr ? value : "");
}

// The host's frame rate, 0 when it offers none.
double host_frame_rate(const ofx::CallContext& ctx, const void* instance) {
  auto props = ofx::effect_property_set(ctx, instance);
  if (!props) return 0.0;
  auto rate = ofx::get_double(ctx, *props, kOfxImageEffectPropFrameRate, 0);
  return rate ? *rate : 0.0;
}

ofx::Result<LensDistortion> read_distortion(const ofx::CallContext& ctx, OfxParamSetHandle params,
                                            double time) {
  LensDistortion d;
  auto model_index = current_int(ctx, params, ParamId::UsdDistortionModel);
  if (!model_index) return std::unexpected(std::move(model_index.error()));
  auto model = distortion_model_from_choice(*model_index);
  if (!model) return ofx::failed_error(model.error());
  d.model = *model;
  // With distortion off the remaining parameters are not read, so a bad normalization choice
  // cannot fail the import.
  if (d.model == DistortionModel::None) return d;
  auto k1 = double_at(ctx, params, ParamId::UsdDistortion1, time);
  if (!k1) return std::unexpected(std::move(k1.error()));
  auto k2 = double_at(ctx, params, ParamId::UsdDistortion2, time);
  if (!k2) return std::unexpected(std::move(k2.error()));
  auto centre = double2d_at(ctx, params, ParamId::UsdDistortionCentre, time);
  if (!centre) return std::unexpected(std::move(centre.error()));
  auto norm_index = current_int(ctx, params, ParamId::UsdDistortionNormalization);
  if (!norm_index) return std::unexpected(std::move(norm_index.error()));
  auto norm = distortion_normalization_from_choice(*norm_index);
  if (!norm) return ofx::failed_error(norm.error());
  d.k1 = *k1;
  d.k2 = *k2;
  d.cx = centre->first;
  d.cy = centre->second;
  d.normalization = *norm;
  // Squeeze and asymmetry are read for this model alone; the spherical model keeps the defaults of
  // LensDistortion.
  if (d.model == DistortionModel::NukeXClassicAnamorphic) {
    auto squeeze = double_at(ctx, params, ParamId::UsdAnamorphicSqueeze, time);
    if (!squeeze) return std::unexpected(std::move(squeeze.error()));
    auto asym = double2d_at(ctx, params, ParamId::UsdAsymmetricDistortion, time);
    if (!asym) return std::unexpected(std::move(asym.error()));
    d.squeeze = *squeeze;
    d.ax = asym->first;
    d.ay = asym->second;
  }
  return d;
}

// ---- Import steps -------------------------------------------------------------------------------

struct Skip {
  const char* code;
  std::string message;
};

const char* kCameraMessage =
    "USD camera requires positive finite focal length and filmback, and finite filmback offsets";
const char* kMpuMessage = "USD metersPerUnit must be positive and finite";

// Puts the text in double quotes with a backslash before inner quotes and backslashes, so that an
// odd colour space name stays readable in the error message. Other characters, control characters
// included, pass unchanged.
std::string quoted_debug(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The light's modifiers a centre emitter cannot reproduce, in field-key order.
void modifier_diagnostics(const scene::SceneLight& light, std::vector<SceneIssue>& issues) {
  for (const auto& [key, result] : light.prim.fields) {
    // A field without a value is passed over here, and so is one whose value has another type than
    // expected, since get_if then yields null. A cone_angle of 90 is flagged, one of 180 is not.
    if (!result.value) continue;
    const auto& value = *result.value;
    bool unsupported = false;
    if (key == "focus") {
      const auto* d = std::get_if<scene::field::Double>(&value);
      unsupported = d != nullptr && d->value != 0.0;
    } else if (key == "cone_angle") {
      const auto* d = std::get_if<scene::field::Double>(&value);
      unsupported = d != nullptr && d->value < 180.0;
    } else if (key == "ies" || key == "texture") {
      const auto* a = std::get_if<scene::field::Asset>(&value);
      unsupported = a != nullptr && !a->authored.empty();
    } else if (key == "filters") {
      const auto* p = std::get_if<scene::field::Paths>(&value);
      unsupported = p != nullptr && !p->values.empty();
    }
    if (unsupported) {
      issues.push_back(new_scene_issue(
          "unsupported_modifier",
          fmt::format("{} is retained but not evaluated by center-emitter approximation", key),
          light.prim.path));
    }
  }
}

// The matrix is row-major: m[0], m[1] and m[2] form the row that produces the first output
// channel.
std::array<float, 3> transform_rgb(const std::array<float, 9>& m, const std::array<float, 3>& c) {
  return {m[0] * c[0] + m[1] * c[1] + m[2] * c[2], m[3] * c[0] + m[4] * c[1] + m[5] * c[2],
          m[6] * c[0] + m[7] * c[1] + m[8] * c[2]};
}

// Camera, lights and occluders that sample_scene found to agree on reader and revision, so their
// positions can be related to one another.
struct SampledScene {
  scene::CameraSample camera;
  scene::SceneLights lights;
  std::shared_ptr<const OccluderScene> occluders;  // none with geometric occlusion off
};

std::expected<SampledScene, std::string> sample_scene(const UsdLightSettings& s,
                                                      UsdImportState& state, double time) {
  scene::SceneReader& reader = *state.reader;
  // The reader is asked first even though the call is bound to fail, so that a broken scene is
  // reported ahead of the bad time or origin.
  if (!finite(time) || !finite(s.ofx_origin) || !finite(s.time_code_origin)) {
    if (auto info = scene::request_scene_info(reader); !info)
      return std::unexpected(info.error().display());
    return std::unexpected("USD time/origins must be finite");
  }
  const std::string root = s.root_prim.empty() ? "/" : s.root_prim;
  const bool geometric = s.geometric_occlusion != GeometricOcclusionMode::Off;
  // Camera, lights and mesh come from separate requests, and the scene may change between them. An
  // attempt whose parts disagree is dropped and sampled afresh, up to three times; request errors
  // return at once without a retry.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto info = scene::request_scene_info(reader);
    if (!info) return std::unexpected(info.error().display());
    auto code = map_usd_time_code(s.time_mode, time, s.ofx_origin, s.time_code_origin, s.fps,
                                  info->time_codes_per_second);
    if (!code) return std::unexpected(code.error());
    auto camera = scene::read_camera(reader, s.camera_path, *code);
    if (!camera) return std::unexpected(camera.error().display());
    auto lights = scene::read_scene_lights(reader, root, *code);
    if (!lights) return std::unexpected(lights.error().display());

    std::shared_ptr<const OccluderScene> occluders;
    std::optional<scene::OccluderMesh> queried;
    if (geometric) {
      const auto& cache = state.occluders;
      // Static geometry serves every time code of the same stage state; the default time reads
      // defaults only, so it never shares with a time code.
      const auto same_time = [&] {
        if (cache->time == lights->time) return true;
        return !cache->time_varying && cache->time.has_value() && lights->time.has_value();
      };
      // The null test must come first because same_time dereferences the cache. The
      // untagged_occluders setting belongs to the key since it is an input of the mesh query:
      // switching it forces a new query even when the revision is the same.
      if (cache && cache->reader_id == lights->reader_id && cache->revision == lights->revision &&
          cache->untagged_occluders == s.untagged_occluders && same_time()) {
        occluders = cache->scene;
      } else {
        auto mesh = scene::read_occluder_mesh(reader, s.untagged_occluders, *code);
        if (!mesh) return std::unexpected(mesh.error().display());
        queried = std::move(*mesh);
      }
    }
    // The lights are the reference the other parts are compared with. A cached occluder scene
    // needs no test here, as it was matched against the same lights above.
    bool consistent =
        camera->reader_id == lights->reader_id && camera->revision == lights->revision;
    if (queried) {
      consistent = consistent && queried->reader_id == lights->reader_id &&
                   queried->revision == lights->revision && queried->time == lights->time;
    }
    // The time code was computed with the rate from info, which was requested before the lights.
    // If the rate has changed since, the code no longer fits the stage and the attempt must be
    // repeated.
    if (s.time_mode == UsdTimeMode::RateAndOrigins) {
      consistent = consistent && lights->stage.time_codes_per_second == info->time_codes_per_second;
    }
    if (!consistent) continue;
    // The build waits until the parts agree, so a mesh from a dropped attempt is neither built nor
    // cached. Cache and caller share ownership of the result, so a later replacement in the cache
    // leaves this frame's occluders alive.
    if (queried) {
      auto built = std::make_shared<const OccluderScene>(
          build_occluder_scene(std::move(queried->triangles)));
      ++state.occluder_builds;
      state.occluders =
          OccluderCache{queried->time,      queried->time_varying, built,
                        queried->reader_id, queried->revision,     s.untagged_occluders};
      occluders = std::move(built);
    }
    return SampledScene{std::move(*camera), std::move(*lights), std::move(occluders)};
  }
  return std::unexpected(
      "USD camera/lights/geometry changed repeatedly while sampling; retry the frame");
}

}  // namespace

// Index 0 succeeds with an empty optional, meaning that each light's own metadata decides, whereas
// an unknown index is an error. Callers must keep these two outcomes apart.
std::expected<std::optional<WorkingColorSpace>, std::string> usd_source_color_space(int index) {
  switch (index) {
    case 0:
      return std::optional<WorkingColorSpace>{};
    case 1:
      return WorkingColorSpace::AcesCg;
    case 2:
      return WorkingColorSpace::LinearRec709;
    case 3:
      return WorkingColorSpace::LinearRec2020;
    case 4:
      return WorkingColorSpace::LinearP3D65;
    default:
      return std::unexpected(fmt::format("invalid USD source color space: {}", index));
  }
}

std::optional<WorkingColorSpace> color_space_from_usd_name(std::string_view name) {
  static constexpr std::pair<std::string_view, WorkingColorSpace> kNames[] = {
      {"linear_rec709", WorkingColorSpace::LinearRec709},
      {"Linear Rec.709", WorkingColorSpace::LinearRec709},
      {"lin_rec709_scene", WorkingColorSpace::LinearRec709},
      {"linear_rec2020", WorkingColorSpace::LinearRec2020},
      {"lin_rec2020_scene", WorkingColorSpace::LinearRec2020},
      {"lin_p3d65_scene", WorkingColorSpace::LinearP3D65},
      {"lin_displayp3_scene", WorkingColorSpace::LinearP3D65},
      {"ACEScg", WorkingColorSpace::AcesCg},
      {"acescg", WorkingColorSpace::AcesCg},
      {"lin_ap1_scene", WorkingColorSpace::AcesCg},
  };
  // The match is exact and case-sensitive, which is why both ACEScg and acescg are listed. A
  // spelling outside the table gives no space, and the import then fails unless the user has
  // chosen an explicit one.
  for (const auto& [n, space] : kNames) {
    if (n == name) return space;
  }
  return std::nullopt;
}

// Returns nothing for valid UTF-8, otherwise a message with the byte index of the first bad
// sequence. It checks the lead byte for the length, then the continuation bytes against the range
// allowed at their position.
std::optional<std::string> utf8_error(std::string_view text) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned c = b[i];
    std::size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // Lead bytes C0 and C1 are left out because they could only start overlong forms of ASCII
      // characters; they end in the error branch, as do stray continuation bytes and F5 upwards.
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F would
      // encode a surrogate.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would go past
      // U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    std::size_t good = 1;
    for (; good < len && i + good < n; ++good) {
      const unsigned next = b[i + good];
      // Only the second byte has the narrowed range; later ones take the plain 80 to BF. For the
      // bytes E2 28 the loop stops with good = 1, so one byte is reported as invalid.
      const unsigned l = good == 1 ? lo : 0x80, h = good == 1 ? hi : 0xBF;
      if (next < l || next > h) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i);
      }
    }
    // The text ended inside a sequence whose bytes were fine so far, for example E2 82 without its
    // third byte.
    if (good < len) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    i += len;
  }
  return std::nullopt;
}

ofx::Result<UsdLightSettings> read_usd_light_settings(const ofx::CallContext& ctx,
                                                      const void* instance,
                                                      const ProjectionFrame& frame, double time) {
  auto params_set = ofx::effect_param_set(ctx, instance);
  if (!params_set) return std::unexpected(std::move(params_set.error()));
  const OfxParamSetHandle params = *params_set;
  UsdLightSettings s;

  auto source = current_int(ctx, params, ParamId::UsdSourceColorSpace);
  if (!source) return std::unexpected(std::move(source.error()));
  auto space = usd_source_color_space(*source);
  if (!space) return ofx::failed_error(space.error());
  s.source_color_space = *space;

  auto fps_override = double_at(ctx, params, ParamId::UsdHostFpsOverride, time);
  if (!fps_override) return std::unexpected(std::move(fps_override.error()));
  s.host_fps_override = *fps_override;

  auto max_lights = current_int(ctx, params, ParamId::UsdMaxLights);
  if (!max_lights) return std::unexpected(std::move(max_lights.error()));
  // Zero is accepted and means that no light is imported. The lower bound also matters later,
  // where the value is cast to an unsigned size.
  if (*max_lights < 0 || *max_lights > 200) {
    return ofx::failed_error("USD maximum lights must be between 0 and 200");
  }
  s.max_lights = *max_lights;

  auto time_mode = current_int(ctx, params, ParamId::UsdTimeMode);
  if (!time_mode) return std::unexpected(std::move(time_mode.error()));
  if (*time_mode != 0 && *time_mode != 1) return ofx::failed_error("invalid USD time mapping");
  s.time_mode = *time_mode == 0 ? UsdTimeMode::DirectTimeCode : UsdTimeMode::RateAndOrigins;
  if (!nonnegative(s.host_fps_override)) {
    return ofx::failed_error("USD FPS override must be finite and nonnegative");
  }

  auto projection = current_int(ctx, params, ParamId::UsdProjection);
  if (!projection) return std::unexpected(std::move(projection.error()));
  if (*projection != 0 && *projection != 1)
    return ofx::failed_error("Invalid USD light projection");
  s.camera_projection = *projection == 1;

  auto use_occlusion = get_bool_param(ctx, params, ParamId::UsdUseOcclusion);
  if (!use_occlusion) return std::unexpected(std::move(use_occlusion.error()));
  s.use_occlusion = *use_occlusion;

  auto geometric = current_int(ctx, params, ParamId::UsdGeometricOcclusion);
  if (!geometric) return std::unexpected(std::move(geometric.error()));
  auto samples = current_int(ctx, params, ParamId::UsdOcclusionSamples);
  if (!samples) return std::unexpected(std::move(samples.error()));
  auto multiplier = double_at(ctx, params, ParamId::UsdOcclusionRadiusMultiplier, time);
  if (!multiplier) return std::unexpected(std::move(multiplier.error()));
  auto default_radius = double_at(ctx, params, ParamId::UsdOcclusionDefaultRadius, time);
  if (!default_radius) return std::unexpected(std::move(default_radius.error()));
  auto untagged = current_int(ctx, params, ParamId::UsdUntaggedOccluders);
  if (!untagged) return std::unexpected(std::move(untagged.error()));
  // These limits hold even with geometric occlusion off, so a sample count of 0 fails the import
  // in that mode too. The range test on the mode must precede the cast to the enum below.
  if (*geometric < 0 || *geometric > 2 || *samples < 1 || *samples > 4096 ||
      !nonnegative(*multiplier) || !nonnegative(*default_radius) ||
      (*untagged != 0 && *untagged != 1)) {
    return ofx::failed_error("Invalid geometric occlusion settings");
  }
  s.geometric_occlusion = static_cast<GeometricOcclusionMode>(*geometric);
  s.occlusion_samples = *samples;
  s.occlusion_radius_multiplier = *multiplier;
  s.occlusion_default_radius = *default_radius;
  s.untagged_occluders = *untagged == 1;

  // Either option needs the light's place on the plate, so occlusion alone also sets up the
  // projection. place_on_plate records whether the light itself moves there. With both off,
  // distortion and filmback choices are not read and cannot cause an error.
  if (s.use_occlusion || s.camera_projection) {
    ProjectionSetup setup;
    setup.frame = frame;
    setup.place_on_plate = s.camera_projection;
    auto distortion = read_distortion(ctx, params, time);
    if (!distortion) return std::unexpected(std::move(distortion.error()));
    setup.distortion = *distortion;
    auto fit_index = current_int(ctx, params, ParamId::UsdFilmbackFit);
    if (!fit_index) return std::unexpected(std::move(fit_index.error()));
    auto fit = filmback_fit_from_choice(*fit_index);
    if (!fit) return ofx::failed_error(fit.error());
    setup.fit = *fit;
    if (auto ok = check_projection_frame(frame); !ok) return ofx::failed_error(ok.error());
    s.projection = setup;
  }
  if (s.use_occlusion) {
    auto clamp = get_bool_param(ctx, params, ParamId::UsdClampOcclusion);
    if (!clamp) return std::unexpected(std::move(clamp.error()));
    s.occlusion_clamp = *clamp;
  }

  const ParamId strings[] = {ParamId::UsdScenePath, ParamId::UsdRootPrim, ParamId::UsdCameraPath};
  std::string* targets[] = {&s.scene_path, &s.root_prim, &s.camera_path};
  for (int i = 0; i < 3; ++i) {
    auto text = current_string(ctx, params, strings[i]);
    if (!text) return std::unexpected(std::move(text.error()));
    // The paths must be valid UTF-8 before they are stored, since they go on to the scene reader
    // and into messages.
    if (auto bad = utf8_error(*text)) return ofx::failed_error(*bad);
    *targets[i] = std::move(*text);
  }

  auto gain = double_at(ctx, params, ParamId::UsdGain, time);
  if (!gain) return std::unexpected(std::move(gain.error()));
  s.gain = *gain;
  auto ofx_origin = double_at(ctx, params, ParamId::UsdOfxOrigin, time);
  if (!ofx_origin) return std::unexpected(std::move(ofx_origin.error()));
  auto tc_origin = double_at(ctx, params, ParamId::UsdTimeCodeOrigin, time);
  if (!tc_origin) return std::unexpected(std::move(tc_origin.error()));
  s.ofx_origin = *ofx_origin;
  s.time_code_origin = *tc_origin;
  // A positive override wins over the host: an override of 24 with a host at 25 gives 24, while 0
  // gives 25. If the host offers no rate either, fps is 0.
  s.fps = s.host_fps_override > 0.0 ? s.host_fps_override : host_frame_rate(ctx, instance);
  return s;
}

// Works from settings alone, without touching the host. The state is changed along the way, and a
// reader or occluder scene stored before a later error stays in place for the next call.
std::expected<std::vector<FrameLight>, std::string> import_usd_lights_with(
    const UsdLightSettings& s, UsdImportState& state, WorkingColorSpace working,
    const ProjectionFrame& frame, double time) {
  if (s.camera_path.empty()) {
    return std::unexpected(
        "Set Camera Prim to an absolute USD Camera path, for example /World/Camera");
  }
  if (s.scene_path.empty()) return std::unexpected("Choose a USD scene file");

  // One reader per scene file, whatever spelling of its path the user typed.
  std::string canonical;
  {
    // With a null second argument realpath allocates the result, which has to be released with
    // free. It also fails for a file that does not exist, so a wrong path is reported here, before
    // a reader is started.
    char* resolved = ::realpath(s.scene_path.c_str(), nullptr);
    if (resolved == nullptr) {
      return std::unexpected(fmt::format("USD scene {}: {}", s.scene_path, std::strerror(errno)));
    }
    canonical = resolved;
    std::free(resolved);
  }
  // A lost connection or another file replaces the reader. The old diagnostics are cleared with
  // it, so the new reader's problems are logged even if the same ones were seen before.
  if (!state.reader || !state.reader->connected() ||
      std::filesystem::path(state.reader->scene_path()) != std::filesystem::path(canonical)) {
    scene::SceneReaderOptions options;
    options.load_payloads = true;
    options.strict_composition = true;
    auto spawned = scene::spawn_scene_reader(canonical, options, state.revision);
    if (!spawned) return std::unexpected(spawned.error().display());
    state.reader.emplace(std::move(*spawned));
    state.diagnostics.clear();
  }
  if (!state.reader) return std::unexpected("USD scene unavailable");
  // The request is cleared only after the refresh has succeeded, so a failed reload is tried again
  // on the next call. Clearing the diagnostics lets problems that are still there be logged once
  // more.
  if (state.reload_requested) {
    auto refreshed = scene::refresh_scene(*state.reader);
    if (!refreshed) return std::unexpected(refreshed.error().display());
    state.reload_requested = false;
    state.diagnostics.clear();
  }

  auto sampled = sample_scene(s, state, time);
  if (!sampled) return std::unexpected(std::move(sampled.error()));
  const scene::CameraSample& camera = sampled->camera;
  scene::SceneLights& lights = sampled->lights;

  // Camera checks.
  if (camera.projection != "perspective") {
    return std::unexpected(fmt::format("USD Camera {} must use perspective projection; got {}",
                                       s.camera_path, camera.projection));
  }
  const double mpu = lights.stage.meters_per_unit;
  // Both values are needed: the camera's scales the camera position, the one from the lights
  // scales light positions and occlusion radii.
  if (!positive(camera.stage.meters_per_unit) || !positive(mpu))
    return std::unexpected(kMpuMessage);
  // Only the translation, held in elements 3, 7 and 11, is converted to metres; rotation and scale
  // have no unit. With 0.01 metres per unit an offset of 250 becomes 2.5.
  Matrix4d camera_world = camera.transform;
  camera_world[3] *= camera.stage.meters_per_unit;
  camera_world[7] *= camera.stage.meters_per_unit;
  camera_world[11] *= camera.stage.meters_per_unit;
  const std::string bad_transform =
      fmt::format("USD Camera {} has an invalid or singular world transform", s.camera_path);
  if (!all_finite(camera_world) || !is_affine(camera_world)) return std::unexpected(bad_transform);
  // The inverse takes world points into camera space. It is tested again because a nearly singular
  // matrix can pass the first test and still overflow when inverted.
  auto inverse = invert_affine(camera_world);
  if (!inverse || !all_finite(*inverse) || !is_affine(*inverse))
    return std::unexpected(bad_transform);
  const CameraLens lens{camera.focal_length, camera.horizontal_aperture, camera.vertical_aperture,
                        camera.horizontal_aperture_offset, camera.vertical_aperture_offset};
  if (!positive(lens.focal_length) || !positive(lens.horizontal_aperture) ||
      !positive(lens.vertical_aperture) || !finite(lens.horizontal_offset) ||
      !finite(lens.vertical_offset)) {
    return std::unexpected(kCameraMessage);
  }
  const Vec3d camera_position{camera_world[3], camera_world[7], camera_world[11]};

  // Diagnostics are remembered per scene state, so another reader or revision empties the set and
  // lets them be logged anew.
  const scene::SceneIdentity identity{lights.reader_id, lights.revision};
  if (state.diagnostics.identity != identity) {
    state.diagnostics.clear();
    state.diagnostics.identity = identity;
  }

  // Frame checks.
  if (!nonnegative(s.gain)) return std::unexpected("USD gain must be finite and nonnegative");
  if (s.projection) {
    if (auto ok = check_projection_frame(frame); !ok) return std::unexpected(ok.error());
    // Testing the distortion settings once here makes bad ones fail the import. Otherwise they
    // would surface in the loop, as a projection error on one light after another.
    if (s.projection->distortion.model != DistortionModel::None) {
      auto ref = distortion_reference(s.projection->distortion, frame);
      if (!ref) return std::unexpected(ref.error());
    }
  }

  std::vector<SceneIssue> issues = std::move(lights.issues);
  std::vector<FrameLight> out;
  // Sorting by path gives a stable order, and with it a stable choice when the cap cuts the list.
  // The comparison is by characters, so /World/Light10 comes before /World/Light2.
  std::sort(lights.lights.begin(), lights.lights.end(),
            [](const scene::SceneLight& a, const scene::SceneLight& b) {
              return a.prim.path < b.prim.path;
            });
  const std::optional<WorkingColorSpace> explicit_space = s.source_color_space;

  // The cap is not applied yet, because lights dropped in the loop must not use up places. Only a
  // cap of 0 skips the loop, and then no light can raise an error either.
  const std::span<const scene::SceneLight> eligible =
      s.max_lights == 0 ? std::span<const scene::SceneLight>{}
                        : std::span<const scene::SceneLight>(lights.lights);
  for (const auto& light : eligible) {
    const std::string& path = light.prim.path;
    const auto skip = [&issues, &path](const char* code, std::string message) {
      issues.push_back(new_scene_issue(code, std::move(message), path));
    };
    // 1. Transform.
    const Matrix4d& world = light.world;
    if (!all_finite(world) || !is_affine(world)) {
      skip("invalid_transform", "Non-affine world transform; light skipped");
      continue;
    }
    // 2. Kind.
    using T = scene::UsdLightType;
    const T type = light.kind.type;
    if (type != T::SphereLight && type != T::RectLight && type != T::DiskLight &&
        type != T::CylinderLight) {
      skip("unsupported_kind", "Only finite analytical light centers are supported");
      continue;
    }
    // 3. Visibility.
    if (light.visibility == "invisible") continue;
    // An invisible light was dropped above without a diagnostic, being a normal state of the
    // scene. Any value other than inherited is reported.
    if (light.visibility != "inherited") {
      skip("unsupported_visibility", "Light visibility could not be computed");
      continue;
    }
    // 4. Emission driven by a shading network.
    if (light.emission_connected) {
      skip("connected_emission", "Connected emission networks are not evaluated; light skipped");
      continue;
    }
    // 5. Power.
    const double power = light.intensity * std::exp2(light.exposure) * s.gain;
    // The factors are tested along with the product, since a negative intensity times a gain of 0
    // would pass as zero. The upper limit is there because the power is narrowed to float later.
    // Intensity 10, exposure 3 and gain 0.5 give 10 * 8 * 0.5 = 40.
    if (!nonnegative(light.intensity) || !finite(light.exposure) || !nonnegative(power) ||
        power > static_cast<double>(std::numeric_limits<float>::max())) {
      skip("invalid_power", "Invalid or overflowing intensity/exposure/gain; light skipped");
      continue;
    }
    // A light that emits nothing is dropped without a diagnostic, and before the colour space
    // test, so it cannot fail the import.
    if (power == 0.0) continue;
    // 6. Camera-space position.
    const Vec3d world_position{world[3] * mpu, world[7] * mpu, world[11] * mpu};
    auto camera_point = camera_space_point(*inverse, world_position);
    if (!camera_point) {
      skip("invalid_position", "World/camera position is not finite");
      continue;
    }
    // The camera looks along negative z, so points in front of it have z below zero. A light at z
    // = -2.5 stays; one at 0 or just in front is dropped before the projection.
    if ((*camera_point)[2] >= -1e-6) {
      skip("behind_camera", "Light is behind or on the camera near plane");
      continue;
    }
    // 7. Source colour space.
    const std::optional<WorkingColorSpace> named =
        light.color_space ? color_space_from_usd_name(*light.color_space) : std::nullopt;
    const std::optional<WorkingColorSpace> source = explicit_space ? explicit_space : named;
    // Unlike the tests above, this one fails the whole import, because a guessed space would give
    // a wrong colour unnoticed. Lights dropped in earlier steps do not get here.
    if (!source) {
      return std::unexpected(fmt::format(
          "USD light {} has missing or unknown color space {}; select an explicit USD Source "
          "Color Space",
          path, light.color_space ? "Some(" + quoted_debug(*light.color_space) + ")" : "None"));
    }
    // A name that is not in the table also differs from the explicit space, so it is reported as
    // overridden too.
    if (explicit_space && light.color_space && named != explicit_space) {
      issues.push_back(new_scene_issue("color_override",
                                       "Explicit source color space overrides USD metadata", path));
    }
    // 8. Temperature tint.
    std::array<float, 3> color{static_cast<float>(light.color[0]),
                               static_cast<float>(light.color[1]),
                               static_cast<float>(light.color[2])};
    if (light.temperature_enabled) {
      if (!light.tint) {
        skip("invalid_temperature", "Enabled temperature has no valid blackbody tint");
        continue;
      }
      const std::array<float, 3> tint709{static_cast<float>((*light.tint)[0]),
                                         static_cast<float>((*light.tint)[1]),
                                         static_cast<float>((*light.tint)[2])};
      // The blackbody tint is given in linear Rec.709, so it is converted to the light's source
      // space before the multiplication. Multiplying first would mix channels of different
      // primaries.
      const auto tint = transform_rgb(
          core::working_space_color_transform(WorkingColorSpace::LinearRec709, *source), tint709);
      for (int c = 0; c < 3; ++c) color[c] *= tint[c];
    }
    // 9. Into the working space.
    color = transform_rgb(core::working_space_color_transform(*source, working), color);
    // The test follows the last conversion and so catches overflow from the narrowing to float,
    // the tint and both matrices.
    if (!std::isfinite(color[0]) || !std::isfinite(color[1]) || !std::isfinite(color[2])) {
      skip("invalid_color", "Light color is nonfinite or overflows renderer precision");
      continue;
    }
    // 10, 11. What a centre emitter leaves out.
    modifier_diagnostics(light, issues);
    // These notes do not drop the light. They are added before the occlusion test, so a light that
    // turns out to be hidden is reported as well.
    if (light.normalize || light.prim.type_name != "SphereLight") {
      issues.push_back(new_scene_issue(
          "center_approximation",
          "Light dimensions and normalization do not calibrate artistic flare strength", path));
    }
    // 12. Geometric visibility.
    float visibility = 1.0f;
    if (sampled->occluders) {
      double radius = 0.0;
      // Outside Smooth the radius stays 0. In Smooth a light_radius on the prim replaces the
      // default radius, and a present but unusable one fails the import instead of falling back to
      // the default.
      if (s.geometric_occlusion == GeometricOcclusionMode::Smooth) {
        radius = s.occlusion_default_radius;
        if (auto it = light.prim.fields.find("light_radius"); it != light.prim.fields.end()) {
          if (it->second.error)
            return std::unexpected(fmt::format("{}: invalid zelvik:light_radius", path));
          if (it->second.value) {
            const auto* d = std::get_if<scene::field::Double>(&*it->second.value);
            if (d == nullptr || !nonnegative(d->value)) {
              return std::unexpected(
                  fmt::format("{}: zelvik:light_radius must be finite and nonnegative", path));
            }
            radius = d->value;
          }
        }
        // The radius is in stage units like the positions and is converted with them. A radius of
        // 5 at 0.01 metres per unit with a multiplier of 2 gives 0.1 metres.
        radius = radius * mpu * s.occlusion_radius_multiplier;
      }
      if (!finite(radius))
        return std::unexpected(fmt::format("{}: occlusion radius overflows", path));
      visibility = geometric_visibility(*sampled->occluders, camera_position, world_position,
                                        s.occlusion_samples, radius);
      // A fully hidden light is dropped here without a diagnostic and takes no place under the
      // cap; partial visibility scales the strength below.
      if (visibility == 0.0f) continue;
    }
    // 13. Lens space.
    const auto mm = light_position_mm(*camera_point);
    if (!std::isfinite(mm[0]) || !std::isfinite(mm[1]) || !std::isfinite(mm[2])) {
      skip("invalid_position", "Position overflows renderer precision");
      continue;
    }
    FrameLight frame_light;
    frame_light.position = WorldPosition{mm[0], mm[1], mm[2]};
    // 14. The plate.
    if (s.projection) {
      auto plate = invert_lens_distortion(*s.projection, lens, *camera_point);
      // A light outside the invertible domain of the distortion model is dropped by itself, so one
      // light far off the plate does not cost the others.
      if (!plate) {
        skip("invalid_projection", ofx::display(ofx::failed_error(plate.error()).error()));
        continue;
      }
      // The plate point replaces the lens-space position only when lights are projected through
      // the camera. Occlusion stores the same point separately, so it also works with lights that
      // keep their lens-space position.
      if (s.camera_projection)
        frame_light.position = ScreenPosition{(*plate)[0], (*plate)[1], -mm[2]};
      if (s.use_occlusion) frame_light.occlusion_point = *plate;
    }
    // 15.
    frame_light.occlusion_clamp = s.occlusion_clamp;
    frame_light.color = color;
    // The cast cannot overflow because power was limited to the float range in step 5. A power of
    // 40 with a visibility of 0.25 gives a strength of 10.
    frame_light.strength = static_cast<float>(power) * visibility;
    out.push_back(frame_light);
  }

  // Only lights that passed the loop are counted. With a cap of 3, five lights of which two were
  // dropped remain uncut, while five that passed lose the last two in path order.
  if (out.size() > static_cast<std::size_t>(s.max_lights)) {
    issues.push_back(
        new_scene_issue("light_cap",
                        fmt::format("{} eligible lights truncated to {} in prim-path order",
                                    out.size(), s.max_lights),
                        ""));
    out.resize(static_cast<std::size_t>(s.max_lights));
  }
  // Logging happens once at the end, so an import that returned an error earlier leaves its
  // collected issues unlogged and not remembered.
  report_usd_diagnostics(state.diagnostics, issues);
  return out;
}

ofx::Result<std::vector<FrameLight>> import_usd_lights(const ofx::CallContext& ctx,
                                                       const void* instance, UsdImportState& state,
                                                       WorkingColorSpace working,
                                                       const ProjectionFrame& frame, double time) {
  // Settings are read anew on each call, so parameter edits and animated values take effect on the
  // next frame, while the reader and caches in state carry over. Plain text errors from the import
  // are wrapped into the host-facing error type here.
  auto settings = read_usd_light_settings(ctx, instance, frame, time);
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto lights = import_usd_lights_with(*settings, state, working, frame, time);
  if (!lights) return ofx::failed_error(std::move(lights.error()));
  return std::move(*lights);
}

}  // namespace zelvik::ofx_plugin
