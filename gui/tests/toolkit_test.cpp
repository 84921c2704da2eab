// The toolkit layer without a window: theme colours, the input log's trickling, the manual's
// content and markup, the logo and its resize, and the device request.

#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gui/ui/fit_text.hpp"
#include "gui/ui/frame_parts.hpp"
#include "gui/ui/headless_frame.hpp"
#include "gui/ui/image.hpp"
#include "gui/ui/input_log.hpp"
#include "gui/ui/shell.hpp"
#include "gui/ui/svg.hpp"
#include "gui/ui/theme.hpp"
#include "gui/widgets/help/manual.hpp"

namespace zelvik::gui {
namespace {

using ui::Rgb;

TEST(FrameParts, NamedPartsSumInTheOrderFirstNamedAndAFrameStartsEmpty) {
  ui::clear_frame_parts();
  ui::add_frame_part("lens view", 3.0, 1.0);
  ui::add_frame_part("flare view", 12.3, 2.0);
  ui::add_frame_part("lens view", 1.5, 0.5);
  ui::add_frame_part("header", 0.2, 0.2);  // under half a millisecond: left out
  EXPECT_EQ(ui::frame_parts_text(), "lens view 4.5 (cpu 1.5), flare view 12.3 (cpu 2.0)");
  // A frame that names a great many parts sums those past the first 32 as "other".
  for (int i = 0; i < 40; ++i) ui::add_frame_part("part " + std::to_string(i), 1.0, 0.0);
  const std::string many = ui::frame_parts_text();
  EXPECT_NE(many.find("part 28 1.0"), std::string::npos) << many;
  EXPECT_EQ(many.find("part 29 "), std::string::npos) << many;
  EXPECT_NE(many.find("other 11.0 (cpu 0.0)"), std::string::npos) << many;
  ui::clear_frame_parts();
  EXPECT_EQ(ui::frame_parts_text(), "");
  {
    ui::FramePartTimer timer("timed");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(ui::frame_parts_text().rfind("timed ", 0), 0u) << ui::frame_parts_text();
  ui::clear_frame_parts();
}

TEST(FrameParts, WorkAheadOfTheFrameIsWhatCameBeforeItsOwnSubmission) {
  struct Case {
    std::vector<std::string> unfinished;
    std::string ahead;
  };
  const Case cases[] = {
      {{}, ""},               // the driver is through everything
      {{"engine copy"}, ""},  // the frame's own is done already
      {{"gui frame"}, ""},    // nothing before it
      {{"queue writes", "gui frame"}, "queue writes"},
      // Names in the order they first came, a count for a name that came again; what came
      // after the frame (an upload submitted meanwhile) does not hold it up.
      {{"lens view", "queue writes", "lens view", "gui frame", "queue writes"},
       "lens view x2, queue writes"},
      // The last frame's submission is the one asked about.
      {{"gui frame", "upload", "gui frame"}, "gui frame, upload"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ui::queue_ahead_text(c.unfinished, "gui frame"), c.ahead)
        << ::testing::PrintToString(c.unfinished);
  }
}

TEST(Theme, DerivedColoursOfBothPalettes) {
  const auto dark = ui::derive(ui::dark_palette());
  const auto light = ui::derive(ui::light_palette());
  const std::vector<std::tuple<const char*, Rgb, Rgb, Rgb, Rgb>> cases = {
      {"static border", dark.static_border, {31, 31, 32}, light.static_border, {220, 220, 220}},
      {"idle border", dark.idle_border, {47, 47, 49}, light.idle_border, {236, 236, 234}},
      {"window border", dark.window_border, {53, 53, 55}, light.window_border, {232, 232, 230}},
      {"hovered fill", dark.hovered_fill, {20, 42, 75}, light.hovered_fill, {246, 246, 244}},
      {"hovered border", dark.hovered_border, {61, 92, 137}, light.hovered_border, {173, 173, 172}},
      {"open fill", dark.open_fill, {53, 71, 100}, light.open_fill, {239, 239, 237}},
      {"pressed fill", dark.pressed_fill, {60, 83, 118}, light.pressed_fill, {237, 237, 234}},
      {"faint background",
       dark.faint_background,
       {24, 24, 24},
       light.faint_background,
       {241, 241, 239}},
  };
  for (const auto& [name, got_dark, want_dark, got_light, want_light] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(got_dark, want_dark);
    EXPECT_EQ(got_light, want_light);
  }
}

TEST(Theme, MixRoundsHalfAwayFromZeroAndClamps) {
  EXPECT_EQ(ui::mix({0, 0, 0}, {1, 3, 5}, 0.5f), (Rgb{1, 2, 3}));
  EXPECT_EQ(ui::mix({10, 10, 10}, {20, 20, 20}, 2.0f), (Rgb{30, 30, 30}));
  EXPECT_EQ(ui::mix({10, 10, 10}, {250, 250, 250}, 2.0f), (Rgb{255, 255, 255}));
}

TEST(Theme, StylesCarryThePaletteAndSpacing) {
  ImGui::CreateContext();
  for (bool dark : {true, false}) {
    const auto& p = dark ? ui::dark_palette() : ui::light_palette();
    const ImGuiStyle style = ui::build_style(p);
    const auto as_rgb = [](ImVec4 c) {
      return Rgb{std::uint8_t(c.x * 255 + 0.5f), std::uint8_t(c.y * 255 + 0.5f),
                 std::uint8_t(c.z * 255 + 0.5f)};
    };
    EXPECT_EQ(as_rgb(style.Colors[ImGuiCol_WindowBg]), p.surface);
    EXPECT_EQ(as_rgb(style.Colors[ImGuiCol_MenuBarBg]), p.base);
    EXPECT_EQ(as_rgb(style.Colors[ImGuiCol_Text]), p.text);
    EXPECT_EQ(as_rgb(style.Colors[ImGuiCol_ButtonActive]), ui::derive(p).pressed_fill);
    EXPECT_EQ(style.FrameRounding, 6.0f);
    EXPECT_EQ(style.WindowRounding, 8.0f);
    EXPECT_EQ(style.ItemSpacing.x, 8.0f);
    EXPECT_EQ(style.ItemSpacing.y, 6.0f);
    EXPECT_EQ(style.WindowPadding.x, 12.0f);
    EXPECT_EQ(style.IndentSpacing, 18.0f);
    // Interactive rows are 24 high with the body font.
    EXPECT_EQ(ui::body_font_size + 2 * style.FramePadding.y, 24.0f);
  }
  ImGui::DestroyContext();
}

TEST(Theme, InstallIsRepeatableAndOnlyTheChoiceLasts) {
  ImGui::CreateContext();
  ui::ThemeState theme;
  theme.install_loaders_and_fonts(false);
  EXPECT_FALSE(theme.dark());
  const int fonts_after_first = ImGui::GetIO().Fonts->Fonts.Size;
  EXPECT_EQ(ImGui::GetStyle().Colors[ImGuiCol_MenuBarBg].x, 223 / 255.0f);
  theme.install_loaders_and_fonts(true);
  EXPECT_TRUE(theme.dark());
  EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, fonts_after_first);
  EXPECT_EQ(ImGui::GetStyle().Colors[ImGuiCol_MenuBarBg].x, 19 / 255.0f);
  // Inter carries the text glyphs the panels use.
  for (ImWchar c :
       {ImWchar('A'), ImWchar(0x00E9), ImWchar(0x2212), ImWchar(0x2191), ImWchar(0x25CF)}) {
    EXPECT_NE(theme.fonts().regular->FindGlyphNoFallback(c), nullptr) << int(c);
  }
  EXPECT_NE(theme.fonts().bold, theme.fonts().regular);
  EXPECT_GT(theme.fonts().heading->FontSize, theme.fonts().regular->FontSize);
  ImGui::DestroyContext();
}

TEST(Theme, TextBeyondLatin1IsTakenIntoTheAtlasFromInterAndTheFallbacks) {
  ui::HeadlessFrame frame;
  // Greek and Cyrillic come from Inter, katakana from the CJK fall-back, the arrows from DejaVu.
  const std::string text =
      "\xE3\x83\xAC\xE3\x83\xB3\xE3\x82\xBA \xCE\x9B \xD0\x9B\xD0\xB8\xD0\xBD\xD0\xB7\xD0\xB0 "
      "\xE2\x87\x84";
  const char32_t wanted[] = {0x30EC, 0x30F3, 0x30BA, 0x039B, 0x041B,
                             0x0438, 0x043D, 0x0437, 0x0430, 0x21C4};
  const auto faces = [&] {
    const ui::Fonts& f = frame.theme().fonts();
    return std::vector<ImFont*>{f.regular, f.bold, f.semibold, f.heading};
  };
  for (ImFont* font : faces()) {
    for (char32_t c : wanted)
      EXPECT_EQ(font->FindGlyphNoFallback(ImWchar(c)), nullptr) << std::hex << std::uint32_t(c);
  }
  frame.step([&](ui::Toolkit& t) {
    EXPECT_TRUE(t.theme().cover(text));
    EXPECT_FALSE(t.theme().cover(text));  // once is enough
    ui::cover_text("plain ASCII");        // nothing new
  });
  EXPECT_TRUE(frame.theme().coverage_pending());
  frame.step([](ui::Toolkit&) {});  // the next frame has them
  EXPECT_FALSE(frame.theme().coverage_pending());
  for (ImFont* font : faces()) {
    for (char32_t c : wanted) {
      const ImFontGlyph* glyph = font->FindGlyphNoFallback(ImWchar(c));
      ASSERT_NE(glyph, nullptr) << std::hex << std::uint32_t(c);
      EXPECT_TRUE(glyph->Visible) << std::hex << std::uint32_t(c);
    }
  }
  // Invalid bytes count as U+FFFD, which is always there; nothing breaks on a cut sequence.
  EXPECT_FALSE(frame.theme().cover("\xE3\x83"));
  EXPECT_TRUE(frame.theme().covers(0xFFFD));
}

TEST(Theme, ZoomIsClamped) {
  EXPECT_EQ(ui::clamp_gui_zoom(1.1f), 1.1f);
  EXPECT_EQ(ui::clamp_gui_zoom(100.0f), ui::max_gui_zoom);
  EXPECT_EQ(ui::clamp_gui_zoom(0.01f), ui::min_gui_zoom);
  EXPECT_EQ(ui::clamp_gui_zoom(std::nanf("")), 1.0f);
}

// ---- input log ----------------------------------------------------------------------------

ui::InputEvent key(ui::Key k, bool pressed, ui::Modifiers m = {}) {
  ui::InputEvent e;
  e.kind = ui::InputKind::Key;
  e.key = k;
  e.pressed = pressed;
  e.modifiers = m;
  return e;
}
ui::InputEvent button(int b, bool pressed) {
  ui::InputEvent e;
  e.kind = ui::InputKind::PointerButton;
  e.button = b;
  e.pressed = pressed;
  return e;
}

TEST(InputLog, PressAndReleaseBetweenFramesReachTheToolkitOneFrameEach) {
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  ui::InputLog log;
  log.push(button(0, true));
  log.push(button(0, false));
  log.push(key(ui::Key::Z, true, {true}));
  log.push(key(ui::Key::Z, false, {true}));
  // Transitions keep their order: a blocked one holds back everything after it.
  EXPECT_TRUE(log.begin_frame(io));
  EXPECT_TRUE(io.MouseDown[0]);
  EXPECT_FALSE(io.KeysDown[int(ui::Key::Z)]);
  // The frame's own log has its pointer events in order; the keys behind the waiting release
  // wait with it, so a shortcut is read after the click it followed.
  EXPECT_EQ(log.events().size(), 2u);
  EXPECT_FALSE(log.any_pointer_release());  // the toolkit sees the release in the next frame
  EXPECT_EQ(log.count_presses(ui::Key::Z, {.ctrl = true}), 0);
  EXPECT_TRUE(log.begin_frame(io));
  EXPECT_TRUE(log.any_pointer_release());
  EXPECT_FALSE(io.MouseDown[0]);
  EXPECT_TRUE(io.KeysDown[int(ui::Key::Z)]);
  EXPECT_TRUE(io.KeyCtrl);
  EXPECT_EQ(log.events().size(), 2u);
  EXPECT_EQ(log.count_presses(ui::Key::Z, {.ctrl = true}), 1);
  EXPECT_FALSE(log.begin_frame(io));
  EXPECT_FALSE(io.KeysDown[int(ui::Key::Z)]);
  EXPECT_TRUE(log.events().empty());
  ImGui::DestroyContext();
}

TEST(InputLog, ADragThatArrivesBetweenTwoFramesMovesWhileHeld) {
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  ui::InputLog log;
  ui::InputEvent move;
  move.kind = ui::InputKind::PointerMove;
  move.x = 10;
  move.y = 20;
  log.push(move);
  log.push(button(0, true));
  move.x = 50;
  log.push(move);
  move.x = 90;
  log.push(move);
  log.push(button(0, false));
  EXPECT_TRUE(log.begin_frame(io));
  EXPECT_EQ(io.MousePos.x, 10.0f);
  EXPECT_TRUE(io.MouseDown[0]);
  // The moves come while the button is still down; the release comes after them.
  EXPECT_TRUE(log.begin_frame(io));
  EXPECT_EQ(io.MousePos.x, 90.0f);
  EXPECT_TRUE(io.MouseDown[0]);
  EXPECT_FALSE(log.begin_frame(io));
  EXPECT_FALSE(io.MouseDown[0]);
  EXPECT_EQ(io.MousePos.x, 90.0f);
  ImGui::DestroyContext();
}

TEST(InputLog, AShortcutAfterADragIsReadOnceTheDragIsDone) {
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  ui::InputLog log;
  ui::InputEvent move;
  move.kind = ui::InputKind::PointerMove;
  move.x = 10;
  log.push(move);
  log.push(button(0, true));
  move.x = 90;
  log.push(move);
  log.push(button(0, false));
  log.push(key(ui::Key::S, true, {true}));
  log.push(key(ui::Key::S, false, {true}));
  EXPECT_TRUE(log.begin_frame(io));
  EXPECT_FALSE(log.consume_shortcut(ui::Key::S, true, false));  // the drag has only begun
  EXPECT_TRUE(log.begin_frame(io));
  EXPECT_TRUE(io.MouseDown[0]);  // moved while held
  EXPECT_FALSE(log.consume_shortcut(ui::Key::S, true, false));
  EXPECT_TRUE(log.begin_frame(io));  // the release; the key's own release still waits
  EXPECT_FALSE(io.MouseDown[0]);
  EXPECT_TRUE(log.consume_shortcut(ui::Key::S, true, false));
  EXPECT_FALSE(log.begin_frame(io));
  EXPECT_FALSE(log.consume_shortcut(ui::Key::S, true, false));  // taken once
  ImGui::DestroyContext();
}

TEST(InputLog, PressesAndShortcutsAreCountedAndConsumed) {
  ImGui::CreateContext();
  ui::InputLog log;
  log.push(key(ui::Key::Right, true));
  log.push(key(ui::Key::Right, false));
  log.push(key(ui::Key::Right, true));
  log.push(key(ui::Key::Z, true, {true, true}));
  log.begin_frame(ImGui::GetIO());
  EXPECT_EQ(log.count_presses(ui::Key::Right), 2);
  EXPECT_EQ(log.count_presses(ui::Key::Right, {true}), 0);
  // Ctrl+Shift+Z also matches Ctrl+Z; each event is taken once.
  EXPECT_TRUE(log.consume_shortcut(ui::Key::Z, true, true));
  EXPECT_FALSE(log.consume_shortcut(ui::Key::Z, true, false));
  ImGui::DestroyContext();
}

// Frames that each take 600 ms, as while a preview renders, until the input is taken; then one
// more.
void run_late_frames(ui::HeadlessFrame& frame, const std::function<void(ui::Toolkit&)>& draw) {
  for (int i = 0; i < 40; ++i) {
    frame.advance(std::chrono::milliseconds(600));
    if (!frame.step(draw)) break;
  }
  frame.step(draw);
}

// Typing reaches a text field whole and in order, however late the frames that take it: the
// window was busy (a preview rendering) while the artist typed, and everything arrives at once.
TEST(InputLog, TypingIsKeptWholeAndInOrderWhenFramesAreLate) {
  struct Case {
    const char* name;
    // After the field was clicked into, with each frame taking 600 ms.
    std::function<void(ui::HeadlessFrame&)> type;
    std::string want;
  };
  const std::vector<Case> cases = {
      // A shortcut's Ctrl is released before the typing; only the unnamed Ctrl key says so.
      {"after a shortcut",
       [](ui::HeadlessFrame& f) {
         f.key(ui::Key::Z, true, {.ctrl = true});
         f.key(ui::Key::Z, false, {.ctrl = true});
         f.key(ui::Key::None, false, {});
         f.type("abc");
       },
       "abc"},
      // Text and the editing keys typed among it keep their order behind the click.
      {"edits among the text",
       [](ui::HeadlessFrame& f) {
         f.type("1");
         f.tap(ui::Key::Backspace);
         f.type("2");
         f.tap(ui::Key::Left);
         f.type("3");
       },
       "32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui::HeadlessFrame frame(ImVec2(400, 200));
    char buffer[64] = {};
    const auto field = [&](ui::Toolkit&) {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(400, 200));
      ImGui::Begin("panel");
      ImGui::InputText("##field", buffer, sizeof buffer);
      ui::probe_last_item("##field");
      ImGui::End();
    };
    frame.step(field);
    const ui::ProbedItem* item = frame.probe().find("##field");
    ASSERT_NE(item, nullptr);
    // The click and the typing all arrive while a frame is being drawn.
    frame.move_to(item->centre());
    frame.press();
    frame.release();
    c.type(frame);
    run_late_frames(frame, field);
    EXPECT_EQ(std::string(buffer), c.want);
  }
}

// A double click that came in while the window was busy is still a double click: the drag value
// turns into a text field and takes the number typed after it.
TEST(InputLog, ADoubleClickDuringLateFramesStillEditsTheValue) {
  ui::HeadlessFrame frame(ImVec2(400, 200));
  float value = 1.0f;
  const auto draw = [&](ui::Toolkit&) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 200));
    ImGui::Begin("panel");
    ImGui::DragFloat("Value", &value, 1.0f);
    ui::probe_last_item("Value");
    ImGui::End();
  };
  frame.step(draw);
  const ui::ProbedItem* item = frame.probe().find("Value");
  ASSERT_NE(item, nullptr);
  frame.move_to(item->centre());
  frame.step(draw);
  frame.press();
  frame.release();
  frame.press();
  frame.release();
  frame.type("7");
  frame.tap(ui::Key::Enter);
  run_late_frames(frame, draw);
  EXPECT_EQ(value, 7.0f);
}

