/*
 * Turns a PluginError into the text for the log and the status for the host. Both go by the same
 * variant, but a new error kind affects them differently: the visitors behind display() stop
 * compiling until they handle it, while status_for() silently answers kOfxStatErrFatal.
 */
#include "ofx-plugin/ofx/error.hpp"

#include "platform/ofx/ofx_image_effect.h"

#include <fmt/format.h>

namespace zelvik::ofx {

std::string_view status_name(OfxStatus status) {
  switch (status) {
    case kOfxStatOK:
      return "kOfxStatOK";
    case kOfxStatFailed:
      return "kOfxStatFailed";
    case kOfxStatErrFatal:
      return "kOfxStatErrFatal";
    case kOfxStatErrUnknown:
      return "kOfxStatErrUnknown";
    case kOfxStatErrMissingHostFeature:
      return "kOfxStatErrMissingHostFeature";
    case kOfxStatErrUnsupported:
      return "kOfxStatErrUnsupported";
    case kOfxStatErrExists:
      return "kOfxStatErrExists";
    case kOfxStatErrFormat:
      return "kOfxStatErrFormat";
    case kOfxStatErrMemory:
      return "kOfxStatErrMemory";
    case kOfxStatErrBadHandle:
      return "kOfxStatErrBadHandle";
    case kOfxStatErrBadIndex:
      return "kOfxStatErrBadIndex";
    case kOfxStatErrValue:
      return "kOfxStatErrValue";
    case kOfxStatReplyYes:
      return "kOfxStatReplyYes";
    case kOfxStatReplyNo:
      return "kOfxStatReplyNo";
    case kOfxStatReplyDefault:
      return "kOfxStatReplyDefault";
    // This code comes from the image effect header rather than the core one.
    case kOfxStatErrImageFormat:
      return "kOfxStatErrImageFormat";
    default:
      return "unknown";
  }
}

namespace {

// The outer visitor picks by error kind, the inner one by the detail of an OfxError. A HostStatus
// holding kOfxStatErrBadHandle, for example, reads "OFX error: kOfxStatErrBadHandle".
struct KindDisplay {
  std::string operator()(const OfxError& e) const {
    struct Detail {
      std::string operator()(const HostStatus& s) const {
        return std::string(status_name(s.status));
      }
      std::string operator()(const MissingSuite& m) const {
        return fmt::format("host does not provide the {} suite", m.name);
      }
      std::string operator()(const std::string& text) const { return text; }
    };
    return "OFX error: " + std::visit(Detail{}, e.detail);
  }
  std::string operator()(const Failed& f) const { return f.message; }
  std::string operator()(const Fatal& f) const { return "fatal error: " + f.message; }
};

}  // namespace

std::string display(const PluginError& error) {
  // The newline is added even without a backtrace, so the text then ends in one.
  std::string text = "lensflare-ofx error: " + std::visit(KindDisplay{}, error.kind) + "\n";
  if (error.backtrace) text += "lensflare-ofx backtrace: " + *error.backtrace;
  return text;
}

OfxStatus status_for(const PluginError& error) {
  if (const auto* ofx = std::get_if<OfxError>(&error.kind)) {
    // The host gets its own status back unchanged: a suite call that failed with
    // kOfxStatErrBadIndex makes the action return kOfxStatErrBadIndex.
    if (const auto* s = std::get_if<HostStatus>(&ofx->detail)) return s->status;
    if (std::holds_alternative<MissingSuite>(ofx->detail)) return kOfxStatErrMissingHostFeature;
    return kOfxStatErrUnknown;
  }
  if (std::holds_alternative<Failed>(error.kind)) return kOfxStatFailed;
  // Only Fatal is left at this point.
  return kOfxStatErrFatal;
}

}  // namespace zelvik::ofx
