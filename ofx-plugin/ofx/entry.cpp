/*
 * Exposes a single plug-in record to the OFX host and turns each action call into a handler call
 * and a status code. The host gets the record through the exported C functions and then uses its
 * two function pointers: one stores the host record, the other runs actions. An action needs the
 * stored host first; the suites are fetched from it anew for each call and travel to the handlers
 * in a CallContext. Handlers answer with a Result, which is mapped to a status at the end.
 */
#include "ofx-plugin/ofx/entry.hpp"

#include "ofx-plugin/ofx/error.hpp"
#include "ofx-plugin/ofx/host.hpp"
#include "ofx-plugin/plugins/zelvik/actions/describe.hpp"
#include "ofx-plugin/plugins/zelvik/actions/instance.hpp"
#include "ofx-plugin/plugins/zelvik/actions/render.hpp"
#include "ofx-plugin/plugins/zelvik/log.hpp"
#include "usd/scene_reader.hpp"

#include <exception>
#include <new>
#include <string_view>

namespace zelvik::ofx {

namespace {

using ofx_plugin::log;
using ofx_plugin::LogLevel;

constexpr std::string_view kEntryTarget = "ofx::entry";
constexpr std::string_view kLoadTarget = "zelvik_ofx::plugins::zelvik::actions::load";

void plugin_set_host_c(OfxHost* host) {
  plugin_set_host(host);
}
OfxStatus plugin_main_entry_c(const char* action, const void* handle, OfxPropertySetHandle in_args,
                              OfxPropertySetHandle out_args) {
  return plugin_main_entry(action, handle, in_args, out_args);
}

// The host works through the address of this record, so it has static storage. The 2 and 0 are the
// plug-in's major and minor version.
OfxPlugin g_plugin{
    kOfxImageEffectPluginApi,
    kOfxImageEffectPluginApiVersion,
    kPluginIdentifier,
    2,
    0,
    &plugin_set_host_c,
    &plugin_main_entry_c,
};

Result<Reply> load() {
  ofx_plugin::init_plugin_logging_default();
  log(LogLevel::Info, kLoadTarget, "loading");
  return Reply::Ok;
}

Result<Reply> unload() {
  // The logger stays: records may still come while the host tears other things down.
  log(LogLevel::Info, kLoadTarget, "unloading");
  // After this, stored_host() returns null, so a later action gets kOfxStatErrFatal until the host
  // is set again.
  plugin_forget_host();
  // No reader thread may run once the host unmaps the library.
  usd::scene::join_retired_scene_readers();
  return Reply::Ok;
}

// The instances need the bundle path to find the worker and the editor; the descriptor that
// carries it is gone once the describe action returns.
void remember_bundle_path(const CallContext& ctx, const void* descriptor) {
  auto props = effect_property_set(ctx, descriptor);
  // A failure here does not fail the describe action. The error is stored, and
  // described_bundle_path() hands it out later unless an earlier path is known.
  if (!props) {
    store_bundle_path(std::unexpected(props.error()));
    return;
  }
  store_bundle_path(get_string(ctx, *props, kOfxPluginPropFilePath, 0));
}

Result<Reply> dispatch(std::string_view action, const CallContext& ctx, const void* handle,
                       OfxPropertySetHandle in_args, OfxPropertySetHandle out_args) {
  if (action == kOfxActionLoad) return load();
  if (action == kOfxActionUnload) return unload();
  if (action == kOfxActionDescribe) return ofx_plugin::describe_plugin(ctx, handle);
  if (action == kOfxImageEffectActionDescribeInContext)
    return ofx_plugin::describe_in_context(ctx, handle, in_args);
  if (action == kOfxImageEffectActionGetClipPreferences)
    return ofx_plugin::get_clip_preferences(ctx, handle, out_args);
  if (action == kOfxActionCreateInstance) return ofx_plugin::create_instance(ctx, handle);
  if (action == kOfxActionDestroyInstance) return ofx_plugin::destroy_instance(ctx, handle);
  if (action == kOfxActionInstanceChanged)
    return ofx_plugin::instance_changed(ctx, handle, in_args);
  if (action == kOfxImageEffectActionRender) return ofx_plugin::render_action(ctx, handle, in_args);
  // Unhandled actions, including the empty name made from a null action, end here and reach the
  // host as kOfxStatReplyDefault.
  return Reply::Default;
}

OfxStatus report(const PluginError& error) {
  log(LogLevel::Error, kEntryTarget, "main_entry: result={}", display(error));
  return status_for(error);
}

}  // namespace

OfxPlugin* plugin_record() {
  return &g_plugin;
}

OfxStatus plugin_main_entry(const char* action, const void* handle, OfxPropertySetHandle in_args,
                            OfxPropertySetHandle out_args) noexcept {
  try {
    // A null action names no handler.
    const std::string_view name = action != nullptr ? std::string_view(action) : std::string_view();
    const OfxHost* host = stored_host();
    // This test comes before dispatch, so even the load action fails when no host has been set.
    if (host == nullptr) return kOfxStatErrFatal;

    CallContext ctx;
    ctx.host = host;
    ctx.suites = fetch_suites(*host);
    log(LogLevel::Debug, kEntryTarget, "main_entry: action={}", name);
    // Done before dispatch, while the descriptor is still valid, and whatever the describe handler
    // returns afterwards.
    if (name == kOfxActionDescribe && handle != nullptr) remember_bundle_path(ctx, handle);

    auto result = dispatch(name, ctx, handle, in_args, out_args);
    if (!result) return report(result.error());
    return *result == Reply::Default ? kOfxStatReplyDefault : kOfxStatOK;
  } catch (const std::exception& e) {
    // Building and logging the message can throw again. An exception leaving this noexcept
    // function would end the process, so the inner try falls back to a bare status.
    try {
      return report(
          PluginError{Fatal{std::string("unhandled exception: ") + e.what()}, std::nullopt});
    } catch (...) {
      return kOfxStatErrFatal;
    }
  } catch (...) {
    try {
      return report(PluginError{Fatal{"unhandled exception of unknown type"}, std::nullopt});
    } catch (...) {
      return kOfxStatErrFatal;
    }
  }
}

}  // namespace zelvik::ofx

extern "C" {

OfxExport int OfxGetNumberOfPlugins(void) {
  return 1;
}

OfxExport OfxPlugin* OfxGetPlugin(int nth) {
  // Index 0 is the one valid index; any other, negative ones included, gives null.
  return nth == 0 ? zelvik::ofx::plugin_record() : nullptr;
}
}
