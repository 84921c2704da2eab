// Both engines held to the Monte Carlo reference on a small frame: a ghost of a small singlet,
// far out of focus, has the reference's light and outline in either engine.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assets/presets/builtin_preset.hpp"
#include "core/model/container.hpp"
#include "core/render/tests/render_fixture.hpp"
#include "core/sim/tests/fixtures.hpp"
#include "core/sim/tracer/ghost_tracer.hpp"
#include "core/util/thread_pool.hpp"
#include "tools/ghost-reference/engine_frames.hpp"
#include "tools/ghost-reference/ghost_reference.hpp"
#include "tools/ghost-reference/image_measures.hpp"

namespace zelvik::tools {
namespace {

using namespace zelvik::core;
using core::test::sphere;

class EngineFidelityTest : public core::test::RenderTest {};

// The built-in preset's ghost of path `path_id`, as the frame renders it, with `tracer` set for
// `settings`; nothing where the preset does not render it.
std::optional<GhostSetup> preset_ghost(const Preset& preset, const RenderSettings& settings,
                                       GhostTracer& tracer, std::uint64_t path_id) {
  if (!set_trace_inputs(tracer, preset.lens_system.elements, settings)) return std::nullopt;
  GhostSetups stored = preset.ghost_setups;
  if (auto resolved = resolve_ghost_setups(tracer, stored)) stored = *resolved;
  auto expanded = render_ghost_setups(tracer, stored, std::nullopt, GhostVisibilityFilter::None);
  if (!expanded) return std::nullopt;
  for (const GhostSetup& g : expanded->lens_ghosts) {
    if (g.path_id == path_id) return g;
  }
  return std::nullopt;
}

// The built-in preset, as the bundle ships it.
std::expected<Preset, std::string> builtin_preset() {
  const auto container = assets::builtin_preset_container();
  auto preset =
      read_preset_container(std::vector<std::uint8_t>(container.begin(), container.end()));
  if (!preset) return std::unexpected("the built-in preset does not read");
  return std::move(*preset);
}

// The reference's options at `rays_per_pixel` rays a lit pixel, and at least 65 536 rays a ghost.
ReferenceOptions reference_options(double rays_per_pixel) {
  ReferenceOptions options;
  options.rays_per_pixel = rays_per_pixel;
  options.min_rays = 1u << 16;
  return options;
}

// The built-in preset with the light where the plug-in's light position (0.3, 0.7) puts it and,
// for a `width` other than 0, the format of a `width` x `height` frame, as the plug-in gives it.
Preset with_light_low_left(Preset p, std::uint32_t width, std::uint32_t height) {
  RenderSettings& s = p.render_settings;
  s.light_type = LightType::ScreenSpaceLight;
  s.screen_light.x = 0.3f;
  s.screen_light.y = 0.3f;  // 0.7 from the bottom
  if (width == 0) return p;
  SensorWindow& window = s.sensor_window;
  window.format_width_px = width;
  window.format_height_px = height;
  const float height_mm = window.width_mm * window.height_scale * float(height) / float(width);
  for (Element& element : p.lens_system.elements) {
    if (auto* sensor = std::get_if<SensorElement>(&element.kind)) {
      sensor->effective_width_mm = window.width_mm;
      sensor->effective_height_mm = height_mm;
      element.offset_x_mm = window.offset_x_mm;
      element.offset_y_mm = window.offset_y_mm;
    }
  }
  return p;
}

// The built-in preset's ghost of path `path_id` alone, as the frame renders it, and its Monte
// Carlo reference on a `width` x `height` frame.
struct PresetGhostAlone {
  GhostSetups setups;
  ReferenceFrame reference;
};

std::expected<PresetGhostAlone, std::string> preset_ghost_alone(
    const Preset& preset, const RenderSettings& settings, std::uint64_t path_id,
    std::uint32_t width, std::uint32_t height, const ReferenceOptions& options, ThreadPool& pool) {
  GhostTracer tracer;
  const std::optional<GhostSetup> ghost = preset_ghost(preset, settings, tracer, path_id);
  if (!ghost) return std::unexpected("the preset renders no ghost " + std::to_string(path_id));
  PresetGhostAlone alone{only_ghost(*ghost), {}};
  auto reference = render_ghost_reference(tracer, preset.lens_system.elements, alone.setups, width,
                                          height, options, pool);
  if (!reference) return std::unexpected(reference.error());
  alone.reference = std::move(*reference);
  return alone;
}

TEST_F(EngineFidelityTest, SingletGhostHasTheReferencesLightAndOutline) {
  Element iris;
  iris.default_separation_mm = 30.0;
  iris.kind = Iris{6, 20.0, 0.0, 1.0, 1.0};
  iris.material_after = Air{};
  Element sensor;
  sensor.kind = SensorElement{36.0, 24.0};
  sensor.material_after = Air{};
  LensSystem lens;
  lens.elements = {sphere(50.0, 2.0, 4.0, RefractiveIndex{1.5}), sphere(-50.0, 4.0, 2.0, Air{}),
                   iris, sensor};
  constexpr std::uint32_t kW = 128, kH = 86;
  RenderSettings settings;
  settings.simulation.wavelength_count = 5;
  settings.sensor_window.format_width_px = kW;
  settings.sensor_window.format_height_px = kH;
  settings.light_type = LightType::Light3D;
  settings.light_3d = Light3D{0.0f, 0.0f, -1.0e6f};
  settings = ghost_term_settings(settings);
  GhostTracer tracer;
  ASSERT_TRUE(set_trace_inputs(tracer, lens.elements, settings).has_value());
  // The ghost reflected at the back face, then at the front one.
  std::optional<std::uint64_t> ghost;
  for (std::uint64_t id = 0; id < tracer.lens_paths->size() && !ghost; ++id) {
    std::vector<std::uint64_t> reflections;
    for (const PathEvent& e : (*tracer.lens_paths)[id].events) {
      if (e.kind == PathEventKind::Reflect) reflections.push_back(e.surface_index);
    }
    if (reflections == std::vector<std::uint64_t>{1, 0}) ghost = id;
  }
  ASSERT_TRUE(ghost.has_value());
  make_device();
  auto renderer = engine_renderer(device, queue, lens.elements, settings);
  ASSERT_TRUE(renderer.has_value()) << renderer.error();
  ThreadPool pool(2);
  const GhostSetups alone = only_ghost({*ghost, GhostKind::Lens, std::nullopt});
  auto reference =
      render_ghost_reference(tracer, lens.elements, alone, kW, kH, ReferenceOptions{}, pool);
  ASSERT_TRUE(reference.has_value()) << reference.error();
  for (const Engine engine : {Engine::Legacy, Engine::Standard}) {
    SCOPED_TRACE(engine_name(engine));
    auto frame = render_engine_frame(engine, *renderer, lens, alone, kW, kH);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    const GhostMeasures m = measure_against(reference->image, *frame);
    EXPECT_NEAR(m.energy_ratio, 1.0, 0.03);
    EXPECT_GT(m.outline.overlap, 0.95);
    EXPECT_LE(m.outline.worst_distance, 1.5);
    EXPECT_GT(m.ssim, 0.85);
  }
}

// The violet pair of discs beside the light in the built-in preset (two ghosts, each drawn
// alone): both engines must give the reference's light, outline and rim. Their light comes
// through a small part of the aperture: a start grid over the whole sample square gave Legacy a
// few cells, a faceted blob with its light misplaced. Their coatings reflect ten times more at the
// spectrum's ends than in its middle: with each wavelength interval's light spread linearly from
// its two ends' both engines drew about 13 % less light than the reference at the preset's 6
// wavelengths (4 % at 12).
TEST_F(EngineFidelityTest, BuiltInPresetsDiscsHaveTheReferencesLightAndOutline) {
  auto preset = builtin_preset();
  ASSERT_TRUE(preset.has_value());
  constexpr std::uint32_t kW = 240, kH = 135;
  make_device();
  ThreadPool pool(2);
  ReferenceOptions options = reference_options(40.0);
  struct Case {
    std::uint64_t path_id;
    std::uint64_t wavelengths;  // 0: the preset's
    Engine engine;
    double energy_tolerance;  // against the reference
    double min_overlap, min_ssim;
  };
  // Legacy's meshes keep about 1.5 % less light than the reference at any wavelength count.
  for (const Case c : {Case{71, 0, Engine::Legacy, 0.03, 0.94, 0.94},
                       Case{73, 0, Engine::Legacy, 0.03, 0.97, 0.915},
                       Case{71, 24, Engine::Legacy, 0.03, 0.94, 0.94},
                       Case{71, 0, Engine::Standard, 0.02, 0.97, 0.97},
                       Case{73, 0, Engine::Standard, 0.02, 0.97, 0.95}}) {
    SCOPED_TRACE(::testing::Message() << engine_name(c.engine) << ", ghost " << c.path_id << ", "
                                      << c.wavelengths << " wavelengths");
    RenderSettings settings = ghost_term_settings(preset->render_settings);
    if (c.wavelengths != 0) settings.simulation.wavelength_count = c.wavelengths;
    auto ghost = preset_ghost_alone(*preset, settings, c.path_id, kW, kH, options, pool);
    ASSERT_TRUE(ghost.has_value()) << ghost.error();
    const GhostSetups& alone = ghost->setups;
    const ReferenceImage& reference = ghost->reference.image;
    auto renderer = engine_renderer(device, queue, preset->lens_system.elements, settings);
    ASSERT_TRUE(renderer.has_value()) << renderer.error();
    auto frame = render_engine_frame(c.engine, *renderer, preset->lens_system, alone, kW, kH);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    const GhostMeasures m = measure_against(reference, *frame);
    const double peak = footprint(reference, 0.1).peak;
    std::printf(
        "%s, ghost %llu, %llu wavelengths: energy %.3f overlap %.3f worst %.1f px rim %.2f x "
        "%.1f px (ref %.2f x %.1f px) ssim %.3f negative %zu (%.3g, ref %.3g, peak %.3g)\n",
        engine_name(c.engine), static_cast<unsigned long long>(c.path_id),
        static_cast<unsigned long long>(settings.simulation.wavelength_count), m.energy_ratio,
        m.outline.overlap, m.outline.worst_distance, m.rim.height, m.rim.width,
        m.reference_rim.height, m.reference_rim.width, m.ssim, m.negative.pixels, m.negative.lowest,
        negatives(reference).lowest, peak);
    EXPECT_NEAR(m.energy_ratio, 1.0, c.energy_tolerance);
    EXPECT_GT(m.outline.overlap, c.min_overlap);
    EXPECT_LE(m.outline.worst_distance, 1.0);
    // As bright a rim as the reference's, as wide where both have one.
    EXPECT_NEAR(m.rim.height, m.reference_rim.height, 0.15);
    if (m.rim.width > 0.0 && m.reference_rim.width > 0.0) {
      EXPECT_LE(std::abs(m.rim.width - m.reference_rim.width), 1.0);
    }
    EXPECT_GT(m.ssim, c.min_ssim);
    // Violet light has a negative working-space channel in the reference too; none much darker.
    // Legacy draws each interval's ends at their own meshes' facets, where the violet end's light
    // gathers in spots of a pixel (down to 1.2 % of the reference's peak below zero).
    EXPECT_GE(m.negative.lowest,
              negatives(reference).lowest - (c.engine == Engine::Legacy ? 0.015 : 0.005) * peak);
  }
}

// The built-in preset's ghosts whose outline is a lens face's rim cutting the beam, each drawn
// alone at the preset's own settings and with the additional refinement: the cells that hold the
// outline draw their lit part, bounded where the CPU's rays' margins at the rim place the light's
// end on their sides, in red and green within 1 % of the reference's light. At the preset's
// settings the cells' unlit corners move onto the edge and the grid's triangles draw the lit
// part; with the refinement the trace draws the lit part of each cell triangle itself. Drawn as
// whole cells only where all their corners are lit, the outline is stairs up to 11 pixels inside
// the reference's and these ghosts lose 2-10 % of their light (at this size: 2 0.944, 15 0.936,
// 17 0.940, 32 0.963, 38 0.913, 40 0.902, 48 0.971, 89 0.980).
// Legacy draws the same ghosts with each channel within 2 % of the reference's light and the
// three within 1.5 % of one another: its outline vertices on a cell's side at both ends of a band
// move from one end's place to the other's. Drawn with the second end's outline alone, a cell lit
// at the second end only took the first end's light too and one lit at the first end only was
// left out: red up to 2.4 % too bright and blue up to 5 % too dark (at this size 2 0.958, 15
// 0.970, 17 0.972, 32 red 1.024, 38 0.953, 40 0.948).
TEST_F(EngineFidelityTest, BuiltInPresetsGhostsCutByALensRimKeepTheirLight) {
  auto preset = builtin_preset();
  ASSERT_TRUE(preset.has_value());
  constexpr std::uint32_t kW = 240, kH = 135;
  make_device();
  ThreadPool pool(2);
  ReferenceOptions options = reference_options(40.0);
  const RenderSettings settings = ghost_term_settings(preset->render_settings);
  RenderSettings refined_settings = settings;
  refined_settings.rendering.standard.additional_refinement = true;
  auto own = engine_renderer(device, queue, preset->lens_system.elements, settings);
  ASSERT_TRUE(own.has_value()) << own.error();
  auto refined = engine_renderer(device, queue, preset->lens_system.elements, refined_settings);
  ASSERT_TRUE(refined.has_value()) << refined.error();
  struct Case {
    std::uint64_t path_id;
    double worst_px;  // the outlines' worst distance
    double energy;    // the light's tolerance: the large discs' within 2 %
  };
  for (const Case c :
       {Case{2, 1.0, 0.02}, Case{15, 1.5, 0.025}, Case{17, 1.5, 0.025}, Case{32, 1.0, 0.025},
        Case{38, 1.0, 0.02}, Case{40, 1.0, 0.02}, Case{48, 1.0, 0.025}, Case{89, 1.0, 0.025}}) {
    auto ghost = preset_ghost_alone(*preset, settings, c.path_id, kW, kH, options, pool);
    ASSERT_TRUE(ghost.has_value()) << ghost.error();
    const ReferenceImage& reference = ghost->reference.image;
    for (const bool refinement : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << "ghost " << c.path_id << (refinement ? ", refined" : ", preset's settings"));
      auto frame = render_engine_frame(Engine::Standard, refinement ? *refined : *own,
                                       preset->lens_system, ghost->setups, kW, kH);
      ASSERT_TRUE(frame.has_value()) << frame.error();
      const GhostMeasures m = measure_against(reference, *frame);
      std::printf(
          "ghost %llu%s: energy %.3f (rgb %.3f %.3f %.3f) overlap %.3f worst %.1f px noise "
          "%.4f (ref %.4f)\n",
          static_cast<unsigned long long>(c.path_id), refinement ? " refined" : "", m.energy_ratio,
          m.channel_ratio[0], m.channel_ratio[1], m.channel_ratio[2], m.outline.overlap,
          m.outline.worst_distance, m.noise, m.reference_noise);
      EXPECT_NEAR(m.energy_ratio, 1.0, c.energy);
      // Red and green within 1 %, blue within 2.5 %: the rims move most between the short-wave
      // samples, and with each end's light of a cell's lit part spread over the mean of both
      // ends' areas (its colour moved from the end where the part is small to the other) the
      // blue came out 2.4-2.9 % short. The rest of it lies in cells the rim passes whole between
      // two samples, which draw nothing at that band.
      EXPECT_NEAR(m.channel_ratio[0], 1.0, 0.012);
      EXPECT_NEAR(m.channel_ratio[1], 1.0, 0.012);
      EXPECT_NEAR(m.channel_ratio[2], 1.0, 0.025);
      EXPECT_GT(m.outline.overlap, 0.99);
      EXPECT_LE(m.outline.worst_distance, c.worst_px);
      EXPECT_LE(m.noise, m.reference_noise);
      EXPECT_GE(m.negative.lowest, negatives(reference).lowest);
    }
    SCOPED_TRACE(::testing::Message() << "ghost " << c.path_id << ", Legacy");
    auto legacy =
        render_engine_frame(Engine::Legacy, *own, preset->lens_system, ghost->setups, kW, kH);
    ASSERT_TRUE(legacy.has_value()) << legacy.error();
    const GhostMeasures m = measure_against(reference, *legacy);
    std::printf("ghost %llu Legacy: energy %.3f (rgb %.3f %.3f %.3f) overlap %.3f worst %.1f px\n",
                static_cast<unsigned long long>(c.path_id), m.energy_ratio, m.channel_ratio[0],
                m.channel_ratio[1], m.channel_ratio[2], m.outline.overlap,
                m.outline.worst_distance);
    EXPECT_NEAR(m.energy_ratio, 1.0, 0.015);
    const auto [low, high] =
        std::minmax({m.channel_ratio[0], m.channel_ratio[1], m.channel_ratio[2]});
    EXPECT_GE(low, 0.98);
    EXPECT_LE(high, 1.02);
    EXPECT_LE(high - low, 0.015);
    EXPECT_GT(m.outline.overlap, 0.985);
    EXPECT_LE(m.outline.worst_distance, 1.5);
    EXPECT_LE(m.noise, m.reference_noise);
  }
}

// The ghost whose focus lies beside the light in the built-in preset, drawn alone: its size and
// shape change fast across the violet end of the spectrum, and a straight sweep of its mesh
// between two traced wavelengths drew a sharp-edged polygon with spikes round a misplaced focus.
// It must have the reference's outline and look, with no more high-frequency noise.
TEST_F(EngineFidelityTest, BuiltInPresetsFocusBesideTheLightHasTheReferencesShape) {
  auto preset = builtin_preset();
  ASSERT_TRUE(preset.has_value());
  // On a smaller frame the focus covers a few pixels and the measures see little else.
  constexpr std::uint32_t kW = 480, kH = 270;
  constexpr std::uint64_t kGhost = 75;
  make_device();
  ThreadPool pool(2);
  ReferenceOptions options = reference_options(100.0);
  const RenderSettings settings = ghost_term_settings(preset->render_settings);
  auto ghost = preset_ghost_alone(*preset, settings, kGhost, kW, kH, options, pool);
  ASSERT_TRUE(ghost.has_value()) << ghost.error();
  const GhostSetups& alone = ghost->setups;
  const ReferenceImage& reference = ghost->reference.image;
  auto renderer = engine_renderer(device, queue, preset->lens_system.elements, settings);
  ASSERT_TRUE(renderer.has_value()) << renderer.error();
  // The focus is a hot violet spot whose green lies below zero; no hotter and no greener
  // below zero than the reference's.
  const auto extremes = [](const ReferenceImage& image) {
    std::array<double, 2> e{0.0, 0.0};  // brightest blue, lowest green
    for (std::uint32_t y = 0; y < image.height; ++y) {
      for (std::uint32_t x = 0; x < image.width; ++x) {
        e[0] = std::max(e[0], double(image.at(x, y, 2)));
        e[1] = std::min(e[1], double(image.at(x, y, 1)));
      }
    }
    return e;
  };
  const auto traced = extremes(reference);
  // Both engines trace the ghost's violet bands at finer samples: Legacy's mesh swept straight
  // through them drew a polygon no wavelength makes, Standard lost the light that reaches the
  // sensor in the middle of a band only (10 % of it, and its outline 47 pixels off). At these 6
  // samples Standard still lacks 9-10 % of the red and green of its two long-wave bands (within
  // 1 % at 11 samples, below); its sweep across them, which added light where the halo grows,
  // hid 1.5 % of that.
  struct Case {
    Engine engine;
    double energy_tolerance;
  };
  for (const Case c : {Case{Engine::Legacy, 0.08}, Case{Engine::Standard, 0.05}}) {
    SCOPED_TRACE(engine_name(c.engine));
    auto frame = render_engine_frame(c.engine, *renderer, preset->lens_system, alone, kW, kH);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    const GhostMeasures m = measure_against(reference, *frame);
    std::printf(
        "ghost %llu: energy %.3f overlap %.3f worst %.1f px ssim %.3f noise %.4f (ref %.4f)\n",
        static_cast<unsigned long long>(kGhost), m.energy_ratio, m.outline.overlap,
        m.outline.worst_distance, m.ssim, m.noise, m.reference_noise);
    EXPECT_NEAR(m.energy_ratio, 1.0, c.energy_tolerance);
    EXPECT_GT(m.outline.overlap, 0.85);
    EXPECT_LE(m.outline.worst_distance, 2.0);
    EXPECT_GT(m.ssim, 0.87);
    EXPECT_LE(m.noise, m.reference_noise);
    const auto drawn = extremes(*frame);
    std::printf("blue peak %.3f (ref %.3f), lowest green %.3f (ref %.3f)\n", drawn[0], traced[0],
                drawn[1], traced[1]);
    EXPECT_LE(drawn[0], 1.1 * traced[0]);
    EXPECT_GE(drawn[1], 1.1 * traced[1]);
  }
}

// The same ghost at more wavelengths than the preset's: across its second and third bands its
// image grows 3.5 and 1.8 times out of the focus, and the draw, which sweeps each band's light
// density straight between the ends over triangles whose sides grow straight, added light where
// the image grows (at 11 samples Legacy drew 1.19 and Standard 1.09 of the reference's light, the
// blue 43 % and 22 % over). Both now split a band into parts that each grow at most 1.15 times.
TEST_F(EngineFidelityTest, BuiltInPresetsFocusBesideTheLightKeepsItsLightAtMoreWavelengths) {
  auto preset = builtin_preset();
  ASSERT_TRUE(preset.has_value());
  // At the size of the focus test: on a smaller one Standard's excess hid in its pixels.
  constexpr std::uint32_t kW = 480, kH = 270;
  constexpr std::uint64_t kGhost = 75;
  make_device();
  ThreadPool pool(2);
  ReferenceOptions options = reference_options(100.0);
  RenderSettings settings = ghost_term_settings(preset->render_settings);
  settings.simulation.wavelength_count = 11;
  auto ghost = preset_ghost_alone(*preset, settings, kGhost, kW, kH, options, pool);
  ASSERT_TRUE(ghost.has_value()) << ghost.error();
  const GhostSetups& alone = ghost->setups;
  const ReferenceImage& reference = ghost->reference.image;
  auto renderer = engine_renderer(device, queue, preset->lens_system.elements, settings);
  ASSERT_TRUE(renderer.has_value()) << renderer.error();
  const auto blue = [](const ReferenceImage& image) {
    double sum = 0.0;
    for (std::size_t i = 2; i < image.rgb.size(); i += 3) sum += image.rgb[i];
    return sum;
  };
  for (const Engine engine : {Engine::Legacy, Engine::Standard}) {
    SCOPED_TRACE(engine_name(engine));
    auto frame = render_engine_frame(engine, *renderer, preset->lens_system, alone, kW, kH);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    const GhostMeasures m = measure_against(reference, *frame);
    std::printf("ghost %llu, 11 wavelengths: energy %.3f blue %.3f ssim %.3f focus %.3f\n",
                static_cast<unsigned long long>(kGhost), m.energy_ratio,
                blue(*frame) / blue(reference), m.ssim, m.focus);
    EXPECT_NEAR(m.energy_ratio, 1.0, 0.03);
    EXPECT_NEAR(blue(*frame) / blue(reference), 1.0, 0.05);
    EXPECT_GT(m.ssim, 0.87);  // 0.83 and 0.85 before, against a reference of 100 rays a pixel
  }
}

// Ghosts of the built-in preset whose image grows, shrinks or turns across a wavelength band,
// each drawn alone. The draw sweeps a triangle's light per area straight from one end's to the
// other's while its corners move straight, so the light it drew over the band was not the light
// its ends hold: 1.6-2 % too much for the glow round the focus of ghost 10 and the large ghosts
// 24, and 2 % too little blue for ghost 51, 1.2-1.5 % too little for 49 and 53; with the
// additional refinement round the edges (which brings the lit parts of the edge cells back) the
// bright-rimmed discs 28, 30 and 68 came out 1.5-2.6 % too bright. Standard's triangles and
// Legacy's vertices now take the gains that keep each end's light.
TEST_F(EngineFidelityTest, BuiltInPresetsGhostsKeepTheirLightAcrossEachBand) {
  auto preset = builtin_preset();
  ASSERT_TRUE(preset.has_value());
  constexpr std::uint32_t kW = 240, kH = 135;
  make_device();
  ThreadPool pool(2);
  ReferenceOptions options = reference_options(40.0);
  struct Case {
    Engine engine;
    std::uint64_t path_id;
    bool edge_refinement;
    double energy_tolerance;
  };
  // Before, at this size against 100 rays a lit pixel: Standard 10 1.019, 24 1.016, 49 0.985,
  // 51 0.979, 53 0.988; refined 28 1.015, 30 1.018, 68 1.026. Legacy's mesh draw sweeps its
  // vertices' light so too, against 40 rays a lit pixel: 49 0.980, 51 0.980 and 53 0.985 (their
  // blue 0.972-0.979), 68 1.018.
  constexpr Engine S = Engine::Standard, L = Engine::Legacy;
  for (const Case c :
       {Case{S, 10, false, 0.01}, Case{S, 24, false, 0.01}, Case{S, 49, false, 0.01},
        Case{S, 51, false, 0.01}, Case{S, 53, false, 0.01}, Case{S, 28, true, 0.01},
        Case{S, 30, true, 0.01}, Case{S, 68, true, 0.012}, Case{L, 49, false, 0.01},
        Case{L, 51, false, 0.01}, Case{L, 53, false, 0.01}, Case{L, 68, false, 0.01}}) {
    SCOPED_TRACE(::testing::Message() << engine_name(c.engine) << " ghost " << c.path_id
                                      << (c.edge_refinement ? ", refined edges" : ""));
    RenderSettings settings = ghost_term_settings(preset->render_settings);
    settings.rendering.standard.additional_refinement = c.edge_refinement;
    auto ghost = preset_ghost_alone(*preset, settings, c.path_id, kW, kH, options, pool);
    ASSERT_TRUE(ghost.has_value()) << ghost.error();
    auto renderer = engine_renderer(device, queue, preset->lens_system.elements, settings);
    ASSERT_TRUE(renderer.has_value()) << renderer.error();
    auto frame =
        render_engine_frame(c.engine, *renderer, preset->lens_system, ghost->setups, kW, kH);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    const GhostMeasures m = measure_against(ghost->reference.image, *frame);
    std::printf("%s ghost %llu%s: energy %.3f (rgb %.3f %.3f %.3f) overlap %.3f ssim %.3f\n",
                engine_name(c.engine), static_cast<unsigned long long>(c.path_id),
                c.edge_refinement ? " refined" : "", m.energy_ratio, m.channel_ratio[0],
                m.channel_ratio[1], m.channel_ratio[2], m.outline.overlap, m.ssim);
    EXPECT_NEAR(m.energy_ratio, 1.0, c.energy_tolerance);
    for (int channel = 0; channel < 3; ++channel) {
      EXPECT_NEAR(m.channel_ratio[channel], 1.0, c.energy_tolerance + 0.01)
          << "channel " << channel;
    }
  }
}

// A faint ghost that fills the frame, drawn alone: its light per vertex is about 1e-10 of the
// light's, so Legacy's colours needed a large power-of-two scale to stay in binary16's range. The
// scale was read from the first wavelength sample alone and left at 1 when that rounded to zero
// there, and the ghost came out black (the built-in preset's ghost 63 and some twenty fainter
// ones); the scale now comes from the brightest light over all samples.
TEST_F(EngineFidelityTest, BuiltInPresetsFaintFrameFillingGhostHasTheReferencesLight) {
  auto preset = builtin_preset();
  ASSERT_TRUE(preset.has_value());
  constexpr std::uint32_t kW = 120, kH = 68;
  constexpr std::uint64_t kGhost = 63;
  make_device();
  ThreadPool pool(2);
  ReferenceOptions options = reference_options(256.0);
  const RenderSettings settings = ghost_term_settings(preset->render_settings);
  auto ghost = preset_ghost_alone(*preset, settings, kGhost, kW, kH, options, pool);
  ASSERT_TRUE(ghost.has_value()) << ghost.error();
  const GhostSetups& alone = ghost->setups;
  const ReferenceImage& reference = ghost->reference.image;
  auto renderer = engine_renderer(device, queue, preset->lens_system.elements, settings);
  ASSERT_TRUE(renderer.has_value()) << renderer.error();
  auto frame = render_engine_frame(Engine::Legacy, *renderer, preset->lens_system, alone, kW, kH);
  ASSERT_TRUE(frame.has_value()) << frame.error();
  const GhostMeasures m = measure_against(reference, *frame);
  std::printf("ghost %llu: energy %.3f ssim %.3f\n", static_cast<unsigned long long>(kGhost),
              m.energy_ratio, m.ssim);
  EXPECT_NEAR(m.energy_ratio, 1.0, 0.03);
  EXPECT_GT(m.outline.overlap, 0.9);
}

// The violet pair beside the light each bring their light to a focus of a few pixels. Legacy's
// mesh stopped refining at edges shorter than the smallest detail, so the focus was a fan of long
// slivers whose corners' colours drew its light along them, and the finer cells that refining
// the dense part gives are far smaller than a pixel: drawn by pixel centres, each gave a pixel
// all of its light per area or none, hot specks on the rims. The focus held 76 % (73) and 81 %
// (71) of the reference's light within 7 x 7 pixels, the rest in spikes over the disc.
TEST_F(EngineFidelityTest, BuiltInPresetsVioletFociHoldTheReferencesLight) {
  auto preset = builtin_preset();
  ASSERT_TRUE(preset.has_value());
  constexpr std::uint32_t kW = 480, kH = 270;
  make_device();
  ThreadPool pool(2);
  ReferenceOptions options = reference_options(100.0);
  const RenderSettings settings = ghost_term_settings(preset->render_settings);
  auto renderer = engine_renderer(device, queue, preset->lens_system.elements, settings);
  ASSERT_TRUE(renderer.has_value()) << renderer.error();
  struct Case {
    std::uint64_t path_id;
    double focus_tolerance, min_ssim;
  };
  for (const Case c : {Case{73, 0.06, 0.96}, Case{71, 0.05, 0.97}}) {
    SCOPED_TRACE(::testing::Message() << "ghost " << c.path_id);
    auto ghost = preset_ghost_alone(*preset, settings, c.path_id, kW, kH, options, pool);
    ASSERT_TRUE(ghost.has_value()) << ghost.error();
    const GhostSetups& alone = ghost->setups;
    const ReferenceImage& reference = ghost->reference.image;
    auto frame = render_engine_frame(Engine::Legacy, *renderer, preset->lens_system, alone, kW, kH);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    const GhostMeasures m = measure_against(reference, *frame);
    const Negatives own = negatives(reference);
    std::printf(
        "ghost %llu: focus %.3f energy %.3f overlap %.3f ssim %.3f negative %.3g (ref %.3g)\n",
        static_cast<unsigned long long>(c.path_id), m.focus, m.energy_ratio, m.outline.overlap,
        m.ssim, m.negative.lowest, own.lowest);
    EXPECT_NEAR(m.focus, 1.0, c.focus_tolerance);
    EXPECT_NEAR(m.energy_ratio, 1.0, 0.03);
    EXPECT_GT(m.outline.overlap, 0.97);
    EXPECT_LE(m.outline.worst_distance, 1.0);
    EXPECT_GT(m.ssim, c.min_ssim);
    // No hot violet specks: no channel much further below zero than the reference's own.
    EXPECT_GE(m.negative.lowest, own.lowest - 0.003 * footprint(reference, 0.1).peak);
  }
}

// The broad rainbow rims of the built-in preset's large discs, each ghost drawn alone by Legacy:
// the rim is a fold of the ghost's map from the aperture, whose place among the mesh's cells
// moves with the wavelength. Swept straight from one traced wavelength to the next, the two
// ends' folds were cross-faded into a sawtooth along the rim with bright dots on its blue band;
// the rim must be as smooth along its outline as the mesh drawn at 32 wavelengths, where the
// fold hardly moves between two, and keep the reference's light.
TEST_F(EngineFidelityTest, BuiltInPresetsBroadRimsAreSmoothAlongTheirOutline) {
  auto preset = builtin_preset();
  ASSERT_TRUE(preset.has_value());
  constexpr std::uint32_t kW = 960, kH = 540;
  make_device();
  ThreadPool pool(2);
  ReferenceOptions options = reference_options(1.0);
  struct Case {
    std::uint64_t path_id;
    double max_ratio;  // of the rim's noise along its outline to that at 32 wavelengths
  };
  // Swept straight across each of the preset's bands the rims of 66 and 68 had 2.1 times the
  // noise along their outline (0.066 against 0.032, 0.061 against 0.030); 30's fold hardly
  // moves (1.12 times).
  for (const Case c : {Case{66, 1.85}, Case{68, 1.85}, Case{30, 1.3}}) {
    SCOPED_TRACE(::testing::Message() << "ghost " << c.path_id);
    std::array<ReferenceImage, 2> frames;
    std::optional<Footprint> region;
    double energy = 0.0;
    for (const std::uint64_t wavelengths : {0u, 32u}) {
      RenderSettings settings = ghost_term_settings(preset->render_settings);
      if (wavelengths != 0) settings.simulation.wavelength_count = wavelengths;
      auto ghost = preset_ghost_alone(*preset, settings, c.path_id, kW, kH, options, pool);
      ASSERT_TRUE(ghost.has_value()) << ghost.error();
      auto renderer = engine_renderer(device, queue, preset->lens_system.elements, settings);
      ASSERT_TRUE(renderer.has_value()) << renderer.error();
      auto frame = render_engine_frame(Engine::Legacy, *renderer, preset->lens_system,
                                       ghost->setups, kW, kH);
      ASSERT_TRUE(frame.has_value()) << frame.error();
      if (wavelengths == 0) {
        energy = measure_against(ghost->reference.image, *frame).energy_ratio;
        region = footprint(*frame, 0.1);
      }
      frames[wavelengths == 0 ? 0 : 1] = std::move(*frame);
    }
    ASSERT_GT(region->area, 1000u);
    // Within 12 pixels of the outline: the whole broad band, not only its outer blue edge.
    const double noise = rim_noise(frames[0], *region, 12.0);
    const double converged = rim_noise(frames[1], *region, 12.0);
    std::printf("ghost %llu: rim noise %.4f (at 32 wavelengths %.4f), energy %.3f\n",
                static_cast<unsigned long long>(c.path_id), noise, converged, energy);
    EXPECT_LT(noise, c.max_ratio * converged);
    EXPECT_NEAR(energy, 1.0, 0.03);
  }
}

// Through the plug-in the preset's format is the frame's size, and Legacy's smallest detail is a
// count of the format's pixels. With the light at (0.3, 0.7) the broad rims of ghosts 66 and 68,
// judged by the pixels of a 960-wide format, were taken for foci and refined as such, which kept
// their bands from the split for their folds: the band's copies drew the rims in streaks across
// the flat band (flat-region noise 66 0.236 against 0.061 with the preset's own format, 68 0.114
// against 0.031). At a 480-wide format the cells of the discs at the lower right were coarse:
// ghost 26's rim 3.9 px wide against 3.0 with the preset's format (the reference's 2.2), 66's
// blocky band 0.198 against 0.121. Each ghost drawn alone at a small format and frame must be as
// smooth as at the preset's format on the same frame: its outline, rim, flat noise and light.
TEST_F(EngineFidelityTest, BuiltInPresetsGhostsAreSmoothAtTheFramesFormat) {
  auto preset = builtin_preset();
  ASSERT_TRUE(preset.has_value());
  struct Case {
    std::uint32_t width, height;
    std::vector<std::uint64_t> path_ids;
  };
  const Case cases[] = {{960, 540, {66, 68}}, {480, 270, {26, 66}}};
  make_device();
  for (const Case& c : cases) {
    for (const std::uint64_t path_id : c.path_ids) {
      SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << ", ghost " << path_id);
      std::array<ReferenceImage, 2> frames;
      for (const bool frame_format : {false, true}) {
        const Preset p = with_light_low_left(*preset, frame_format ? c.width : 0, c.height);
        const RenderSettings settings = ghost_term_settings(p.render_settings);
        GhostTracer tracer;
        const std::optional<GhostSetup> ghost = preset_ghost(p, settings, tracer, path_id);
        ASSERT_TRUE(ghost.has_value());
        auto renderer = engine_renderer(device, queue, p.lens_system.elements, settings);
        ASSERT_TRUE(renderer.has_value()) << renderer.error();
        auto frame = render_engine_frame(Engine::Legacy, *renderer, p.lens_system,
                                         only_ghost(*ghost), c.width, c.height);
        ASSERT_TRUE(frame.has_value()) << frame.error();
        frames[frame_format ? 1 : 0] = std::move(*frame);
      }
      // The frame at the preset's format as the measure of the one at the frame's.
      const GhostMeasures m = measure_against(frames[0], frames[1]);
      ASSERT_GT(footprint(frames[0], 0.1).area, 100u);
      std::printf(
          "%ux%u ghost %llu: flat noise %.4f at the frame's format, %.4f at the preset's; rim "
          "%.1f px against %.1f; outline %.1f px off\n",
          c.width, c.height, static_cast<unsigned long long>(path_id), m.noise, m.reference_noise,
          m.rim.width, m.reference_rim.width, m.outline.worst_distance);
      EXPECT_LT(m.noise, 1.5 * m.reference_noise);
      EXPECT_NEAR(m.rim.width, m.reference_rim.width, 0.5);
      EXPECT_LE(m.outline.worst_distance, 1.0);
      EXPECT_NEAR(m.energy_ratio, 1.0, 0.03);
    }
  }
}

