/*
 * Works out from the node's switches and choices which other parameters can be edited, and passes
 * that to the host list by list. update_param_enabled_states reads the values afresh on each call
 * and finishes with set_lights_enabled, so no state is carried between calls and it can be rerun
 * after any edit. The USD conditions build on each other: the light source gates occlusion, which
 * affects the camera mapping, which in turn gates the distortion fields. The first failed read or
 * write ends the pass, leaving later parameters as they were.
 */
#include "ofx-plugin/plugins/zelvik/actions/enabling.hpp"

#include "ofx-plugin/plugins/zelvik/params.hpp"

namespace zelvik::ofx_plugin {

namespace {

using ofx::CallContext;
using ofx::Result;
using P = ParamId;

// The span points into the braced list's temporary array, which lives only until the calling
// expression ends, so it must not be kept beyond this call.
Result<> enable(const CallContext& ctx, OfxParamSetHandle params,
                std::initializer_list<ParamRef> list, bool flag) {
  return set_params_enabled(ctx, params, std::span(list.begin(), list.size()), flag);
}

// Declares both var_result and a const var in the current scope, so a name can be read only once
// per scope. It expands to several statements and therefore must not be the body of an if without
// braces.
#define ZELVIK_READ(var, expr)                                     \
  auto var##_result = (expr);                                      \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  const auto var = *var##_result

}  // namespace

Result<> update_param_enabled_states(const CallContext& ctx, const void* instance) {
  auto params_result = ofx::effect_param_set(ctx, instance);
  if (!params_result) return std::unexpected(params_result.error());
  OfxParamSetHandle params = *params_result;

  ZELVIK_READ(choice, get_int_param(ctx, params, P::LightSource));
  // A choice that maps to no mode ends the update here, before any parameter has been changed.
  ZELVIK_READ(mode, light_source_mode_from_choice(choice));
  const bool usd = mode == LightSourceMode::Usd;

  ZELVIK_TRY(enable(ctx, params,
                    {{P::UsdScenePath},
                     {P::UsdRootPrim},
                     {P::UsdCameraPath},
                     {P::UsdProjection},
                     {P::UsdUseOcclusion},
                     {P::UsdGeometricOcclusion},
                     {P::UsdReload},
                     {P::UsdGain},
                     {P::UsdMaxLights},
                     {P::UsdTimeMode},
                     {P::UsdSourceColorSpace}},
                    usd));

  // Stays false for the other light sources, which greys the clamp below whatever the hidden USD
  // switch says.
  bool occ = false;
  if (usd) {
    ZELVIK_READ(time_mode, get_int_param(ctx, params, P::UsdTimeMode));
    // The time origins and the frame rate override are editable only in time mode 1. The else
    // branch has to write false explicitly, because an earlier call may have left them enabled.
    ZELVIK_TRY(enable(ctx, params,
                      {{P::UsdOfxOrigin}, {P::UsdTimeCodeOrigin}, {P::UsdHostFpsOverride}},
                      time_mode == 1));
    ZELVIK_READ(use_occlusion, get_bool_param(ctx, params, P::UsdUseOcclusion));
    occ = use_occlusion;
  } else {
    ZELVIK_TRY(enable(ctx, params,
                      {{P::UsdOfxOrigin}, {P::UsdTimeCodeOrigin}, {P::UsdHostFpsOverride}}, false));
  }
  ZELVIK_TRY(enable(ctx, params, {{P::UsdClampOcclusion}}, occ));

  ZELVIK_READ(geometric, get_int_param(ctx, params, P::UsdGeometricOcclusion));
  // The levels add up: 0 greys all four occluder fields, 1 frees only the untagged occluders
  // switch, and 2 frees the radius and sample fields as well.
  ZELVIK_TRY(enable(ctx, params, {{P::UsdUntaggedOccluders}}, usd && geometric != 0));
  ZELVIK_TRY(enable(
      ctx, params,
      {{P::UsdOcclusionRadiusMultiplier}, {P::UsdOcclusionDefaultRadius}, {P::UsdOcclusionSamples}},
      usd && geometric == 2));

  // The occlusion lookup needs the camera mapping in both projections.
  bool cam = usd;
  // The projection decides only when occlusion is off. With occlusion on, cam stays true even for
  // projection 0; with it off, projection 0 gives false and projection 1 gives true.
  if (usd && !occ) {
    ZELVIK_READ(projection, get_int_param(ctx, params, P::UsdProjection));
    cam = projection == 1;
  }
  ZELVIK_TRY(enable(ctx, params, {{P::UsdFilmbackFit}, {P::UsdDistortionModel}}, cam));
  ZELVIK_READ(distortion, get_int_param(ctx, params, P::UsdDistortionModel));
  // Model 1 opens these four fields, and model 2 opens them plus the squeeze and asymmetric fields
  // below. Any other model, or cam being false, greys all six.
  ZELVIK_TRY(enable(ctx, params,
                    {{P::UsdDistortion1},
                     {P::UsdDistortion2},
                     {P::UsdDistortionCentre},
                     {P::UsdDistortionNormalization}},
                    cam && (distortion == 1 || distortion == 2)));
  ZELVIK_TRY(enable(ctx, params, {{P::UsdAnamorphicSqueeze}, {P::UsdAsymmetricDistortion}},
                    cam && distortion == 2));

  ZELVIK_READ(overwrite_aperture, get_bool_param(ctx, params, P::OverwriteAperture));
  bool shape = false;
  // The blade shape counts only when the aperture is overwritten and no texture replaces it, so
  // overwrite on with texture on still greys the shape fields.
  if (overwrite_aperture) {
    ZELVIK_READ(texture, get_bool_param(ctx, params, P::ApertureTextureEnabled));
    shape = !texture;
  }
  ZELVIK_TRY(enable(ctx, params,
                    {{P::ApertureOpeningSize},
                     {P::ApertureRoundness},
                     {P::ApertureBlades},
                     {P::ApertureRotation}},
                    shape));
  // Read again outside the overwrite test, because the texture's placement fields follow the
  // texture switch alone and stay editable when the aperture is not overwritten.
  ZELVIK_READ(aperture_texture, get_bool_param(ctx, params, P::ApertureTextureEnabled));
  ZELVIK_TRY(
      enable(ctx, params,
             {{P::ApertureTextureScale}, {P::ApertureTextureAspect}, {P::ApertureTextureOffset}},
             aperture_texture));

  ZELVIK_TRY(enable(ctx, params,
                    {{P::PixelDrivenZelvikPreview},
                     {P::PixelDrivenZelvikThreshold},
                     {P::PixelDrivenZelvikRenderThreshold},
                     {P::PixelDrivenZelvikStrength},
                     {P::PixelDrivenZelvikAreaWeight},
                     {P::PixelDrivenZelvikMaxLights},
                     {P::PixelDrivenZelvikLightSizeMultiplier}},
                    mode == LightSourceMode::PixelDriven));

  ZELVIK_READ(overwrite_ghosts, get_bool_param(ctx, params, P::OverwriteGhostCount));
  ZELVIK_TRY(enable(ctx, params, {{P::GhostCount}}, overwrite_ghosts));
  ZELVIK_READ(overwrite_quality, get_bool_param(ctx, params, P::OverwriteRenderQuality));
  ZELVIK_TRY(enable(ctx, params, {{P::RenderQuality}}, overwrite_quality));
  ZELVIK_READ(animation, get_bool_param(ctx, params, P::AnimationEnabled));
  ZELVIK_TRY(enable(ctx, params,
                    {{P::SurfaceSelect}, {P::AnimationTarget}, {P::AnimationSetParameter}},
                    animation));
  ZELVIK_READ(dirt, get_bool_param(ctx, params, P::DirtTextureEnabled));
  ZELVIK_TRY(enable(ctx, params,
                    {{P::DirtTextureScale}, {P::DirtTextureAspect}, {P::DirtTextureOffset}}, dirt));
  ZELVIK_READ(barrel, get_bool_param(ctx, params, P::BarrelTextureEnabled));
  ZELVIK_TRY(enable(ctx, params,
                    {{P::BarrelTextureScale}, {P::BarrelTextureAspect}, {P::BarrelTextureOffset}},
                    barrel));

  // Runs for every mode, so leaving manual mode greys lights that an earlier call had enabled.
  return set_lights_enabled(ctx, params, mode == LightSourceMode::Manual2D);
}

Result<> set_lights_enabled(const CallContext& ctx, OfxParamSetHandle params, bool manual) {
  for (int i = 0; i < kManualLightCount; ++i) {
    if (manual) {
      ZELVIK_READ(on, get_bool_param(ctx, params, P::LightEnabled, i));
      // The light's own switch has to be in this always-enabled list: if it followed its own
      // value, a light turned off could never be turned on again.
      ZELVIK_TRY(enable(ctx, params,
                        {{P::LightEnabled, i},
                         {P::LightColor, i},
                         {P::LightStrength, i},
                         {P::LightUseOcclusion, i}},
                        true));
      // Only the position depends on the switch, so a light that is off can still have its colour
      // and strength prepared.
      ZELVIK_TRY(enable(
          ctx, params,
          {{P::LightScreenPositionUnits, i}, {P::LightCursorXY, i}, {P::LightCursorZ, i}}, on));
    } else {
      ZELVIK_TRY(enable(ctx, params,
                        {{P::LightEnabled, i},
                         {P::LightColor, i},
                         {P::LightStrength, i},
                         {P::LightUseOcclusion, i},
                         {P::LightScreenPositionUnits, i},
                         {P::LightCursorXY, i},
                         {P::LightCursorZ, i}},
                        false));
    }
  }
  return {};
}

}  // namespace zelvik::ofx_plugin
