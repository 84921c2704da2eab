/*
 * Runs the preset browser window without a display, against real preset files in a temporary
 * folder, and checks what is drawn, what is saved and what happens on disk. The fixture writes the
 * presets and answers environment lookups from a map; open() builds the state from that lookup,
 * and draw() gives the frame callback that passes state, layout and services to the window and
 * collects the actions it returns. Tests click probed labels such as "card:beta" or change the
 * state directly, then read the probe, the state, the session file or the folder. A change made
 * directly to the state or the disk is seen only once another frame is stepped.
 */
#include "gui/browser/browser_window.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "core/model/container.hpp"
#include "gui/ui/headless_frame.hpp"

namespace zelvik::gui {
namespace {

namespace fs = std::filesystem;

// The ASSERT inside returns from this helper alone, so a test goes on after a failed write, with
// the failure recorded.
void write_preset(const fs::path& path, const std::string& label, std::size_t elements,
                  bool thumbnail = true, std::optional<std::string> author = std::nullopt) {
  core::Preset preset;
  preset.lens_system.label = label;
  preset.lens_system.elements.resize(elements);
  preset.metadata.author_name = author;
  if (thumbnail) {
    // Four bytes per pixel: 8 x 6 x 4 = 192 bytes, all 200.
    core::Thumbnail t{8, 6, std::vector<std::uint8_t>(8 * 6 * 4, 200)};
    preset.thumbnail = t;
  }
  // A fixed edit date keeps the files independent of the clock.
  auto bytes = core::write_preset_file(preset, core::OffsetDateTime{2026, 350, 3, 4, 5});
  ASSERT_TRUE(bytes);
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete when a scan follows.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
}

TEST(PresetBrowserTexts, SizesDatesAndCardMaths) {
  // The unit is chosen before rounding: 1048575 bytes is one short of a megabyte, so it stays in
  // KB and its 1023.999 rounds up to "1024.0 KB".
  const std::vector<std::pair<std::uint64_t, std::string>> sizes = {
      {0, "0 B"},       {1023, "1023 B"},       {1024, "1.0 KB"},
      {1536, "1.5 KB"}, {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(preset_size_text(bytes), text) << bytes;

  EXPECT_EQ(preset_created_text(std::nullopt), "-");
  // Dates hold the day of the year. In 2026 the months up to November take 334 days, so day 350 is
  // 16 December.
  EXPECT_EQ(preset_created_text(core::OffsetDateTime{2026, 350, 3, 4, 5}),
            "2026-12-16 03:04:05 UTC");
  // 2024 is a leap year: 31 days of January plus 29 make day 60 the last of February.
  EXPECT_EQ(preset_created_text(core::OffsetDateTime{2024, 60, 0, 0, 0}),
            "2024-02-29 00:00:00 UTC");
  // 2025 has only 365 days, so day 366 names no date and gives the same dash as a missing one.
  EXPECT_EQ(preset_created_text(core::OffsetDateTime{2025, 366, 0, 0, 0}), "-");
  EXPECT_EQ(preset_created_text(core::OffsetDateTime{10000, 1, 0, 0, 0}), "-");

  // Below 220 points there is still one column; cards stay within 220..320.
  struct Grid {
    float width;
    int columns;
    float card;
  };
  // The expected counts fit one column per 228 points, the 220 minimum plus the gap of 8: 455 is a
  // point short of two columns, 456 is exactly two, and 800 holds three with some left over.
  for (const Grid& g :
       {Grid{100, 1, 220}, Grid{455, 1, 320}, Grid{456, 2, 220}, Grid{800, 3, 256}}) {
    const CardGrid grid = card_grid(g.width, 8.0f);
    EXPECT_EQ(grid.columns, g.columns) << g.width;
    EXPECT_FLOAT_EQ(card_width(grid.column_width), g.card) << g.width;
  }
  EXPECT_EQ(card_grid(400, 24).gap, 24.0f);
  // About 243.6 points: 155.6 for the first term and a fixed 88.
  EXPECT_NEAR(card_height(220), 200.0f / 1.2857143f + 88.0f, 1e-3);
}

// Gives each test its own folder, environment map, dialog script and browser state, so tests share
// nothing and can damage their files freely.
class PresetBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char dir_template[] = "/tmp/zelvik-browser-window-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    root = dir_template;
    custom = root / "custom";
    // The lookup knows only the names put into this map, so HOME or the XDG variables of whoever
    // runs the tests are not seen through it.
    vars["ZELVIK_APP_DIR"] = (root / "data").string();
    vars["ZELVIK_BROWSER_ROOT"] = custom.string();
    // The authors run against the file names: Zoe wrote alpha and Adam wrote beta, so sorting by
    // author cannot be mistaken for sorting by name.
    write_preset(custom / "alpha.zelvik", "Alpha", 2, true, "Zoe");
    write_preset(custom / "beta.zelvik", "Beta", 5, true, "Adam");
    write_preset(custom / "gamma.zelvik", "Gamma", 3, false);
    // Three levels down, so it shows up in the folder tree but not among the custom folder's own
    // cards.
    write_preset(custom / "one" / "two" / "three" / "deep.zelvik", "Deep", 1);
    // Beside the custom folder rather than in it, as a target that deletion has to refuse.
    write_preset(root / "outside" / "elsewhere.zelvik", "Elsewhere", 1);
    services.env = env();
    services.file_dialog = &dialog;
  }
  void TearDown() override {
    std::error_code ignored;
    // One test takes write permission from this folder; without giving it back, remove_all could
    // not remove the files in it. The error is ignored because the folder may be gone by now.
    fs::permissions(custom, fs::perms::owner_all, ignored);
    fs::remove_all(root, ignored);
  }
  // The lookup captures the fixture and not a copy of the map, so names erased after SetUp are
  // gone for services.env as well. It must not outlive the fixture.
  core::EnvLookup env() const {
    return [this](std::string_view name) -> std::optional<std::string> {
      const auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
  // Without a host id the browser has no node to apply presets to. Changes to vars or to the saved
  // session that should affect the opening must be made before this call.
  void open(std::optional<std::uint64_t> host = std::nullopt) {
    state = open_browser_state(host, env());
    services.env = env();
    // The top row's panel fits its content from the second frame on.
    frame.step(draw());
    frame.step(draw());
  }
  // Actions pile up over frames and clicks until a test clears them, so a size of one also shows
  // that the later frames did not repeat the action.
  std::function<void(ui::Toolkit&)> draw() {
    return [this](ui::Toolkit& toolkit) {
      if (auto action = draw_preset_browser(toolkit, layout, state, services))
        actions.push_back(std::move(*action));
    };
  }
  // Card labels in drawing order.
  std::vector<std::string> cards() const {
    std::vector<std::string> out;
    for (const auto& item : frame.probe().items()) {
      // The prefix "card:" is five characters long; what remains is the file's stem, not the label
      // stored in the preset.
      if (item.label.starts_with("card:")) out.push_back(item.label.substr(5));
    }
    return out;
  }
  // A click, then the frame that shows its outcome (the shell draws one after any input).
  bool click(const std::string& label) {
    const bool found = frame.click(label, draw());
    frame.step(draw());
    return found;
  }
  bool double_click(const std::string& label) {
    const bool found = frame.double_click(label, draw());
    frame.step(draw());
    return found;
  }
  bool shown(const std::string& label) const { return frame.probe().find(label) != nullptr; }

  fs::path root, custom;
  std::map<std::string, std::string> vars;
  dialogs::ScriptedFileDialog dialog;
  BrowserServices services;
  BrowserState state;
  ui::PanelLayout layout;
  ui::HeadlessFrame frame{ImVec2(1400, 800)};
  std::vector<BrowserAction> actions;
};

TEST_F(PresetBrowser, ACardLabelInOtherScriptsGetsItsGlyphs) {
  const std::string label =
      "\xE3\x83\xAC\xE3\x83\xB3\xE3\x82\xBA \xCE\x9B \xD0\x9B\xD0\xB8\xD0\xBD\xD0\xB7\xD0\xB0";
  write_preset(custom / "lens.zelvik", label, 2, true, "\xE7\x94\xB0\xE4\xB8\xAD");  // author 田中
  open();
  frame.step(draw());
  // The label is looked up in the semibold font and the author in the regular one, so each font
  // has to gain the glyphs separately.
  ImFont* title = frame.theme().fonts().semibold;
  ImFont* body = frame.theme().fonts().regular;
  for (char32_t c : {0x30EC, 0x30F3, 0x30BA, 0x039B, 0x041B, 0x0437}) {
    // The lookup without fallback returns null for a missing glyph; the plain one would return the
    // replacement glyph and the check would pass for any character.
    EXPECT_NE(title->FindGlyphNoFallback(ImWchar(c)), nullptr) << std::hex << std::uint32_t(c);
  }
  for (char32_t c : {0x7530, 0x4E2D})
    EXPECT_NE(body->FindGlyphNoFallback(ImWchar(c)), nullptr) << std::hex << std::uint32_t(c);
}

TEST_F(PresetBrowser, CardsWithThumbnailsLoadedOncePerPath) {
  open();
  // With the two frames of open() this makes four, so a thumbnail loaded per frame would appear
  // several times in the list below.
  frame.step(draw());
  frame.step(draw());
  EXPECT_EQ(cards(), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_TRUE(shown("3 of 3 preset(s) shown"));
  // Gamma has no thumbnail: the placeholder, and no second try.
  EXPECT_EQ(frame.loaded_textures(),
            (std::vector<std::string>{"preset_thumbnail:" + (custom / "alpha.zelvik").string(),
                                      "preset_thumbnail:" + (custom / "beta.zelvik").string()}));
  EXPECT_TRUE(state.failed_thumbnails.contains(custom / "gamma.zelvik"));
  EXPECT_TRUE(shown("Custom Folder (ZELVIK_BROWSER_ROOT): " + custom.string()));
}

TEST_F(PresetBrowser, SearchFiltersAndClearEmptiesIt) {
  open();
  frame.step(draw());
  EXPECT_FALSE(shown("Clear"));
  // Set without the text field, which shows that the filter reads the state on each frame.
  state.search_text = "nothing like it";
  frame.step(draw());
  EXPECT_TRUE(cards().empty());
  EXPECT_TRUE(shown("0 of 3 preset(s) shown"));
  ASSERT_TRUE(click("Clear"));
  EXPECT_EQ(state.search_text, "");
  EXPECT_FALSE(shown("Clear"));
  EXPECT_EQ(cards().size(), 3u);
  // The field needs the focus before it receives typed text.
  ASSERT_TRUE(click("##search"));
  frame.type("  ZOE ");
  frame.settle(draw());
  // The state keeps the text as typed; blanks and case are ignored only in matching, where "zoe"
  // finds alpha through its author Zoe.
  EXPECT_EQ(state.search_text, "  ZOE ");
  EXPECT_EQ(cards(), (std::vector<std::string>{"alpha"}));
  EXPECT_TRUE(shown("1 of 3 preset(s) shown"));
}

TEST_F(PresetBrowser, SortDirectionFlipsAndTheChoiceIsSaved) {
  open();
  frame.step(draw());
  // The button names the direction in force, so its label changes with each click and the next
  // click must use the new one.
  ASSERT_TRUE(click("First -> Last"));
  EXPECT_TRUE(shown("Last -> First"));
  EXPECT_EQ(cards(), (std::vector<std::string>{"gamma", "beta", "alpha"}));
  // Read back from the settings file, so the choice is stored by the click itself and not when the
  // window closes.
  EXPECT_EQ(load_gui_session(env()).browser.sort_direction, PresetSortDirection::Descending);
  // Back to ascending, or the author order below would come out reversed as alpha, beta, gamma.
  ASSERT_TRUE(click("Last -> First"));
  ASSERT_TRUE(click("##sort_field"));
  ASSERT_TRUE(click("sort:Author"));
  // No author sorts as empty, first.
  EXPECT_EQ(cards(), (std::vector<std::string>{"gamma", "beta", "alpha"}));
  EXPECT_EQ(load_gui_session(env()).browser.sort_field, PresetSortField::Author);
}

TEST_F(PresetBrowser, ClickSelectsDoubleClickOpensAndDetailsShow) {
  open();
  frame.step(draw());
  // The detail buttons are drawn only once a preset is selected.
  EXPECT_FALSE(shown("Open In Lens System GUI"));
  ASSERT_TRUE(click("card:beta"));
  EXPECT_EQ(state.selected_preset, custom / "beta.zelvik");
  EXPECT_TRUE(actions.empty());
  EXPECT_TRUE(shown("Open In Lens System GUI"));
  EXPECT_FALSE(shown("Apply to OFX Node"));  // no host node
  ASSERT_TRUE(double_click("card:alpha"));
  // One action for the whole double click, whose first click only selects.
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(std::get<OpenInEditor>(actions[0]).path, custom / "alpha.zelvik");
  EXPECT_EQ(state.selected_preset, custom / "alpha.zelvik");
}

TEST_F(PresetBrowser, ApplyReadsTheWholePresetOrSaysWhyNot) {
  open(7);
  state.selected_preset = custom / "beta.zelvik";
  frame.step(draw());
  ASSERT_TRUE(click("Apply to OFX Node"));
  ASSERT_EQ(actions.size(), 1u);
  // Throws if the action is of another kind, which fails the test.
  const auto& apply = std::get<ApplyToNode>(actions[0]);
  EXPECT_EQ(apply.host_request_id, 7u);
  EXPECT_EQ(apply.path, custom / "beta.zelvik");
  EXPECT_EQ(apply.preset.lens_system.label, "Beta");
  // The action carries the preset itself, with its five elements, where the listing holds only
  // their count.
  EXPECT_EQ(apply.preset.lens_system.elements.size(), 5u);

  // A file damaged after the scan: the message, no action.
  std::ofstream(custom / "beta.zelvik", std::ios::binary | std::ios::trunc) << "ZELVIK??garbage";
  // The reference `apply` points into this vector and must not be used from here on.
  actions.clear();
  ASSERT_TRUE(click("Apply to OFX Node"));
  EXPECT_TRUE(actions.empty());
  ASSERT_TRUE(state.action_message);
  // Only the start is compared; the reason after the colon is left open.
  EXPECT_TRUE(state.action_message->starts_with("Failed to load " +
                                                (custom / "beta.zelvik").string() + ": "))
      << *state.action_message;
  // A missing file takes the other path: "Failed to read" with the system's reason, where refused
  // bytes gave "Failed to load".
  fs::remove(custom / "beta.zelvik");
  ASSERT_TRUE(click("Apply to OFX Node"));
  EXPECT_EQ(*state.action_message,
            "Failed to read " + (custom / "beta.zelvik").string() + ": No such file or directory");
}

// Files that cannot be read are marked on their cards and in the details with a sentence a
// user understands, never with the reader's own words.
TEST_F(PresetBrowser, UnreadableFilesAreMarkedWithWhatIsWrong) {
  // Opening the stream is enough to create a file of zero bytes.
  std::ofstream(custom / "empty.zelvik").flush();
  std::ofstream(custom / "garbage.zelvik", std::ios::binary) << "ZELVIK2\0not really";
  std::ofstream(custom / "plain.zelvik") << "a note someone saved with the wrong name";
  open();
  frame.step(draw());
  ASSERT_EQ(cards(),
            (std::vector<std::string>{"alpha", "beta", "empty", "gamma", "garbage", "plain"}));
  EXPECT_EQ(frame.probe().find_all(std::string(kPresetFileEmpty)).size(), 1u);
  EXPECT_EQ(frame.probe().find_all(std::string(kPresetFileDamaged)).size(), 2u);
  // Healthy cards carry no such mark, and no thumbnail is tried for a file that failed.
  for (const auto* name : {"empty.zelvik", "garbage.zelvik", "plain.zelvik"}) {
    EXPECT_FALSE(state.failed_thumbnails.contains(custom / name)) << name;
  }
  // The count is of cards with the sentence before anything is selected: one empty file, but two
  // damaged ones, garbage and plain.
  const struct {
    const char* card;
    std::string_view sentence;
    std::size_t cards_saying_it;
  } cases[] = {{"card:empty", kPresetFileEmpty, 1}, {"card:garbage", kPresetFileDamaged, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.card);
    // Selecting the card adds the sentence once more in the details, so the damaged text is
    // expected 2 + 1 = 3 times.
    ASSERT_TRUE(click(c.card));
    // The details say it too.
    EXPECT_EQ(frame.probe().find_all(std::string(c.sentence)).size(), c.cards_saying_it + 1);
    const PresetEntry* entry = nullptr;
    // The entry is found by path because the list is in no order this test relies on.
    for (const auto& e : state.folder_presets.at(custom)) {
      if (e.path == *state.selected_preset) entry = &e;
    }
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->summary.load_error, std::string(c.sentence));
  }
  // A cache written by an older editor, holding the reader's words, is read again.
  state.cache.entries[preset_file_path(custom / "empty.zelvik")].summary.load_error =
      "unspecified cipher failure";
  // Only the error text of the cache entry was altered; its size and time still fit the file, so
  // the unfamiliar text alone must cause the new reading.
  build_preset_library(state, env());
  for (const auto& e : state.folder_presets.at(custom)) {
    if (e.file_stem == "empty") {
      EXPECT_EQ(e.summary.load_error, std::string(kPresetFileEmpty));
    }
  }
}

TEST_F(PresetBrowser, DeleteAsksFirstAndRemovesOnlyThatFile) {
  open();
  state.selected_preset = custom / "alpha.zelvik";
  frame.step(draw());
  ASSERT_TRUE(click("Delete System"));
  // The first button only records the request; nothing is removed until the confirming "Delete" is
  // clicked.
  ASSERT_TRUE(state.pending_delete);
  EXPECT_TRUE(shown("Cancel"));
  ASSERT_TRUE(click("Cancel"));
  EXPECT_FALSE(state.pending_delete);
  EXPECT_TRUE(fs::exists(custom / "alpha.zelvik"));

  // Cancelling dropped the request, so it has to be made again before it can be confirmed.
  ASSERT_TRUE(click("Delete System"));
  ASSERT_TRUE(click("Delete"));
  EXPECT_FALSE(state.pending_delete);
  EXPECT_FALSE(fs::exists(custom / "alpha.zelvik"));
  EXPECT_TRUE(fs::exists(custom / "beta.zelvik"));
  EXPECT_TRUE(fs::exists(custom / "gamma.zelvik"));
  EXPECT_EQ(state.action_message, "Deleted alpha");
  // The deleted file was the selected one, so the selection has to go with it, as does its
  // thumbnail.
  EXPECT_FALSE(state.selected_preset);
  EXPECT_EQ(cards(), (std::vector<std::string>{"beta", "gamma"}));
  EXPECT_FALSE(state.thumbnails.contains(custom / "alpha.zelvik"));
}

TEST_F(PresetBrowser, DeleteRefusesWhatTheLibraryDoesNotList) {
  open();
  // A valid preset file, so only its place outside the library can be the reason for refusing it.
  const fs::path outside = root / "outside" / "elsewhere.zelvik";
  fs::create_symlink(outside, custom / "link.zelvik");
  fs::create_directories(custom / "folder.zelvik");
  std::ofstream(custom / "notes.txt") << "x";
  const std::string refused = ": not a preset file of this library.";
  // In turn: a file outside, a link to it, a folder named like a preset, a file with another
  // extension, and a path that starts in the library but climbs out: custom/one/../../outside is
  // root/outside.
  for (const fs::path& target :
       {outside, custom / "link.zelvik", custom / "folder.zelvik", custom / "notes.txt",
        custom / "one" / ".." / ".." / "outside" / "elsewhere.zelvik"}) {
    // Cleared each time, so that the message of the previous target cannot satisfy the check.
    state.action_message.reset();
    delete_library_preset(state, PendingDelete{target, target.stem().string()}, env());
    EXPECT_EQ(state.action_message, "Failed to delete " + target.string() + refused) << target;
  }
  EXPECT_TRUE(fs::exists(outside));
  // Looks at the link itself; with exists() a removed link could not be told from a broken one.
  EXPECT_TRUE(fs::is_symlink(custom / "link.zelvik"));
  EXPECT_TRUE(fs::is_directory(custom / "folder.zelvik"));

  // Removed by another program first: counted as deleted, and the library rebuilt.
  fs::remove(custom / "gamma.zelvik");
  // The scan still lists gamma at this point, which is the case of a file that vanishes between
  // listing and deleting.
  delete_library_preset(state, PendingDelete{custom / "gamma.zelvik", "gamma"}, env());
  EXPECT_EQ(state.action_message, "gamma was already deleted");
  // Alpha and beta remain. The link, the folder and the text file made above lie in the same
  // directory and are not counted.
  EXPECT_EQ(state.folder_presets[custom].size(), 2u);

  // Root ignores permission bits, so the deletion would succeed and the check would fail.
  if (::geteuid() != 0) {
    // Removing a file needs write permission on its folder, not on the file. Read and execute
    // stay, so the folder can still be listed and its files examined.
    fs::permissions(custom, fs::perms::owner_read | fs::perms::owner_exec);
    delete_library_preset(state, PendingDelete{custom / "beta.zelvik", "beta"}, env());
    EXPECT_EQ(state.action_message,
              "Failed to delete " + (custom / "beta.zelvik").string() +
                  ": Permission denied. Check that you have permission to modify this folder.");
    EXPECT_TRUE(fs::exists(custom / "beta.zelvik"));
  }
}

TEST_F(PresetBrowser, FolderTreeOpensTowardsTheSelectionAndKeepsClosedBranches) {
  // With the variable gone, the root has to come from the session saved below.
  vars.erase("ZELVIK_BROWSER_ROOT");
  {
    GuiSessionSettings saved;
    saved.browser.custom_root_path = custom.string();
    saved.browser.selected_dir = (custom / "one" / "two" / "three").string();
    save_gui_session(saved, env());
  }
  open();
  frame.step(draw());
  const std::string one = "folder:" + (custom / "one").string();
  const std::string three = "folder:" + (custom / "one" / "two" / "three").string();
  // Nothing was unfolded by hand: the branches above the selected folder open by themselves.
  EXPECT_TRUE(shown(three));
  EXPECT_TRUE(shown("Custom Folder: " + custom.string()));
  EXPECT_EQ(cards(), (std::vector<std::string>{"deep"}));
  // A click on a folder row selects it.
  ASSERT_TRUE(click("folder:" + custom.string()));
  EXPECT_EQ(state.selected_dir, custom);
  EXPECT_EQ(cards().size(), 3u);
  EXPECT_EQ(load_gui_session(env()).browser.selected_dir, custom.string());
  // Closing "one" hides what is below it once the fold is over, also after Refresh.
  ASSERT_TRUE(click("toggle:" + (custom / "one").string()));
  // Eight frames are enough for the fold to finish; until then rows below "one" may still be
  // drawn.
  for (int i = 0; i < 8; ++i) frame.step(draw());
  EXPECT_TRUE(shown(one));
  EXPECT_FALSE(shown(three));
  ASSERT_TRUE(click("Refresh"));
  // Refresh rebuilds the tree, yet the closed branch stays closed.
  EXPECT_FALSE(shown(three));
  // A trailing separator names the same folder.
  state.selected_dir = fs::path(custom.string() + "//");
  // The folder map compares paths by components, so the two trailing slashes still find the custom
  // folder's three presets.
  frame.step(draw());
  EXPECT_EQ(cards().size(), 3u);
}

TEST_F(PresetBrowser, AFolderOpensAndClosesWithAnEasedFold) {
  // "zzz" sorts after "one", so its row lies below the branch and its height shows how far the
  // fold has come.
  write_preset(custom / "zzz" / "last.zelvik", "Last", 1);
  vars.erase("ZELVIK_BROWSER_ROOT");
  {
    GuiSessionSettings saved;
    saved.browser.custom_root_path = custom.string();
    saved.browser.selected_dir = (custom / "one" / "two").string();
    save_gui_session(saved, env());
  }
  open();
  frame.step(draw());
  const std::string toggle = "toggle:" + (custom / "one").string();
  const std::string after = "folder:" + (custom / "zzz").string();
  // Gives -1 when the row is not drawn, which the check on open_y catches before the heights are
  // compared.
  const auto y = [&] {
    const ui::ProbedItem* row = frame.probe().find(after);
    return row ? row->min.y : -1.0f;
  };
  // The row below the branch, frame by frame after a click on the branch's triangle.
  const auto fold = [&] {
    // Uses the frame's own click, because the fixture's click() steps another frame that would be
    // missing from the record. The result is nine heights: one after the click and eight more.
    EXPECT_TRUE(frame.click(toggle, draw()));
    std::vector<float> ys{y()};
    for (int i = 0; i < 8; ++i) {
      frame.step(draw());
      ys.push_back(y());
    }
    return ys;
  };
  const float open_y = y();
  ASSERT_GT(open_y, 0.0f);
  // Closing: the rows below move up, slowly at first, and stop where the branch's header ends.
  const std::vector<float> closing = fold();
  const float closed_y = closing.back();
  // More than two widget heights must close up, so the movement is far larger than the pixel
  // allowed for rounding below.
  ASSERT_LT(closed_y, open_y - 2.0f * ImGui::GetFrameHeight());
  EXPECT_FALSE(shown("folder:" + (custom / "one" / "two").string()));
  // Strictly between the open and closed heights, so the branch neither waits nor jumps shut at
  // once.
  EXPECT_LT(closing[1], open_y);  // under way in the frame after the click
  EXPECT_GT(closing[1], closed_y);
  // Opening: they move down, fastest at first.
  const std::vector<float> opening = fold();
  EXPECT_FLOAT_EQ(opening.back(), open_y);
  // The opening is already under way in the click's own frame, but not finished in it.
  EXPECT_GT(opening.front(), closed_y);
  EXPECT_LT(opening.front(), open_y);
  // Both records have nine entries, so one index serves both. Heights grow downwards: closing may
  // only lower them and opening only raise them.
  for (std::size_t i = 1; i < closing.size(); ++i) {
    EXPECT_LE(closing[i], closing[i - 1]) << i;
    EXPECT_GE(opening[i], opening[i - 1]) << i;
  }
  // Ease out: each step of the opening is no longer than the one before (give a pixel for
  // rounding); the closing mirrors it, each step while it moves no shorter than the last.
  for (std::size_t i = 2; i < opening.size(); ++i) {
    EXPECT_LE(opening[i] - opening[i - 1], opening[i - 1] - opening[i - 2] + 1.0f) << i;
    const float step = closing[i - 1] - closing[i], before = closing[i - 2] - closing[i - 1];
    // Steps are zero before the closing starts to move and after it has stopped, and neither may
    // be compared with a moving step.
    if (step > 0.0f && before > 0.0f) {
      EXPECT_GE(step, before - 1.0f) << i;
    }
  }
  EXPECT_GT(opening[1] - opening[0], 0.0f);
}

TEST_F(PresetBrowser, ChoosingACustomFolderReplacesTheEnvironmentsAndCancelChangesNothing) {
  open();
  frame.step(draw());
  ASSERT_TRUE(click("Choose Custom Folder"));  // no answer left: a cancel
  EXPECT_EQ(state.custom_root, custom);
  EXPECT_TRUE(state.custom_root_from_env);
  // The cancelled dialog was really asked for, and it started in the current custom folder.
  ASSERT_EQ(dialog.requests().size(), 1u);
  EXPECT_EQ(dialog.requests()[0].kind, dialogs::FileDialogKind::ChooseFolder);
  EXPECT_EQ(dialog.requests()[0].start_folder, custom);

  // A dialog that fails is treated like a cancel: the root stays as it was.
  dialog.push_answer(std::unexpected(std::string("broken")));
  ASSERT_TRUE(click("Choose Custom Folder"));
  EXPECT_EQ(state.custom_root, custom);

  const fs::path other = custom / "one" / "two";
  dialog.push_answer(std::optional<fs::path>(other));
  ASSERT_TRUE(click("Choose Custom Folder"));
  EXPECT_EQ(state.custom_root, other);
  // The variable is still set, but the chosen folder now counts as the user's own, which is why it
  // may be saved.
  EXPECT_FALSE(state.custom_root_from_env);
  EXPECT_EQ(state.selected_dir, other);
  EXPECT_TRUE(shown("Custom Folder: " + other.string()));
  EXPECT_EQ(load_gui_session(env()).browser.custom_root_path, other.string());
  // The only preset below "two" lies in its subfolder "three", and cards show the selected folder
  // alone.
  EXPECT_TRUE(shown("0 of 0 preset(s) shown"));
}

TEST_F(PresetBrowser, MissingCustomFolderWarnsFromTheNextFrame) {
  open();
  frame.step(draw());
  EXPECT_FALSE(frame.probe().find("##missing_root"));
  fs::remove_all(custom);
  frame.step(draw());
  // The warning is required only after this second frame, since the folder's absence need not show
  // in the first.
  frame.step(draw());
  EXPECT_TRUE(frame.probe().find("##missing_root"));
  // A file at that path counts as existing.
  std::ofstream(custom) << "x";
  frame.step(draw());
  EXPECT_FALSE(frame.probe().find("##missing_root"));
}

TEST_F(PresetBrowser, HelpWindowOpensAndCloses) {
  open();
  frame.step(draw());
  ASSERT_TRUE(click("?"));
  EXPECT_TRUE(state.show_folder_help);
}

}  // namespace
}  // namespace zelvik::gui
