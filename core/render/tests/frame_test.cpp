// Whole Legacy frames of a traced lens: properties that hold whatever the shaders do in detail.
#include <array>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/render/color_space.hpp"
#include "core/render/ghost_draw.hpp"
#include "core/render/input_textures.hpp"
#include "core/render/readback.hpp"
#include "core/render/tests/render_fixture.hpp"
#include "core/sim/legacy_runner/runner.hpp"
#include "core/sim/lens/lens_table.hpp"
#include "core/sim/mesh/half_float.hpp"
#include "core/util/thread_pool.hpp"

namespace zelvik::core::test {
namespace {

// Traces a few ghosts through a lens read from a table, draws that geometry and checks the images
// by relations such as symmetry, linearity and additivity instead of stored pictures. The trace is
// made once and shared; the fixture uploads it for each test, a render call draws what was
// uploaded last, and the half-float pixels come back as floats. A test that needs other geometry
// must upload it before it renders. Further tests check where light lands, which GPU objects a
// repeated frame makes, and that pipelines specialised by feature draw the same image as the
// general one.
constexpr std::uint32_t kWidth = 96;
constexpr std::uint32_t kHeight = 64;  // padded to 70: the output window sits centred

// A double Gauss with a round iris and a light on the horizontal axis.
struct TracedFrame {
  LensSystem lens;
  RenderSettings settings;
  // These setups choose what is traced and, passed to render, what is drawn. A test can therefore
  // draw a subset of the traced ghosts without tracing again.
  GhostSetups setups;
  GhostMeshBatch batch;
};

// Lists exactly the given path ids as lens ghosts, without tweaks. The default lists are cleared
// first, and the render count equals the list's length so that none of the ids is cut off.
GhostSetups lens_setups(const std::vector<std::uint64_t>& ids) {
  GhostSetups s;
  s.lens_ghosts.clear();
  s.lens_body_ghosts.clear();
  for (std::uint64_t id : ids) s.lens_ghosts.push_back({id, GhostKind::Lens, std::nullopt});
  s.lens_ghost_render_count = ids.size();
  s.body_ghost_render_count = 0;
  return s;
}

// Reads the lens, fixes the settings, then traces. The tracer takes its inputs from the elements
// and settings, so both must be final before set_trace_inputs; changes made later to a copy of the
// settings affect only the drawing.
TracedFrame traced(const GhostSetups& setups) {
  {
    TracedFrame f;
    const auto table = read_lens_table(ZELVIK_RENDER_TEST_LENS);
    EXPECT_TRUE(table.has_value());
    f.lens = lens_system_from_table(*table).value();
    for (Element& e : f.lens.elements) {
      // A round iris keeps the lens rotationally symmetric, which the mirror test depends on.
      if (auto* iris = std::get_if<Iris>(&e.kind)) iris->roundness = 1.0;
    }
    f.settings.simulation.wavelength_count = 5;
    f.settings.simulation.instance_count = 3;
    f.settings.rendering.legacy.quality.sampling_density = 4;
    f.settings.rendering.legacy.quality.refinement_steps = 1;
    f.settings.sensor_window.format_width_px = kWidth;
    f.settings.sensor_window.format_height_px = kHeight;
    f.settings.light_type = LightType::Light3D;
    f.settings.light_3d = Light3D{60.0f, 0.0f, -1000.0f};
    // With the filter, starburst, glow and blur off, the image is the plain sum of the ghosts. The
    // tests that scale, add and subtract images need that.
    f.settings.image.dark_pixel_filter_enabled = false;
    f.settings.starburst.enabled = false;
    f.settings.glow.enabled = false;
    f.settings.light.blur.reset();
    f.setups = setups;
    GhostTracer tracer;
    EXPECT_TRUE(set_trace_inputs(tracer, f.lens.elements, f.settings).has_value());
    ThreadPool pool(2);
    EXPECT_TRUE(run_ghost_traces(tracer, f.setups, f.batch, pool).has_value());
    return f;
  }
}

// The function-local static is traced on first use and then shared by the tests, so they take
// copies of its settings and setups to change them. Path 0, the direct light, stands first in the
// list; DirectLightIsNeverDrawn erases the first entry on that assumption.
const TracedFrame& traced_frame() {
  static const TracedFrame frame = traced(lens_setups({0, 3, 10, 20, 45, 60}));
  return frame;
}

// The traced frame with each lens ghost's triangles drawn once more as a lens-body ghost of the
// same path id, with barrel coordinates and edge distances that vary over the ghost: the test
// lens has no barrel.
const TracedFrame& traced_frame_with_body_ghosts() {
  static const TracedFrame frame = [] {
    TracedFrame f = traced_frame();
    // The count is taken before the loop because the loop appends to the same vector; without it
    // the new body ranges would be duplicated in turn.
    const std::size_t lens_ranges = f.batch.draw_ranges.size();
    for (std::size_t g = 0; g < lens_ranges; ++g) {
      // A copy, not a reference: the push_back below may reallocate draw_ranges, and the lens
      // ghost's own range must stay as it is.
      GhostDrawRange range = f.batch.draw_ranges[g];
      if (range.path_id == 0) continue;
      // Both starts are read before anything is appended, so they mark where this ghost's new
      // vertices and indices begin.
      const auto base = static_cast<std::uint32_t>(f.batch.vertices.size());
      const auto first = static_cast<std::uint32_t>(f.batch.indices.size());
      for (std::uint32_t i = 0; i < range.index_count; ++i) {
        // Each index gets a vertex of its own, even where the lens ghost shares one between
        // triangles. The barrel values can then differ from corner to corner, and the new indices
        // simply count up from base.
        GhostVertex v = f.batch.vertices[f.batch.indices[range.first_index + i]];
        // Runs from 0 to 1 over seven indices and starts again. At i = 3, t is 0.5, which gives
        // barrel coordinates (0.8, 0.55) and an edge distance of 0.2; at i = 6 the first
        // coordinate reaches 1.3, outside the unit range.
        const float t = float(i % 7) / 6.0f;
        v.barrel_uv = pack_half2(0.3f + t, 0.8f - 0.5f * t);
        v.barrel_edge_distance = float_to_half(0.4f * t);
        f.batch.vertices.push_back(v);
        f.batch.indices.push_back(base + i);
      }
      range.kind = 1;
      range.first_index = first;
      range.barrel_texture_strength = 0.75f;
      range.barrel_edge_fade = 0.25f;
      f.batch.draw_ranges.push_back(range);
      f.setups.lens_body_ghosts.push_back({range.path_id, GhostKind::LensBody, std::nullopt});
    }
    // lens_setups left this count at 0, so without the new value the body ghosts would be listed
    // but not counted for drawing.
    f.setups.body_ghost_render_count = f.setups.lens_body_ghosts.size();
    return f;
  }();
  return frame;
}

// Gives each test a fresh device and pipelines with the barrel texture and the shared trace
// already in place. The device has to exist before the pipelines, and the pipelines before the
// texture and geometry that are stored in them.
class FrameTest : public RenderTest {
 protected:
  void SetUp() override {
    make_device();
    r = render_pipelines_new(device, queue);
    ASSERT_TRUE(create_barrel_texture(r, device, queue, true, nullptr).has_value());
    geometry_buffer_upload(r, device, queue, traced_frame().batch);
  }

