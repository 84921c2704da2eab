// Tables of the parameter identifiers, the error mapping and the log directory.
#include "ofx-plugin/plugins/zelvik/params.hpp"
#include "ofx-plugin/ofx/error.hpp"
#include "ofx-plugin/plugins/zelvik/actions/instance.hpp"
#include "ofx-plugin/plugins/zelvik/log.hpp"
#include "ofx-plugin/plugins/zelvik/param_definitions.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace zelvik::ofx_plugin {
namespace {

// Pins the plug-in's fixed tables and small rules: parameter names and labels, the light source
// choice, the definition plan, reload revisions, error texts and the log directory. Most tests
// compare literal values, so renaming or adding an entry means changing them here too. The plan
// test instead walks the entries in order and remembers the groups seen so far, which lets it
// check order as well as content. The log directory test works on the process environment, which
// its fixture clears first.
TEST(ParamNames, PerLightNamesAndGroupLabels) {
  EXPECT_EQ(param_name(ParamId::LightStrength, 3), "light3.strength");
  EXPECT_EQ(param_name(ParamId::LightEnabled, 0), "light0.enabled");
  EXPECT_EQ(param_name(ParamId::LightCursorXY, 9), "light9.cursorXY");
  EXPECT_EQ(param_name(ParamId::UsdScenePath, 7), "usd.scenePath");
  EXPECT_EQ(param_group_name(ParamGroupId::LightGroup, 3), "lightGroup3");
  EXPECT_EQ(param_group_label(ParamGroupId::LightGroup, 3), "Light 4");
  EXPECT_EQ(param_group_label(ParamGroupId::LightGroup, 9), "Light 10");
  EXPECT_EQ(param_label(ParamId::BakedLensSystemJson), "");
}

TEST(ParamNames, SharedLabelsHaveDistinctNames) {
  EXPECT_EQ(param_label(ParamId::GlobalStarburstGamma), "Response");
  EXPECT_EQ(param_label(ParamId::GlobalGlowGamma), "Response");
  EXPECT_EQ(param_label(ParamId::GlobalStarburstBrightness), "Brightness");
  EXPECT_EQ(param_label(ParamId::GlobalGlowBrightness), "Brightness");
  EXPECT_EQ(param_label(ParamId::UsdUseOcclusion), "Use Occlusion Texture");
  EXPECT_EQ(param_label(ParamId::LightUseOcclusion), "Use Occlusion Texture");
  std::set<std::string> names;
  // Relies on the ids running without gaps from 0 to kParamIdCount - 1. If two ids shared a name,
  // the set would end up smaller than the count.
  for (int id = 0; id < kParamIdCount; ++id) names.insert(param_name(static_cast<ParamId>(id), 0));
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kParamIdCount));
}

TEST(LightSourceMode, DecodesTheThreeChoices) {
  EXPECT_EQ(light_source_mode_from_choice(0).value(), LightSourceMode::Manual2D);
  EXPECT_EQ(light_source_mode_from_choice(1).value(), LightSourceMode::PixelDriven);
  EXPECT_EQ(light_source_mode_from_choice(2).value(), LightSourceMode::Usd);
  // The values just outside 0 to 2 on either side. They have to give an error and not be clamped
  // to the nearest mode.
  for (int bad : {3, -1}) {
    auto mode = light_source_mode_from_choice(bad);
    ASSERT_FALSE(mode);
    EXPECT_EQ(ofx::status_for(mode.error()), kOfxStatFailed);
    EXPECT_EQ(ofx::display(mode.error()),
              "lensflare-ofx error: invalid light source choice: " + std::to_string(bad) + "\n");
  }
}

