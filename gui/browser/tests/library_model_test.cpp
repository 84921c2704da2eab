/*
 * Checks the data side of the preset browser without drawing anything: building the library,
 * repairing the selection, sorting, searching, and saving and restoring the session. The disk
 * tests fill a temporary folder, make a state by hand or through open_browser_state, and run
 * build_preset_library, after which the tree, the status line and the folder listing are read from
 * that same state. Settings and cache are read back through the same environment lookup that wrote
 * them. The two listing tests touch no files: they put entries straight into folder_presets and
 * compare the names that come out.
 */
#include "gui/browser/library_model.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "core/model/container.hpp"

namespace zelvik::gui {
namespace {

namespace fs = std::filesystem;

void write_preset(const fs::path& path, const std::string& label, std::size_t elements) {
  core::Preset preset;
  preset.lens_system.label = label;
  preset.lens_system.elements.resize(elements);
  auto bytes = core::write_preset_file(preset, core::OffsetDateTime{});
  ASSERT_TRUE(bytes);
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
}

// An entry with no file behind it. Count and date stay empty unless given, which is how the sort
// table gets its incomplete entries.
PresetEntry entry(const std::string& name, std::optional<std::uint64_t> count = std::nullopt,
                  std::optional<core::OffsetDateTime> when = std::nullopt) {
  PresetEntry e;
  e.file_name = name;
  e.file_stem = fs::path(name).stem().string();
  // The full path matters too: searching for "/lib/plain" is expected to match it.
  e.path = fs::path("/lib") / name;
  e.summary.element_count = count;
  e.summary.last_edited_utc = when;
  return e;
}

std::vector<std::string> names(const std::vector<PresetEntry>& list) {
  std::vector<std::string> out;
  for (const PresetEntry& e : list) out.push_back(e.file_name);
  return out;
}

class LibraryModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/zelvik-library-model-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    root = dir_template;
    vars["ZELVIK_APP_DIR"] = (root / "data").string();
    custom = root / "custom";
    write_preset(custom / "a.zelvik", "Alpha", 2);
    write_preset(custom / "wide" / "b.zelvik", "Beta", 5);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  // Reads the map at each call, so a variable set in the middle of a test takes effect at once.
  core::EnvLookup env() const {
    return [this](std::string_view name) -> std::optional<std::string> {
      const auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
  // Skips the saved session, so a test starts from known choices. The cache path has to be set
  // here for the build's cache to be read back from it.
  BrowserState state_with_custom_root() {
    BrowserState s;
    s.cache_path = browser_cache_path(env());
    s.custom_root = custom;
    s.selected_dir = custom;
    return s;
  }

  fs::path root, custom;
  std::map<std::string, std::string> vars;
};

TEST_F(LibraryModelTest, BuildCountsSourcesFoldersAndPresetsAndWritesTheCache) {
  BrowserState s = state_with_custom_root();
  build_preset_library(s, env());
  // The shipped folder (entered even when missing), the custom folder and its subfolder.
  EXPECT_EQ(s.status_line, "2 source(s), 3 folder(s), 2 preset(s)");
  ASSERT_EQ(s.tree.children.size(), 2u);
  EXPECT_EQ(s.tree.name, "Preset Library");
  EXPECT_EQ(s.tree.children[0].name, "Bundled Presets");
  EXPECT_EQ(s.tree.children[1].name, "Custom Directory");
  // Counts b in the subfolder too, whereas the listing below holds only the files directly in the
  // selected folder.
  EXPECT_EQ(s.tree.preset_count, 2u);
  EXPECT_EQ(names(list_folder_presets(s)), std::vector<std::string>{"a.zelvik"});
  const CacheIndex stored = load_cache_index(*s.cache_path);
  EXPECT_EQ(stored.entries.size(), 2u);
  // The browser's choices went into the settings file.
  const GuiSessionSettings saved = load_gui_session(env());
  EXPECT_EQ(saved.browser.custom_root_path, custom.string());
  EXPECT_EQ(saved.browser.selected_dir, custom.string());
  EXPECT_EQ(saved.browser.sort_field, PresetSortField::Name);
}

TEST_F(LibraryModelTest, ACustomRootThatIsTheShippedFolderIsOneSource) {
  BrowserState s;
  // The added slash makes the text differ from the shipped path, so the two count as one source
  // only if they are compared by components.
  s.custom_root = fs::path(shipped_presets_dir().string() + "/");
  build_preset_library(s, env());
  // Only the start is compared, since the numbers after it depend on what the shipped folder
  // contains.
  EXPECT_EQ(s.status_line.rfind("1 source(s)", 0), 0u) << s.status_line;
}

TEST_F(LibraryModelTest, AMissingCustomRootIsStillASource) {
  BrowserState s;
  s.custom_root = root / "nowhere";
  s.selected_dir = root / "nowhere";
  build_preset_library(s, env());
  // A top-level folder counts as entered even when it is missing, so both sources count as folders
  // too.
  EXPECT_EQ(s.status_line, "2 source(s), 2 folder(s), 0 preset(s)");
  ASSERT_EQ(s.tree.children.size(), 2u);
  EXPECT_EQ(s.tree.children[1].preset_count, 0u);
  EXPECT_TRUE(s.tree.children[1].children.empty());
  EXPECT_EQ(s.selected_dir, root / "nowhere");  // scanned, so still a key
}

TEST_F(LibraryModelTest, BuildRepairsTheSelectionAndPrunesThumbnails) {
  BrowserState s = state_with_custom_root();
  s.selected_dir = custom / "wide";
  s.selected_preset = custom / "wide" / "b.zelvik";
  // The first file exists in the library and the second does not, so the build must keep one mark
  // and drop the other.
  s.failed_thumbnails = {custom / "a.zelvik", root / "gone.zelvik"};
  build_preset_library(s, env());
  EXPECT_EQ(s.selected_dir, custom / "wide");
  EXPECT_EQ(s.selected_preset, custom / "wide" / "b.zelvik");
  EXPECT_EQ(s.failed_thumbnails.size(), 1u);
  // Takes away both the selected folder and the selected preset; the folder has a substitute, the
  // preset becomes none.
  fs::remove_all(custom / "wide");
  build_preset_library(s, env());
  EXPECT_EQ(s.selected_dir, custom);  // the custom folder takes over
  EXPECT_FALSE(s.selected_preset);
  // Without a custom folder the shipped one takes over.
  s.custom_root.reset();
  s.selected_dir = custom;
  // The old custom folder still exists on disk, but it is no longer scanned and so cannot stay
  // selected.
  build_preset_library(s, env());
  EXPECT_EQ(s.selected_dir, shipped_presets_dir());
}

TEST(LibraryListing, SortTable) {
  const core::OffsetDateTime noon_utc{2026, 100, 12, 0, 0, 0, 0, 0, 0};
  // 14:30 at an offset of +2:30 is 12:00 UTC, so this equals noon_utc although the fields differ.
  const core::OffsetDateTime same_instant_east{2026, 100, 14, 30, 0, 0, 2, 30, 0};
  // Differs from noon_utc by one in the smallest time field, which must be enough to sort after
  // it.
  const core::OffsetDateTime later{2026, 100, 12, 0, 0, 1, 0, 0, 0};
  BrowserState s;
  s.selected_dir = "/lib";
  // Entries a and b tie in both count and date, so their order shows the tie-break by name. The
  // entry c has no count and B has no date.
  s.folder_presets["/lib"] = {entry("b.zelvik", 3, noon_utc),
                              entry("a.zelvik", 3, same_instant_east),
                              entry("c.zelvik", std::nullopt, later), entry("B.zelvik", 1)};
  struct Case {
    PresetSortField field;
    PresetSortDirection direction;
    std::vector<std::string> expected;
  };
  // Names compare by byte, so "B" comes before "a". A missing value sorts lowest: first when
  // ascending, last when descending. Descending turns the ties round as well, so by count the
  // order is b, a (3 each), B (1), c (none).
  const Case cases[] = {
      {PresetSortField::Name,
       PresetSortDirection::Ascending,
       {"B.zelvik", "a.zelvik", "b.zelvik", "c.zelvik"}},
      {PresetSortField::Name,
       PresetSortDirection::Descending,
       {"c.zelvik", "b.zelvik", "a.zelvik", "B.zelvik"}},
      {PresetSortField::ElementCount,
       PresetSortDirection::Descending,
       {"b.zelvik", "a.zelvik", "B.zelvik", "c.zelvik"}},
      {PresetSortField::Created,
       PresetSortDirection::Ascending,
       {"B.zelvik", "a.zelvik", "b.zelvik", "c.zelvik"}},
      {PresetSortField::Created,
       PresetSortDirection::Descending,
       {"c.zelvik", "b.zelvik", "a.zelvik", "B.zelvik"}},
  };
  for (const Case& c : cases) {
    s.sort_field = c.field;
    s.sort_direction = c.direction;
    EXPECT_EQ(names(list_folder_presets(s)), c.expected) << int(c.field) << " " << int(c.direction);
  }
}

TEST(LibraryListing, SearchFoldsAsciiCaseAndTrimsBlanks) {
  BrowserState s;
  s.selected_dir = "/lib";
  PresetEntry authored = entry("x.zelvik");
  authored.summary.label = "Night";
  authored.summary.author_name = "FOOBAR Studio";
  PresetEntry accented = entry("y.zelvik");
  accented.summary.description = "\xC3\x89t\xC3\xA9";  // "Été"
  // "foo" occurs in one file name and, in capitals, in one author's name, so both sources of the
  // search text are covered.
  s.folder_presets["/lib"] = {entry("plain.zelvik"), authored, entry("myfoo.zelvik"), accented};
  struct Case {
    const char* search;
    std::vector<std::string> expected;
  };
  // The literal with the Unicode blanks is split because "f" is a hex digit and would otherwise be
  // read as part of the escape before it.
  const Case cases[] = {
      {"  Foo \t", {"myfoo.zelvik", "x.zelvik"}},
      {"\xE3\x80\x80"
       "foo"
       "\xC2\xA0",
       {"myfoo.zelvik", "x.zelvik"}},  // Unicode blanks around
      {"", {"myfoo.zelvik", "plain.zelvik", "x.zelvik", "y.zelvik"}},
      {"night FOOBAR", {"x.zelvik"}},  // across two fields
      {"/lib/plain", {"plain.zelvik"}},
      {"\xC3\xA9t\xC3\xA9", {}},  // only ASCII letters fold
      {"\xC3\x89t\xC3\xA9", {"y.zelvik"}},
  };
  for (const Case& c : cases) {
    s.search_text = c.search;
    EXPECT_EQ(names(list_folder_presets(s)), c.expected) << c.search;
  }
  // A folder that was not scanned gives an empty list rather than an error.
  s.selected_dir = "/elsewhere";
  EXPECT_TRUE(list_folder_presets(s).empty());
}

TEST_F(LibraryModelTest, SelectingAPresetSavesAndClearsTheMessageOnlyWhenItChanges) {
  BrowserState s = state_with_custom_root();
  build_preset_library(s, env());
  s.action_message = "Applied";
  select_browser_preset(s, custom / "a.zelvik", env());
  EXPECT_FALSE(s.action_message);
  s.action_message = "Applied";
  // The doubled slash names the same file, so the selection has not changed and the message stays.
  // The session is saved all the same, with the path spelled as it was given.
  select_browser_preset(s, fs::path(custom.string() + "//a.zelvik"), env());
  EXPECT_EQ(s.action_message, "Applied");
  EXPECT_EQ(load_gui_session(env()).browser.selected_preset, custom.string() + "//a.zelvik");
}

TEST_F(LibraryModelTest, TheEnvironmentsFolderIsNeverWrittenIntoTheSettings) {
  GuiSessionSettings earlier;
  earlier.browser.custom_root_path = "/saved/root";
  save_gui_session(earlier, env());
  // Set after the save, so the stored root and the variable's folder now compete, and the variable
  // wins for this session.
  vars["ZELVIK_BROWSER_ROOT"] = custom.string();
  BrowserState s = open_browser_state(std::nullopt, env());
  EXPECT_TRUE(s.custom_root_from_env);
  EXPECT_EQ(s.custom_root, custom);
  EXPECT_EQ(s.selected_dir, custom);
  s.sort_field = PresetSortField::Author;
  save_browser_session(s, env());
  const GuiSessionSettings saved = load_gui_session(env());
  // The stored root survives while the sort field and selected folder are updated, so the user's
  // own folder is back once the variable is unset.
  EXPECT_EQ(saved.browser.custom_root_path, "/saved/root");
  EXPECT_EQ(saved.browser.sort_field, PresetSortField::Author);
  EXPECT_EQ(saved.browser.selected_dir, custom.string());
}

TEST_F(LibraryModelTest, OpeningRestoresTheSavedChoicesThatStillExist) {
  GuiSessionSettings saved;
  // In order: custom root, selected folder, selected preset, sort field, direction. The preset was
  // never written, so it is the one choice that cannot be restored.
  saved.browser = {custom.string(), (custom / "wide").string(), (custom / "gone.zelvik").string(),
                   PresetSortField::Created, PresetSortDirection::Descending};
  save_gui_session(saved, env());
  BrowserState s = open_browser_state(7, env());
  EXPECT_EQ(s.host_request_id, 7u);
  EXPECT_EQ(s.custom_root, custom);
  EXPECT_FALSE(s.custom_root_from_env);
  EXPECT_EQ(s.selected_dir, custom / "wide");
  EXPECT_FALSE(s.selected_preset);
  EXPECT_EQ(s.sort_field, PresetSortField::Created);
  EXPECT_EQ(s.sort_direction, PresetSortDirection::Descending);
  EXPECT_TRUE(s.scroll_to_selected);
  // The library has already been scanned on return, so the restored folder can be listed without a
  // separate build.
  EXPECT_EQ(names(list_folder_presets(s)), std::vector<std::string>{"b.zelvik"});
  // A saved folder that is gone falls back to the custom folder.
  fs::remove_all(custom / "wide");
  // The session file still names the removed folder; the fallback happens on opening.
  EXPECT_EQ(open_browser_state(std::nullopt, env()).selected_dir, custom);
}

}  // namespace
}  // namespace zelvik::gui
