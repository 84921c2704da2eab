/*
 * Checks how a filter string decides whether a record with a given target and level is let
 * through. Each case parses its filter anew and asks about one target and level, so the cases do
 * not depend on each other. The last test covers the single most verbose level that a whole filter
 * can pass.
 */
#include <gtest/gtest.h>

#include "core/util/log.hpp"

namespace zelvik::core {
namespace {

struct FilterCase {
  const char* filter;
  const char* target;
  LogLevel level;
  bool enabled;
};

// The longest matching path decides, wherever it stands in the list: with zelvik_core=debug and
// zelvik_core::engine=error, zelvik_core::engine::x gets error, so Warn is dropped. If the same
// path appears twice, the later entry counts. A path without a level passes everything down to
// Trace, and spaces and the case of level names do not matter.
TEST(TargetFilter, MatchesByModulePathPrefix) {
  // The cases keep bare pointers into this string, so it has to outlive the loop.
  const std::string def(default_log_filter);
  const FilterCase cases[] = {
      {def.c_str(), "zelvik_worker", LogLevel::Info, true},
      {def.c_str(), "zelvik_worker::worker::gpu", LogLevel::Info, true},
      {def.c_str(), "zelvik_worker::worker", LogLevel::Debug, false},
      {def.c_str(), "zelvik_core::engine", LogLevel::Info, true},
      {def.c_str(), "zelvik_ofx::plugins::zelvik", LogLevel::Info, true},
      {def.c_str(), "zelvik_gui", LogLevel::Info, true},
      {def.c_str(), "wgpu_core", LogLevel::Info, false},
      {def.c_str(), "wgpu_core", LogLevel::Warn, true},
      {def.c_str(), "zelvik_workers", LogLevel::Info, false},  // a name, not a string prefix
      {def.c_str(), "zelvik_worker", LogLevel::Off, false},
      {def.c_str(), "ofx::entry", LogLevel::Info, false},  // the plug-in's dispatch target
      {def.c_str(), "ofx::entry", LogLevel::Warn, true},
      {"error", "zelvik_ofx::plugins::zelvik::actions::usd_lights", LogLevel::Warn, false},
      {"error", "zelvik_ofx::plugins::zelvik::actions::usd_lights", LogLevel::Error, true},
      {"info,ofx=debug,ofx::entry=trace", "ofx::entry", LogLevel::Trace, true},
      {"info,ofx=debug,ofx::entry=trace", "ofx::interact", LogLevel::Debug, true},
      {"info,ofx=debug,ofx::entry=trace", "ofx::interact", LogLevel::Trace, false},
      {"zelvik_core=debug,zelvik_core::engine=error", "zelvik_core::engine::x", LogLevel::Warn,
       false},
      {"zelvik_core=debug,zelvik_core::engine=error", "zelvik_core::sim", LogLevel::Debug, true},
      {"zelvik_core::engine=error,zelvik_core=debug", "zelvik_core::sim", LogLevel::Debug, true},
      {"debug", "anything", LogLevel::Debug, true},
      {"debug", "anything", LogLevel::Trace, false},
      {"zelvik_gui", "zelvik_gui::panel", LogLevel::Trace, true},
      {"zelvik_gui", "other", LogLevel::Warn, false},  // no bare level: errors only
      {"", "other", LogLevel::Error, true},
      {"off", "other", LogLevel::Error, false},
      {"info,zelvik_ofx=off", "zelvik_ofx::x", LogLevel::Error, false},
      {"WARN , zelvik_core = Info", "zelvik_core", LogLevel::Info, true},
      {"warn,zelvik_core=loud", "zelvik_core", LogLevel::Info, false},  // bad level skipped
      {"zelvik_core=info,zelvik_core=error", "zelvik_core", LogLevel::Info, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + c.target);
    EXPECT_EQ(TargetFilter::parse(c.filter).enabled(c.target, c.level), c.enabled);
  }
}

TEST(TargetFilter, MaxLevelIsTheMostVerboseDirective) {
  EXPECT_EQ(TargetFilter::parse(default_log_filter).max_level(), LogLevel::Info);
  // Trace applies to target "a" alone, yet it sets the maximum: a limit of Error would cut off
  // records that "a" lets through.
  EXPECT_EQ(TargetFilter::parse("error,a=trace").max_level(), LogLevel::Trace);
  EXPECT_EQ(TargetFilter::parse("off").max_level(), LogLevel::Off);
}

}  // namespace
}  // namespace zelvik::core