  // Draws the geometry last uploaded to r and returns three floats per pixel, row by row from the
  // top. A failed render records a test failure and returns an empty vector, so callers that index
  // the result assert its size first.
  std::vector<float> render(const RenderSettings& settings, const GhostSetups& setups,
                            std::array<float, 2> light = {0.0f, 0.0f}) {
    FrameDrawInputs inputs;
    inputs.light_x = light[0];
    inputs.light_y = light[1];
    inputs.render_settings = &settings;
    inputs.ghost_setups = &setups;
    inputs.lens_system = &lens->lens;
    auto image = read_back_render(r, device, queue, inputs, kWidth, kHeight);
    EXPECT_TRUE(image.has_value()) << (image ? "" : image.error());
    std::vector<float> out;
    if (!image) return out;
    for (std::uint16_t h : image->pixels) out.push_back(half_to_float(h));
    return out;
  }
  // Uses the shared trace's settings and setups even when lens points elsewhere; a test that
  // switches lens must pass its own.
  std::vector<float> render() { return render(traced_frame().settings, traced_frame().setups); }

  // The largest magnitude, so negative components count too. An empty image gives 0, and fmax
  // passes over NaN, which is why finiteness is tested separately.
  static float peak(const std::vector<float>& v) {
    float m = 0.0f;
    for (float x : v) m = std::fmax(m, std::fabs(x));
    return m;
  }
  // Each value within `rel` of the larger of the two, plus a floor of `rel` / 8 of the image's
  // peak: the scene accumulates in half floats, each blend rounding the running sum.
  static void expect_close(const std::vector<float>& a, const std::vector<float>& b, float rel) {
    ASSERT_EQ(a.size(), b.size());
    // With rel = 0.004 and a peak of 10 the floor is 0.005, so two values near 10 may differ by
    // about 0.045 and two near 0 by 0.005.
    const float floor = rel / 8.0f * std::fmax(peak(a), peak(b)) + 1e-7f;
    std::size_t bad = 0, worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const float tol = rel * std::fmax(std::fabs(a[i]), std::fabs(b[i])) + floor;
      // Written as a negated <= so that a NaN on either side counts as off; a plain > would be
      // false for it and let it pass.
      const bool off = !(std::fabs(a[i] - b[i]) <= tol);
      // Despite its name, worst holds the first index that is off: bad++ yields 0 only once.
      if (off && bad++ == 0) worst = i;
    }
    // The streamed values are evaluated only when the check fails, so two empty images never lead
    // to a read of a[0].
    EXPECT_EQ(bad, 0u) << "of " << a.size() << " values; first at " << worst << ": " << a[worst]
                       << " vs " << b[worst];
  }

