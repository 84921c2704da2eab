/*
 * Turns plugin errors into readable text and shows them through the host's message suite, which is
 * fetched anew for each message. Render failures prefer the persistent message of version 2 and
 * otherwise fall back to the one-off message that editor failures use directly. The
 * render_failure_shown flag links showing and clearing: it is raised and lowered only when the
 * host confirms the call.
 */
#include "ofx-plugin/plugins/zelvik/actions/host_message.hpp"

#include "platform/ofx/ofx_services.h"

#include <fmt/format.h>

#include <variant>

namespace zelvik::ofx_plugin {
namespace {

constexpr const char* kRenderFailureId = "zelvik.renderFailed";
constexpr const char* kEditorFailureId = "zelvik.editorFailed";

// Null covers a host without suites as well as one lacking this version, so callers need just one
// check.
const void* fetch_message_suite(const ofx::CallContext& ctx, int version) {
  if (ctx.host == nullptr || ctx.host->fetchSuite == nullptr) return nullptr;
  return ctx.host->fetchSuite(ctx.host->host, kOfxMessageSuite, version);
}

// The message functions take a non-const handle; here it is only passed through, never written to.
void* handle_of(const void* instance) {
  return const_cast<void*>(instance);
}

// Failed and Fatal carry a message that is used bare. Other kinds go through the general display
// text, whose trailing newlines are stripped so that the sentence ends cleanly.
std::string failure_reason(const ofx::PluginError& error) {
  std::string reason;
  if (const auto* failed = std::get_if<ofx::Failed>(&error.kind)) {
    reason = failed->message;
  } else if (const auto* fatal = std::get_if<ofx::Fatal>(&error.kind)) {
    reason = fatal->message;
  } else {
    reason = ofx::display(error);
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
  }
  return reason;
}

// Both versions of the suite start with this member.
void post_error(const ofx::CallContext& ctx, const void* instance, const char* id,
                const std::string& text) {
  if (const auto* v1 = static_cast<const OfxMessageSuiteV1*>(fetch_message_suite(ctx, 1));
      v1 != nullptr && v1->message != nullptr) {
    (void)v1->message(handle_of(instance), kOfxMessageError, id, "%s", text.c_str());
  }
}

}  // namespace

std::string render_failure_text(const ofx::PluginError& error) {
  return fmt::format("Zelvik could not render this frame: {}", failure_reason(error));
}

void show_render_failure(const ofx::CallContext& ctx, const void* instance, InstanceData* data,
                         const std::string& text) {
  // The text goes in as an argument, never as the format: it may hold a '%'.
  if (const auto* v2 = static_cast<const OfxMessageSuiteV2*>(fetch_message_suite(ctx, 2));
      v2 != nullptr && v2->setPersistentMessage != nullptr) {
    if (v2->setPersistentMessage(handle_of(instance), kOfxMessageError, kRenderFailureId, "%s",
                                 text.c_str()) == kOfxStatOK &&
        data != nullptr) {
      data->render_failure_shown = true;
    }
    // Returns even if the host refused the message, so the version 1 route serves only hosts
    // without the persistent call.
    return;
  }
  post_error(ctx, instance, kRenderFailureId, text);
}

void clear_render_failure(const ofx::CallContext& ctx, const void* instance, InstanceData& data) {
  if (!data.render_failure_shown) return;
  const auto* v2 = static_cast<const OfxMessageSuiteV2*>(fetch_message_suite(ctx, 2));
  if (v2 == nullptr || v2->clearPersistentMessage == nullptr) return;
  // If the host refuses, the flag stays set and the next call tries again.
  if (v2->clearPersistentMessage(handle_of(instance)) == kOfxStatOK) {
    data.render_failure_shown = false;
  }
}

void show_editor_failure(const ofx::CallContext& ctx, const void* instance,
                         const ofx::PluginError& error) {
  post_error(ctx, instance, kEditorFailureId,
             fmt::format("Zelvik could not open the editor: {}", failure_reason(error)));
}

}  // namespace zelvik::ofx_plugin
