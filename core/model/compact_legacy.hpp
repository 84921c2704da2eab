#pragma once
// The old compact preset layout, kept so that early preset files still open.
//
// It has only the three render parts, and differs from the current layout in the iris (no
// roundness or sharpness) and in the ghost tweaks (no added refinement or sampling density).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/model/ghost_setups.hpp"
#include "core/model/lens_system.hpp"
#include "core/model/render_settings.hpp"

namespace zelvik::core {

struct LegacyIris {
  std::uint32_t blade_count = 0;
  double opening_radius_mm = 0.0;
  double rotation = 0.0;
  bool operator==(const LegacyIris&) const = default;
};

// Same variants and indexes as ElementKind; only the iris payload differs.
using LegacyElementKind = std::variant<LensSurface, BodyBarrel, LegacyIris, SensorElement>;

struct LegacyElementRecord {
  double default_separation_mm = 0.0;
  double offset_x_mm = 0.0;
  double offset_y_mm = 0.0;
  LegacyElementKind kind;
  Material material_after;
  std::optional<Coating> coating;
  std::optional<std::string> label;
  bool operator==(const LegacyElementRecord&) const = default;
};

struct LegacyLensSystem {
  std::vector<LegacyElementRecord> elements;
  std::optional<std::string> label;
  bool operator==(const LegacyLensSystem&) const = default;
};

struct LegacyGhostTweaks {
  bool render = true;
  float brightness = 1.0f;
  float red = 1.0f;
  float green = 1.0f;
  float blue = 1.0f;
  bool operator==(const LegacyGhostTweaks&) const = default;
};

struct LegacyGhostSetup {
  std::uint64_t path_id = 0;
  GhostKind kind = GhostKind::Lens;
  std::optional<LegacyGhostTweaks> tweaks;
  bool operator==(const LegacyGhostSetup&) const = default;
};

struct LegacyGhostSetups {
  std::uint64_t lens_ghost_render_count = 0;
  std::uint64_t body_ghost_render_count = 0;
  std::vector<LegacyGhostSetup> lens_ghosts;
  std::vector<LegacyGhostSetup> lens_body_ghosts;
  bool operator==(const LegacyGhostSetups&) const = default;
};

struct LegacyCompactPreset {
  LegacyLensSystem lens_system;
  RenderSettings render_settings;
  LegacyGhostSetups ghost_setups;
  bool operator==(const LegacyCompactPreset&) const = default;
};

// Every field copied; an old iris gets roundness 0.5 and sharpness 1.0.
std::vector<Element> convert_legacy_elements(const std::vector<LegacyElementRecord>& elements);

// path_id and kind copied; absent tweaks stay absent; present ones get both added counts 0.
std::vector<GhostSetup> convert_legacy_ghost_setups(const std::vector<LegacyGhostSetup>& setups);

}  // namespace zelvik::core