  RenderPipelines r;
  // Supplies the lens system that render passes on. Pointing it at another frame does not change
  // the uploaded geometry.
  const TracedFrame* lens = &traced_frame();
};

TEST_F(FrameTest, ImageIsFiniteNonEmptyAndMirrorSymmetric) {
  ASSERT_GT(traced_frame().batch.draw_ranges.size(), 2u);
  const std::vector<float> v = render();
  ASSERT_EQ(v.size(), std::size_t(kWidth) * kHeight * 3);
  for (float x : v) ASSERT_TRUE(std::isfinite(x));
  EXPECT_GT(peak(v), 0.0f);
  std::size_t lit = 0;
  // Counts colour values, not pixels: one white pixel adds three.
  for (float x : v) lit += x > 0.0f ? 1 : 0;
  EXPECT_GT(lit, 30u);
  // A light on the horizontal axis of a rotationally symmetric lens: row y mirrors row H-1-y.
  std::vector<float> mirrored(v.size());
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t i = 0; i < kWidth * 3; ++i) {
      // Row 0 takes row 63 and row 1 takes row 62, while columns and channels stay in place. The
      // padding of three rows above and below keeps the centre line in the middle of the output.
      mirrored[y * kWidth * 3 + i] = v[(kHeight - 1 - y) * kWidth * 3 + i];
    }
  }
  double energy = 0, difference = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    energy += std::fabs(v[i]);
    difference += std::fabs(v[i] - mirrored[i]);
  }
  // Each mismatched pair of rows is counted twice, once from either side, so the limit is stricter
  // than 2% of the energy per pair.
  EXPECT_LT(difference, 0.02 * energy);
}

