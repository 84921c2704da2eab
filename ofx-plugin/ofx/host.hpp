#pragma once
// The host binding layer: the suites fetched for one action and checked wrappers over the calls
// the plug-in makes. Every wrapper turns a missing suite, an empty suite slot, a null handle or a
// status other than kOfxStatOK into a PluginError, so no action ever calls through a null pointer.

#include "ofx-plugin/ofx/error.hpp"
#include "platform/ofx/ofx_core.h"
#include "platform/ofx/ofx_image_effect.h"
#include "platform/ofx/ofx_interact.h"
#include "platform/ofx/ofx_param.h"
#include "platform/ofx/ofx_property.h"

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace zelvik::ofx {

struct Suites {
  const OfxPropertySuiteV1* property = nullptr;
  const OfxImageEffectSuiteV1* image_effect = nullptr;
  const OfxParameterSuiteV1* parameter = nullptr;
  const OfxInteractSuiteV1* interact = nullptr;
  const OfxDrawSuiteV1* draw = nullptr;
  const void* camera = nullptr;
};

// Everything an action handler gets from the main entry.
struct CallContext {
  const OfxHost* host = nullptr;
  Suites suites;
};

// Asks the host for each suite at version 1; absent suites stay null.
Suites fetch_suites(const OfxHost& host);

Result<const OfxPropertySuiteV1*> property_suite(const CallContext& ctx);
Result<const OfxImageEffectSuiteV1*> image_effect_suite(const CallContext& ctx);
Result<const OfxParameterSuiteV1*> parameter_suite(const CallContext& ctx);

// Turns a suite call's status into a result.
Result<> check(OfxStatus status);

// ---- Properties ---------------------------------------------------------------------------------
Result<> set_string(const CallContext& ctx, OfxPropertySetHandle props, const char* name, int index,
                    std::string_view value);
Result<> set_int(const CallContext& ctx, OfxPropertySetHandle props, const char* name, int index,
                 int value);
Result<> set_double(const CallContext& ctx, OfxPropertySetHandle props, const char* name, int index,
                    double value);
Result<> set_pointer(const CallContext& ctx, OfxPropertySetHandle props, const char* name,
                     int index, void* value);
Result<std::string> get_string(const CallContext& ctx, OfxPropertySetHandle props, const char* name,
                               int index);
Result<int> get_int(const CallContext& ctx, OfxPropertySetHandle props, const char* name,
                    int index);
Result<double> get_double(const CallContext& ctx, OfxPropertySetHandle props, const char* name,
                          int index);
Result<void*> get_pointer(const CallContext& ctx, OfxPropertySetHandle props, const char* name,
                          int index);

// ---- Image effects and clips --------------------------------------------------------------------
Result<OfxPropertySetHandle> effect_property_set(const CallContext& ctx, const void* effect);
Result<OfxParamSetHandle> effect_param_set(const CallContext& ctx, const void* effect);
Result<OfxPropertySetHandle> define_clip(const CallContext& ctx, const void* effect,
                                         const char* name);

// ---- Parameters ---------------------------------------------------------------------------------
Result<OfxPropertySetHandle> param_define(const CallContext& ctx, OfxParamSetHandle params,
                                          const char* type, const char* name);
struct ParamLookup {
  OfxParamHandle param;
  OfxPropertySetHandle props;
};
Result<ParamLookup> param_get_handle(const CallContext& ctx, OfxParamSetHandle params,
                                     const char* name);
// Current value of an integer, boolean or choice parameter.
Result<int> param_get_int(const CallContext& ctx, OfxParamHandle param);
Result<std::array<double, 2>> param_get_double2d_at_time(const CallContext& ctx,
                                                         OfxParamHandle param, OfxTime time);
Result<> param_set_int(const CallContext& ctx, OfxParamHandle param, int value);

}  // namespace zelvik::ofx
