/*
 * Manages the record attached to each node and reacts to parameter edits. create_instance
 * allocates an InstanceData and stores its address in the host's instance properties; the other
 * actions find it there, and destroy_instance frees it. instance_changed picks the editor, the USD
 * reload or a plain poll by parameter name, then refreshes which parameters are greyed out.
 */
#include "ofx-plugin/plugins/zelvik/actions/instance.hpp"

#include "ofx-plugin/ofx/entry.hpp"

#include "ofx-plugin/plugins/zelvik/actions/enabling.hpp"
#include "ofx-plugin/plugins/zelvik/actions/gui.hpp"
#include "ofx-plugin/plugins/zelvik/actions/host_message.hpp"
#include "ofx-plugin/plugins/zelvik/data.hpp"
#include "ofx-plugin/plugins/zelvik/params.hpp"

#include <limits>
#include <memory>

namespace zelvik::ofx_plugin {

namespace {

using ofx::CallContext;
using ofx::Reply;
using ofx::Result;

// The children are shut down first, while the record that describes them still exists.
void release(InstanceData* data) {
  shutdown_children(*data);
  delete data;
}

// Marks the scene for rereading and bumps the hidden revision so the host renders afresh.
Result<> reload_usd(const CallContext& ctx, const void* instance) {
  auto params = ofx::effect_param_set(ctx, instance);
  if (!params) return std::unexpected(params.error());
  auto revision = param_handle(ctx, *params, ParamId::UsdReloadRevision);
  if (!revision) return std::unexpected(revision.error());
  auto value = get_int_param(ctx, *revision);
  if (!value) return std::unexpected(value.error());
  auto data = get_instance_data(ctx, instance);
  if (!data) return std::unexpected(data.error());
  (*data)->usd_state.reload_requested = true;
  // The reload flag is raised before this write, so a render that the host starts because of the
  // new revision already finds it.
  return ofx::param_set_int(ctx, *revision, next_reload_revision(*value));
}

}  // namespace

// The maximum is tested first because adding 1 to it would overflow. So 7 gives 8, 0 and -5 give
// 1, and the maximum wraps to 0.
int next_reload_revision(int value) {
  if (value == std::numeric_limits<int>::max()) return 0;
  if (value <= 0) return 1;
  return value + 1;
}

Result<Reply> create_instance(const CallContext& ctx, const void* instance) {
  auto bundle = ofx::described_bundle_path();
  if (!bundle) return std::unexpected(bundle.error());

  auto instance_props = ofx::effect_property_set(ctx, instance);
  if (!instance_props) return std::unexpected(instance_props.error());
  auto data = std::make_unique<InstanceData>();
  data->bundle_path = std::filesystem::path(*bundle);
  if (auto stored = ofx::set_pointer(ctx, *instance_props, kOfxPropInstanceData, 0, data.get());
      !stored) {
    // The host did not take the pointer, so the record is freed here. Releasing it from the
    // unique_ptr first prevents a second delete.
    release(data.release());
    return std::unexpected(stored.error());
  }
  // The host owns the pointer now; destroy_instance frees the record.
  data.release();
  ZELVIK_TRY(update_param_enabled_states(ctx, instance));
  return Reply::Ok;
}

Result<Reply> destroy_instance(const CallContext& ctx, const void* instance) {
  auto props = ofx::effect_property_set(ctx, instance);
  if (!props) return std::unexpected(props.error());
  auto pointer = ofx::get_pointer(ctx, *props, kOfxPropInstanceData, 0);
  if (!pointer) return std::unexpected(pointer.error());
  // A null pointer means no record is attached, and the action still succeeds.
  if (*pointer != nullptr) release(static_cast<InstanceData*>(*pointer));
  return Reply::Ok;
}

Result<Reply> instance_changed(const CallContext& ctx, const void* instance,
                               OfxPropertySetHandle in_args) {
  auto name = ofx::get_string(ctx, in_args, kOfxPropName, 0);
  if (!name) return std::unexpected(name.error());
  if (*name == param_name(ParamId::OpenEditor) ||
      *name == param_name(ParamId::OpenEditorDirectly)) {
    if (auto opened = open_editor(ctx, instance, *name == param_name(ParamId::OpenEditorDirectly));
        !opened) {
      // The message has to be shown before the next line moves the error out.
      show_editor_failure(ctx, instance, opened.error());
      return std::unexpected(std::move(opened.error()));
    }
  } else if (*name == param_name(ParamId::UsdReload)) {
    ZELVIK_TRY(reload_usd(ctx, instance));
    ZELVIK_TRY(editor_session_poll(ctx, instance));
  } else {
    // "Refresh Baked Lens" lands here too: the poll applies what the editor sent.
    ZELVIK_TRY(editor_session_poll(ctx, instance));
  }
  // Any edit may gate other fields, so the states are recomputed whichever parameter changed.
  ZELVIK_TRY(update_param_enabled_states(ctx, instance));
  return Reply::Ok;
}

}  // namespace zelvik::ofx_plugin
