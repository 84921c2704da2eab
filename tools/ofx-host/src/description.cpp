// The plug-in's description as JSON: what a host would show of the effect, its clips and its
// parameters, in definition order.
#include "tools/ofx-host/src/host.h"

#include <nlohmann/json.hpp>

namespace zelvik::ofx_host {
namespace {

using Json = nlohmann::ordered_json;

// Goes through the variant held for each value. A pointer has no meaning outside the process, so
// it is written as true or false for set or null; numbers and strings go in as they are. A
// property with no values gives an empty array.
Json values_json(const PropertySet& p, const std::string& name) {
  Json out = Json::array();
  for (const auto& v : p.values(name)) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, void*>)
            out.push_back(x != nullptr);
          else
            out.push_back(x);
        },
        v);
  }
  return out;
}

// One value as a scalar, several as an array; absent properties are null.
Json value_json(const PropertySet& p, const std::string& name) {
  if (!p.has(name)) return nullptr;
  Json v = values_json(p, name);
  // A lone value loses its array, so a Double default reads 0.5 while a Double2D default reads
  // [0.5, 0.5]. A property that is defined but has no values stays [], which keeps it apart from
  // the null of an absent one.
  if (v.size() == 1) return v[0];
  return v;
}

// An absent property reads as false, the same as a stored 0, so callers that must tell the two
// apart test has() first.
bool flag(const PropertySet& p, const std::string& name) {
  return p.get_int(name).value_or(0) != 0;
}

// Name, type, label, parent, hint and flags are written for every parameter. The other keys follow
// which properties define_param_props gave the type, so a missing key means the type has no such
// property, not that it was left at its default.
Json param_json(const Param& param) {
  const PropertySet& p = param.props;
  Json j;
  j["name"] = param.name;
  j["type"] = param.type;
  j["label"] = p.get_string(kOfxPropLabel).value_or("");
  j["parent"] = p.get_string(kOfxParamPropParent).value_or("");
  if (p.has(kOfxParamPropDefault)) j["default"] = value_json(p, kOfxParamPropDefault);
  // The minimum stands for all four limits, because the integer and double types define them
  // together. Colours, booleans, choices and strings define none and get no range.
  if (p.has(kOfxParamPropMin)) {
    j["range"] = {{"min", value_json(p, kOfxParamPropMin)},
                  {"max", value_json(p, kOfxParamPropMax)},
                  {"display_min", value_json(p, kOfxParamPropDisplayMin)},
                  {"display_max", value_json(p, kOfxParamPropDisplayMax)}};
  }
  // values_json keeps a choice with a single option an array, where value_json would turn it into
  // a bare string.
  if (p.has(kOfxParamPropChoiceOption)) j["options"] = values_json(p, kOfxParamPropChoiceOption);
  j["hint"] = p.get_string(kOfxParamPropHint).value_or("");
  Json flags;
  flags["enabled"] = flag(p, kOfxParamPropEnabled);
  flags["secret"] = flag(p, kOfxParamPropSecret);
  // These four flags are defined together for types that hold a value, so one test covers them.
  // Groups, pages and push buttons leave them out instead of showing a misleading false.
  if (p.has(kOfxParamPropAnimates)) {
    flags["animates"] = flag(p, kOfxParamPropAnimates);
    flags["evaluate_on_change"] = flag(p, kOfxParamPropEvaluateOnChange);
    flags["persistent"] = flag(p, kOfxParamPropPersistant);
    flags["can_undo"] = flag(p, kOfxParamPropCanUndo);
  }
  if (p.has(kOfxParamPropGroupOpen)) flags["group_open"] = flag(p, kOfxParamPropGroupOpen);
  j["flags"] = flags;
  if (p.has(kOfxParamPropStringMode))
    j["string_mode"] = p.get_string(kOfxParamPropStringMode).value_or("");
  if (p.has(kOfxParamPropDoubleType))
    j["double_type"] = p.get_string(kOfxParamPropDoubleType).value_or("");
  j["set_properties"] = p.set_by_plugin();
  return j;
}

Json clip_json(const Clip& clip) {
  const PropertySet& p = clip.props;
  Json j;
  j["name"] = clip.name;
  j["label"] = p.get_string(kOfxPropLabel).value_or("");
  j["optional"] = flag(p, kOfxImageClipPropOptional);
  j["is_mask"] = flag(p, kOfxImageClipPropIsMask);
  j["supported_components"] = values_json(p, kOfxImageEffectPropSupportedComponents);
  j["temporal_clip_access"] = flag(p, kOfxImageEffectPropTemporalClipAccess);
  j["supports_tiles"] = flag(p, kOfxImageEffectPropSupportsTiles);
  j["set_properties"] = p.set_by_plugin();
  return j;
}

Json effect_json(const Effect& e) {
  const PropertySet& p = e.props;
  Json j;
  j["label"] = p.get_string(kOfxPropLabel).value_or("");
  j["grouping"] = p.get_string(kOfxImageEffectPluginPropGrouping).value_or("");
  j["supported_contexts"] = values_json(p, kOfxImageEffectPropSupportedContexts);
  j["supported_pixel_depths"] = values_json(p, kOfxImageEffectPropSupportedPixelDepths);
  j["supports_tiles"] = flag(p, kOfxImageEffectPropSupportsTiles);
  j["supports_multi_resolution"] = flag(p, kOfxImageEffectPropSupportsMultiResolution);
  j["temporal_clip_access"] = flag(p, kOfxImageEffectPropTemporalClipAccess);
  j["render_thread_safety"] = p.get_string(kOfxImageEffectPluginRenderThreadSafety).value_or("");
  j["host_frame_threading"] = flag(p, kOfxImageEffectPluginPropHostFrameThreading);
  j["single_instance"] = flag(p, kOfxImageEffectPluginPropSingleInstance);
  j["clip_preferences_slave_params"] = values_json(p, kOfxImageEffectPropClipPreferencesSlaveParam);
  // Only whether an overlay entry point is set is recorded; its address would differ from run to
  // run.
  j["overlay_interact"] = p.get_pointer(kOfxImageEffectPluginPropOverlayInteractV1) != nullptr;
  j["set_properties"] = p.set_by_plugin();
  return j;
}

}  // namespace

// The sections grow with the actions already sent: the plug-in record alone after open, the effect
// after describe, and the context with its clips and parameters after describe_in_context.
nlohmann::ordered_json Host::description() const {
  Json j;
  // The record's strings may be null, which JSON text cannot be built from, so an empty string
  // takes their place. The version becomes a two-element array: major 2, minor 1 gives [2, 1].
  j["plugin"] = {{"api", plugin_->pluginApi ? plugin_->pluginApi : ""},
                 {"api_version", plugin_->apiVersion},
                 {"identifier", plugin_->pluginIdentifier ? plugin_->pluginIdentifier : ""},
                 {"version", {plugin_->pluginVersionMajor, plugin_->pluginVersionMinor}}};
  if (descriptor_) j["effect"] = effect_json(*descriptor_);
  if (context_descriptor_) {
    j["context"] = context_descriptor_->props.get_string(kOfxImageEffectPropContext).value_or("");
    Json clips = Json::array();
    for (const auto& c : context_descriptor_->clips) clips.push_back(clip_json(*c));
    j["clips"] = clips;
    Json params = Json::array();
    for (const auto& p : context_descriptor_->params.params) params.push_back(param_json(*p));
    j["params"] = params;
  }
  return j;
}

}  // namespace zelvik::ofx_host
