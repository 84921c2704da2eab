/*
 * Checks the settings text on its own and then real files in a temporary folder. The text tests
 * compare the exact layout, read written values back, and run a table of texts with the settings
 * or the refusal expected. The file tests share a fixture that makes a fresh root for each test
 * and answers environment lookups from a map, so load and save work below that root instead of the
 * user's data directory. They plant or save a file, load it, and where it matters look at what is
 * on disk.
 */
#include "gui/session/settings_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

namespace zelvik::gui {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  // A file that cannot be opened reads as empty text, so a match with a full expected text also
  // proves the file is there.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SessionFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char dir_template[] = "/tmp/zelvik-session-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    root = dir_template;
    // The folder is only named here, not created; the first save has to make it.
    vars["ZELVIK_APP_DIR"] = (root / "data" / "ZelvikStudio").string();
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  core::EnvLookup env() const {
    // The lookup reads vars through this when it is called, so a test may change the map
    // beforehand, but the lookup must not outlive the fixture.
    return [this](std::string_view name) -> std::optional<std::string> {
      const auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
  fs::path file() const { return gui_session_path(root / "data" / "ZelvikStudio"); }
  void plant(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }

  fs::path root;
  std::map<std::string, std::string> vars;
};

TEST(SessionSettingsText, DefaultsWithALightThemeAsTheEditorWritesThem) {
  GuiSessionSettings s;
  s.theme = EditorTheme::Light;
  EXPECT_EQ(gui_session_text(s),
            "{\n"
            "  \"version\": 1,\n"
            "  \"theme\": \"light\",\n"
            "  \"browser\": {\n"
            "    \"custom_root_path\": null,\n"
            "    \"selected_dir\": null,\n"
            "    \"selected_preset\": null,\n"
            "    \"sort_field\": null,\n"
            "    \"sort_direction\": null\n"
            "  },\n"
            "  \"ocio\": {\n"
            "    \"display_transform\": null,\n"
            "    \"source_color_space\": null,\n"
            "    \"display\": null,\n"
            "    \"view\": null\n"
            "  }\n"
            "}");
}

TEST(SessionSettingsText, EveryValueReadsBackAsWritten) {
  GuiSessionSettings s;
  s.theme = EditorTheme::Dark;
  s.browser = {"/presets/mine", "/presets/mine/wide", "/presets/mine/wide/a.zelvik",
               PresetSortField::ElementCount, PresetSortDirection::Descending};
  // The quotes in the view name check that escaping is undone on reading.
  s.ocio = {DisplayTransform::Gamma24, "ACEScg", "sRGB", "Film \"look\""};
  const auto back = parse_gui_session(gui_session_text(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  for (auto transform : {DisplayTransform::Raw, DisplayTransform::Gamma22,
                         DisplayTransform::Gamma26, DisplayTransform::Ocio}) {
    s.ocio.display_transform = transform;
    EXPECT_EQ(parse_gui_session(gui_session_text(s)), s);
  }
}

TEST(SessionSettingsText, InvalidUtf8InPathsIsReplaced) {
  // The byte 0xff occurs nowhere in UTF-8, so it alone is replaced, by the three bytes of U+FFFD;
  // the x after it stays.
  const std::string bad = std::string("/presets/") + char(0xff) + "x";
  EXPECT_EQ(path_text(bad), "/presets/\xEF\xBF\xBDx");
  GuiSessionSettings s;
  s.browser.selected_dir = bad;
  const auto back = parse_gui_session(gui_session_text(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->browser.selected_dir, "/presets/\xEF\xBF\xBDx");
}

TEST(SessionSettingsText, ReaderTable) {
  GuiSessionSettings light;
  light.theme = EditorTheme::Light;
  GuiSessionSettings sorted;
  sorted.browser.sort_field = PresetSortField::Created;
  sorted.browser.sort_direction = PresetSortDirection::Ascending;
  GuiSessionSettings arrays = sorted;
  arrays.browser.custom_root_path = "/c";
  arrays.theme = EditorTheme::Dark;
  struct Case {
    const char* name;
    const char* text;
    std::optional<GuiSessionSettings> expected;
  };
  // The array case stops after the browser part, so ocio takes its defaults. Refused texts expect
  // no result rather than the defaults, which lets the table tell an empty object from an unusable
  // file.
  const Case cases[] = {
      {"only a theme", R"({"theme": "light"})", light},
      {"keys in any order, whitespace",
       "\n\t{ \"browser\" : {\"sort_direction\":\"ascending\", "
       "\"sort_field\":\"created\"} ,\"version\":1 }  \n",
       sorted},
      {"unknown keys skipped", R"({"zoom": 3, "theme": "light", "browser": {"x": [1]}})", light},
      {"nulls everywhere", R"({"version": 1, "theme": null, "browser": null, "ocio": null})",
       GuiSessionSettings{}},
      {"arrays in key order, short", R"([1, "dark", ["/c", null, null, "created", "ascending"]])",
       arrays},
      {"empty object", "{}", GuiSessionSettings{}},
      {"version 2", R"({"version": 2, "theme": "light"})", std::nullopt},
      {"version as a float", R"({"version": 1.0})", std::nullopt},
      {"negative version", R"({"version": -1})", std::nullopt},
      {"capital theme", R"({"theme": "Light"})", std::nullopt},
      {"unknown sort field", R"({"browser": {"sort_field": "size"}})", std::nullopt},
      {"trailing text", R"({"theme": "light"} x)", std::nullopt},
      {"two objects", R"({"theme": "light"}{})", std::nullopt},
      {"duplicate key", R"({"theme": "light", "theme": "dark"})", std::nullopt},
      {"duplicate nested key", R"({"ocio": {"view": "a", "view": "b"}})", std::nullopt},
      {"wrong type of text", R"({"ocio": {"display": 3}})", std::nullopt},
      {"wrong type of part", R"({"browser": "none"})", std::nullopt},
      {"not a record", R"("light")", std::nullopt},
      {"syntax error", R"({"theme": "light",})", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_gui_session(c.text), c.expected);
  }
}

TEST_F(SessionFileTest, NoFileGivesTheDefaultsAndTheFirstSaveCreatesTheFolders) {
  EXPECT_EQ(load_gui_session(env()), GuiSessionSettings{});
  GuiSessionSettings s;
  s.theme = EditorTheme::Light;
  save_gui_session(s, env());
  EXPECT_EQ(read(file()), gui_session_text(s));
  EXPECT_EQ(load_gui_session(env()), s);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()),
            1);
}

TEST_F(SessionFileTest, UnusableFilesReadAsTheDefaultsAndTheNextSaveWritesVersionOne) {
  plant(R"({"version": 2, "theme": "light"})");
  EXPECT_EQ(load_gui_session(env()), GuiSessionSettings{});
  // The load gives defaults, so this save replaces the version 2 file and its theme with version 1
  // and nulls.
  save_gui_session(load_gui_session(env()), env());
  EXPECT_EQ(read(file()), gui_session_text(GuiSessionSettings{}));
  // Too large to be the settings: not read at all.
  plant(std::string(R"({"theme": "light"})") + std::string(kMaxGuiSessionBytes, ' '));
  // The trailing spaces keep the text valid JSON with a light theme, and the 18 bytes of the
  // object put it over the limit; the defaults can only come from the size check.
  EXPECT_EQ(load_gui_session(env()), GuiSessionSettings{});
  // A folder where the file should be.
  fs::remove(file());
  fs::create_directories(file());
  EXPECT_EQ(load_gui_session(env()), GuiSessionSettings{});
}

TEST_F(SessionFileTest, NoDataDirectoryReadsAndWritesNothing) {
  // With the map empty no data directory is found, and the save has to return before it creates
  // folders.
  vars.clear();
  GuiSessionSettings s;
  s.theme = EditorTheme::Light;
  save_gui_session(s, env());
  EXPECT_EQ(load_gui_session(env()), GuiSessionSettings{});
  EXPECT_FALSE(fs::exists(root / "data"));
}

TEST_F(SessionFileTest, ASaveReplacesALinkAtThePathInsteadOfWritingThroughIt) {
  const fs::path elsewhere = root / "elsewhere.txt";
  std::ofstream(elsewhere) << "keep me";
  fs::create_directories(file().parent_path());
  fs::create_symlink(elsewhere, file());
  GuiSessionSettings s;
  s.theme = EditorTheme::Dark;
  save_gui_session(s, env());
  // Writing through the link would have put the JSON into the other file.
  EXPECT_EQ(read(elsewhere), "keep me");
  EXPECT_FALSE(fs::is_symlink(file()));
  EXPECT_EQ(load_gui_session(env()), s);
}

TEST_F(SessionFileTest, AFailedWriteKeepsTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  GuiSessionSettings s;
  s.theme = EditorTheme::Light;
  save_gui_session(s, env());
  // Mode 0500 still lets the folder be entered and read but not changed, so neither a temporary
  // file nor a rename can succeed in it, while the load below still works. Root is not held back
  // by the mode, hence the skip above.
  ASSERT_EQ(::chmod(file().parent_path().c_str(), 0500), 0);
  GuiSessionSettings other;
  other.theme = EditorTheme::Dark;
  save_gui_session(other, env());
  ::chmod(file().parent_path().c_str(), 0700);
  EXPECT_EQ(load_gui_session(env()), s);
}

}  // namespace
}  // namespace zelvik::gui