TEST_F(FrameTest, ImageIsLinearInLightStrength) {
  const std::vector<float> one = render();
  RenderSettings brighter = traced_frame().settings;
  // The trace leaves the strength at its default, which has to be 1 for the doubled image to
  // match. The geometry is not uploaded again, so strength acts at drawing time.
  brighter.light.strength = 2.0f;
  const std::vector<float> two = render(brighter, traced_frame().setups);
  std::vector<float> doubled(one);
  for (float& x : doubled) x *= 2.0f;
  expect_close(two, doubled, 4e-3f);
  RenderSettings dark = traced_frame().settings;
  dark.light.strength = -1.0f;  // clamped to nothing
  EXPECT_EQ(peak(render(dark, traced_frame().setups)), 0.0f);
}

TEST_F(FrameTest, WorkingSpacesDifferByTheirColourMatrices) {
  RenderSettings settings = traced_frame().settings;
  settings.working_color_space = WorkingColorSpace::AcesCg;
  const std::vector<float> aces = render(settings, traced_frame().setups);
  settings.working_color_space = WorkingColorSpace::LinearRec709;
  const std::vector<float> rec709 = render(settings, traced_frame().setups);
  const Matrix3& q = rgb_to_xyz_matrix(WorkingColorSpace::AcesCg);
  const Matrix3& m = xyz_to_rgb_matrix(WorkingColorSpace::LinearRec709);
  std::vector<float> converted(aces.size());
  // Takes each pixel from ACEScg to XYZ and on to linear Rec.709, the matrix rows multiplying the
  // colour as a column. A colour outside Rec.709 can come out negative, which expect_close handles
  // by comparing magnitudes.
  for (std::size_t p = 0; p < aces.size(); p += 3) {
    float xyz[3];
    for (int i = 0; i < 3; ++i)
      xyz[i] = q[i][0] * aces[p] + q[i][1] * aces[p + 1] + q[i][2] * aces[p + 2];
    for (int i = 0; i < 3; ++i)
      converted[p + i] = m[i][0] * xyz[0] + m[i][1] * xyz[1] + m[i][2] * xyz[2];
  }
  expect_close(rec709, converted, 8e-3f);
}

TEST_F(FrameTest, DirectLightIsNeverDrawn) {
  const GhostSetups expanded =
      expand_ghost_setups(traced_frame().setups, std::nullopt, GhostVisibilityFilter::None);
  const std::vector<float> with_direct = render(traced_frame().settings, expanded);
  GhostSetups without = traced_frame().setups;
  without.lens_ghosts.erase(without.lens_ghosts.begin());  // path 0
  // The count follows the erased entry; left alone it would exceed the list by one.
  without.lens_ghost_render_count -= 1;
  // Exact equality, without tolerance: a skipped ghost must not touch the image at all, not even
  // through rounding.
  EXPECT_EQ(with_direct, render(traced_frame().settings, without));
  const GhostSetups direct_only =
      expand_ghost_setups(lens_setups({0}), std::nullopt, GhostVisibilityFilter::None);
  EXPECT_EQ(peak(render(traced_frame().settings, direct_only)), 0.0f);
}

