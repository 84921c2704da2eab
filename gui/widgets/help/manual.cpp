/*
 * Stores the help text as static data and draws one page of it per frame. draw_quick_manual first
 * applies the arrow keys to the caller's page index and brings it into range, then draws the
 * title, the intro, a scrolling area with the sections and a row of page buttons. Item texts pass
 * through draw_markup_label, which has split_markup cut them into plain and bold pieces. Those
 * pieces are views into the text they came from, so that text must outlive the drawing. The page
 * index is the one piece of state carried from frame to frame, and it belongs to the caller.
 */
#include "gui/widgets/help/manual.hpp"

#include <imgui.h>

#include <algorithm>
#include <string>

#include "gui/ui/input_log.hpp"
#include "gui/ui/theme.hpp"

namespace zelvik::gui::widgets {

// Built on the first call and kept until the program ends, so the returned reference and the views
// into the string literals stay valid. The braces nest as page, sections, items. Bold markers work
// in item terms and texts; titles, intros and section headings are drawn as written, so a marker
// there would show up as asterisks. Titles should differ from each other, since the scroll area's
// id is made from them.
const std::vector<ManualPage>& manual_pages() {
  static const std::vector<ManualPage> pages = {
      {"Start Here",
       "Work in this order: build the lens first, choose the ghosts second, and leave detailed "
       "tuning for last.",
       {{"Recommended Workflow",
         {{"1. Build the lens",
           "Set the surfaces, spacing, aperture, barrels, materials and coatings before anything "
           "else."},
          {"2. Sort and select",
           "Sort the ghosts by brightness and pick the ones that matter in the ghost view."},
          {"3. Inspect the path",
           "Use the lens view to see where a selected ghost reflects, passes, clips or dies."},
          {"4. Fine tune late",
           "Keep per-ghost tweaks for the end, once the shape of the lens is stable."}}},
        {"Useful Terms",
         {{"Lens ghosts", "Reflections that bounce between glass surfaces."},
          {"Lens-body ghosts", "Reflection paths that also hit the geometry of a barrel."},
          {"Sensor", "The final image plane, where the stack of elements ends."},
          {"Aperture", "The opening that limits which rays continue through the lens."}}}}},
      {"Moving Around",
       "The two viewports answer different questions: what a ghost looks like, and why it "
       "happened.",
       {{"Viewport Navigation",
         {{"Zoom", "**Right click drag** in a viewport zooms it."},
          {"Pan", "**Middle click drag** in a viewport moves it."}}},
        {"Ghost View Controls",
         {{"Select a ghost", "**Left Click** on a rendered ghost selects it."},
          {"Toggle highlight",
           "**Right click** shows or hides the highlight of the selected ghost."},
          {"Preview selectable ghosts",
           "Hold **Shift** and hover over the render to see which ghosts can be selected."},
          {"Cycle overlaps", "**Shift** + **Scroll** when several ghosts sit under the cursor."}}},
        {"Lens View Controls",
         {{"Select a surface", "**Left Click** on a glass surface selects its element."},
          {"Select a body",
           "**Left Click** on a body toggles between the two surfaces that define it."},
          {"Follow selected ghost",
           "The path of the selected ghost is drawn over the lens layout."},
          {"Clear visual clutter",
           "Lower the barrel opacity when barrels hide the glass or the rays."}}}}},
      {"Building The Lens",
       "The lens is a stack of glass, aperture, barrel bodies and sensor, listed from front to "
       "back.",
       {{"Element Stack",
         {{"Element order",
           "Light travels through the list from front to back and ends at the sensor."},
          {"Separation", "The separation of an element is its distance to the next element."},
          {"Offset", "The offset moves an element sideways, off the optical axis."},
          {"Material and coating",
           "Material and coating control transmission, reflection strength, tint and how visible "
           "the ghosts are."}}},
        {"Geometry And Spacing",
         {{"Geometry", "A surface can be flat, spherical or cylindrical."},
          {"Aperture radius",
           "The aperture radius sets how much of a surface contributes to the image."},
          {"Spacing", "Small changes of separation can move ghosts a long way."}}},
        {"Barrel Bodies",
         {{"Barrels",
           "Barrels are advanced, rarely needed reflective inner parts of the lens body."},
          {"Placement first", "Place a barrel correctly before refining the ghosts it makes."},
          {"Radius", "The radius sets the width of the barrel."},
          {"Extension",
           "The forward and backward values set how far the barrel reaches from its anchor."},
          {"Reflection",
           "Reflectance, Fresnel strength and absorbance shape the lens-body ghosts."},
          {"Texture", "A texture adds variation to the barrel's surface."},
          {"Bump", "Bump simulates small imperfections at a higher render cost."},
          {"Order matters",
           "A barrel may reach past the next lens, but its position in the list still affects "
           "tracing."}}}}},
      {"Generating Ghosts",
       "Ghosts follow reflection paths, so the ghost list may have to change when the lens "
       "changes.",
       {{"How Ghosts Are Created",
         {{"Generate paths",
           "Ghost candidates come from the reflection paths that the current lens can produce."},
          {"Lens ghosts", "Lens ghosts reflect only between glass surfaces."},
          {"Lens-body ghosts", "Lens-body ghosts also reflect off barrel geometry."},
          {"What changes the list",
           "Changes of shape, spacing, aperture or barrels and deleted surfaces can create or "
           "remove ghosts."}}},
        {"Refreshing Safely",
         {{"Refresh", "Refresh checks whether the ghost paths still match the lens."},
          {"Deleted surfaces", "When old paths no longer exist, new ghosts may be generated."},
          {"Major edits first", "Finish broad changes of the lens before detailed ghost edits."},
          {"Why wait", "Large edits can replace ghosts and discard their per-ghost adjustments."}}},
        {"Sorting The List",
         {{"Sort ghosts", "Sorting orders the selected ghost list by brightness."},
          {"Brightness",
           "Brightness depends on the light position, aperture, materials, coatings and the "
           "selected list."},
          {"When to sort", "Sort before selecting when many ghosts overlap."}}}}},
      {"Inspecting Ghosts",
       "Choose a ghost in the ghost view, then use the lens view to understand its path.",
       {{"Selecting In Ghost View",
         {{"Select", "**Left Click** on a ghost selects it."},
          {"Hover select", "Hold **Shift** and hover to preview the ghosts you can select."},
          {"Overlap",
           "**Shift** + **Scroll** cycles through ghosts that overlap under the cursor."},
          {"Tip",
           "Sort first when many ghosts overlap, so that you cycle only through the brighter "
           "ones."}}},
        {"Reading The Selected Ghost",
         {{"Highlight", "**Right Click** toggles the highlight of the selected ghost."},
          {"Lens View link", "The selected ghost can show its ray path through the lens stack."}}},
        {"Reading Lens View",
         {{"Layout",
           "The view shows glass, barrels, aperture and sensor in their order in lens space."},
          {"Barrel opacity", "Barrels can be faded to see the glass and the rays behind them."},
          {"Surface select", "**Left Click** on a surface selects that lens element."},
          {"Body select", "**Left Click** on a body toggles between its two defining surfaces."}}},
        {"Ray Path Display",
         {{"Ghost paths", "The path of the selected ghost is drawn in the lens view."},
          {"RGB", "RGB shows rays separated by colour."},
          {"Laser", "Laser shows rays of one wavelength."},
          {"Dead rays", "Dead rays, when shown, mark where light is blocked or lost."}}},
        {"Practical Tips",
         {{"Start simple",
           "Begin with clean lens geometry before adding texture, bump or heavy barrel "
           "reflections."},
          {"Change one cause at a time",
           "Change one thing at a time so that you can see what it does."},
          {"Use both views",
           "The ghost view shows the image result and the lens view the optical path behind it."},
          {"When ghosts disappear",
           "When ghosts disappear, check aperture clipping, deleted surfaces and barrel "
           "placement."}}}}},
  };
  return pages;
}

// "**Shift** + **Scroll** now" gives "Shift" bold, " + " plain, "Scroll" bold and " now" plain. A
// text without markers comes back as one plain segment, and an empty text gives no segments at
// all. The segments point into the caller's characters and copy nothing.
std::vector<MarkupSegment> split_markup(std::string_view text) {
  std::vector<MarkupSegment> out;
  bool bold = false;
  for (;;) {
    const auto marker = text.find("**");
    // Without a further marker the position is npos, and substr then takes all that is left.
    const std::string_view part = text.substr(0, marker);
    // A text that begins with a marker has an empty plain part in front of it, which is dropped
    // here; the bold state still flips below.
    if (!part.empty()) out.push_back({part, bold});
    if (marker == std::string_view::npos) break;
    bold = !bold;
    // The match covers two characters, so marker + 2 never passes the end of the text.
    text.remove_prefix(marker + 2);
  }
  return out;
}

// The left step comes first, and each step is checked against the range by itself. With five
// pages, both keys on page 2 go to 1 and back to 2, but on page 0 the left step is refused and the
// right one leads to 1. An index that is already too large is not corrected here;
// draw_quick_manual does that.
std::size_t manual_page_after_keys(std::size_t page, std::size_t page_count, int left_presses,
                                   int right_presses) {
  if (left_presses > 0 && page > 0) --page;
  // Written as page + 1 < page_count because page_count - 1 would wrap around for an empty manual.
  if (right_presses > 0 && page + 1 < page_count) ++page;
  return page;
}

void draw_markup_label(std::string_view text, const ui::Fonts& fonts) {
  // Segments share one line and wrap together, like one label.
  bool first = true;
  for (const auto& segment : split_markup(text)) {
    // Zero spacing joins the pieces without a gap; the blanks between words are part of the
    // segments themselves.
    if (!first) ImGui::SameLine(0.0f, 0.0f);
    first = false;
    // Without a bold font the segment is drawn in the current one. Push and pop test the same
    // condition, which keeps the font stack balanced.
    if (segment.bold && fonts.bold != nullptr) ImGui::PushFont(fonts.bold);
    // A segment is a view without a terminating zero, so the end pointer is needed to stop at its
    // last character.
    ImGui::TextUnformatted(segment.text.data(), segment.text.data() + segment.text.size());
    if (segment.bold && fonts.bold != nullptr) ImGui::PopFont();
  }
}

namespace {

void draw_manual_item(const ManualItem& item, const ui::Fonts& fonts) {
  ImGui::TextUnformatted("-");
  ImGui::SameLine();
  // Kept in a named string because draw_markup_label works on views into it.
  const std::string term = std::string(item.term) + ":";
  draw_markup_label(term, fonts);
  ImGui::SameLine();
  // A wrap position of 0 stands for the right edge of the content area. It applies to the
  // explanation and is taken off again before the next item.
  ImGui::PushTextWrapPos(0.0f);
  draw_markup_label(item.text, fonts);
  ImGui::PopTextWrapPos();
}

// The vertical gaps add up from the spacers and the item spacing of 8 set by draw_quick_manual,
// which holds inside the child window too. From a heading to its first item that is 8 + 2 + 8 = 18
// points, and from the last item to the next heading 8 + 8 + 8 + 2 + 8 = 34.
void draw_manual_sections(const ManualPage& page, const ui::Fonts& fonts) {
  for (const auto& section : page.sections) {
    ImGui::Dummy(ImVec2(0.0f, 2.0f));
    if (fonts.semibold != nullptr) ImGui::PushFont(fonts.semibold);
    ImGui::TextUnformatted(section.heading.data(), section.heading.data() + section.heading.size());
    if (fonts.semibold != nullptr) ImGui::PopFont();
    ImGui::Dummy(ImVec2(0.0f, 2.0f));
    for (const auto& item : section.items) draw_manual_item(item, fonts);
    ImGui::Dummy(ImVec2(0.0f, 8.0f));
  }
}

}  // namespace

void draw_quick_manual(std::span<const ManualPage> pages, std::size_t& page, ui::InputLog& input,
                       const ui::Fonts& fonts) {
  // Has to come before the style push, which would otherwise be left without its pop, and before
  // the size() - 1 below, which would wrap around at zero.
  if (pages.empty()) return;
  page = manual_page_after_keys(page, pages.size(), input.count_presses(ui::Key::Left),
                                input.count_presses(ui::Key::Right));
  // Brings a stale index from the caller into range: 7 with five pages becomes 4.
  if (page >= pages.size()) page = pages.size() - 1;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10.0f, 8.0f));
  // Stays bound to the page drawn in this frame, even when a button further down changes the
  // index.
  const ManualPage& current = pages[page];

  if (fonts.heading != nullptr) ImGui::PushFont(fonts.heading);
  ImGui::TextUnformatted(current.title.data(), current.title.data() + current.title.size());
  if (fonts.heading != nullptr) ImGui::PopFont();
  if (pages.size() >= 2) {
    const std::string counter =
        "Page " + std::to_string(page + 1) + " / " + std::to_string(pages.size());
    // Right-aligns the counter on the title's line: with the content ending at 600 and a text 70
    // points wide, it starts at 530.
    ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - ImGui::CalcTextSize(counter.c_str()).x);
    ImGui::TextDisabled("%s", counter.c_str());
  }
  // TextWrapped draws in the normal text colour, so the dimmed look comes from swapping that
  // colour for the call.
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  // The precision passes the view's length, since it need not end in a zero.
  ImGui::TextWrapped("%.*s", int(current.intro.size()), current.intro.data());
  ImGui::PopStyleColor();
  ImGui::Separator();

  // Each page keeps its own scroll position: the area's id comes from the title.
  const float footer = ImGui::GetFrameHeightWithSpacing() + ImGui::GetStyle().ItemSpacing.y + 4.0f;
  // Leaves room for the separator and the buttons, within limits. With a frame height of 20 the
  // footer is 28 + 8 + 4 = 40, so 300 available points give 260, while 100 give the minimum of 120
  // and 500 the maximum of 320.
  const float height = std::clamp(ImGui::GetContentRegionAvail().y - footer, 120.0f, 320.0f);
  const std::string area = std::string(current.title) + "##manual";
  ImGui::BeginChild(area.c_str(), ImVec2(0.0f, height), false);
  draw_manual_sections(current, fonts);
  // Needed whatever BeginChild returned; its result is ignored here.
  ImGui::EndChild();
  ImGui::Separator();

  if (pages.size() >= 2) {
    // Disabling the button on the first page also keeps the unsigned index from wrapping below
    // zero. The page content is already drawn at this point, so a click shows its page in the next
    // frame.
    ImGui::BeginDisabled(page == 0);
    if (ImGui::Button("< Previous")) --page;
    ImGui::EndDisabled();
    ImGui::SameLine();
    // Evaluated after the Previous button, so it sees an index that button has just lowered.
    ImGui::BeginDisabled(page + 1 >= pages.size());
    if (ImGui::Button("Next >")) ++page;
    ImGui::EndDisabled();
  }
  // Pairs with the item spacing pushed at the top; every path past the empty check reaches it.
  ImGui::PopStyleVar();
}

}  // namespace zelvik::gui::widgets