// Through the plug-in at 960x540 with the light at (0.3, 0.7), ghost 64 of the built-in preset
// has a cusp at the lower right of the frame with a fold running down from it, a thin bright
// caustic line in the reference. The ghost covers much of the frame and is drawn at half the
// resolution, and its bright disc made its whole sharp part too large to leave that draw: the
// fold's slivers, thinner than a reduced pixel, crossed the reduced pixels' centres now and then
// and the line was a row of dots (its peak along the line 0.46 of its mean over 9 rows at the
// worst, 0.20 off it on average; the reference's 0.71 and 0.12 with its own noise, Standard's
// 0.92 and 0.02). The line must be whole and keep its light.
TEST_F(EngineFidelityTest, BuiltInPresetsCausticLineIsWholeAtTheReducedResolution) {
  auto preset = builtin_preset();
  ASSERT_TRUE(preset.has_value());
  constexpr std::uint32_t kW = 960, kH = 540;
  const Preset p = with_light_low_left(*preset, kW, kH);
  const RenderSettings settings = ghost_term_settings(p.render_settings);
  make_device();
  ThreadPool pool(2);
  auto ghost = preset_ghost_alone(p, settings, 64, kW, kH, reference_options(8.0), pool);
  ASSERT_TRUE(ghost.has_value()) << ghost.error();
  auto renderer = engine_renderer(device, queue, p.lens_system.elements, settings);
  ASSERT_TRUE(renderer.has_value()) << renderer.error();
  auto frame = render_engine_frame(Engine::Legacy, *renderer, p.lens_system, ghost->setups, kW, kH);
  ASSERT_TRUE(frame.has_value()) << frame.error();
  const ReferenceImage& reference = ghost->reference.image;
  const auto luminance = [](const ReferenceImage& image, std::uint32_t x, std::uint32_t y) {
    return 0.2126 * image.at(x, y, 0) + 0.7152 * image.at(x, y, 1) + 0.0722 * image.at(x, y, 2);
  };
  // The fold below the cusp runs down these rows within these columns; row by row the line lies
  // where the reference's light, summed over 5 rows, peaks.
  constexpr std::uint32_t kX0 = 636, kX1 = 696, kY0 = 380, kY1 = 456, kHalf = 3;
  std::vector<double> peaks, drawn_band, traced_band;
  for (std::uint32_t y = kY0; y < kY1; ++y) {
    std::uint32_t line = kX0 + kHalf;
    double best = -1.0;
    for (std::uint32_t x = kX0 + kHalf; x < kX1 - kHalf; ++x) {
      double sum = 0.0;
      for (std::uint32_t q = std::max(y, kY0 + 2) - 2; q <= std::min(y + 2, kY1 - 1); ++q)
        sum += luminance(reference, x, q);
      if (sum > best) best = sum, line = x;
    }
    double peak = 0.0, drawn = 0.0, traced = 0.0;
    for (std::uint32_t x = line - kHalf; x <= line + kHalf; ++x) {
      peak = std::max(peak, luminance(*frame, x, y));
      drawn += luminance(*frame, x, y);
      traced += luminance(reference, x, y);
    }
    peaks.push_back(peak);
    drawn_band.push_back(drawn);
    traced_band.push_back(traced);
  }
  // Each row's peak against the mean of the 9 rows round it.
  double worst = INFINITY, off = 0.0;
  std::size_t rows = 0;
  for (std::size_t i = 4; i + 4 < peaks.size(); ++i) {
    double local = 0.0;
    for (std::size_t j = i - 4; j <= i + 4; ++j) local += peaks[j] / 9.0;
    ASSERT_GT(local, 0.0);
    worst = std::min(worst, peaks[i] / local);
    off += std::fabs(std::log(peaks[i] / local));
    ++rows;
  }
  off /= double(rows);
  double drawn = 0.0, traced = 0.0;
  for (std::size_t i = 0; i < peaks.size(); ++i) drawn += drawn_band[i], traced += traced_band[i];
  const GhostMeasures m = measure_against(reference, *frame);
  std::printf(
      "ghost 64: line peak at worst %.3f of its local mean, %.3f off it on average; "
      "line light %.3f, energy %.3f of the reference's\n",
      worst, off, drawn / traced, m.energy_ratio);
  EXPECT_GT(worst, 0.6);
  EXPECT_LT(off, 0.1);
  // The mesh spreads the fold's light a little wider than the reference does (0.83 here).
  EXPECT_GT(drawn / traced, 0.75);
  EXPECT_NEAR(m.energy_ratio, 1.0, 0.02);
}

