#include "ofx-plugin/plugins/zelvik/actions/gui.hpp"

namespace zelvik::ofx_plugin {

ofx::Result<> open_editor(const ofx::CallContext&, const void*, bool) {
  return ofx::failed_error("the editor program is not available in this build");
}

ofx::Result<> editor_session_poll(const ofx::CallContext&, const void*) {
  // No editor can be running, so there is nothing to apply.
  return {};
}

}  // namespace zelvik::ofx_plugin
