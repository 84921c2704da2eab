#pragma once
// The built-in preset ready to draw on a renderer test's device: its lens set up for the
// preset's light, its ghost lists resolved and expanded, the default iris, dirt map and barrel
// bound, and the Legacy meshes traced and uploaded.

#include <array>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "assets/presets/builtin_preset.hpp"
#include "core/model/container.hpp"
#include "core/render/ghost_draw.hpp"
#include "core/render/input_textures.hpp"
#include "core/render/tests/render_fixture.hpp"
#include "core/sim/legacy_runner/runner.hpp"
#include "core/sim/tracer/ghost_tracer.hpp"
#include "core/sim/tracer/pinhole.hpp"
#include "core/util/thread_pool.hpp"

namespace zelvik::core::test {

class BuiltInPresetTest : public RenderTest {
 protected:
  // Call with ASSERT_NO_FATAL_FAILURE; the members stay in place for the test's frames.
  void load_built_in_preset() {
    const auto container = assets::builtin_preset_container();
    auto read =
        read_preset_container(std::vector<std::uint8_t>(container.begin(), container.end()));
    ASSERT_TRUE(read.has_value());
    preset = std::move(*read);
    settings = preset->render_settings;
    ASSERT_TRUE(set_trace_inputs(tracer, preset->lens_system.elements, settings).has_value());
    GhostSetups stored = preset->ghost_setups;
    if (auto resolved = resolve_ghost_setups(tracer, stored)) stored = *resolved;
    setups = expand_ghost_setups(stored, std::nullopt, GhostVisibilityFilter::None);
    make_device();
    pipelines.emplace(render_pipelines_new(device, queue));
    ASSERT_TRUE(create_iris_texture(*pipelines, device, queue, std::nullopt).has_value());
    ASSERT_TRUE(create_dirtmap_texture(*pipelines, device, queue, std::nullopt).has_value());
    ASSERT_TRUE(create_barrel_texture(*pipelines, device, queue, true, nullptr).has_value());
    light = light_screen_position(tracer);
    inputs.render_settings = &settings;
    inputs.ghost_setups = &setups;
    inputs.lens_system = &preset->lens_system;
    inputs.light_x = light[0];
    inputs.light_y = light[1];
    inputs.light_in_front = light_in_front(tracer);
    ThreadPool pool(2);
    GhostMeshBatch batch;
    ASSERT_TRUE(run_ghost_traces(tracer, setups, batch, pool).has_value());
    geometry_buffer_upload(*pipelines, device, queue, batch);
  }

  std::optional<Preset> preset;
  RenderSettings settings;
  GhostTracer tracer;
  GhostSetups setups;
  std::optional<RenderPipelines> pipelines;
  std::array<float, 2> light{};
  FrameDrawInputs inputs;
};

}  // namespace zelvik::core::test