TEST(DefinitionPlan, GroupsAndParentsAgreeWithTheIdTable) {
  int groups = 0;
  int params = 0;
  // Holds full names including the light number, so a reference to the group of light 3 is not
  // satisfied by the group of light 2.
  std::set<std::string> defined_groups;
  for (const PlanEntry& entry : definition_plan()) {
    if (const auto* g = std::get_if<PlanGroup>(&entry)) {
      ++groups;
      const auto& info = param_group_info(g->group.id);
      if (info.parent) {
        // Stops the test here if the parent is absent, since the next lines dereference it.
        ASSERT_TRUE(g->parent);
        EXPECT_EQ(g->parent->id, *info.parent);
        // A group is defined before anything that names it as parent.
        EXPECT_TRUE(defined_groups.contains(param_group_name(g->parent->id, g->parent->light)));
      } else {
        EXPECT_FALSE(g->parent);
      }
      // Added only after the parent check, so a group that names itself as parent fails.
      defined_groups.insert(param_group_name(g->group.id, g->group.light));
      continue;
    }
    const auto& p = std::get<PlanParam>(entry);
    ++params;
    const auto& info = param_info(p.definition.id);
    if (info.group) {
      ASSERT_TRUE(p.group);
      EXPECT_EQ(p.group->id, *info.group) << param_name(p.definition.id, p.light);
      // A parameter may only name a group that came earlier in the plan.
      EXPECT_TRUE(defined_groups.contains(param_group_name(p.group->id, p.group->light)));
    } else {
      EXPECT_FALSE(p.group) << param_name(p.definition.id);
    }
  }
  // Fixed totals catch an entry that drops out of the plan or appears twice, which the checks per
  // entry would let through. Adding a group or parameter means updating them.
  EXPECT_EQ(groups, 24);
  EXPECT_EQ(params, 144);
}

TEST(ReloadRevision, AlwaysMovesToAValueNotSeenBefore) {
  struct Case {
    int before, after;
  };
  // A value of zero or more goes up by one, a negative one restarts at 1, and the largest int
  // wraps to 0, because adding one to it would overflow, which is undefined for signed integers.
  for (auto [before, after] : {Case{0, 1}, Case{1, 2}, Case{2, 3}, Case{-5, 1}, Case{2147483647, 0},
                               Case{2147483646, 2147483647}}) {
    EXPECT_EQ(next_reload_revision(before), after) << before;
  }
}

TEST(PluginError, DisplayAndStatusPerKind) {
  struct Case {
    ofx::PluginError error;
    OfxStatus status;
    std::string text;
  };
  // Each error is its kind followed by an optional backtrace. A host status is passed on
  // unchanged, even the unknown 77, while the other kinds map to a fixed status. With a backtrace,
  // the text gets a second line that ends without a newline.
  const Case cases[] = {
      {{ofx::OfxError{ofx::HostStatus{kOfxStatErrBadHandle}}, std::nullopt},
       kOfxStatErrBadHandle,
       "lensflare-ofx error: OFX error: kOfxStatErrBadHandle\n"},
      {{ofx::OfxError{ofx::HostStatus{77}}, std::nullopt},
       77,
       "lensflare-ofx error: OFX error: unknown\n"},
      {{ofx::OfxError{ofx::MissingSuite{"parameter"}}, std::nullopt},
       kOfxStatErrMissingHostFeature,
       "lensflare-ofx error: OFX error: host does not provide the parameter suite\n"},
      {{ofx::OfxError{std::string("descriptor not set")}, std::nullopt},
       kOfxStatErrUnknown,
       "lensflare-ofx error: OFX error: descriptor not set\n"},
      {{ofx::Failed{"bad"}, std::nullopt}, kOfxStatFailed, "lensflare-ofx error: bad\n"},
      {{ofx::Fatal{"gone"}, std::string("#0 main")},
       kOfxStatErrFatal,
       "lensflare-ofx error: fatal error: gone\nlensflare-ofx backtrace: #0 main"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ofx::status_for(c.error), c.status);
    EXPECT_EQ(ofx::display(c.error), c.text);
  }
}

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Variables from the developer's shell would otherwise decide the result.
    for (const char* name : {"ZELVIK_APP_DIR", "XDG_DATA_HOME", "HOME"}) ::unsetenv(name);
  }
};

// The variables are added from the weakest to the strongest and earlier ones stay set, so each
// step shows that the new one wins over those before it. An empty XDG_DATA_HOME counts as unset,
// and a trailing slash does not end up doubled.
TEST_F(DataDirTest, RulesInOrder) {
  EXPECT_FALSE(app_logs_dir());
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(app_logs_dir().value(), "/home/u/.local/share/ZelvikStudio/logs");
  ::setenv("XDG_DATA_HOME", "", 1);
  EXPECT_EQ(app_logs_dir().value(), "/home/u/.local/share/ZelvikStudio/logs");
  ::setenv("XDG_DATA_HOME", "/data/", 1);
  EXPECT_EQ(app_logs_dir().value(), "/data/ZelvikStudio/logs");
  ::setenv("ZELVIK_APP_DIR", "/tmp/x", 1);
  // This variable names the application's own folder, so only "logs" is appended.
  EXPECT_EQ(app_logs_dir().value(), "/tmp/x/logs");
}

}  // namespace
}  // namespace zelvik::ofx_plugin