// A ghost's point on the sensor is drawn where the pinhole fit puts the image of that point: u
// runs against the sensor's x from the left, v with the sensor's y from the top. So a light placed
// at (u, v) has its direct image under its own starburst, and each ghost lies on its true side.
TEST_F(FrameTest, SensorPointsAreDrawnAtTheirImagePositions) {
  const RenderSettings& settings = traced_frame().settings;
  const SensorWindow& window = settings.sensor_window;
  const float w = window.width_mm;
  // The window's height follows from the image's proportions, here 64/96 of its width, times the
  // height scale.
  const float h = window.width_mm * float(kHeight) / float(kWidth) * window.height_scale;
  const GhostSetups setups = lens_setups({3});
  struct Case {
    float u, v;
  };
  for (const Case c : {Case{0.25f, 0.2f}, Case{0.75f, 0.3f}, Case{0.2f, 0.8f}, Case{0.7f, 0.75f}}) {
    SCOPED_TRACE(::testing::Message() << "u " << c.u << " v " << c.v);
    // Inverts the image mapping. For u = 0.25 the point lies a quarter of the width to the
    // positive side of the window's centre, since u runs against x; for v = 0.2 it lies 0.3 of the
    // height to the negative side.
    const float sx = window.offset_x_mm - w / 2 + (1.0f - c.u) * w;
    const float sy = window.offset_y_mm - h / 2 + c.v * h;
    // A small bright square around the sensor point, as one lens ghost of two triangles.
    GhostMeshBatch batch;
    const float e = 0.6f;  // millimetres: a pixel and a half
    // Packs three half floats into 64 bits with the first in the lowest 16; the top 16 bits stay
    // zero.
    const std::uint64_t xyz = std::uint64_t(float_to_half(50.0f)) |
                              std::uint64_t(float_to_half(50.0f)) << 16 |
                              std::uint64_t(float_to_half(50.0f)) << 32;
    // Two triangles with the same winding that share the diagonal from (-e, -e) to (e, e), written
    // as six separate vertices.
    for (const auto& [dx, dy] :
         {std::array<float, 2>{-e, -e}, {e, -e}, {e, e}, {-e, -e}, {e, e}, {-e, e}}) {
      GhostVertex v;
      v.position = v.previous_position = pack_half2(sx + dx, sy + dy);
      v.color = v.previous_color = xyz;
      v.band = 1;
      batch.indices.push_back(std::uint32_t(batch.vertices.size()));
      batch.vertices.push_back(v);
    }
    GhostDrawRange range;
    // Has to match the id given to lens_setups above, as a range is drawn for the setup with its
    // path id.
    range.path_id = 3;
    range.index_count = 6;
    batch.draw_ranges.push_back(range);
    geometry_buffer_upload(r, device, queue, batch);
    const std::vector<float> image = render(settings, setups);
    ASSERT_EQ(image.size(), std::size_t(kWidth) * kHeight * 3);
    // The centre of the drawn light, in pixels from the top-left corner.
    double sum = 0, mx = 0, my = 0;
    for (std::size_t p = 0; p < std::size_t(kWidth) * kHeight; ++p) {
      // Green serves as the weight. Negative values are cut to 0, as they would push the weighted
      // mean away from the light.
      const double g = std::fmax(image[p * 3 + 1], 0.0f);
      sum += g;
      // The half moves from pixel index to pixel centre. For u = 0.25 and v = 0.2 the mean should
      // come out near column 24 and row 12.8.
      mx += g * (double(p % kWidth) + 0.5);
      my += g * (double(p / kWidth) + 0.5);
    }
    ASSERT_GT(sum, 0.0);
    EXPECT_NEAR(mx / sum, c.u * kWidth, 0.5);
    EXPECT_NEAR(my / sum, c.v * kHeight, 0.5);
  }
}

// Relies on ghosts being added to the image: switching one off must equal the base minus that
// ghost drawn alone, and doubling it the base plus it. All the images come from the same upload,
// so only the setups differ.
TEST_F(FrameTest, GhostTweaksSwitchOffAndScaleOneGhost) {
  // The first ghost that produced geometry, other than the direct light.
  std::uint64_t id = 0;
  for (const GhostDrawRange& range : traced_frame().batch.draw_ranges) {
    if (range.path_id != 0) {
      id = range.path_id;
      break;
    }
  }
  ASSERT_NE(id, 0u);
  GhostSetups setups = lens_setups({3, 10, 20, 45, 60});
  const std::vector<float> base = render(traced_frame().settings, setups);
  for (GhostSetup& s : setups.lens_ghosts) {
    if (s.path_id == id) s.tweaks = GhostTweaks{false, 1, 1, 1, 1, 0, 0};
  }
  const std::vector<float> off = render(traced_frame().settings, setups);
  for (GhostSetup& s : setups.lens_ghosts) {
    // Replaces the tweaks of the previous step completely, so the ghost is on again and only its
    // strength differs from the base.
    if (s.path_id == id) s.tweaks = GhostTweaks{true, 2, 1, 1, 1, 0, 0};
  }
  const std::vector<float> doubled = render(traced_frame().settings, setups);
  const std::vector<float> alone = render(traced_frame().settings, lens_setups({id}));
  ASSERT_GT(peak(alone), 0.0f);
  std::vector<float> expected_off(base), expected_doubled(base);
  for (std::size_t i = 0; i < base.size(); ++i) {
    expected_off[i] -= alone[i];
    expected_doubled[i] += alone[i];
  }
  // A wider tolerance than for plain scaling, because subtracting one rounded image from another
  // keeps the rounding error of the larger sums.
  expect_close(off, expected_off, 0.02f);
  expect_close(doubled, expected_doubled, 0.02f);
}

