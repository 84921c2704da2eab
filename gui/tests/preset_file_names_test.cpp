#include "gui/app/preset_file_names.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zelvik::gui {
namespace {

namespace fs = std::filesystem;
using std::nullopt;
using std::optional;
using std::string;

TEST(PresetFileNames, DefaultNameFromTheOriginOrTheLabel) {
  struct Case {
    const char* name;
    optional<fs::path> origin;
    optional<string> label;
    string want;
  };
  const std::vector<Case> cases = {
      {"the origin's own name", fs::path("/presets/Wide 35.zelvik"), "ignored", "Wide 35.zelvik"},
      {"origin name kept as is", fs::path("/p/old.json"), nullopt, "old.json"},
      {"origin without a name", fs::path("/presets/"), "Tele", "Tele.zelvik"},
      {"blank origin name", fs::path("/presets/  "), "Tele", "Tele.zelvik"},
      {"origin not valid text", fs::path("/p/\xff.zelvik"), "Tele", "Tele.zelvik"},
      {"forbidden characters", nullopt, "A/B: test?", "A_B_ test_.zelvik"},
      {"every forbidden one", nullopt, "\"*/:<>?\\|x", "_________x.zelvik"},
      {"controls", nullopt, "a\tb\xC2\x85" "c\x7f", "a_b_c_.zelvik"},
      {"label trimmed", nullopt, "  Tele 135 \xE2\x80\x83", "Tele 135.zelvik"},
      {"only dots", nullopt, "...", "preset.zelvik"},
      {"no label", nullopt, nullopt, "preset.zelvik"},
      {"blank label", nullopt, " \t ", "preset.zelvik"},
      {"dots and spaces stripped", nullopt, ". lens .", "lens.zelvik"},
      {"extension already there", nullopt, "lens.zelvik", "lens.zelvik"},
      {"extension compared exactly", nullopt, "lens.ZELVIK", "lens.ZELVIK.zelvik"},
      {"a leading dot is no extension", nullopt, ".zelvik", "zelvik.zelvik"},
      {"non-ASCII kept", nullopt, "Objectif \xC3\xA9t\xC3\xA9", "Objectif \xC3\xA9t\xC3\xA9.zelvik"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(default_preset_file_name(c.origin, c.label), c.want);
  }
}

TEST(PresetFileNames, PromptLabelFromTheChosenFile) {
  struct Case {
    fs::path chosen;
    optional<string> label;
    string want;
  };
  const std::vector<Case> cases = {
      {"/x/My Lens.zelvik", "Other", "My Lens"},
      {"/x/.zelvik", nullopt, ".zelvik"},
      {"/x/a.b.zelvik", nullopt, "a.b"},
      {"/x/ .zelvik", " Lens label ", "Lens label"},
      {"/x/ .zelvik", "  ", "Untitled"},
      {"/x/\xff.zelvik", nullopt, "Untitled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen.string());
    EXPECT_EQ(metadata_prompt_label(c.chosen, c.label), c.want);
  }
}

TEST(PresetFileNames, StartFolderOnlyWhenItExists) {
  const fs::path here = fs::temp_directory_path();
  EXPECT_EQ(save_dialog_start_folder(here / "x.zelvik"), here);
  EXPECT_EQ(save_dialog_start_folder(fs::path("/no/such/folder/x.zelvik")), nullopt);
  EXPECT_EQ(save_dialog_start_folder(fs::path("x.zelvik")), nullopt);
  EXPECT_EQ(save_dialog_start_folder(nullopt), nullopt);
  EXPECT_EQ(trimmed_or_none("  a b "), "a b");
  EXPECT_EQ(trimmed_or_none(" \n"), nullopt);
}

}  // namespace
}  // namespace zelvik::gui