// A label that does not fit is shortened on purpose: whole characters and "..." within the
// width, never a cut glyph.
TEST(FitText, LabelsFitOrEndInDots) {
  ui::HeadlessFrame frame(ImVec2(400, 200));
  frame.step([&](ui::Toolkit&) {
    const float wide = ImGui::CalcTextSize("Automatic Controls").x;
    const struct {
      std::string text;
      float width;
      std::string want;
    } cases[] = {
        {"Automatic Controls", wide, "Automatic Controls"},
        {"Automatic Controls", wide - 1.0f, ""},  // shortened: checked below
        {"", 10.0f, ""},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
         ImGui::CalcTextSize("\xC3\xA9\xC3\xA9...").x, "\xC3\xA9\xC3\xA9..."},
        {"Automatic Controls", 1.0f, "..."},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text + " in " + std::to_string(c.width));
      const std::string got = ui::fit_text(c.text, c.width);
      if (!c.want.empty() || c.text.empty()) {
        EXPECT_EQ(got, c.want);
      } else {
        EXPECT_TRUE(got.ends_with("...")) << got;
        EXPECT_TRUE(c.text.starts_with(got.substr(0, got.size() - 3))) << got;
      }
      if (got != "...") {
        EXPECT_LE(ImGui::CalcTextSize(got.c_str()).x, c.width) << got;
      }
      EXPECT_EQ(ui::text_is_cut(c.text, c.width), got != c.text);
    }
  });
}

