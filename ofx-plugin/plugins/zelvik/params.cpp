/*
 * Two constexpr tables hold the name, label, type and group of every parameter and group, and the
 * rest of the code turns an id plus a light index into host calls. An enum value is the table
 * index, so table order and enum order have to agree. Definition runs from name to paramDefine to
 * label to parent, while access builds the same name again, asks the host for the handle and then
 * reads or changes it. Because both paths go through param_name, a parameter is found under
 * exactly the name it was defined with. Errors are passed up to the caller.
 */
#include "ofx-plugin/plugins/zelvik/params.hpp"

#include <array>

#include <fmt/format.h>

namespace zelvik::ofx_plugin {

namespace {

using G = ParamGroupId;

// Entries must stand in the same order as ParamId, since param_info indexes by the enum's number:
// SensorScale is 53, so "sensor.scale" has to be the 54th entry. A surplus entry does not compile,
// but a forgotten one does: the entries after it shift down and the last slot is left with an
// empty name. An insertion therefore needs the enum, this table and kParamIdCount changed
// together. Per-light entries stay at the end, because is_per_light tests only for a lower bound,
// and their names start with the five letters "light", which param_name cuts off.
constexpr std::array<ParamInfo, kParamIdCount> kParams{{
    {"lightSource", "Light Source", ParamType::Choice, std::nullopt},
    {"usd.scenePath", "USD Scene", ParamType::String, G::UsdScene},
    {"usd.rootPrim", "Lights Root", ParamType::String, G::UsdScene},
    {"usd.cameraPath", "Camera Prim", ParamType::String, G::UsdScene},
    {"usd.projection", "Light Projection", ParamType::Choice, G::UsdScene},
    {"usd.useOcclusion", "Use Occlusion Texture", ParamType::Boolean, G::UsdScene},
    {"usd.clampOcclusion", "Clamp Occlusion to 1", ParamType::Boolean, G::UsdScene},
    {"usd.geometricOcclusion", "Geometric Occlusion", ParamType::Choice, G::UsdScene},
    {"usd.occlusionRadiusMultiplier", "Occlusion Radius Multiplier", ParamType::Double,
     G::UsdScene},
    {"usd.occlusionSamples", "Occlusion Samples", ParamType::Integer, G::UsdScene},
    {"usd.untaggedOccluders", "Untagged Objects", ParamType::Choice, G::UsdScene},
    {"usd.occlusionDefaultRadius", "Default Light Radius", ParamType::Double, G::UsdScene},
    {"usd.filmbackFit", "Filmback Fit", ParamType::Choice, G::UsdScene},
    {"usd.distortionModel", "Distortion Model", ParamType::Choice, G::UsdLensDistortion},
    {"usd.distortion1", "Denominator s 1", ParamType::Double, G::UsdLensDistortion},
    {"usd.distortion2", "Denominator s 2", ParamType::Double, G::UsdLensDistortion},
    {"usd.distortionCentre", "Centre", ParamType::Double2D, G::UsdLensDistortion},
    {"usd.distortionNormalization", "Normalisation", ParamType::Choice, G::UsdLensDistortion},
    {"usd.anamorphicSqueeze", "Squeeze", ParamType::Double, G::UsdAnamorphic},
    {"usd.asymmetricDistortion", "Asymmetric Distortion", ParamType::Double2D, G::UsdAnamorphic},
    {"usd.reload", "Reload USD", ParamType::PushButton, G::UsdScene},
    {"usd.reloadRevision", "USD Revision", ParamType::Integer, G::UsdScene},
    {"usd.gain", "USD Gain", ParamType::Double, G::UsdScene},
    {"usd.maxLights", "Maximum USD Lights", ParamType::Integer, G::UsdScene},
    {"usd.timeMode", "USD Time Mapping", ParamType::Choice, G::UsdScene},
    {"usd.ofxOrigin", "Host Frame Origin", ParamType::Double, G::UsdScene},
    {"usd.timeCodeOrigin", "USD Time Origin", ParamType::Double, G::UsdScene},
    {"usd.hostFpsOverride", "Host FPS Override (0 = host)", ParamType::Double, G::UsdScene},
    {"usd.sourceColorSpace", "USD Source Color Space", ParamType::Choice, G::UsdScene},
    {"openEditor", "Open Lens System Browser", ParamType::PushButton, std::nullopt},
    {"openEditorDirectly", "Edit Baked Lens", ParamType::PushButton, std::nullopt},
    {"refreshBakedLens", "Refresh Baked Lens", ParamType::PushButton, std::nullopt},
    {"bakedLensSystemJson", "", ParamType::String, std::nullopt},
    {"overwriteAperture", "Overwrite Aperture", ParamType::Boolean, G::ApertureRoot},
    {"aperture.openingSize", "Opening Size", ParamType::Double, G::ApertureRoot},
    {"aperture.roundness", "Roundness", ParamType::Double, G::ApertureRoot},
    {"aperture.blades", "Blade Count", ParamType::Integer, G::ApertureRoot},
    {"aperture.rotation", "Rotation", ParamType::Double, G::ApertureRoot},
    {"apertureTexture.enabled", "Enable Custom Aperture Texture", ParamType::Boolean,
     G::ApertureRoot},
    {"apertureTexture.scale", "Aperture Texture Scale", ParamType::Double, G::ApertureRoot},
    {"apertureTexture.aspect", "Aperture Texture Aspect", ParamType::Double, G::ApertureRoot},
    {"apertureTexture.offset", "Aperture Texture Offset", ParamType::Double2D, G::ApertureRoot},
    {"pixelDrivenZelvik.preview", "Preview Flare Generation", ParamType::Boolean,
     G::PixelDrivenZelvik},
    {"pixelDrivenZelvik.threshold", "Pixel Brightness Threshold", ParamType::Double,
     G::PixelDrivenZelvik},
    {"pixelDrivenZelvik.renderThreshold", "Render Brightness Threshold", ParamType::Double,
     G::PixelDrivenZelvik},
    {"pixelDrivenZelvik.strength", "Global Lights Brightness", ParamType::Double,
     G::PixelDrivenZelvik},
    {"pixelDrivenZelvik.area_weight", "Light Area Weight", ParamType::Double, G::PixelDrivenZelvik},
    {"pixelDrivenZelvik.maxLights", "Max Lights To Render", ParamType::Integer,
     G::PixelDrivenZelvik},
    {"pixelDrivenZelvik.lightSizeMultiplier", "Light Size Blur Multiplier", ParamType::Double,
     G::PixelDrivenZelvik},
    {"globalStarburst.gamma", "Response", ParamType::Double, G::GlobalStarburst},
    {"globalStarburst.brightness", "Brightness", ParamType::Double, G::GlobalStarburst},
    {"globalGlow.gamma", "Response", ParamType::Double, G::GlobalGlow},
    {"globalGlow.brightness", "Brightness", ParamType::Double, G::GlobalGlow},
    {"sensor.scale", "Sensor Scale Multiplier", ParamType::Double2D, G::CameraSettings},
    {"sensor.offset", "Optical Center", ParamType::Double2D, G::CameraSettings},
    {"exposureMultiplier", "Flare Exposure Multiplier", ParamType::Double, G::CameraSettings},
    {"outputColorSpace", "Output Color Space", ParamType::Choice, G::Color},
    {"overwriteGhostCount", "Overwrite Ghost Count", ParamType::Boolean, G::RenderSettings},
    {"ghostCount", "Ghost Count", ParamType::Integer, G::RenderSettings},
    {"overwriteRenderQuality", "Overwrite Render Quality", ParamType::Boolean, G::RenderSettings},
    {"renderQuality", "Render Quality", ParamType::Choice, G::RenderSettings},
    {"renderEngine", "Render Engine", ParamType::Choice, G::RenderSettings},
    {"animation.enabled", "Enable Animation", ParamType::Boolean, G::AnimateLens},
    {"surfaceSelect", "Surface Select", ParamType::Integer, G::AnimateLens},
    {"animationTarget", "Animation Target", ParamType::Choice, G::AnimateLens},
    {"animation.setParameter", "Add Value To Existing Parameter", ParamType::Double,
     G::AnimateLens},
    {"dirtTexture.enabled", "Enable Custom Dirt Texture", ParamType::Boolean, G::CustomTextures},
    {"dirtTexture.scale", "Dirt Texture Scale", ParamType::Double, G::CustomTextures},
    {"dirtTexture.aspect", "Dirt Texture Aspect", ParamType::Double, G::CustomTextures},
    {"dirtTexture.offset", "Dirt Texture Offset", ParamType::Double2D, G::CustomTextures},
    {"barrelTexture.enabled", "Enable Custom Barrel Texture", ParamType::Boolean,
     G::CustomTextures},
    {"barrelTexture.scale", "Barrel Texture Scale", ParamType::Double, G::CustomTextures},
    {"barrelTexture.aspect", "Barrel Texture Aspect", ParamType::Double, G::CustomTextures},
    {"barrelTexture.offset", "Barrel Texture Offset", ParamType::Double2D, G::CustomTextures},
    {"light.enabled", "Enable", ParamType::Boolean, G::LightGroup},
    {"light.screenPositionUnits", "Screen Position Units", ParamType::Choice, G::LightGroup},
    {"light.cursorXY", "Light source", ParamType::Double2D, G::LightGroup},
    {"light.cursorZ", "Light Distance", ParamType::Double, G::LightGroup},
    {"light.color", "Color", ParamType::Rgb, G::LightGroup},
    {"light.strength", "Strength", ParamType::Double, G::LightGroup},
    {"light.useOcclusion", "Use Occlusion Texture", ParamType::Boolean, G::LightGroup},
}};

// Same rule as kParams, with ParamGroupId as the index. The third field names the enclosing group,
// so UsdAnamorphic sits two levels down: UsdScene, then UsdLensDistortion, then itself. The define
// functions below do not read that field; they take the parent from their caller. For LightGroup
// the name and label here are not used by param_group_name and param_group_label, which build
// numbered ones.
constexpr std::array<ParamGroupInfo, kParamGroupIdCount> kGroups{{
    {"usdScene", "USD Scene Lights", std::nullopt},
    {"usd.lensDistortion", "Lens Distortion", G::UsdScene},
    {"usd.anamorphic", "Anamorphic Parameters", G::UsdLensDistortion},
    {"apertureRoot", "Aperture", std::nullopt},
    {"pixelDrivenZelvik", "Automatic Zelvik Generation", std::nullopt},
    {"globalStarburst", "Global Starburst Settings", std::nullopt},
    {"globalGlow", "Global Glow Settings", std::nullopt},
    {"cameraSettings", "Camera Settings", std::nullopt},
    {"color", "Color", std::nullopt},
    {"renderSettings", "Render Settings", std::nullopt},
    {"animateLens", "Animate Lens", std::nullopt},
    {"customTextures", "Custom Textures", std::nullopt},
    {"lightsRoot", "Lights", std::nullopt},
    {"globalLightSettings", "Global Light Settings", G::LightsRoot},
    {"lightGroup", "Light", G::LightsRoot},
}};

}  // namespace

// The index is not checked, so id has to be a declared enumerator. The reference points into
// static storage and stays valid for the whole run.
const ParamInfo& param_info(ParamId id) {
  return kParams[static_cast<std::size_t>(id)];
}
const ParamGroupInfo& param_group_info(ParamGroupId id) {
  return kGroups[static_cast<std::size_t>(id)];
}

// Relies on enum order: everything from LightEnabled (74) up counts as per light. A new global
// parameter must go before LightEnabled, or it would be given a numbered name.
bool is_per_light(ParamId id) {
  return id >= ParamId::LightEnabled;
}

const char* ofx_param_type(ParamType type) {
  // There is no default case, so a compiler that checks enum switches can point out a newly added
  // ParamType that has no mapping here.
  switch (type) {
    case ParamType::Boolean:
      return kOfxParamTypeBoolean;
    case ParamType::Integer:
      return kOfxParamTypeInteger;
    case ParamType::Double:
      return kOfxParamTypeDouble;
    case ParamType::Double2D:
      return kOfxParamTypeDouble2D;
    case ParamType::Rgb:
      return kOfxParamTypeRGB;
    case ParamType::Choice:
      return kOfxParamTypeChoice;
    case ParamType::String:
      return kOfxParamTypeString;
    case ParamType::PushButton:
      return kOfxParamTypePushButton;
  }
  // Reached only for a value outside the enumerators, so that the function still returns a valid
  // type name.
  return kOfxParamTypeString;
}

// For a per-light id the index goes in after the first five characters: LightColor with light 3
// takes "light.color", keeps ".color" and yields "light3.color". The index is zero-based and is
// not checked against kManualLightCount. For other ids light is ignored, even for LightSource,
// whose name also begins with "light" but whose id is below LightEnabled.
std::string param_name(ParamId id, int light) {
  const std::string_view name = param_info(id).name;
  if (!is_per_light(id)) return std::string(name);
  // "light" + index + ".field"
  return fmt::format("light{}{}", light, name.substr(5));
}

// The view refers to a string literal in kParams, so it never dangles. Per-light parameters share
// one label across all lights; only the name and the enclosing group tell them apart.
std::string_view param_label(ParamId id) {
  return param_info(id).label;
}

// Uses the same zero-based index as param_name, so "light3.color" belongs with "lightGroup3". This
// string also serves as the parent reference of children, so a group and its children must be
// given the same light.
std::string param_group_name(ParamGroupId id, int light) {
  if (id == ParamGroupId::LightGroup) return fmt::format("lightGroup{}", light);
  return std::string(param_group_info(id).name);
}

std::string param_group_label(ParamGroupId id, int light) {
  // Labels count from one while names count from zero: "lightGroup0" is shown as "Light 1".
  if (id == ParamGroupId::LightGroup) return fmt::format("Light {}", light + 1);
  return std::string(param_group_info(id).label);
}

// A choice parameter's value is the zero-based position of the selected option, so these numbers
// must follow the order in which the options are offered. The mapping is spelled out instead of
// cast, so an unexpected value from the host becomes an error and not an invalid enum.
Result<LightSourceMode> light_source_mode_from_choice(int value) {
  switch (value) {
    case 0:
      return LightSourceMode::Manual2D;
    case 1:
      return LightSourceMode::PixelDriven;
    case 2:
      return LightSourceMode::Usd;
    default:
      return ofx::failed_error(fmt::format("invalid light source choice: {}", value));
  }
}

// The type string comes from the caller and is not compared with the type in kParams;
// ofx_param_type(param_info(id).type) gives the matching one. The returned property set lets the
// caller add further properties such as defaults and ranges.
Result<OfxPropertySetHandle> define_param(const CallContext& ctx, OfxParamSetHandle params,
                                          const char* type, ParamId id, int light) {
  const std::string name = param_name(id, light);
  auto props = ofx::param_define(ctx, params, type, name.c_str());
  if (!props) return props;
  // If this fails, the parameter has already been defined with the host; nothing is rolled back
  // and the caller receives only the error.
  ZELVIK_TRY(ofx::set_string(ctx, *props, kOfxPropLabel, 0, param_label(id)));
  return props;
}

// The parameter and its group carry separate light indices, as either may be global. LightColor
// with light 2, placed in LightGroup with group_light 2, becomes "light2.color" under
// "lightGroup2". The group is the one passed in, not the one listed in kParams.
Result<OfxPropertySetHandle> define_param_in_group(const CallContext& ctx, OfxParamSetHandle params,
                                                   const char* type, ParamId id, int light,
                                                   ParamGroupId group, int group_light) {
  auto props = define_param(ctx, params, type, id, light);
  if (!props) return props;
  // OpenFX links a child to its group by name, so this must be the very string under which the
  // group was defined.
  ZELVIK_TRY(
      ofx::set_string(ctx, *props, kOfxParamPropParent, 0, param_group_name(group, group_light)));
  return props;
}

namespace {

// Shared body of the two public group functions; a null parent means top level. The returned
// handle keeps id and light next to the property set, because those two are what a subgroup needs
// to rebuild its parent's name.
Result<GroupHandle> define_group(const CallContext& ctx, OfxParamSetHandle params, ParamGroupId id,
                                 int light, const GroupHandle* parent) {
  const std::string name = param_group_name(id, light);
  auto props = ofx::param_define(ctx, params, kOfxParamTypeGroup, name.c_str());
  if (!props) return std::unexpected(props.error());
  ZELVIK_TRY(ofx::set_string(ctx, *props, kOfxPropLabel, 0, param_group_label(id, light)));
  // The parent's own light index is used here, not this group's, since the two can differ: a
  // numbered light group has the global LightsRoot as its parent.
  if (parent != nullptr) {
    ZELVIK_TRY(ofx::set_string(ctx, *props, kOfxParamPropParent, 0,
                               param_group_name(parent->id, parent->light)));
  }
  // OpenFX groups start open unless told otherwise, so the closed state has to be set explicitly.
  ZELVIK_TRY(ofx::set_int(ctx, *props, kOfxParamPropGroupOpen, 0, 0));
  return GroupHandle{id, light, *props};
}

}  // namespace

Result<GroupHandle> define_group_param(const CallContext& ctx, OfxParamSetHandle params,
                                       ParamGroupId id, int light) {
  return define_group(ctx, params, id, light, nullptr);
}

// The parent is read only during the call, so the handle need not outlive it. Having to pass a
// GroupHandle also means the parent is normally defined first.
Result<GroupHandle> define_subgroup_param(const CallContext& ctx, OfxParamSetHandle params,
                                          ParamGroupId id, int light, const GroupHandle& parent) {
  return define_group(ctx, params, id, light, &parent);
}

// Also serves Boolean and Choice parameters, whose values OpenFX exchanges as int.
Result<int> get_int_param(const CallContext& ctx, OfxParamHandle param) {
  return ofx::param_get_int(ctx, param);
}

// Looks the handle up by name on each call and caches nothing. The lookup also yields the property
// set, which is dropped here; set_param_enabled does its own lookup because it needs that half.
Result<OfxParamHandle> param_handle(const CallContext& ctx, OfxParamSetHandle params, ParamId id,
                                    int light) {
  const std::string name = param_name(id, light);
  auto found = ofx::param_get_handle(ctx, params, name.c_str());
  if (!found) return std::unexpected(found.error());
  return found->param;
}

// Lookup and read can each fail, and the caller gets whichever error came first.
Result<int> get_int_param(const CallContext& ctx, OfxParamSetHandle params, ParamId id, int light) {
  auto param = param_handle(ctx, params, id, light);
  if (!param) return std::unexpected(param.error());
  return get_int_param(ctx, *param);
}

Result<bool> get_bool_param(const CallContext& ctx, OfxParamSetHandle params, ParamId id,
                            int light) {
  auto value = get_int_param(ctx, params, id, light);
  if (!value) return std::unexpected(value.error());
  // Any nonzero int counts as true, not just 1.
  return *value != 0;
}

// Takes a handle already resolved, for instance by param_handle, and turns the two-element result
// into a pair of x and y. Unlike get_param_at_time, it does not apply clamp_to_declared_range
// itself.
Result<std::pair<double, double>> get_double2d_param_at_time(const CallContext& ctx,
                                                             OfxParamHandle param, OfxTime time) {
  auto value = ofx::param_get_double2d_at_time(ctx, param, time);
  if (!value) return std::unexpected(value.error());
  return std::pair{(*value)[0], (*value)[1]};
}

// Changes the enabled property on the instance's property set and leaves the parameter's value
// alone.
Result<> set_param_enabled(const CallContext& ctx, OfxParamSetHandle params, ParamId id, int light,
                           bool enabled) {
  const std::string name = param_name(id, light);
  auto found = ofx::param_get_handle(ctx, params, name.c_str());
  if (!found) return std::unexpected(found.error());
  return ofx::set_int(ctx, found->props, kOfxParamPropEnabled, 0, enabled ? 1 : 0);
}

Result<> set_params_enabled(const CallContext& ctx, OfxParamSetHandle params,
                            std::span<const ParamRef> list, bool enabled) {
  // Entries handled before a failure keep their new state, so an error can leave the list partly
  // switched. An empty list succeeds without any host call.
  for (const ParamRef& ref : list)
    ZELVIK_TRY(set_param_enabled(ctx, params, ref.id, ref.light, enabled));
  return {};
}

}  // namespace zelvik::ofx_plugin
