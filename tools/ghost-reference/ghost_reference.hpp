#pragma once
// The ghosts' Monte Carlo reference: every selected ghost traced by brute force with the CPU
// tracer, independent of both engines' meshes and grids. Rays start at random points of the
// first surface's sample square, each at a random wavelength between the frame's first and last
// sample, run through the ghost's whole path (Fresnel and coating terms, barrels, the iris' edge)
// and land, with their throughput, in the pixel of the sensor they reach. Light is weighted per
// unit of the sample square times the incidence cosine and coloured with the frame's spectral
// weights (interpolated between the samples, as both engines spread a band's light), then
// converted to the working colour space at the image's exposure: the image either engine
// hands back, without starburst, glow, light blur and image filters.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/model/ghost_setups.hpp"
#include "core/model/lens_system.hpp"
#include "core/sim/tracer/ghost_tracer.hpp"

namespace zelvik::core {
class ThreadPool;
}

namespace zelvik::tools {

struct ReferenceOptions {
  // Rays per ghost: `rays_per_pixel` times the pixels a pilot trace finds the ghost covering,
  // within [min_rays, max_rays].
  double rays_per_pixel = 400.0;
  std::uint64_t min_rays = std::uint64_t{1} << 18;
  std::uint64_t max_rays = std::uint64_t{1} << 27;
  std::uint64_t seed = 0x5EEDu;
  float scene_padding = 1.08f;  // the renderer's: fixes the pixel grid on the sensor
};

// Working RGB, three floats a pixel, rows from the top.
struct ReferenceImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<float> rgb;
  float& at(std::uint32_t x, std::uint32_t y, int c) {
    return rgb[(std::size_t(y) * width + x) * 3 + c];
  }
  float at(std::uint32_t x, std::uint32_t y, int c) const {
    return rgb[(std::size_t(y) * width + x) * 3 + c];
  }
};

// What one ghost's trace cost and left.
struct ReferenceGhostStats {
  std::uint64_t path_id = 0;
  core::GhostKind kind = core::GhostKind::Lens;
  std::uint64_t rays = 0;
  std::uint64_t landed = 0;  // rays that reached the sensor inside the frame with light
  // Light per unit of the sample square (throughput times incidence cosine, averaged over the
  // square and the wavelengths), before colour and tweaks, and its standard error.
  double energy = 0.0;
  double energy_error = 0.0;
  double lit_pixels = 0.0;  // pixels that took at least one ray
  double mean_rays_per_lit_pixel = 0.0;
};

struct ReferenceFrame {
  ReferenceImage image;
  std::vector<ReferenceGhostStats> ghosts;
};

// Renders the ghosts that `setups` (expanded, as a frame draws them) select, for the tracer's
// settings and light, at width x height. The iris image, dirt map and barrel image are not
// modelled: callers compare against frames drawn without them. Fails on a tracer without
// inputs or a ghost id outside its paths.
std::expected<ReferenceFrame, std::string> render_ghost_reference(
    const core::GhostTracer& tracer, std::span<const core::Element> elements,
    const core::GhostSetups& setups, std::uint32_t width, std::uint32_t height,
    const ReferenceOptions& options, core::ThreadPool& pool);

}  // namespace zelvik::tools