// The window opens within the display's usable area, so its menu bar is on the screen.
TEST(WindowSize, TheAskedSizeWhereItFitsElseTheUsableArea) {
  ui::WindowOptions options;  // 1520 x 920, at least 1100 x 720
  const struct {
    int usable_width, usable_height;
    ui::WindowSize want;
  } cases[] = {
      {1920, 1080, {1520, 920, 1100, 720}},
      {1520, 968, {1520, 920, 1100, 720}},  // exactly room for the frame
      {1440, 900, {1424, 852, 1100, 720}},  // the 900-pixel screen
      {1366, 768, {1350, 720, 1100, 720}},
      {1024, 600, {1008, 552, 1008, 552}},  // even the minimum gives way
      {0, 0, {1520, 920, 1100, 720}},       // nothing known
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.usable_width) + "x" + std::to_string(c.usable_height));
    EXPECT_EQ(ui::fit_window_to_display(options, c.usable_width, c.usable_height), c.want);
  }
}

// ---- quick manual -------------------------------------------------------------------------

TEST(Manual, PagesHeadingsAndTermsInOrder) {
  const auto& pages = widgets::manual_pages();
  ASSERT_EQ(pages.size(), 5u);
  const std::vector<std::string_view> titles = {"Start Here", "Moving Around", "Building The Lens",
                                                "Generating Ghosts", "Inspecting Ghosts"};
  const std::vector<std::vector<std::string_view>> headings = {
      {"Recommended Workflow", "Useful Terms"},
      {"Viewport Navigation", "Ghost View Controls", "Lens View Controls"},
      {"Element Stack", "Geometry And Spacing", "Barrel Bodies"},
      {"How Ghosts Are Created", "Refreshing Safely", "Sorting The List"},
      {"Selecting In Ghost View", "Reading The Selected Ghost", "Reading Lens View",
       "Ray Path Display", "Practical Tips"}};
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(pages[i].title, titles[i]);
    ASSERT_EQ(pages[i].sections.size(), headings[i].size()) << titles[i];
    for (std::size_t j = 0; j < headings[i].size(); ++j) {
      EXPECT_EQ(pages[i].sections[j].heading, headings[i][j]);
      EXPECT_FALSE(pages[i].sections[j].items.empty());
    }
  }
  const auto& barrels = pages[2].sections[2].items;
  std::vector<std::string_view> terms;
  for (const auto& item : barrels) terms.push_back(item.term);
  EXPECT_EQ(terms,
            (std::vector<std::string_view>{"Barrels", "Placement first", "Radius", "Extension",
                                           "Reflection", "Texture", "Bump", "Order matters"}));
  EXPECT_EQ(pages[1].sections[0].items[0].term, "Zoom");
  EXPECT_NE(pages[1].sections[0].items[0].text.find("**Right click drag**"),
            std::string_view::npos);
  EXPECT_EQ(pages[1].sections[1].items[3].text,
            "**Shift** + **Scroll** when several ghosts sit under the cursor.");
}

