#include "ofx-plugin/plugins/zelvik/actions/render.hpp"

namespace zelvik::ofx_plugin {

ofx::Result<ofx::Reply> render_action(const ofx::CallContext&, const void*, OfxPropertySetHandle) {
  return ofx::failed_error("rendering is not available in this build");
}

}  // namespace zelvik::ofx_plugin
