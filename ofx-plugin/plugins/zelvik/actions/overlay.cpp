#include "ofx-plugin/plugins/zelvik/actions/overlay.hpp"

namespace zelvik::ofx_plugin {

extern "C" OfxStatus overlay_main_entry(const char*, const void*, OfxPropertySetHandle,
                                        OfxPropertySetHandle) {
  // The overlay draws nothing and takes no pen or key events: the host does its default.
  return kOfxStatReplyDefault;
}

}  // namespace zelvik::ofx_plugin