TEST(Manual, MarkupSplitsAtEveryMarker) {
  using S = widgets::MarkupSegment;
  EXPECT_EQ(
      widgets::split_markup("**Shift** + **Scroll** when several ghosts sit under the cursor."),
      (std::vector<S>{{"Shift", true},
                      {" + ", false},
                      {"Scroll", true},
                      {" when several ghosts sit under the cursor.", false}}));
  EXPECT_EQ(widgets::split_markup("plain"), (std::vector<S>{{"plain", false}}));
  EXPECT_EQ(widgets::split_markup("a **bold to the end"),
            (std::vector<S>{{"a ", false}, {"bold to the end", true}}));
  EXPECT_TRUE(widgets::split_markup("****").empty());
}

TEST(Manual, ArrowsMoveOnePagePerFrameWithinTheBook) {
  EXPECT_EQ(widgets::manual_page_after_keys(0, 5, 1, 0), 0u);
  EXPECT_EQ(widgets::manual_page_after_keys(4, 5, 0, 1), 4u);
  EXPECT_EQ(widgets::manual_page_after_keys(1, 5, 0, 2), 2u);
  EXPECT_EQ(widgets::manual_page_after_keys(2, 5, 3, 0), 1u);
  EXPECT_EQ(widgets::manual_page_after_keys(2, 5, 1, 1), 2u);
}

