#pragma once
// The error value of every plug-in action, and how the main entry turns it into a host status.

#include "platform/ofx/ofx_core.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/util/try.hpp"

namespace zelvik::ofx {

// A suite function returned something other than kOfxStatOK.
struct HostStatus {
  OfxStatus status;
};

// The host does not offer a suite (or leaves a needed slot of it empty): "property",
// "image effect", "parameter", ...
struct MissingSuite {
  std::string name;
};

// Failures reported by the host or by this binding layer.
struct OfxError {
  std::variant<HostStatus, MissingSuite, std::string> detail;
};

// The plug-in's own checks refused something.
struct Failed {
  std::string message;
};

// A state the plug-in cannot continue from.
struct Fatal {
  std::string message;
};

struct PluginError {
  std::variant<OfxError, Failed, Fatal> kind;
  std::optional<std::string> backtrace;
};

// What a successful handler asks the main entry to answer.
enum class Reply { Ok, Default };

template <class T = void>
using Result = std::expected<T, PluginError>;

inline std::unexpected<PluginError> host_status_error(OfxStatus status) {
  return std::unexpected(PluginError{OfxError{HostStatus{status}}, std::nullopt});
}
inline std::unexpected<PluginError> missing_suite_error(std::string name) {
  return std::unexpected(PluginError{OfxError{MissingSuite{std::move(name)}}, std::nullopt});
}
inline std::unexpected<PluginError> ofx_text_error(std::string text) {
  return std::unexpected(PluginError{OfxError{std::move(text)}, std::nullopt});
}
inline std::unexpected<PluginError> failed_error(std::string message) {
  return std::unexpected(PluginError{Failed{std::move(message)}, std::nullopt});
}

// "kOfxStatErrBadHandle" for a known status code, "unknown" for any other.
std::string_view status_name(OfxStatus status);

// "lensflare-ofx error: <kind>\n", then the backtrace line when one was captured.
std::string display(const PluginError& error);

// The status the host receives for an error.
OfxStatus status_for(const PluginError& error);

}  // namespace zelvik::ofx