// Where the green channel of `with` rises most above `without`, as (column, row from the top).
// What half-float rounding of the two images can add on bright ghosts does not count.
std::array<double, 2> brightest_addition(const std::vector<float>& with,
                                         const std::vector<float>& without) {
  std::size_t best = 0;
  float most = 0.0f;
  for (std::size_t p = 0; p < std::size_t(kWidth) * kHeight; ++p) {
    const float a = with[p * 3 + 1], b = without[p * 3 + 1];
    // Takes off 1/1024 of the larger value, about one step of a half float. Near 1024 the images
    // must therefore differ by more than 1 before the pixel counts.
    const float added = a - b - std::ldexp(std::fmax(std::fabs(a), std::fabs(b)), -10);
    // The strict comparison keeps the first of equal maxima. If nothing rises above the rounding,
    // the result is (0, 0) and the check after the loop fails.
    if (added > most) {
      most = added;
      best = p;
    }
  }
  EXPECT_GT(most, 0.0f);
  // Splits the pixel index into whole column and row: 3676 gives column 28 and row 38, the pixel
  // that holds a light at (28.8, 38.4).
  return {double(best % kWidth), double(best / kWidth)};
}

TEST_F(FrameTest, StarburstAndGlowAreAddedAroundTheLight) {
  // The light position and the rows of the image both run from the top left.
  const std::array<float, 2> light{0.3f, 0.6f};
  const double column = 0.3 * kWidth, row = 0.6 * kHeight;
  // Drawn with the same light position as the frames below, so the switches are the only
  // difference.
  const std::vector<float> plain = render(traced_frame().settings, traced_frame().setups, light);
  struct Case {
    bool starburst, glow;
  };
  for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(::testing::Message() << "starburst " << c.starburst << " glow " << c.glow);
    RenderSettings settings = traced_frame().settings;
    settings.starburst.enabled = c.starburst;
    settings.starburst.fft_size = 64;
    settings.starburst.imperfections.strength = 0.0f;
    settings.glow.enabled = c.glow;
    settings.glow.brightness = 20.0f;  // well above the ghosts it lands on
    settings.starburst.brightness = 20.0f;
    const std::vector<float> lit = render(settings, traced_frame().setups, light);
    ASSERT_EQ(lit.size(), plain.size());
    EXPECT_NE(lit, plain);
    for (float x : lit) ASSERT_TRUE(std::isfinite(x));
    const auto at = brightest_addition(lit, plain);
    // The result is a whole pixel index while the light lies between pixels, so up to one pixel of
    // this margin goes to the index alone.
    EXPECT_NEAR(at[0], column, 1.5);
    EXPECT_NEAR(at[1], row, 1.5);
  }
  // A light behind the lens gets neither.
  RenderSettings both = traced_frame().settings;
  both.starburst.enabled = true;
  both.starburst.fft_size = 64;
  both.glow.enabled = true;
  // Filled by hand because the render helper has no parameter for light_in_front.
  FrameDrawInputs behind;
  behind.render_settings = &both;
  behind.ghost_setups = &traced_frame().setups;
  behind.lens_system = &traced_frame().lens;
  behind.light_x = light[0];
  behind.light_y = light[1];
  behind.light_in_front = false;
  auto image = read_back_render(r, device, queue, behind, kWidth, kHeight);
  ASSERT_TRUE(image.has_value()) << image.error();
  std::vector<float> unlit;
  for (std::uint16_t h : image->pixels) unlit.push_back(half_to_float(h));
  // Exact equality: the ghosts are still drawn, and the enabled effects must leave no trace on
  // them.
  EXPECT_EQ(unlit, plain);
}

