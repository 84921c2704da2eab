// The overlay's geometry (handle positions, picking, dragging, colours) and its OpenGL loading,
// with a stand-in GLX library where a real one is not needed.
#include "ofx-plugin/plugins/zelvik/overlay/gl.hpp"
#include "ofx-plugin/plugins/zelvik/overlay/interact.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace zelvik::ofx_plugin {
namespace {

// Checks the overlay's handle geometry with tables of cases, and its OpenGL loading with a
// recording fake followed by the installed library. The geometry tables feed a position, a pen or
// a size to one function and compare the result, and the drag test chains placement and dragging
// as a real drag would. The fake functions write to one global record, which the fixture resets
// before each test, so a test can count lookups and compare the exact sequence of GL calls. The
// last two tests go through the real library and need it installed.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Takes the colour from the light number, so the drawing test below sees the colours that belong
// to lights 0 and 7.
LightHandle handle_at(double x, double y, std::uint64_t light) {
  return {{x, y}, light, light_handle_color(light)};
}

// The handles carry light numbers that often differ from their place in the list, as 3 and 7 do in
// the first tie case, so mixing up an index and a light number makes the test fail.
struct PickCase {
  std::string name;
  std::vector<LightHandle> handles;
  std::array<double, 2> pen;
  std::optional<std::uint64_t> light;  // the picked light, none when nothing is picked
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const PickCase& c, std::ostream* os) {
  *os << c.name;
}

class PickTest : public ::testing::TestWithParam<PickCase> {};

TEST_P(PickTest, PicksTheNearestHandleWithinTheRadius) {
  const PickCase& c = GetParam();
  const auto pick = pick_light_handle(c.handles, c.pen);
  // This must stay an ASSERT: it stops the test on a mismatch, so that the dereference of c.light
  // below happens only when both sides hold a value.
  ASSERT_EQ(pick.has_value(), c.light.has_value());
  if (pick) {
    EXPECT_EQ(c.handles[*pick].light, *c.light);
  }
}

// The cases pin a radius of 20 units, measured as straight-line distance with the edge included.
// The handle at (112, 66) is 12 and 16 units from the pen, exactly 20 away, and is picked, while
// one 20.000001 units away is not. Equal distances go to the earlier handle. A NaN in the pen
// picks nothing, and a NaN in one handle must not hide a valid handle that comes after it.
INSTANTIATE_TEST_SUITE_P(
    Overlay, PickTest,
    ::testing::Values(
        PickCase{"NearerSecond", {handle_at(115, 50, 0), handle_at(105, 50, 1)}, {100, 50}, 1},
        PickCase{"NearerFirst", {handle_at(105, 50, 0), handle_at(115, 50, 1)}, {100, 50}, 0},
        PickCase{"TieKeepsLowerIndex", {handle_at(110, 50, 3), handle_at(90, 50, 7)}, {100, 50}, 3},
        PickCase{"TieOnBothAxes", {handle_at(100, 62, 2), handle_at(112, 50, 4)}, {100, 50}, 2},
        PickCase{"ExactlyAtRadius", {handle_at(112, 66, 5)}, {100, 50}, 5},
        PickCase{"JustOverRadius", {handle_at(120.000001, 50, 5)}, {100, 50}, std::nullopt},
        PickCase{"OnlyTheOneInside", {handle_at(125, 50, 0), handle_at(80, 50, 9)}, {100, 50}, 9},
        PickCase{"NoHandles", {}, {100, 50}, std::nullopt},
        PickCase{"PenNotANumber", {handle_at(100, 50, 0)}, {kNaN, 50}, std::nullopt},
        PickCase{
            "HandleNotANumber", {handle_at(kNaN, 50, 0), handle_at(101, 50, 1)}, {100, 50}, 1}),
    [](const auto& info) { return info.param.name; });

// The frame lists width, height, then the x and y offset of the project. With pixels false the
// cursor is a fraction of the size; with it true the cursor is in pixels. The offset is added in
// both modes.
struct PositionCase {
  std::string name;
  std::array<double, 2> cursor;
  bool pixels;
  ProjectFrame frame;
  std::array<double, 2> position;
};
void PrintTo(const PositionCase& c, std::ostream* os) {
  *os << c.name;
}

class PositionTest : public ::testing::TestWithParam<PositionCase> {};

TEST_P(PositionTest, PlacesTheHandleAndDragsBackToTheSameValue) {
  const PositionCase& c = GetParam();
  const auto position = light_handle_position(c.cursor, c.pixels, c.frame);
  // EXPECT_DOUBLE_EQ allows only a few units in the last place, so the forward mapping and the way
  // back have to be near exact inverses.
  EXPECT_DOUBLE_EQ(position[0], c.position[0]);
  EXPECT_DOUBLE_EQ(position[1], c.position[1]);
  // A pen held exactly on the handle with no grab offset gives back the value it came from.
  const auto back = dragged_cursor(position, {0, 0}, c.frame, c.pixels);
  EXPECT_DOUBLE_EQ(back[0], c.cursor[0]);
  EXPECT_DOUBLE_EQ(back[1], c.cursor[1]);
}

// For the normalized case with an offset, x is 0.5 * 1920 + 100 = 1060 and y is 0.25 * 1080 - 40 =
// 230. In pixels the size plays no part: 300 + 100 = 400 and 200 - 40 = 160. The last case shows
// that nothing is clamped: -0.5 of a width of 200 gives -100, and dragging there returns -0.5.
INSTANTIATE_TEST_SUITE_P(
    Overlay, PositionTest,
    ::testing::Values(
        PositionCase{"Normalized", {0.5, 0.25}, false, {1920, 1080, 0, 0}, {960, 270}},
        PositionCase{
            "NormalizedWithOffset", {0.5, 0.25}, false, {1920, 1080, 100, -40}, {1060, 230}},
        PositionCase{"Pixels", {300, 200}, true, {1920, 1080, 0, 0}, {300, 200}},
        PositionCase{"PixelsWithOffset", {300, 200}, true, {1920, 1080, 100, -40}, {400, 160}},
        PositionCase{"OutsideTheFrame", {-0.5, 1.5}, false, {200, 100, 0, 0}, {-100, 150}}),
    [](const auto& info) { return info.param.name; });

struct DragCase {
  std::string name;
  bool pixels;
  ProjectFrame frame;
  std::array<double, 2> cursor;    // before the drag
  std::array<double, 2> pen_down;  // canonical
  std::array<double, 2> pen_move;  // canonical
  std::array<double, 2> expected;  // cursor after the move
};
void PrintTo(const DragCase& c, std::ostream* os) {
  *os << c.name;
}

class DragTest : public ::testing::TestWithParam<DragCase> {};

TEST_P(DragTest, MovesTheLightWithThePen) {
  const DragCase& c = GetParam();
  const auto handle = light_handle_position(c.cursor, c.pixels, c.frame);
  // The grab offset is the handle minus the pen at the moment of the press, and it is added to
  // every later pen position. With the signs swapped, the handle would jump to the other side of
  // the pen.
  const std::array<double, 2> grab{handle[0] - c.pen_down[0], handle[1] - c.pen_down[1]};
  const auto v = dragged_cursor(c.pen_move, grab, c.frame, c.pixels);
  // The expected values are decimal fractions reached through a division, so a small absolute
  // tolerance is used here instead of exact equality.
  EXPECT_NEAR(v[0], c.expected[0], 1e-12);
  EXPECT_NEAR(v[1], c.expected[1], 1e-12);
}

// Traced for the last case: the handle is at (200 + 50, 200 + 20) = (250, 220) and the pen goes
// down at (250, 221), so the grab is (0, -1). The move to (260, 231) puts the handle at (260,
// 230), and taking off the offset leaves the cursor at (210, 210).
INSTANTIATE_TEST_SUITE_P(
    Overlay, DragTest,
    ::testing::Values(
        // 192 units right in a 1920-wide project is a tenth of the width.
        DragCase{"Normalized",
                 false,
                 {1920, 1080, 0, 0},
                 {0.5, 0.5},
                 {960, 540},
                 {1152, 540},
                 {0.6, 0.5}},
        DragCase{
            "Pixels", true, {1920, 1080, 0, 0}, {960, 540}, {960, 540}, {1152, 540}, {1152, 540}},
        // Pressed 3 units right of the centre: the handle stays 3 units left of the pen.
        DragCase{"GrabOffsetKept",
                 true,
                 {1920, 1080, 0, 0},
                 {960, 540},
                 {963, 540},
                 {1000, 600},
                 {997, 600}},
        DragCase{"NormalizedWithOffset",
                 false,
                 {1000, 500, 50, 20},
                 {0.2, 0.4},
                 {250, 220},
                 {350, 270},
                 {0.3, 0.5}},
        DragCase{"PixelsWithOffset",
                 true,
                 {1000, 500, 50, 20},
                 {200, 200},
                 {250, 221},
                 {260, 231},
                 {210, 210}}),
    [](const auto& info) { return info.param.name; });

// The components lie between 0.2 and 0.8 and are compared exactly as floats. The position in the
// table is the light number, so reordering the colours changes which light has which.
TEST(OverlayColour, EachLightHasItsColourKeptWithinTheDrawableBand) {
  const std::array<std::array<float, 3>, 10> drawn{{{0.8f, 0.2f, 0.2f},
                                                    {0.2f, 0.6f, 0.8f},
                                                    {0.2f, 0.8f, 0.35f},
                                                    {0.8f, 0.78f, 0.2f},
                                                    {0.8f, 0.35f, 0.8f},
                                                    {0.2f, 0.8f, 0.8f},
                                                    {0.8f, 0.45f, 0.2f},
                                                    {0.45f, 0.55f, 0.8f},
                                                    {0.65f, 0.8f, 0.2f},
                                                    {0.8f, 0.3f, 0.7f}}};
  for (std::uint64_t light = 0; light < drawn.size(); ++light)
    EXPECT_EQ(light_handle_color(light), drawn[light]) << "light " << light;
}

// NaN and infinity need their own cases: infinity passes a plain "greater than zero" check, and
// NaN makes every ordered comparison false. Sizes below one, such as 0.5, are still valid.
TEST(OverlayProjectSize, OnlyFinitePositiveSizesAreValid) {
  struct Case {
    double w, h;
    bool valid;
  };
  for (const Case& c :
       {Case{1920, 1080, true}, Case{0.5, 0.5, true}, Case{0, 1080, false}, Case{1920, 0, false},
        Case{-1920, 1080, false}, Case{kNaN, 1080, false}, Case{1920, kInf, false}})
    EXPECT_EQ(project_size_valid(c.w, c.h), c.valid) << c.w << " x " << c.h;
}

// ---- OpenGL loading -----------------------------------------------------------------------------

// A stand-in GLX: a current context chosen by the test, lookups counted, and GL calls recorded.
struct FakeGl {
  void* current = nullptr;
  int lookups = 0;
  std::vector<std::string> looked_up;
  std::vector<std::string> missing;  // names the lookup does not know
  std::vector<std::string> calls;
};
// The GL and GLX entry points are plain function pointers with no argument for user data, so the
// fakes can reach their record only through a global.
FakeGl fake;

void fake_push() {
  fake.calls.push_back("push");
}
void fake_pop() {
  fake.calls.push_back("pop");
}
void fake_color(float r, float g, float b) {
  fake.calls.push_back(fmt::format("color {} {} {}", r, g, b));
}
void fake_begin(unsigned mode) {
  fake.calls.push_back(fmt::format("begin {}", mode));
}
void fake_end() {
  fake.calls.push_back("end");
}
void fake_vertex(float x, float y) {
  fake.calls.push_back(fmt::format("vertex {} {}", x, y));
}

GlProc fake_get_proc_address(const unsigned char* name) {
  const std::string n(reinterpret_cast<const char*>(name));
  // Counted before the missing names are checked, so a failed lookup counts as well.
  ++fake.lookups;
  fake.looked_up.push_back(n);
  for (const auto& m : fake.missing)
    if (m == n) return nullptr;
  // The cast only carries the address. The caller has to cast it back to the function's true
  // signature before calling, so each fake must match the GL function it stands for.
  if (n == "glPushMatrix") return reinterpret_cast<GlProc>(&fake_push);
  if (n == "glPopMatrix") return reinterpret_cast<GlProc>(&fake_pop);
  if (n == "glColor3f") return reinterpret_cast<GlProc>(&fake_color);
  if (n == "glBegin") return reinterpret_cast<GlProc>(&fake_begin);
  if (n == "glEnd") return reinterpret_cast<GlProc>(&fake_end);
  if (n == "glVertex2f") return reinterpret_cast<GlProc>(&fake_vertex);
  return nullptr;
}
void* fake_current_context() {
  return fake.current;
}

class OverlayGl : public ::testing::Test {
 protected:
  // Assigning a new FakeGl clears the counters and also leaves the current context null. A test
  // that needs a context has to set one itself.
  void SetUp() override { fake = FakeGl{}; }
  GlLoader loader{nullptr, &fake_get_proc_address, &fake_current_context};
};

// Gives the bare message of a Failed error, without the prefix that display() adds. Other kinds
// fall back to the full display text, so an unexpected kind shows up readably in the failed
// comparison.
std::string message_of(const ofx::PluginError& e) {
  const auto* failed = std::get_if<ofx::Failed>(&e.kind);
  return failed != nullptr ? failed->message : ofx::display(e);
}

TEST_F(OverlayGl, NoLoaderOrNoCurrentContextIsNoActiveContext) {
  GlState state;
  auto without_loader = ensure_gl_loaded(state, nullptr);
  ASSERT_FALSE(without_loader);
  EXPECT_EQ(message_of(without_loader.error()), "No active OpenGL context.");
  auto without_context = ensure_gl_loaded(state, &loader);
  ASSERT_FALSE(without_context);
  EXPECT_EQ(message_of(without_context.error()), "No active OpenGL context.");
  EXPECT_EQ(ofx::status_for(without_context.error()), kOfxStatFailed);
  // No lookups at all: the context is checked before any name is resolved.
  EXPECT_EQ(fake.lookups, 0);
}

TEST_F(OverlayGl, TableIsLoadedOncePerContextAndReloadedAtEverySwitch) {
  // Only the addresses of these two matter, as two distinct non-null context identities.
  int context_a = 0, context_b = 0;
  GlState state;
  fake.current = &context_a;
  ASSERT_TRUE(ensure_gl_loaded(state, &loader));
  const int per_load = fake.lookups;
  EXPECT_EQ(per_load, 6);
  ASSERT_TRUE(ensure_gl_loaded(state, &loader));
  EXPECT_EQ(fake.lookups, per_load);  // same context: nothing looked up again
  fake.current = &context_b;
  ASSERT_TRUE(ensure_gl_loaded(state, &loader));
  EXPECT_EQ(fake.lookups, 2 * per_load);
  fake.current = &context_a;
  auto table = ensure_gl_loaded(state, &loader);
  ASSERT_TRUE(table);
  // Going back to the first context loads again, because the state holds one table and not one per
  // context. The lookups go 6, 6, 12, 18.
  EXPECT_EQ(fake.lookups, 3 * per_load);
  EXPECT_TRUE((*table)->complete());
  // A context gone in between loads nothing and keeps the table for the next one.
  fake.current = nullptr;
  EXPECT_FALSE(ensure_gl_loaded(state, &loader));
}

TEST_F(OverlayGl, DrawsEachCrosshairAsTwoLinesInsideOneMatrixPush) {
  // Any non-null pointer serves as the current context here.
  fake.current = &fake;
  GlState state;
  auto table = ensure_gl_loaded(state, &loader);
  ASSERT_TRUE(table);
  const std::vector<LightHandle> handles{handle_at(100, 50, 0), handle_at(20.5, -3, 7)};
  ASSERT_TRUE(draw_light_handles(handles, **table));
  // Each arm reaches 10 units from the centre, so the handle at (20.5, -3) spans 10.5 to 30.5
  // across and -13 to 7 upwards. Mode 1 is GL_LINES, which takes the four vertices as two separate
  // lines. The colour is set before each begin, and one push and pop encloses both handles.
  const std::vector<std::string> expected{"push",
                                          "color 0.8 0.2 0.2",
                                          "begin 1",
                                          "vertex 90 50",
                                          "vertex 110 50",
                                          "vertex 100 40",
                                          "vertex 100 60",
                                          "end",
                                          "color 0.45 0.55 0.8",
                                          "begin 1",
                                          "vertex 10.5 -3",
                                          "vertex 30.5 -3",
                                          "vertex 20.5 -13",
                                          "vertex 20.5 7",
                                          "end",
                                          "pop"};
  EXPECT_EQ(fake.calls, expected);
}

TEST_F(OverlayGl, AnUnresolvedEntryFailsTheDrawBeforeAnyCall) {
  fake.current = &fake;
  fake.missing = {"glVertex2f"};
  GlState state;
  auto table = ensure_gl_loaded(state, &loader);
  // Loading succeeds even though a name did not resolve; the gap shows in complete() and turns
  // into an error only when something is drawn.
  ASSERT_TRUE(table);
  EXPECT_FALSE((*table)->complete());
  auto drawn = draw_light_handles(std::vector<LightHandle>{handle_at(1, 2, 0)}, **table);
  ASSERT_FALSE(drawn);
  EXPECT_EQ(message_of(drawn.error()), "gl function was not loaded");
  // The check has to come before the first GL call. Failing halfway would leave a pushed matrix or
  // an open begin behind in the host's context.
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(OverlayGl, NamesWithAnEmbeddedNulAreNotLookedUp) {
  using namespace std::string_view_literals;
  // The sv literal keeps the bytes after the NUL. A C lookup would stop at the NUL and resolve
  // "glBegin", a different name from the one asked for, so the name is refused first.
  EXPECT_EQ(gl_get_proc_address(loader, "glBegin\0glEnd"sv), nullptr);
  EXPECT_EQ(fake.lookups, 0);
  EXPECT_NE(gl_get_proc_address(loader, "glBegin"), nullptr);
  EXPECT_EQ(fake.looked_up, std::vector<std::string>{"glBegin"});
}

// Uses the system's real library and no fake, so the result depends on what is installed. The
// absent name in front shows that a candidate that cannot be opened is passed over.
TEST(OverlayLibGl, OpensTheFirstCandidateWithBothGlxFunctions) {
  // Only the development name present still finds the library.
  const char* const dev_name_only[] = {"libzelvik-absent-gl.so.1", "libGL.so"};
  auto loader = open_gl_loader(dev_name_only);
  ASSERT_TRUE(loader) << "libGL.so (libgl-dev) is expected on this machine";
  EXPECT_NE(loader->get_proc_address, nullptr);
  EXPECT_NE(loader->get_current_context, nullptr);
  // Without a current context the real library answers null, and the draw cannot start.
  GlState state;
  auto table = ensure_gl_loaded(state, &*loader);
  ASSERT_FALSE(table);
  EXPECT_EQ(message_of(table.error()), "No active OpenGL context.");

  // A library without the GLX functions is closed and skipped.
  const char* const no_glx[] = {"libm.so.6", "libzelvik-absent-gl.so"};
  EXPECT_FALSE(open_gl_loader(no_glx));
  // An empty candidate list is a plain failure as well.
  EXPECT_FALSE(open_gl_loader(std::span<const char* const>{}));
}

TEST(OverlayLibGl, TheProcessLoaderIsBuiltOnceAndResolvesEntryPoints) {
  const GlLoader* first = load_libgl();
  ASSERT_NE(first, nullptr);
  // The same address both times shows that later calls reuse the first loader.
  EXPECT_EQ(load_libgl(), first);
  // GLX hands out addresses for any GL name without a context.
  EXPECT_NE(gl_get_proc_address("glVertex2f"), nullptr);
}

}  // namespace
}  // namespace zelvik::ofx_plugin
