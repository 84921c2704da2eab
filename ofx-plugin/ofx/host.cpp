/*
 * Puts a layer that returns Result over the host's C function tables. The tables are fetched into
 * a Suites that travels in the CallContext; a wrapper takes its table from there, checks it, makes
 * the call and turns a bad status into an error. The checks sit in three macros, which return from
 * the enclosing function on failure and leave a local named suite for the call that follows.
 * Property set, parameter set and parameter handles written by the host are checked too, so
 * callers can pass them on without a null test.
 */
#include "ofx-plugin/ofx/host.hpp"

#include "platform/ofx/ofx_services.h"

namespace zelvik::ofx {

namespace {

// A host record without fetchSuite looks like a host that offers no suites. Nothing fails here;
// the error appears when a wrapper first needs the suite.
const void* fetch(const OfxHost& host, const char* name) {
  if (host.fetchSuite == nullptr) return nullptr;
  return host.fetchSuite(host.host, name, 1);
}

// These names go into error texts, as in "host does not provide the property suite". They are not
// the identifiers passed to fetchSuite.
constexpr const char* kPropertySuiteName = "property";
constexpr const char* kImageEffectSuiteName = "image effect";
constexpr const char* kParameterSuiteName = "parameter";

// A suite whose slot is empty cannot do the operation; the host lacks that feature.
template <class Fn>
Result<> require_slot(Fn* fn, const char* suite) {
  // Fn is deduced from the slot, so one check fits function pointers of any signature, the
  // variadic parameter functions included.
  if (fn == nullptr) return missing_suite_error(suite);
  return {};
}

// Taking const void* lets one check serve the different handle types. The error is the same one a
// host would cause by returning kOfxStatErrBadHandle.
Result<> require_handle(const void* handle) {
  if (handle == nullptr) return host_status_error(kOfxStatErrBadHandle);
  return {};
}

}  // namespace

Suites fetch_suites(const OfxHost& host) {
  Suites s;
  // fetchSuite returns an untyped pointer, so nothing but the pairing of name and struct on each
  // of these lines makes the cast right. Change both together.
  s.property = static_cast<const OfxPropertySuiteV1*>(fetch(host, kOfxPropertySuite));
  s.image_effect = static_cast<const OfxImageEffectSuiteV1*>(fetch(host, kOfxImageEffectSuite));
  s.parameter = static_cast<const OfxParameterSuiteV1*>(fetch(host, kOfxParameterSuite));
  s.interact = static_cast<const OfxInteractSuiteV1*>(fetch(host, kOfxInteractSuite));
  s.draw = static_cast<const OfxDrawSuiteV1*>(fetch(host, kOfxDrawSuite));
  // Kept untyped, so a user has to cast it to the matching table first.
  s.camera = fetch(host, kNukeOfxCameraSuite);
  return s;
}

Result<const OfxPropertySuiteV1*> property_suite(const CallContext& ctx) {
  if (ctx.suites.property == nullptr) return missing_suite_error(kPropertySuiteName);
  return ctx.suites.property;
}
Result<const OfxImageEffectSuiteV1*> image_effect_suite(const CallContext& ctx) {
  if (ctx.suites.image_effect == nullptr) return missing_suite_error(kImageEffectSuiteName);
  return ctx.suites.image_effect;
}
Result<const OfxParameterSuiteV1*> parameter_suite(const CallContext& ctx) {
  if (ctx.suites.parameter == nullptr) return missing_suite_error(kParameterSuiteName);
  return ctx.suites.parameter;
}

Result<> check(OfxStatus status) {
  // Any code but kOfxStatOK counts as an error, even reply codes such as kOfxStatReplyDefault.
  if (status != kOfxStatOK) return host_status_error(status);
  return {};
}

// Each wrapper: suite present, slot filled, handle not null, then the call.
#define ZELVIK_PROPERTY_CALL(slot, props)                       \
  auto suite = property_suite(ctx);                             \
  if (!suite) return std::unexpected(suite.error());            \
  ZELVIK_TRY(require_slot((*suite)->slot, kPropertySuiteName)); \
  ZELVIK_TRY(require_handle(props))

Result<> set_string(const CallContext& ctx, OfxPropertySetHandle props, const char* name, int index,
                    std::string_view value) {
  ZELVIK_PROPERTY_CALL(propSetString, props);
  // A string_view need not end in NUL, but the host reads a C string. The copy lives until the
  // call has returned; an inner NUL would end the value early.
  const std::string text(value);
  return check((*suite)->propSetString(props, name, index, text.c_str()));
}

Result<> set_int(const CallContext& ctx, OfxPropertySetHandle props, const char* name, int index,
                 int value) {
  ZELVIK_PROPERTY_CALL(propSetInt, props);
  return check((*suite)->propSetInt(props, name, index, value));
}

Result<> set_double(const CallContext& ctx, OfxPropertySetHandle props, const char* name, int index,
                    double value) {
  ZELVIK_PROPERTY_CALL(propSetDouble, props);
  return check((*suite)->propSetDouble(props, name, index, value));
}

Result<> set_pointer(const CallContext& ctx, OfxPropertySetHandle props, const char* name,
                     int index, void* value) {
  ZELVIK_PROPERTY_CALL(propSetPointer, props);
  return check((*suite)->propSetPointer(props, name, index, value));
}

Result<std::string> get_string(const CallContext& ctx, OfxPropertySetHandle props, const char* name,
                               int index) {
  ZELVIK_PROPERTY_CALL(propGetString, props);
  char* value = nullptr;
  ZELVIK_TRY(check((*suite)->propGetString(props, name, index, &value)));
  // A null string with an OK status reads as empty, so callers cannot tell the two apart.
  if (value == nullptr) return std::string();
  // Copied at once, because the buffer belongs to the host.
  return std::string(value);
}

Result<int> get_int(const CallContext& ctx, OfxPropertySetHandle props, const char* name,
                    int index) {
  ZELVIK_PROPERTY_CALL(propGetInt, props);
  // The starting value is what callers get if a host reports success without writing anything.
  int value = 0;
  ZELVIK_TRY(check((*suite)->propGetInt(props, name, index, &value)));
  return value;
}

Result<double> get_double(const CallContext& ctx, OfxPropertySetHandle props, const char* name,
                          int index) {
  ZELVIK_PROPERTY_CALL(propGetDouble, props);
  double value = 0;
  ZELVIK_TRY(check((*suite)->propGetDouble(props, name, index, &value)));
  return value;
}

Result<void*> get_pointer(const CallContext& ctx, OfxPropertySetHandle props, const char* name,
                          int index) {
  ZELVIK_PROPERTY_CALL(propGetPointer, props);
  void* value = nullptr;
  ZELVIK_TRY(check((*suite)->propGetPointer(props, name, index, &value)));
  // Null with an OK status is passed on as success, unlike in the functions that return handles,
  // so callers must test the pointer themselves.
  return value;
}

// This expands to several statements and declares suite, so it belongs at the top of a function
// body, once, and never under an if without braces. The last statement has no semicolon; the place
// of use supplies it.
#define ZELVIK_EFFECT_CALL(slot, handle)                           \
  auto suite = image_effect_suite(ctx);                            \
  if (!suite) return std::unexpected(suite.error());               \
  ZELVIK_TRY(require_slot((*suite)->slot, kImageEffectSuiteName)); \
  ZELVIK_TRY(require_handle(handle))

Result<OfxPropertySetHandle> effect_property_set(const CallContext& ctx, const void* effect) {
  ZELVIK_EFFECT_CALL(getPropertySet, effect);
  OfxPropertySetHandle props = nullptr;
  // Handlers receive the effect as const void*, while the suite takes a mutable handle. The cast
  // only restores the handle type; nothing is written through it here.
  auto* handle = static_cast<OfxImageEffectHandle>(const_cast<void*>(effect));
  ZELVIK_TRY(check((*suite)->getPropertySet(handle, &props)));
  // An OK status with no property set is reported as a bad handle, so success means a usable set.
  ZELVIK_TRY(require_handle(props));
  return props;
}

Result<OfxParamSetHandle> effect_param_set(const CallContext& ctx, const void* effect) {
  ZELVIK_EFFECT_CALL(getParamSet, effect);
  OfxParamSetHandle params = nullptr;
  auto* handle = static_cast<OfxImageEffectHandle>(const_cast<void*>(effect));
  ZELVIK_TRY(check((*suite)->getParamSet(handle, &params)));
  ZELVIK_TRY(require_handle(params));
  return params;
}

Result<OfxPropertySetHandle> define_clip(const CallContext& ctx, const void* effect,
                                         const char* name) {
  ZELVIK_EFFECT_CALL(clipDefine, effect);
  OfxPropertySetHandle props = nullptr;
  auto* handle = static_cast<OfxImageEffectHandle>(const_cast<void*>(effect));
  ZELVIK_TRY(check((*suite)->clipDefine(handle, name, &props)));
  // The returned set belongs to the newly defined clip and is where the caller describes it
  // further.
  ZELVIK_TRY(require_handle(props));
  return props;
}

#define ZELVIK_PARAM_CALL(slot, handle)                          \
  auto suite = parameter_suite(ctx);                             \
  if (!suite) return std::unexpected(suite.error());             \
  ZELVIK_TRY(require_slot((*suite)->slot, kParameterSuiteName)); \
  ZELVIK_TRY(require_handle(handle))

Result<OfxPropertySetHandle> param_define(const CallContext& ctx, OfxParamSetHandle params,
                                          const char* type, const char* name) {
  ZELVIK_PARAM_CALL(paramDefine, params);
  OfxPropertySetHandle props = nullptr;
  ZELVIK_TRY(check((*suite)->paramDefine(params, type, name, &props)));
  ZELVIK_TRY(require_handle(props));
  return props;
}

Result<ParamLookup> param_get_handle(const CallContext& ctx, OfxParamSetHandle params,
                                     const char* name) {
  ZELVIK_PARAM_CALL(paramGetHandle, params);
  ParamLookup found{nullptr, nullptr};
  ZELVIK_TRY(check((*suite)->paramGetHandle(params, name, &found.param, &found.props)));
  // Only the parameter handle is required from this call; a missing property set is dealt with
  // below.
  ZELVIK_TRY(require_handle(found.param));
  if (found.props == nullptr) {
    // Hosts may leave the property set out; ask for it separately.
    ZELVIK_TRY(require_slot((*suite)->paramGetPropertySet, kParameterSuiteName));
    ZELVIK_TRY(check((*suite)->paramGetPropertySet(found.param, &found.props)));
    ZELVIK_TRY(require_handle(found.props));
  }
  return found;
}

Result<int> param_get_int(const CallContext& ctx, OfxParamHandle param) {
  ZELVIK_PARAM_CALL(paramGetValue, param);
  int value = 0;
  // paramGetValue is variadic, so the compiler cannot check that the pointer fits the parameter.
  // Calling this on a double parameter would make the host write a double into an int.
  ZELVIK_TRY(check((*suite)->paramGetValue(param, &value)));
  return value;
}

Result<std::array<double, 2>> param_get_double2d_at_time(const CallContext& ctx,
                                                         OfxParamHandle param, OfxTime time) {
  ZELVIK_PARAM_CALL(paramGetValueAtTime, param);
  std::array<double, 2> value{0, 0};
  // The variadic call takes one pointer per dimension. A parameter with three values would make
  // the host read a third pointer that was never passed.
  ZELVIK_TRY(check((*suite)->paramGetValueAtTime(param, time, &value[0], &value[1])));
  return value;
}

Result<> param_set_int(const CallContext& ctx, OfxParamHandle param, int value) {
  ZELVIK_PARAM_CALL(paramSetValue, param);
  // The value travels as a plain int through the variadic call, so the parameter must be of a kind
  // that takes an int.
  return check((*suite)->paramSetValue(param, value));
}

}  // namespace zelvik::ofx
