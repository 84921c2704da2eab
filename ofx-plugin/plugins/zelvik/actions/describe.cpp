/*
 * Tells the host what the effect is, which clips and parameters it has and, for a live instance,
 * whether its output changes over time. describe_plugin writes the effect-wide properties on the
 * descriptor. describe_in_context then defines the clips and walks definition_plan() in order,
 * handing each entry to the group or the parameter helper. get_clip_preferences works on an
 * instance instead and derives its answer from the current light source choice. Each step returns
 * at the first host error, and whatever was written before that stays in place.
 */
#include "ofx-plugin/plugins/zelvik/actions/describe.hpp"

#include "ofx-plugin/plugins/zelvik/log.hpp"
#include "ofx-plugin/plugins/zelvik/overlay/interact.hpp"
#include "ofx-plugin/plugins/zelvik/param_definitions.hpp"
#include "ofx-plugin/plugins/zelvik/params.hpp"

#include <string_view>

namespace zelvik::ofx_plugin {

namespace {

constexpr std::string_view kTarget = "zelvik_ofx::plugins::zelvik::actions::describe";

using ofx::CallContext;
using ofx::Reply;
using ofx::Result;

// Sets a property of a parameter from a table value; an unset value leaves the host's default.
Result<> set_value(const CallContext& ctx, OfxPropertySetHandle props, const char* name,
                   const PropertyValue& value) {
  // There is one overload for each kind of value a table row may hold. The monostate overload
  // reports success without calling the host, which lets a row leave out a minimum or a display
  // range. Vectors are spread over consecutive property indices: a Vec2 fills 0 and 1, a Vec3
  // fills 0 to 2, and a failure part way leaves the earlier components written.
  struct Visitor {
    const CallContext& ctx;
    OfxPropertySetHandle props;
    const char* name;
    Result<> operator()(std::monostate) const { return {}; }
    Result<> operator()(int v) const { return ofx::set_int(ctx, props, name, 0, v); }
    Result<> operator()(double v) const { return ofx::set_double(ctx, props, name, 0, v); }
    Result<> operator()(const Vec2& v) const {
      ZELVIK_TRY(ofx::set_double(ctx, props, name, 0, v.x));
      return ofx::set_double(ctx, props, name, 1, v.y);
    }
    Result<> operator()(const Vec3& v) const {
      ZELVIK_TRY(ofx::set_double(ctx, props, name, 0, v.r));
      ZELVIK_TRY(ofx::set_double(ctx, props, name, 1, v.g));
      return ofx::set_double(ctx, props, name, 2, v.b);
    }
    Result<> operator()(std::string_view v) const {
      return ofx::set_string(ctx, props, name, 0, v);
    }
  };
  return std::visit(Visitor{ctx, props, name}, value);
}

// Defines the parameter first, inside its group if the plan names one, and then fills in the
// property set which that call returned. Both define calls give the same kind of result, so
// everything after them is shared.
Result<> define_plan_param(const CallContext& ctx, OfxParamSetHandle params,
                           const PlanParam& entry) {
  const ParamDefinition& definition = entry.definition;
  // The OFX type string is looked up by id in the parameter table; the plan entry does not carry
  // it.
  const char* type = ofx_param_type(param_info(definition.id).type);
  auto defined = entry.group ? define_param_in_group(ctx, params, type, definition.id, entry.light,
                                                     entry.group->id, entry.group->light)
                             : define_param(ctx, params, type, definition.id, entry.light);
  if (!defined) return std::unexpected(defined.error());
  OfxPropertySetHandle props = *defined;
  // The index is the value the host later reports for a choice, so the first option reads back as
  // 0 and the second as 1. Reordering options changes what saved projects and the numeric
  // comparisons in enabling.cpp mean.
  for (int i = 0; i < static_cast<int>(definition.options.size()); ++i) {
    ZELVIK_TRY(ofx::set_string(ctx, props, kOfxParamPropChoiceOption, i, definition.options[i]));
  }
  ZELVIK_TRY(set_value(ctx, props, kOfxParamPropDefault, definition.default_value));
  ZELVIK_TRY(set_value(ctx, props, kOfxParamPropMin, definition.min));
  ZELVIK_TRY(set_value(ctx, props, kOfxParamPropMax, definition.max));
  ZELVIK_TRY(set_value(ctx, props, kOfxParamPropDisplayMin, definition.display_min));
  ZELVIK_TRY(set_value(ctx, props, kOfxParamPropDisplayMax, definition.display_max));
  // This tests whether a value is present, not what it is: an entry holding false is still written
  // as 0, while an empty one keeps the host's default.
  if (definition.animates)
    ZELVIK_TRY(ofx::set_int(ctx, props, kOfxParamPropAnimates, 0, *definition.animates));
  if (definition.string_mode != nullptr) {
    ZELVIK_TRY(ofx::set_string(ctx, props, kOfxParamPropStringMode, 0, definition.string_mode));
  }
  // Written only when set, because OFX parameters are visible by default.
  if (definition.secret) ZELVIK_TRY(ofx::set_int(ctx, props, kOfxParamPropSecret, 0, 1));
  if (definition.evaluate_on_change)
    ZELVIK_TRY(ofx::set_int(ctx, props, kOfxParamPropEvaluateOnChange, 0, 1));
  if (!definition.hint.empty())
    ZELVIK_TRY(ofx::set_string(ctx, props, kOfxParamPropHint, 0, definition.hint));
  return {};
}

// Only success or failure matters here, so the handle of the new group is dropped. A nested group
// refers to its parent by id and light index, with the third member of the handle left null.
Result<> define_plan_group(const CallContext& ctx, OfxParamSetHandle params,
                           const PlanGroup& entry) {
  if (!entry.parent) {
    auto group = define_group_param(ctx, params, entry.group.id, entry.group.light);
    if (!group) return std::unexpected(group.error());
    return {};
  }
  const GroupHandle parent{entry.parent->id, entry.parent->light, nullptr};
  auto group = define_subgroup_param(ctx, params, entry.group.id, entry.group.light, parent);
  if (!group) return std::unexpected(group.error());
  return {};
}

}  // namespace

Result<Reply> describe_plugin(const CallContext& ctx, const void* descriptor) {
  log(LogLevel::Info, kTarget, "describing zelvik-ofx");
  auto found = ofx::effect_property_set(ctx, descriptor);
  if (!found) return std::unexpected(found.error());
  OfxPropertySetHandle props = *found;
  ZELVIK_TRY(ofx::set_string(ctx, props, kOfxPropLabel, 0, "Zelvik"));
  ZELVIK_TRY(ofx::set_string(ctx, props, kOfxImageEffectPluginPropGrouping, 0, "ZelvikStudio"));
  // General is the only context offered. The OFX filter context would require a clip named
  // "Source", which kClipNames does not have.
  ZELVIK_TRY(ofx::set_string(ctx, props, kOfxImageEffectPropSupportedContexts, 0,
                             kOfxImageEffectContextGeneral));
  ZELVIK_TRY(
      ofx::set_string(ctx, props, kOfxImageEffectPropSupportedPixelDepths, 0, kOfxBitDepthFloat));
  // Without tile support the host has to supply and request whole images instead of parts of them.
  ZELVIK_TRY(ofx::set_int(ctx, props, kOfxImageEffectPropSupportsTiles, 0, 0));
  // Lets the input clips differ in size and origin from each other and from the output.
  ZELVIK_TRY(ofx::set_int(ctx, props, kOfxImageEffectPropSupportsMultiResolution, 0, 1));
  // Unsafe is the strictest level: the host may run only one render call at a time across all
  // instances of the effect.
  ZELVIK_TRY(ofx::set_string(ctx, props, kOfxImageEffectPluginRenderThreadSafety, 0,
                             kOfxImageEffectRenderUnsafe));
  // Zero keeps the host from splitting a single frame into slices rendered on several threads.
  ZELVIK_TRY(ofx::set_int(ctx, props, kOfxImageEffectPluginPropHostFrameThreading, 0, 0));
  // Makes the host ask for clip preferences again when the light source changes. Without it the
  // frame-varying answer of get_clip_preferences could go stale.
  ZELVIK_TRY(ofx::set_string(ctx, props, kOfxImageEffectPropClipPreferencesSlaveParam, 0,
                             param_name(ParamId::LightSource)));
  ZELVIK_TRY(ofx::set_pointer(ctx, props, kOfxImageEffectPluginPropOverlayInteractV1, 0,
                              reinterpret_cast<void*>(&interact_main_entry)));
  return Reply::Ok;
}

Result<Reply> describe_in_context(const CallContext& ctx, const void* descriptor,
                                  OfxPropertySetHandle in_args) {
  log(LogLevel::Info, kTarget, "describing zelvik-ofx in context");
  // Every context is described alike; the read only checks that the host sent one.
  ZELVIK_TRY(ofx::get_string(ctx, in_args, kOfxImageEffectPropContext, 0));

  for (const char* clip : kClipNames) {
    auto props = ofx::define_clip(ctx, descriptor, clip);
    if (!props) return std::unexpected(props.error());
    ZELVIK_TRY(ofx::set_string(ctx, *props, kOfxImageEffectPropSupportedComponents, 0,
                               kOfxImageComponentRGBA));
    ZELVIK_TRY(ofx::set_string(ctx, *props, kOfxImageEffectPropSupportedComponents, 1,
                               kOfxImageComponentAlpha));
    // Wrapping the name in a string_view compares characters; comparing the two char pointers
    // would compare addresses.
    if (std::string_view(clip) != kOfxImageEffectOutputClipName) {
      ZELVIK_TRY(ofx::set_int(ctx, *props, kOfxImageClipPropOptional, 0, 1));
    }
  }

  auto params = ofx::effect_param_set(ctx, descriptor);
  if (!params) return std::unexpected(params.error());
  for (const PlanEntry& entry : definition_plan()) {
    if (const auto* group = std::get_if<PlanGroup>(&entry)) {
      ZELVIK_TRY(define_plan_group(ctx, *params, *group));
    } else {
      // An entry that is not a group must be a PlanParam, since std::get throws on any other
      // alternative.
      ZELVIK_TRY(define_plan_param(ctx, *params, std::get<PlanParam>(entry)));
    }
  }
  return Reply::Ok;
}

Result<Reply> get_clip_preferences(const CallContext& ctx, const void* instance,
                                   OfxPropertySetHandle out_args) {
  auto params = ofx::effect_param_set(ctx, instance);
  if (!params) return std::unexpected(params.error());
  auto choice = get_int_param(ctx, *params, ParamId::LightSource);
  if (!choice) return std::unexpected(choice.error());
  // An undecodable choice is not an error here: the output is then taken as constant.
  auto mode = light_source_mode_from_choice(*choice);
  // Only the USD source reports 1, which tells the host that a frame may not stand in for another
  // one even when no parameter is animated. A choice that does not decode gives 0 here, whereas
  // update_param_enabled_states fails on it.
  const int varying = mode && *mode == LightSourceMode::Usd ? 1 : 0;
  ZELVIK_TRY(ofx::set_int(ctx, out_args, kOfxImageEffectFrameVarying, 0, varying));
  return Reply::Ok;
}

}  // namespace zelvik::ofx_plugin
