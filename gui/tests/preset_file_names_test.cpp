/*
 * Checks, mostly from tables, the helpers that turn a preset's origin, its label or typed text
 * into a file name, a prompt label, a start folder or a full save path. Rows hold inputs and the
 * expected result, and the loops put the row into the trace before comparing, so a failure names
 * its row. The name and label tests work on text alone. The folder test relies on the temporary
 * directory, and the save-path test first builds a small tree, because the presence, kind and
 * permissions of folders decide its results.
 */
#include "gui/app/preset_file_names.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <variant>
#include <vector>

namespace zelvik::gui {
namespace {

namespace fs = std::filesystem;
using std::nullopt;
using std::optional;
using std::string;

// A usable origin name wins over the label and gets no extension added: old.json stays old.json.
// Otherwise the label is cleaned. Each forbidden or control character becomes one underscore, dots
// and blanks at both ends go, and .zelvik is added unless it is already there. Stripping comes
// before the extension check, so the label ".zelvik" shrinks to "zelvik" and ends up as
// "zelvik.zelvik".
TEST(PresetFileNames, DefaultNameFromTheOriginOrTheLabel) {
  struct Case {
    const char* name;
    optional<fs::path> origin;
    optional<string> label;
    string want;
  };
  // The bytes C2 85 are one control character in UTF-8, so they give one underscore, not two. That
  // literal is split before the c because a hex escape would otherwise swallow it as another
  // digit.
  const std::vector<Case> cases = {
      {"the origin's own name", fs::path("/presets/Wide 35.zelvik"), "ignored", "Wide 35.zelvik"},
      {"origin name kept as is", fs::path("/p/old.json"), nullopt, "old.json"},
      {"origin without a name", fs::path("/presets/"), "Tele", "Tele.zelvik"},
      {"blank origin name", fs::path("/presets/  "), "Tele", "Tele.zelvik"},
      {"origin not valid text", fs::path("/p/\xff.zelvik"), "Tele", "Tele.zelvik"},
      {"forbidden characters", nullopt, "A/B: test?", "A_B_ test_.zelvik"},
      {"every forbidden one", nullopt, "\"*/:<>?\\|x", "_________x.zelvik"},
      {"controls", nullopt,
       "a\tb\xC2\x85"
       "c\x7f",
       "a_b_c_.zelvik"},
      {"label trimmed", nullopt, "  Tele 135 \xE2\x80\x83", "Tele 135.zelvik"},
      {"only dots", nullopt, "...", "preset.zelvik"},
      {"no label", nullopt, nullopt, "preset.zelvik"},
      {"blank label", nullopt, " \t ", "preset.zelvik"},
      {"dots and spaces stripped", nullopt, ". lens .", "lens.zelvik"},
      {"extension already there", nullopt, "lens.zelvik", "lens.zelvik"},
      {"extension compared exactly", nullopt, "lens.ZELVIK", "lens.ZELVIK.zelvik"},
      {"a leading dot is no extension", nullopt, ".zelvik", "zelvik.zelvik"},
      {"non-ASCII kept", nullopt, "Objectif \xC3\xA9t\xC3\xA9",
       "Objectif \xC3\xA9t\xC3\xA9.zelvik"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(default_preset_file_name(c.origin, c.label), c.want);
  }
}

// The file's stem comes first, then the trimmed label, then "Untitled". Only the last extension is
// cut, so a.b.zelvik gives a.b. In std::filesystem a name that is just .zelvik has no extension,
// so its stem is the whole name.
TEST(PresetFileNames, PromptLabelFromTheChosenFile) {
  struct Case {
    fs::path chosen;
    optional<string> label;
    string want;
  };
  const std::vector<Case> cases = {
      {"/x/My Lens.zelvik", "Other", "My Lens"}, {"/x/.zelvik", nullopt, ".zelvik"},
      {"/x/a.b.zelvik", nullopt, "a.b"},         {"/x/ .zelvik", " Lens label ", "Lens label"},
      {"/x/ .zelvik", "  ", "Untitled"},         {"/x/\xff.zelvik", nullopt, "Untitled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen.string());
    EXPECT_EQ(metadata_prompt_label(c.chosen, c.label), c.want);
  }
}

TEST(PresetFileNames, StartFolderOnlyWhenItExists) {
  const fs::path here = fs::temp_directory_path();
  // Only the parent folder has to exist; x.zelvik itself is not there. A bare file name has an
  // empty parent and gives no folder.
  EXPECT_EQ(save_dialog_start_folder(here / "x.zelvik"), here);
  EXPECT_EQ(save_dialog_start_folder(fs::path("/no/such/folder/x.zelvik")), nullopt);
  EXPECT_EQ(save_dialog_start_folder(fs::path("x.zelvik")), nullopt);
  EXPECT_EQ(save_dialog_start_folder(nullopt), nullopt);
  // Blanks inside the text stay, and text with nothing left gives nullopt instead of an empty
  // string.
  EXPECT_EQ(trimmed_or_none("  a b "), "a b");
  EXPECT_EQ(trimmed_or_none(" \n"), nullopt);
}

// The editor's own save prompt refuses what it cannot write before anything is written.
TEST(PresetFileNames, TypedSavePathsAreCheckedFirst) {
  const fs::path dir = fs::path(::testing::TempDir()) / "typed-save-paths";
  fs::remove_all(dir);
  // A folder that carries the preset extension: typing "sub" completes to this path and must be
  // refused.
  fs::create_directories(dir / "sub.zelvik");
  fs::create_directories(dir / "locked");
  // Without write permission the folder can still be entered and listed, so only the permission
  // check can refuse it.
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  {
    FILE* f = std::fopen((dir / "plain-file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  const bool root = ::geteuid() == 0;  // root writes anywhere
  struct Case {
    const char* name;
    string folder;
    string file;
    optional<string> home;
    // The refusal rows spell out string(...) because a bare literal converts to both alternatives
    // and would not compile.
    std::variant<fs::path, string> want;  // the path, or the start of the refusal
  };
  const std::vector<Case> cases = {
      {"a name gets the extension", dir.string(), "Wide", nullopt, dir / "Wide.zelvik"},
      {"an extension is kept", dir.string(), "Wide.zelvik", nullopt, dir / "Wide.zelvik"},
      {"blanks around are dropped", "  " + dir.string() + " ", " Wide ", nullopt,
       dir / "Wide.zelvik"},
      {"a home folder", "~/", "Wide", dir.string(), dir / "Wide.zelvik"},
      {"no home", "~", "Wide", nullopt, string("There is no home folder")},
      {"no folder", "  ", "Wide", nullopt, string("Enter the folder")},
      {"no name", dir.string(), " ", nullopt, string("Enter a file name")},
      {"a relative folder", "presets", "Wide", nullopt, string("Enter the folder as a full path")},
      {"a missing folder", (dir / "nowhere").string(), "Wide", nullopt,
       string("The folder " + (dir / "nowhere").string() + " does not exist")},
      {"a file as folder", (dir / "plain-file").string(), "Wide", nullopt,
       string((dir / "plain-file").string() + " is not a folder")},
      {"a folder part in the name", dir.string(), "../Wide", nullopt,
       string("A file name cannot contain")},
      {"dot dot", dir.string(), "..", nullopt, string("A file name cannot contain")},
      {"a folder where the file goes", dir.string(), "sub", nullopt,
       string((dir / "sub.zelvik").string() + " exists and is not")},
      {"not text", dir.string(), "a\xff", nullopt,
       string("The folder and the file name must be plain text")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = check_save_path(c.folder, c.file, c.home);
    if (const auto* path = std::get_if<fs::path>(&c.want)) {
      // The streamed part runs only when the assertion fails, so error() is not read while a value
      // is held.
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *path);
    } else {
      ASSERT_FALSE(got) << got->string();
      EXPECT_TRUE(got.error().starts_with(std::get<string>(c.want))) << got.error();
    }
  }
  auto locked = check_save_path((dir / "locked").string(), "Wide", nullopt);
  if (!root) {
    ASSERT_FALSE(locked);
    EXPECT_TRUE(locked.error().starts_with("You do not have permission to save into"))
        << locked.error();
  }
  // Write permission comes back first, so that remove_all could also delete a file inside the
  // folder.
  fs::permissions(dir / "locked", fs::perms::owner_all);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zelvik::gui
