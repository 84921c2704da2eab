#pragma once
// Every parameter of the effect is addressed through ParamId; names are what host projects store
// and must never change. Ids from LightEnabled on exist once per manual light.

#include "ofx-plugin/ofx/host.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zelvik::ofx_plugin {

using ofx::CallContext;
using ofx::Result;

inline constexpr int kManualLightCount = 10;

enum class ParamId : std::uint8_t {
  LightSource,                           // 0
  UsdScenePath,                          // 1
  UsdRootPrim,                           // 2
  UsdCameraPath,                         // 3
  UsdProjection,                         // 4
  UsdUseOcclusion,                       // 5
  UsdClampOcclusion,                     // 6
  UsdGeometricOcclusion,                 // 7
  UsdOcclusionRadiusMultiplier,          // 8
  UsdOcclusionSamples,                   // 9
  UsdUntaggedOccluders,                  // 10
  UsdOcclusionDefaultRadius,             // 11
  UsdFilmbackFit,                        // 12
  UsdDistortionModel,                    // 13
  UsdDistortion1,                        // 14
  UsdDistortion2,                        // 15
  UsdDistortionCentre,                   // 16
  UsdDistortionNormalization,            // 17
  UsdAnamorphicSqueeze,                  // 18
  UsdAsymmetricDistortion,               // 19
  UsdReload,                             // 20
  UsdReloadRevision,                     // 21
  UsdGain,                               // 22
  UsdMaxLights,                          // 23
  UsdTimeMode,                           // 24
  UsdOfxOrigin,                          // 25
  UsdTimeCodeOrigin,                     // 26
  UsdHostFpsOverride,                    // 27
  UsdSourceColorSpace,                   // 28
  OpenEditor,                            // 29
  OpenEditorDirectly,                    // 30
  RefreshBakedLens,                      // 31
  BakedLensSystemJson,                   // 32
  OverwriteAperture,                     // 33
  ApertureOpeningSize,                   // 34
  ApertureRoundness,                     // 35
  ApertureBlades,                        // 36
  ApertureRotation,                      // 37
  ApertureTextureEnabled,                // 38
  ApertureTextureScale,                  // 39
  ApertureTextureAspect,                 // 40
  ApertureTextureOffset,                 // 41
  PixelDrivenZelvikPreview,              // 42
  PixelDrivenZelvikThreshold,            // 43
  PixelDrivenZelvikRenderThreshold,      // 44
  PixelDrivenZelvikStrength,             // 45
  PixelDrivenZelvikAreaWeight,           // 46
  PixelDrivenZelvikMaxLights,            // 47
  PixelDrivenZelvikLightSizeMultiplier,  // 48
  GlobalStarburstGamma,                  // 49
  GlobalStarburstBrightness,             // 50
  GlobalGlowGamma,                       // 51
  GlobalGlowBrightness,                  // 52
  SensorScale,                           // 53
  SensorOffset,                          // 54
  ExposureMultiplier,                    // 55
  OutputColorSpace,                      // 56
  OverwriteGhostCount,                   // 57
  GhostCount,                            // 58
  OverwriteRenderQuality,                // 59
  RenderQuality,                         // 60
  RenderEngine,                          // 61
  AnimationEnabled,                      // 62
  SurfaceSelect,                         // 63
  AnimationTarget,                       // 64
  AnimationSetParameter,                 // 65
  DirtTextureEnabled,                    // 66
  DirtTextureScale,                      // 67
  DirtTextureAspect,                     // 68
  DirtTextureOffset,                     // 69
  BarrelTextureEnabled,                  // 70
  BarrelTextureScale,                    // 71
  BarrelTextureAspect,                   // 72
  BarrelTextureOffset,                   // 73
  LightEnabled,                          // 74
  LightScreenPositionUnits,              // 75
  LightCursorXY,                         // 76
  LightCursorZ,                          // 77
  LightColor,                            // 78
  LightStrength,                         // 79
  LightUseOcclusion,                     // 80
};
inline constexpr int kParamIdCount = 81;

enum class ParamGroupId : std::uint8_t {
  UsdScene,
  UsdLensDistortion,
  UsdAnamorphic,
  ApertureRoot,
  PixelDrivenZelvik,
  GlobalStarburst,
  GlobalGlow,
  CameraSettings,
  Color,
  RenderSettings,
  AnimateLens,
  CustomTextures,
  LightsRoot,
  GlobalLightSettings,
  LightGroup,
};
inline constexpr int kParamGroupIdCount = 15;

