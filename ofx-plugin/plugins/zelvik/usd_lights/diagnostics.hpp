#pragma once
// Light diagnostics of the USD import: every distinct (code, message, path) is logged once per
// scene state, never returned to the host.

#include "usd/scene_query.hpp"
#include "usd/scene_reader.hpp"

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace zelvik::ofx_plugin {

using usd::scene::SceneIssue;

inline constexpr std::string_view kUsdLightsTarget =
    "zelvik_ofx::plugins::zelvik::actions::usd_lights";
// Past this many remembered diagnostics the set starts afresh, so a scene with endless
// distinct diagnostics cannot grow the instance without bound.
inline constexpr std::size_t kMaxReportedDiagnostics = 2048;

SceneIssue new_scene_issue(std::string code, std::string message, std::string path);

struct ReportedDiagnostics {
  // Ordered by code, then message, then path, byte-wise.
  std::set<std::tuple<std::string, std::string, std::string>> reported;
  std::optional<usd::scene::SceneIdentity> identity;  // the scene state the set belongs to
  void clear() { reported.clear(); }
};

// Logs, in list order, the diagnostics not yet in the set, and remembers them.
void report_usd_diagnostics(ReportedDiagnostics& state, const std::vector<SceneIssue>& issues);

}  // namespace zelvik::ofx_plugin