// The large ghosts of the built-in preset of which the frame shows only a small part, each drawn
// alone: every channel must carry the reference's light. The frame sees a sliver of ghost 54
// whose throughput falls five times across the violet band while the ghost's mean falls by a
// third: band factors found over the whole ghost gave both engines 6, 12 and 18 % too much red,
// green and blue.
TEST_F(EngineFidelityTest, BuiltInPresetsLargeGhostsSeenInPartHaveTheReferencesColour) {
  auto preset = builtin_preset();
  ASSERT_TRUE(preset.has_value());
  constexpr std::uint32_t kW = 120, kH = 68;
  make_device();
  ThreadPool pool(2);
  ReferenceOptions options = reference_options(256.0);
  const RenderSettings settings = ghost_term_settings(preset->render_settings);
  auto renderer = engine_renderer(device, queue, preset->lens_system.elements, settings);
  ASSERT_TRUE(renderer.has_value()) << renderer.error();
  const auto channel_sums = [](const ReferenceImage& image) {
    std::array<double, 3> sums{0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < image.rgb.size(); ++i) sums[i % 3] += image.rgb[i];
    return sums;
  };
  for (const std::uint64_t path_id : {54u, 8u}) {
    auto ghost = preset_ghost_alone(*preset, settings, path_id, kW, kH, options, pool);
    ASSERT_TRUE(ghost.has_value()) << ghost.error();
    const GhostSetups& alone = ghost->setups;
    const ReferenceImage& reference = ghost->reference.image;
    const auto traced = channel_sums(reference);
    for (const Engine engine : {Engine::Legacy, Engine::Standard}) {
      SCOPED_TRACE(::testing::Message() << engine_name(engine) << ", ghost " << path_id);
      auto frame = render_engine_frame(engine, *renderer, preset->lens_system, alone, kW, kH);
      ASSERT_TRUE(frame.has_value()) << frame.error();
      const auto drawn = channel_sums(*frame);
      for (int c = 0; c < 3; ++c) {
        ASSERT_GT(traced[c], 0.0);
        // The reference's own noise is about 0.1 % here; Standard's green of ghost 8 is 4 %
        // over at this size.
        EXPECT_NEAR(drawn[c] / traced[c], 1.0, 0.05) << "channel " << c;
      }
      const GhostMeasures m = measure_against(reference, *frame);
      EXPECT_NEAR(m.energy_ratio, 1.0, 0.02);
    }
  }
}