TEST_F(FrameTest, SteadyFramesAllocateNoBuffersOrTargets) {
  // Two frames with an upload between them let the targets and buffers be created and reach their
  // size before the counters are read.
  render();
  geometry_buffer_upload(r, device, queue, traced_frame().batch);
  render();
  const gpu::ObjectCounters before = device.object_counters();
  // The upload belongs to the measured span, so together with the frame it may cost one readback
  // buffer and one submission.
  geometry_buffer_upload(r, device, queue, traced_frame().batch);
  render();
  const gpu::ObjectCounters after = device.object_counters();
  EXPECT_EQ(after.textures, before.textures);
  // Only the readback buffer of the frame itself.
  EXPECT_EQ(after.buffers, before.buffers + 1);
  EXPECT_EQ(after.submissions, before.submissions + 1);
}

// A 4x4 RGBA binary16 pattern from 0.25 to 1, so that every lookup changes the light.
TextureSource pattern_texture(std::string name) {
  // The first and third channels rise from 0.25 to 1 while the second falls from 1 to 0.25, so a
  // lookup changes colour as well as brightness. The alpha stays 1.
  std::vector<float> values;
  for (int i = 0; i < 16; ++i) {
    const float v = 0.25f + 0.05f * float(i);
    values.insert(values.end(), {v, 1.25f - v, v, 1.0f});
  }
  TextureSource source;
  // Two bytes per half float: 16 texels of four channels take 128 bytes.
  source.owned.resize(values.size() * 2);
  const std::vector<std::uint16_t> halves = convert_to_half_floats(values);
  std::memcpy(source.owned.data(), halves.data(), source.owned.size());
  source.bytes = source.owned;
  source.name = std::move(name);
  source.width = 4;
  source.height = 4;
  source.mapping = {0.8f, 1.1f, 0.05f, -0.02f};
  return source;
}

// In the key, i is the number of iris crossings, capped at 3, with a t if the iris is textured; d
// is the dirt map; b is 0 without a barrel, 1 with one and 2 with a textured one. Seven crossings
// and an untextured barrel thus give i3_d0_b1.
TEST(GhostDrawFeatures, KeysNameEachFeatureSet) {
  struct Case {
    GhostDrawFeatures features;
    const char* key;
  };
  const Case cases[] = {
      {{0, false, false, false, false}, "i0_d0_b0"},
      {{0, true, true, false, true}, "i0_d1_b0"},  // a texture without its feature counts not
      {{2, true, false, false, false}, "i2t_d0_b0"},
      {{7, false, false, true, false}, "i3_d0_b1"},
      {{1, true, true, true, true}, "i1t_d1_b2"},
  };
  for (const Case& c : cases) EXPECT_EQ(ghost_draw_feature_key(c.features), c.key);

  GhostDrawRecord body;
  body.kind = static_cast<std::uint8_t>(GhostKind::LensBody);
  body.iris_crossings = 5;
  const std::uint32_t all = kTextureFlagDirtMap | kTextureFlagIris | kTextureFlagBarrel;
  // Five crossings are capped to 3 here already. With the second argument false they count as 0,
  // while the texture flags are kept.
  EXPECT_EQ(ghost_draw_features(body, true, all), (GhostDrawFeatures{3, true, true, true, true}));
  EXPECT_EQ(ghost_draw_features(body, false, all), (GhostDrawFeatures{0, false, true, true, true}));
  GhostDrawRecord lens_ghost;
  lens_ghost.iris_crossings = 1;
  // The barrel flag is set, yet both barrel features stay false because the record is not a
  // lens-body ghost.
  EXPECT_EQ(ghost_draw_features(lens_ghost, true, kTextureFlagBarrel),
            (GhostDrawFeatures{1, false, false, false, false}));
}