// ---- images -------------------------------------------------------------------------------

TEST(Images, EmbeddedLogoDecodesAndResizesToTheIconSize) {
  auto logo = ui::decode_png(ui::embedded_logo_png());
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->width, 200u);
  EXPECT_EQ(logo->height, 200u);
  const auto icon = ui::resize_lanczos3(*logo, 256, 256);
  EXPECT_EQ(icon.pixels.size(), 256u * 256u * 4u);
  // The rounded corners stay transparent, the middle opaque.
  EXPECT_EQ(icon.pixels[3], 0);
  EXPECT_EQ(icon.pixels[(128 * 256 + 128) * 4 + 3], 255);
  EXPECT_FALSE(ui::decode_png(std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(Images, LanczosKeepsFlatColoursAndRingsAtEdges) {
  ui::RgbaImage flat{4, 4, std::vector<std::uint8_t>(64, 0)};
  for (std::size_t i = 0; i < flat.pixels.size(); i += 4) {
    flat.pixels[i] = 200;
    flat.pixels[i + 1] = 10;
    flat.pixels[i + 3] = 255;
  }
  const auto up = ui::resize_lanczos3(flat, 7, 5);
  for (std::size_t i = 0; i < up.pixels.size(); i += 4) {
    EXPECT_EQ(up.pixels[i], 200);
    EXPECT_EQ(up.pixels[i + 1], 10);
    EXPECT_EQ(up.pixels[i + 3], 255);
  }
  // A hard edge overshoots under Lanczos and is clamped, never wrapped.
  ui::RgbaImage edge{8, 1, std::vector<std::uint8_t>(32, 0)};
  for (int x = 4; x < 8; ++x) edge.pixels[x * 4] = 255;
  const auto wide = ui::resize_lanczos3(edge, 16, 1);
  std::set<int> seen;
  for (int x = 0; x < 16; ++x) seen.insert(wide.pixels[x * 4]);
  EXPECT_TRUE(seen.count(255));
  EXPECT_TRUE(seen.count(0));
}

// ---- SVG pictures -------------------------------------------------------------------------

constexpr std::string_view kDot =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="18" height="18" viewBox="0 0 18 18">)"
    R"(<circle cx="9" cy="9" r="6" fill="#ff0000"/></svg>)";

TEST(Svg, PicturesAreRasterisedAtTheAskedSizeWithStraightAlpha) {
  auto image = ui::rasterize_svg(kDot, 36, 36);
  ASSERT_TRUE(image) << image.error();
  ASSERT_EQ(image->pixels.size(), 36u * 36u * 4u);
  const auto px = [&](int x, int y) {
    const std::uint8_t* p = &image->pixels[(size_t(y) * 36 + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(18, 18), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(px(1, 1)[3], 0);
  // An edge pixel is partly covered, yet keeps the full red.
  const auto edge = px(18, 6);
  if (edge[3] > 0 && edge[3] < 255) {
    EXPECT_EQ(edge[0], 255);
  }
  EXPECT_FALSE(ui::rasterize_svg("<svg", 18, 18));
  EXPECT_FALSE(ui::rasterize_svg(kDot, 0, 18));
}

TEST(Svg, OneLoaderPerContextCachesBySourceAndSize) {
  ImGui::CreateContext();
  ui::ThemeState theme;
  theme.install_loaders_and_fonts(true);
  ui::SvgLoader* loader = theme.svg_loader();
  ASSERT_NE(loader, nullptr);
  auto first = loader->load("bytes://icons/dot.svg", kDot, 18, 18);
  ASSERT_TRUE(first);
  auto again = loader->load("bytes://icons/dot.svg", kDot, 18, 18);
  ASSERT_TRUE(again);
  EXPECT_EQ(*first, *again);
  ASSERT_TRUE(loader->load("bytes://icons/dot.svg", kDot, 27, 27));
  EXPECT_EQ(loader->cached(), 2u);
  theme.install_loaders_and_fonts(false);
  EXPECT_EQ(theme.svg_loader(), loader);
  EXPECT_EQ(loader->cached(), 2u);
  ImGui::DestroyContext();
}

// ---- device request -----------------------------------------------------------------------

TEST(DeviceRequest, ThreeLimitsRiseToTheAdapterUpToTheirCaps) {
  gpu::Limits big;
  big.max_texture_dimension_2d = 32768;
  big.max_buffer_size = uint64_t{1} << 40;
  big.max_storage_buffer_binding_size = 0xFFFFFFFFu;
  auto d = ui::editor_device_descriptor({}, big, {});
  EXPECT_EQ(d.required_limits.max_texture_dimension_2d, 16384u);
  EXPECT_EQ(d.required_limits.max_buffer_size, 1073741824u);
  EXPECT_EQ(d.required_limits.max_storage_buffer_binding_size, 1073741824u);
  EXPECT_TRUE(d.presentation);
  gpu::Limits small;
  small.max_texture_dimension_2d = 8192;
  small.max_buffer_size = 268435456;
  small.max_storage_buffer_binding_size = 134217728;
  d = ui::editor_device_descriptor({}, small, {});
  EXPECT_EQ(d.required_limits.max_texture_dimension_2d, 8192u);
  EXPECT_EQ(d.required_limits.max_buffer_size, 268435456u);
  EXPECT_EQ(d.required_limits.max_storage_buffer_binding_size, 134217728u);
  // Everything else is the default set.
  EXPECT_EQ(d.required_limits.max_bind_groups, gpu::Limits::defaults().max_bind_groups);
}

// ---- frames without a window --------------------------------------------------------------

TEST(HeadlessFrame, ClicksDoubleClicksAndDragsReachWidgetsFoundByLabel) {
  ui::HeadlessFrame frame(ImVec2(640, 480));
  int saves = 0, other = 0, double_clicks = 0;
  float value = 0.0f;
  const auto draw = [&](ui::Toolkit&) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(640, 480));
    ImGui::Begin("panel");
    if (ui::probed_button("Save##header")) ++saves;
    if (ui::probed_button("Other")) ++other;
    ImGui::Selectable("Row");
    if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(0)) ++double_clicks;
    ui::probe_last_item("Row");
    ImGui::DragFloat("Value", &value, 1.0f);
    ui::probe_last_item("Value");
    ImGui::End();
  };
  frame.step(draw);
  ASSERT_NE(frame.probe().find("Save"), nullptr);
  EXPECT_EQ(frame.probe().find("Save")->label, "Save##header");
  EXPECT_EQ(frame.probe().find("Missing"), nullptr);
  EXPECT_FALSE(frame.click("Missing", draw));

  EXPECT_TRUE(frame.click("Save", draw));
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(other, 0);
  EXPECT_TRUE(frame.double_click("Row", draw));
  EXPECT_EQ(double_clicks, 1);
  EXPECT_TRUE(frame.drag("Value", ImVec2(40, 0), draw));
  EXPECT_GT(value, 10.0f);
}

TEST(HeadlessFrame, KeysTextAndCloseRequestsReachTheFrame) {
  ui::HeadlessFrame frame(ImVec2(320, 240));
  bool saw_shortcut = false, saw_close = false;
  const auto draw = [&](ui::Toolkit& toolkit) {
    if (toolkit.input().consume_shortcut(ui::Key::S, true, false)) saw_shortcut = true;
    if (toolkit.close_requested()) {
      saw_close = true;
      toolkit.cancel_close();
    }
  };
  frame.tap(ui::Key::S, {true});
  frame.settle(draw);
  EXPECT_TRUE(saw_shortcut);
  frame.request_window_close();
  frame.step(draw);
  EXPECT_TRUE(saw_close);
  EXPECT_FALSE(frame.close_sent());
  const double before = frame.time();
  frame.advance(std::chrono::milliseconds(500));
  EXPECT_GE(frame.time() - before, 0.5);
}

}  // namespace
}  // namespace zelvik::gui
