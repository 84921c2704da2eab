/*
 * Groups the model data into nested value types that compare member by member. Preset holds
 * everything, RenderPreset holds just its first three parts, and the two inline functions convert
 * between them by copying or moving those parts. PresetContainerHeader carries metadata, preview
 * and GUI state but no lens system or render settings, so it can describe a preset by itself.
 */
#pragma once
// A whole preset, the part of it that rendering needs, and the preset container's header.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/model/ghost_setups.hpp"
#include "core/model/lens_system.hpp"
#include "core/model/render_settings.hpp"
#include "core/model/thumbnail.hpp"

namespace zelvik::core {

struct PresetMetadata {
  std::optional<std::string> author_name;
  std::optional<std::string> description;
  bool operator==(const PresetMetadata&) const = default;
};

// A calendar date-time with an offset from UTC, stored as nine integers.
struct OffsetDateTime {
  std::int32_t year = 1970;
  // Counted from 1, so the range is 1 to 366; with the year 1970 the defaults give the start of
  // the Unix epoch.
  std::uint16_t day_of_year = 1;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t nanosecond = 0;
  std::int8_t offset_hours = 0;
  std::int8_t offset_minutes = 0;
  std::int8_t offset_seconds = 0;
  bool operator==(const OffsetDateTime&) const = default;
};

// The current time in UTC.
OffsetDateTime offset_date_time_now_utc();

struct PresetPreview {
  std::optional<std::string> label;
  std::uint64_t element_count = 0;
  std::uint64_t lens_ghost_count = 0;
  std::uint64_t body_ghost_count = 0;
  std::optional<OffsetDateTime> last_edited_utc;
  bool operator==(const PresetPreview&) const = default;
};

struct PresetCursorSettings {
  std::array<float, 3> color{0.0f, 0.12f, 0.15f};
  float scale = 1.0f;
  bool render = true;
  bool operator==(const PresetCursorSettings&) const = default;
};

struct PresetGuiState {
  GhostVisibilityFilter ghost_visibility_filter = GhostVisibilityFilter::None;
  bool highlight_selected_ghost = true;
  GhostKind active_ghost_kind = GhostKind::Lens;
  std::optional<GhostIdentity> selected_lens_ghost;
  std::optional<GhostIdentity> selected_lens_body_ghost;
  PresetCursorSettings cursor;
  bool operator==(const PresetGuiState&) const = default;
};

struct RenderPreset {
  LensSystem lens_system;
  RenderSettings render_settings;
  GhostSetups ghost_setups;
  bool operator==(const RenderPreset&) const = default;
};

struct Preset {
  LensSystem lens_system;
  RenderSettings render_settings;
  GhostSetups ghost_setups;
  PresetMetadata metadata;
  std::optional<Thumbnail> thumbnail;
  PresetGuiState gui_state;
  bool operator==(const Preset&) const = default;
};

struct PresetFileLegacy {
  std::uint32_t version = 0;  // read and not interpreted
  Preset preset;
  bool operator==(const PresetFileLegacy&) const = default;
};

// Becomes the version of each default-constructed PresetContainerHeader.
inline constexpr std::uint32_t kPresetContainerVersion = 3;

struct PresetContainerHeader {
  std::uint32_t version = kPresetContainerVersion;
  PresetMetadata metadata;
  PresetPreview preview;
  PresetGuiState gui_state;
  bool operator==(const PresetContainerHeader&) const = default;
};

// Copies the three parts and leaves the source untouched. The initialiser is positional, so it
// must follow the member order of RenderPreset.
inline RenderPreset render_preset_of(const Preset& p) {
  return RenderPreset{p.lens_system, p.render_settings, p.ghost_setups};
}

// Metadata, thumbnail and GUI state keep their defaults, so going from Preset to RenderPreset and
// back loses them. The parameter is taken by value so that a caller can move a large preset in.
inline Preset preset_from(RenderPreset rp) {
  Preset p;
  p.lens_system = std::move(rp.lens_system);
  p.render_settings = std::move(rp.render_settings);
  p.ghost_setups = std::move(rp.ghost_setups);
  return p;
}

}  // namespace zelvik::core
