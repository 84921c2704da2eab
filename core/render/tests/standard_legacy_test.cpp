// The Standard and the Legacy renderer draw the same ghosts of the same light: each ghost lands
// in the same place with the same light, whichever engine traces it.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "assets/presets/builtin_preset.hpp"
#include "core/model/container.hpp"
#include "core/render/ghost_draw.hpp"
#include "core/render/gpu_preview/gpu_preview.hpp"
#include "core/render/input_textures.hpp"
#include "core/render/readback.hpp"
#include "core/render/tests/built_in_preset_frame.hpp"
#include "core/render/tests/render_fixture.hpp"
#include "core/sim/legacy_runner/runner.hpp"
#include "core/sim/lens/lens_table.hpp"
#include "core/sim/tracer/ghost_tracer.hpp"
#include "core/sim/tracer/pinhole.hpp"
#include "core/util/thread_pool.hpp"

namespace zelvik::core::test {
namespace {

constexpr std::uint32_t kWidth = 96;
constexpr std::uint32_t kHeight = 64;

struct Moments {
  double energy = 0.0;
  double x = 0.0;
  double y = 0.0;
};

Moments moments(const RgbHalfImage& image) {
  Moments m;
  for (std::uint32_t py = 0; py < kHeight; ++py) {
    for (std::uint32_t px = 0; px < kWidth; ++px) {
      double v = 0.0;
      for (int c = 0; c < 3; ++c)
        v += half_to_float(image.pixels[(std::size_t(py) * kWidth + px) * 3 + c]);
      m.energy += v;
      m.x += v * (px + 0.5);
      m.y += v * (py + 0.5);
    }
  }
  if (m.energy > 0.0) {
    m.x /= m.energy;
    m.y /= m.energy;
  }
  return m;
}

class StandardLegacyTest : public BuiltInPresetTest {};

TEST_F(StandardLegacyTest, GhostsLandInThePlaceWithTheLightOfTheLegacyRender) {
  const auto table = read_lens_table(ZELVIK_RENDER_TEST_LENS);
  ASSERT_TRUE(table.has_value());
  LensSystem lens = lens_system_from_table(*table).value();
  for (Element& e : lens.elements) {
    if (auto* iris = std::get_if<Iris>(&e.kind)) iris->roundness = 1.0;
  }
  RenderSettings settings;
  settings.simulation.wavelength_count = 5;
  settings.simulation.instance_count = 3;
  settings.rendering.legacy.quality.sampling_density = 10;
  settings.rendering.legacy.quality.refinement_steps = 2;
  settings.rendering.standard.quality = 30;
  settings.sensor_window.format_width_px = kWidth;
  settings.sensor_window.format_height_px = kHeight;
  settings.light_type = LightType::Light3D;
  settings.light_3d = Light3D{60.0f, 20.0f, -1000.0f};
  settings.image.dark_pixel_filter_enabled = false;
  settings.starburst.enabled = false;
  settings.glow.enabled = false;
  settings.light.blur.reset();
  GhostTracer tracer;
  ASSERT_TRUE(set_trace_inputs(tracer, lens.elements, settings).has_value());
  make_device();
  RenderPipelines r = render_pipelines_new(device, queue);
  ThreadPool pool(2);
  int compared = 0;
  for (std::uint64_t id : {3u, 10u, 20u, 45u}) {
    SCOPED_TRACE(::testing::Message() << "ghost " << id);
    GhostSetups setups;
    setups.lens_ghosts = {{id, GhostKind::Lens, std::nullopt}};
    setups.lens_body_ghosts.clear();
    setups.lens_ghost_render_count = 1;
    setups.body_ghost_render_count = 0;
    FrameDrawInputs inputs;
    inputs.render_settings = &settings;
    inputs.ghost_setups = &setups;
    inputs.lens_system = &lens;

    GhostMeshBatch batch;
    ASSERT_TRUE(run_ghost_traces(tracer, setups, batch, pool).has_value());
    geometry_buffer_upload(r, device, queue, batch);
    auto legacy = read_back_render(r, device, queue, inputs, kWidth, kHeight);
    ASSERT_TRUE(legacy.has_value()) << legacy.error();
    auto scene = prepare_gpu_trace_scene(tracer);
    ASSERT_TRUE(scene.has_value());
    auto standard = read_back_render_variant(r, device, queue, inputs, *scene,
                                             gpu_preview_settings(settings.rendering.standard),
                                             kWidth, kHeight);
    ASSERT_TRUE(standard.has_value()) << standard.error();

    const Moments l = moments(*legacy), s = moments(*standard);
    if (l.energy <= 0.0) continue;  // a ghost that misses this small window
    ++compared;
    EXPECT_NEAR(s.energy / l.energy, 1.0, 0.1) << s.energy << " vs " << l.energy;
    EXPECT_NEAR(s.x, l.x, 2.0);
    EXPECT_NEAR(s.y, l.y, 2.0);
  }
  EXPECT_GE(compared, 2);
}

// Per block of the frame: the light (sum of the three channels) summed and at its brightest.
struct Block {
  double energy = 0.0;
  double peak = 0.0;
};

struct BlockGrid {
  std::uint32_t across = 0, down = 0;
  std::vector<Block> blocks;
  double frame_peak = 0.0;
  double mean_energy = 0.0;  // per block
  const Block& at(std::uint32_t x, std::uint32_t y) const {
    return blocks[std::size_t(y) * across + x];
  }
};

BlockGrid block_grid(const RgbHalfImage& image, std::uint32_t side) {
  BlockGrid g;
  g.across = (image.width + side - 1) / side;
  g.down = (image.height + side - 1) / side;
  g.blocks.resize(std::size_t(g.across) * g.down);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      double v = 0.0;
      for (int c = 0; c < 3; ++c)
        v += half_to_float(image.pixels[(std::size_t(y) * image.width + x) * 3 + c]);
      Block& b = g.blocks[std::size_t(y / side) * g.across + x / side];
      b.energy += v;
      b.peak = std::max(b.peak, v);
      g.frame_peak = std::max(g.frame_peak, v);
      g.mean_energy += v;
    }
  }
  g.mean_energy /= static_cast<double>(g.blocks.size());
  return g;
}

