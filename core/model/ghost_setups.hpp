#pragma once
// Which ghosts a preset renders, in which order, and how each one is tweaked.
//
// A ghost is named by its kind and a path id: the index of its path in the enumeration of the
// lens system's paths for that kind. Lens path 0 is the direct light.

#include <cstdint>
#include <optional>
#include <vector>

namespace zelvik::core {

enum class GhostKind : std::uint32_t { Lens, LensBody };

enum class GhostVisibilityFilter : std::uint32_t { None, DirectLightOnly, IsolateSelected };

struct GhostIdentity {
  std::uint64_t path_id = 0;
  GhostKind kind = GhostKind::Lens;
  bool operator==(const GhostIdentity&) const = default;
};

struct GhostTweaks {
  bool render = true;
  float brightness = 1.0f;
  float red = 1.0f;
  float green = 1.0f;
  float blue = 1.0f;
  std::uint64_t add_refinement_steps = 0;
  std::uint64_t additional_sampling_density = 0;
  bool operator==(const GhostTweaks&) const = default;
};

struct GhostSetup {
  std::uint64_t path_id = 0;
  GhostKind kind = GhostKind::Lens;
  std::optional<GhostTweaks> tweaks;  // absent means exactly the default tweaks
  bool operator==(const GhostSetup&) const = default;
};

std::vector<GhostSetup> default_lens_ghosts();
std::vector<GhostSetup> default_lens_body_ghosts();

struct GhostSetups {
  std::uint64_t lens_ghost_render_count = 200;
  std::uint64_t body_ghost_render_count = 0;
  std::vector<GhostSetup> lens_ghosts = default_lens_ghosts();
  std::vector<GhostSetup> lens_body_ghosts = default_lens_body_ghosts();
  bool operator==(const GhostSetups&) const = default;
};

// 200 lens entries (path ids 0..199) and 16 lens-body entries (path ids 100..115), no tweaks.
GhostSetups ghost_setups_default();

// The setups a render uses: the direct-light path switched off, then filtered by the editor's
// visibility filter around the selected ghost. The stored setups are left untouched.
GhostSetups expand_ghost_setups(const GhostSetups& setups,
                                const std::optional<GhostIdentity>& selected,
                                GhostVisibilityFilter filter);

}  // namespace zelvik::core