enum class ParamType : std::uint8_t {
  Boolean,
  Integer,
  Double,
  Double2D,
  Rgb,
  Choice,
  String,
  PushButton
};

struct ParamInfo {
  std::string_view name;  // "light.enabled" for per-light ids; param_name puts the index in
  std::string_view label;
  ParamType type;
  std::optional<ParamGroupId> group;  // none at the top level
};

struct ParamGroupInfo {
  std::string_view name;
  std::string_view label;
  std::optional<ParamGroupId> parent;
};

const ParamInfo& param_info(ParamId id);
const ParamGroupInfo& param_group_info(ParamGroupId id);
bool is_per_light(ParamId id);

// The OpenFX type name, such as "OfxParamTypeDouble".
const char* ofx_param_type(ParamType type);

// light is used only by the per-light ids and by the per-light group.
std::string param_name(ParamId id, int light = 0);
std::string_view param_label(ParamId id);
std::string param_group_name(ParamGroupId id, int light = 0);
std::string param_group_label(ParamGroupId id, int light = 0);

enum class LightSourceMode { Manual2D, PixelDriven, Usd };
Result<LightSourceMode> light_source_mode_from_choice(int value);

// ---- Definition ---------------------------------------------------------------------------------
// paramDefine with the type and name, then the label; returns the parameter's property set.
Result<OfxPropertySetHandle> define_param(const CallContext& ctx, OfxParamSetHandle params,
                                          const char* type, ParamId id, int light = 0);
// define_param, then the parent group's name.
Result<OfxPropertySetHandle> define_param_in_group(const CallContext& ctx, OfxParamSetHandle params,
                                                   const char* type, ParamId id, int light,
                                                   ParamGroupId group, int group_light);

struct GroupHandle {
  ParamGroupId id;
  int light;
  OfxPropertySetHandle props;
};
// A closed group at the top level, or under a parent group.
Result<GroupHandle> define_group_param(const CallContext& ctx, OfxParamSetHandle params,
                                       ParamGroupId id, int light = 0);
Result<GroupHandle> define_subgroup_param(const CallContext& ctx, OfxParamSetHandle params,
                                          ParamGroupId id, int light, const GroupHandle& parent);

// ---- Access -------------------------------------------------------------------------------------
Result<int> get_int_param(const CallContext& ctx, OfxParamHandle param);
Result<OfxParamHandle> param_handle(const CallContext& ctx, OfxParamSetHandle params, ParamId id,
                                    int light = 0);
Result<int> get_int_param(const CallContext& ctx, OfxParamSetHandle params, ParamId id,
                          int light = 0);
Result<bool> get_bool_param(const CallContext& ctx, OfxParamSetHandle params, ParamId id,
                            int light = 0);
Result<std::pair<double, double>> get_double2d_param_at_time(const CallContext& ctx,
                                                             OfxParamHandle param, OfxTime time);

// Brings component `index` of a value the host gave into the parameter's declared range (a
// value that is not a number becomes the default), as hosts do for hard ranges; a value that had
// to move is logged once until the host's value changes. Other value types stay as they are.
void clamp_to_declared_range(ParamId id, int light, int index, int* value);
void clamp_to_declared_range(ParamId id, int light, int index, double* value);
template <class T>
void clamp_to_declared_range(ParamId, int, int, T*) {}

// A parameter's value at `time`, one out pointer per component in the host's value types
// (int*, double*, ...), inside the parameter's declared range.
template <class... Out>
Result<> get_param_at_time(const CallContext& ctx, OfxParamSetHandle params, ParamId id, int light,
                           OfxTime time, Out*... out) {
  auto handle = param_handle(ctx, params, id, light);
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto suite = ofx::parameter_suite(ctx);
  if (!suite) return std::unexpected(std::move(suite.error()));
  if ((*suite)->paramGetValueAtTime == nullptr) return ofx::missing_suite_error("parameter");
  ZELVIK_TRY(ofx::check((*suite)->paramGetValueAtTime(*handle, time, out...)));
  int index = 0;
  (clamp_to_declared_range(id, light, index++, out), ...);
  return {};
}

struct ParamRef {
  ParamId id;
  int light = 0;
};
Result<> set_param_enabled(const CallContext& ctx, OfxParamSetHandle params, ParamId id, int light,
                           bool enabled);
// In list order, stopping at the first failure.
Result<> set_params_enabled(const CallContext& ctx, OfxParamSetHandle params,
                            std::span<const ParamRef> list, bool enabled);

}  // namespace zelvik::ofx_plugin
