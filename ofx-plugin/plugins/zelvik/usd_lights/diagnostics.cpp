#include "ofx-plugin/plugins/zelvik/usd_lights/diagnostics.hpp"

#include "ofx-plugin/plugins/zelvik/log.hpp"

namespace zelvik::ofx_plugin {

SceneIssue new_scene_issue(std::string code, std::string message, std::string path) {
  return SceneIssue{std::move(code), std::move(message), std::move(path)};
}

void report_usd_diagnostics(ReportedDiagnostics& state, const std::vector<SceneIssue>& issues) {
  for (const auto& issue : issues) {
    if (state.reported.size() > kMaxReportedDiagnostics) state.reported.clear();
    // A disabled warning level still remembers the triple: raising the level later does not
    // bring back old diagnostics of the same scene state.
    if (!state.reported.emplace(issue.code, issue.message, issue.path).second) continue;
    if (log_enabled(LogLevel::Warn, kUsdLightsTarget)) {
      log(LogLevel::Warn, kUsdLightsTarget, "USD {} {}: {}", issue.code, issue.path, issue.message);
    }
  }
}

}  // namespace zelvik::ofx_plugin