// The brightest peak of the block at (x, y) and its eight neighbours: a sharp edge that one
// engine draws a few pixels from the other stays within its neighbourhood, an isolated speck
// or hot spot does not.
double neighbourhood_peak(const BlockGrid& g, std::uint32_t x, std::uint32_t y) {
  double peak = 0.0;
  for (std::uint32_t ny = y == 0 ? 0 : y - 1; ny <= std::min(y + 1, g.down - 1); ++ny) {
    for (std::uint32_t nx = x == 0 ? 0 : x - 1; nx <= std::min(x + 1, g.across - 1); ++nx) {
      peak = std::max(peak, g.at(nx, ny).peak);
    }
  }
  return peak;
}

// The built-in preset through both engines at the same settings, compared block by block.
TEST_F(StandardLegacyTest, BuiltInPresetMatchesTheLegacyFrameBlockByBlock) {
  ASSERT_NO_FATAL_FAILURE(load_built_in_preset());
  RenderPipelines& r = *pipelines;

  // Large enough for the violet ghost's focus to show as a spot of a few pixels.
  constexpr std::uint32_t kFrameWidth = 640, kFrameHeight = 360, kSide = 16;
  auto legacy = read_back_render(r, device, queue, inputs, kFrameWidth, kFrameHeight);
  ASSERT_TRUE(legacy.has_value()) << legacy.error();
  auto scene = prepare_gpu_trace_scene(tracer);
  ASSERT_TRUE(scene.has_value());
  auto standard = read_back_render_variant(r, device, queue, inputs, *scene,
                                           gpu_preview_settings(settings.rendering.standard),
                                           kFrameWidth, kFrameHeight);
  ASSERT_TRUE(standard.has_value()) << standard.error();

  const BlockGrid l = block_grid(*legacy, kSide), s = block_grid(*standard, kSide);
  ASSERT_GT(l.frame_peak, 1.0);  // the light's core, not a black frame

  // The violet ghost comes to a focus a few pixels from the light. The Monte Carlo reference
  // draws that focus brighter than the light's core (its blue 3.5 times the core's at this size,
  // green down to -1.4), and both engines, which now resolve it, are held to the reference's
  // spot (EngineFidelityTest). Splats that all converged on that focus once made a spot hotter
  // still: outside the core's own disc no channel of the Standard frame goes past the
  // reference's, and green no further below zero.
  const double light_x = light[0] * kFrameWidth, light_y = light[1] * kFrameHeight;
  for (const RgbHalfImage* image : {&*standard}) {
    SCOPED_TRACE("Standard");
    std::array<double, 3> core{}, outside{};
    double lowest_green = 0.0;
    for (std::uint32_t y = 0; y < kFrameHeight; ++y) {
      for (std::uint32_t x = 0; x < kFrameWidth; ++x) {
        const double dx = x + 0.5 - light_x, dy = y + 0.5 - light_y;
        const bool in_core = dx * dx + dy * dy <= 4.0 * 4.0;
        for (int c = 0; c < 3; ++c) {
          const double v = half_to_float(image->pixels[(std::size_t(y) * kFrameWidth + x) * 3 + c]);
          auto& peak = in_core ? core[c] : outside[c];
          peak = std::max(peak, v);
          if (c == 1) lowest_green = std::min(lowest_green, v);
        }
      }
    }
    for (int c = 0; c < 3; ++c) {
      EXPECT_LT(outside[c], 1.1 * 3.5 * core[c]) << "channel " << c;
    }
    EXPECT_GT(lowest_green, 1.1 * -1.4);
  }

  // Tolerances, block by block. Peaks: a block's peak in either frame stays below 2.5 times the
  // other frame's brightest peak around it, plus 1/5000 of the frame's brightest pixel (the
  // light's core) for the dark blocks. Energy: a block's light within 50 % of the other frame's,
  // plus 1/20 of an average block's. The engines differ within that where a ghost is sharply
  // focused (the Standard frame draws small focused ghosts up to twice as bright), at the rim of
  // a ghost that the frame cuts (up to 2.3 times the peak and 1.45 times the light), and where
  // they sample the faint ghosts differently (the Legacy mesh misses the faint ghosts that lie
  // wholly between its start grid's vertices).
  constexpr double kPeakRatio = 2.5;
  constexpr double kEnergyRatio = 0.5;
  const double peak_slack = 2e-4 * l.frame_peak;
  const double energy_slack = 0.05 * l.mean_energy;
  int failures = 0;
  for (std::uint32_t y = 0; y < l.down; ++y) {
    for (std::uint32_t x = 0; x < l.across; ++x) {
      const Block& a = s.at(x, y);
      const Block& b = l.at(x, y);
      const bool peaks = a.peak <= kPeakRatio * neighbourhood_peak(l, x, y) + peak_slack &&
                         b.peak <= kPeakRatio * neighbourhood_peak(s, x, y) + peak_slack;
      const bool energy = std::fabs(a.energy - b.energy) <= kEnergyRatio * b.energy + energy_slack;
      if ((!peaks || !energy) && ++failures <= 10) {
        ADD_FAILURE() << "block (" << x * kSide << ", " << y * kSide << "): Standard energy "
                      << a.energy << " peak " << a.peak << ", Legacy energy " << b.energy
                      << " peak " << b.peak << " (around it: Standard "
                      << neighbourhood_peak(s, x, y) << ", Legacy " << neighbourhood_peak(l, x, y)
                      << ")";
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace zelvik::core::test