// Ghosts of the built-in preset that fill the frame, each drawn alone by Legacy: every one must
// carry the reference's light within 2 %. Their maps are smooth, so the refinement's steps left
// their start cells as they were, each larger than the frame (ghost 18: two vertices inside it),
// and the light the vertices' weights spread straight over the frame strayed from the light the
// cells hold: 18 drew 1.039 of the reference's light, 43 1.030 and 46 1.045 here (1.041, 1.046
// and 1.048 at 480x270). Cells a sixth of the frame across still hold light that bends across
// them where it varies by a fifth or more from corner to corner, and drawn straight it lacked
// 1.5-2.5 % of the light all over the frame: 1, 12 and 24 drew 0.976, 0.983 and 0.981 of it at
// 480x270, the glow round ghost 10's focus 0.973 (its outline, a tenth of its faint peak, is
// ragged in the reference's noise).
TEST_F(EngineFidelityTest, BuiltInPresetsFrameFillingGhostsHaveTheReferencesLight) {
  auto preset = builtin_preset();
  ASSERT_TRUE(preset.has_value());
  constexpr std::uint32_t kW = 120, kH = 68;
  make_device();
  ThreadPool pool(2);
  // The reference's own noise is about 0.2 % a ghost at 64 rays a lit pixel.
  const ReferenceOptions options = reference_options(64.0);
  const RenderSettings settings = ghost_term_settings(preset->render_settings);
  auto renderer = engine_renderer(device, queue, preset->lens_system.elements, settings);
  ASSERT_TRUE(renderer.has_value()) << renderer.error();
  struct Case {
    std::uint64_t path_id;
    double energy_tolerance;
    double min_overlap;
  };
  for (const Case c :
       {Case{18, 0.02, 0.99}, Case{43, 0.02, 0.99}, Case{46, 0.02, 0.99}, Case{1, 0.015, 0.99},
        Case{12, 0.015, 0.99}, Case{24, 0.015, 0.85}, Case{10, 0.015, 0.7}}) {
    SCOPED_TRACE(::testing::Message() << "ghost " << c.path_id);
    auto ghost = preset_ghost_alone(*preset, settings, c.path_id, kW, kH, options, pool);
    ASSERT_TRUE(ghost.has_value()) << ghost.error();
    auto frame =
        render_engine_frame(Engine::Legacy, *renderer, preset->lens_system, ghost->setups, kW, kH);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    const GhostMeasures m = measure_against(ghost->reference.image, *frame);
    std::printf("ghost %llu: energy %.3f (rgb %.3f %.3f %.3f) overlap %.3f ssim %.3f\n",
                static_cast<unsigned long long>(c.path_id), m.energy_ratio, m.channel_ratio[0],
                m.channel_ratio[1], m.channel_ratio[2], m.outline.overlap, m.ssim);
    EXPECT_NEAR(m.energy_ratio, 1.0, c.energy_tolerance);
    for (int channel = 0; channel < 3; ++channel) {
      EXPECT_NEAR(m.channel_ratio[channel], 1.0, 0.03) << "channel " << channel;
    }
    EXPECT_GT(m.outline.overlap, c.min_overlap);
  }
}

}  // namespace
}  // namespace zelvik::tools
