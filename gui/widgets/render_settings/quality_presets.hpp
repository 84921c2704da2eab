#pragma once
// The Legacy renderer's quality presets and the remembered choice between them and the
// artist's own values.

#include <array>
#include <cstdint>
#include <optional>

#include "core/model/render_settings.hpp"

namespace zelvik::gui::render_settings {

enum class QualityChoice : std::uint8_t {
  Low = 0,
  Medium = 1,
  High = 2,
  Ultra = 3,
  Custom = 4,
  None = 255
};
const char* quality_choice_text(QualityChoice choice);

// The five simulation values a preset sets.
struct QualityValues {
  std::uint64_t wavelength_count = 0;
  std::uint64_t instance_count = 0;
  std::uint64_t refinement_steps = 0;
  std::uint64_t sampling_density = 0;
  float smallest_detail_size = 0;
  bool operator==(const QualityValues&) const = default;
};

QualityValues preset_values(QualityChoice preset);  // Low .. Ultra
QualityValues current_quality(const core::RenderSettings& settings);
void write_quality(core::RenderSettings& settings, const QualityValues& values);
// The preset the settings equal exactly, if any.
std::optional<QualityChoice> match_quality_preset(const core::RenderSettings& settings);

// Lives with the GUI context until the editor exits; never saved.
struct QualityChoiceMemory {
  QualityValues custom;
  QualityChoice shown = QualityChoice::None;
};

// The choice shown this frame (S) and the custom values (C), from the memory and the settings.
struct QualityDecision {
  QualityChoice shown;
  QualityValues custom;
};
QualityDecision decide_quality(const std::optional<QualityChoiceMemory>& memory,
                               const core::RenderSettings& settings);

}  // namespace zelvik::gui::render_settings