TEST_F(FrameTest, FeatureVariantsDrawTheImageOfTheAllFeaturesPipeline) {
  // The body ghosts exist only in this frame, so both the lens pointer and the uploaded geometry
  // have to be switched before the draw records are read.
  lens = &traced_frame_with_body_ghosts();
  geometry_buffer_upload(r, device, queue, lens->batch);
  std::set<std::uint32_t> crossings;
  bool body = false;
  for (const GhostDrawRecord& record : r.ghost_draw_records) {
    // The direct light is skipped because it is never drawn and would otherwise add a crossing
    // count that needs no pipeline.
    if (record.path_id == 0 && record.kind == 0) continue;
    crossings.insert(record.iris_crossings);
    body = body || record.kind == static_cast<std::uint8_t>(GhostKind::LensBody);
  }
  // Ghosts with a single crossing count could share one variant, and the comparison below would
  // then prove little.
  ASSERT_GE(crossings.size(), 2u);
  ASSERT_TRUE(body);
  // The order matters: variants made without textures stay in r, and the textured pass must add
  // only new keys to them.
  for (const bool textures : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "textures " << textures);
    if (textures) {
      ASSERT_TRUE(
          upload_texture(r, kDirtMapSlot, device, queue, pattern_texture("dirt")).has_value());
      ASSERT_TRUE(upload_texture(r, kIrisSlot, device, queue, pattern_texture("iris")).has_value());
      ASSERT_TRUE(create_barrel_texture(r, device, queue, true, nullptr).has_value());
    } else {
      // SetUp created a barrel texture, so the untextured pass has to remove it first.
      clear_input_texture(r, kBarrelSlot, device, queue);
    }
    // Draws the reference with the all-features pipeline, before the variants are switched on for
    // the same scene.
    r.ghost_draw_variants_on = false;
    const std::vector<float> reference = render(lens->settings, lens->setups);
    ASSERT_GT(peak(reference), 0.0f);
    r.ghost_draw_variants_on = true;
    const std::size_t kept = r.ghost_draw_variants.size();
    // Tracing covers only the variant frame, so the pipelines found in the trace are the ones this
    // frame made.
    device.set_tracing(true);
    const std::vector<float> variants = render(lens->settings, lens->setups);
    std::set<std::string> made;
    for (const gpu::TraceEvent& e : device.take_trace()) {
      if (e.kind == gpu::TraceKind::CreateRenderPipeline) made.insert(e.label);
    }
    device.set_tracing(false);
    expect_close(variants, reference, 1e-3f);
    // Several variants, each named by its feature key and made once, on first use.
    EXPECT_GE(made.size(), 3u);
    // Also shows that the frame makes no pipeline of another sort.
    for (const std::string& label : made)
      EXPECT_TRUE(label.starts_with("zelvik:ghost_draw:i")) << label;
    EXPECT_EQ(r.ghost_draw_variants.size(), kept + made.size());
    // A second frame makes none and draws the same image.
    device.set_tracing(true);
    // The same variants on the same geometry must repeat bit for bit, unlike the comparison with
    // the reference, which allows for rounding.
    EXPECT_EQ(render(lens->settings, lens->setups), variants);
    std::size_t again = 0;
    for (const gpu::TraceEvent& e : device.take_trace())
      again += e.kind == gpu::TraceKind::CreateRenderPipeline;
    device.set_tracing(false);
    EXPECT_EQ(again, 0u);
  }
  // These keys can only come from the textured pass: the t needs the iris texture and b2 the
  // barrel texture. The alternatives leave open how many times the traced ghosts cross the iris.
  EXPECT_TRUE(r.ghost_draw_variants.contains("i1t_d1_b0") ||
              r.ghost_draw_variants.contains("i2t_d1_b0"));
  EXPECT_TRUE(r.ghost_draw_variants.contains("i0_d1_b2") ||
              r.ghost_draw_variants.contains("i1t_d1_b2") ||
              r.ghost_draw_variants.contains("i2t_d1_b2"));
}

}  // namespace
}  // namespace zelvik::core::test
