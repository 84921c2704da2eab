#pragma once
// The pinhole model that links a light's position in lens space to its place in the image, and
// its fit to the actual lens by a few chief rays.

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/model/render_settings.hpp"
#include "core/sim/lens/ghost_path.hpp"
#include "core/sim/lens/tracer_surface.hpp"
#include "core/sim/tracer/ghost_tracer.hpp"
#include "core/sim/tracer/vec3.hpp"

namespace zelvik::core {

// The configured model, or when asked for, the model fitted at the light's axial coordinate z.
// Every failure of the fit falls back to the configured model.
PinHoleModel find_pinhole_model(const GhostTracer& tracer, float z);

// The light's normalised image position.
std::array<float, 2> light_screen_position(const GhostTracer& tracer);

// Whether the light is in front of the lens (starburst and glow are drawn only then).
bool light_in_front(const GhostTracer& tracer);

// The light in lens space, millimetres. A screen-space light is placed by inverting the pinhole
// model, which fails with a message when the model cannot be inverted or the place is not finite.
std::expected<Vec3, std::string> light_position(const GhostTracer& tracer);

// Where a chief ray from `start` crosses the virtual front stop (traced backwards along
// `backward_path` over `virtual_surfaces`) and where it reaches the sensor (forwards along
// `forward_path`); none when either trace fails.
std::optional<std::pair<std::array<float, 2>, std::array<float, 2>>> trace_pinhole_rays(
    std::span<const TracerSurface> virtual_surfaces, std::span<const PathEvent> backward_path,
    std::span<const TracerSurface> surfaces, std::span<const PathEvent> forward_path, Vec3 start,
    Vec3 direction);

// The (x, y) at which a ray at 555 nm reaches the path's sensor event, if it does.
std::optional<std::array<float, 2>> trace_to_sensor(std::span<const TracerSurface> surfaces,
                                                    std::span<const PathEvent> path, Vec3 start,
                                                    Vec3 direction);

}  // namespace zelvik::core
