/*
 * Maps the named quality levels to sets of five numbers and back, and decides which level the
 * panel should show. The numbers live in two places, the simulation settings and the legacy
 * renderer's quality, and are gathered in a QualityValues for comparing and copying.
 * decide_quality joins the exact match against the presets with the choice remembered from earlier
 * frames.
 */
#include "gui/widgets/render_settings/quality_presets.hpp"

namespace zelvik::gui::render_settings {

const char* quality_choice_text(QualityChoice choice) {
  switch (choice) {
    case QualityChoice::Low:
      return "Low";
    case QualityChoice::Medium:
      return "Medium";
    case QualityChoice::High:
      return "High";
    case QualityChoice::Ultra:
      return "Ultra";
    case QualityChoice::Custom:
      return "Custom";
    case QualityChoice::None:
      break;
  }
  return "";
}

// Values follow the member order of QualityValues. Custom and None give all zeros, so they must
// not be written to the settings.
QualityValues preset_values(QualityChoice preset) {
  switch (preset) {
    case QualityChoice::Low:
      return {5, 2, 0, 10, 100.0f};
    case QualityChoice::Medium:
      return {6, 6, 1, 15, 2.0f};
    case QualityChoice::High:
      return {8, 10, 3, 25, 0.5f};
    case QualityChoice::Ultra:
      return {10, 15, 4, 55, 0.3f};
    default:
      return {};
  }
}

QualityValues current_quality(const core::RenderSettings& s) {
  const auto& q = s.rendering.legacy.quality;
  return {s.simulation.wavelength_count, s.simulation.instance_count, q.refinement_steps,
          q.sampling_density, q.smallest_detail_size};
}

void write_quality(core::RenderSettings& s, const QualityValues& v) {
  s.simulation.wavelength_count = v.wavelength_count;
  s.simulation.instance_count = v.instance_count;
  s.rendering.legacy.quality.refinement_steps = v.refinement_steps;
  s.rendering.legacy.quality.sampling_density = v.sampling_density;
  s.rendering.legacy.quality.smallest_detail_size = v.smallest_detail_size;
}

// The wavelength count differs between presets, so it picks the one candidate, and then all five
// values must be equal. A count of 8 with a sampling density of 24 selects High, whose density is
// 25, and gives no match.
std::optional<QualityChoice> match_quality_preset(const core::RenderSettings& settings) {
  QualityChoice candidate;
  switch (settings.simulation.wavelength_count) {
    case 5:
      candidate = QualityChoice::Low;
      break;
    case 6:
      candidate = QualityChoice::Medium;
      break;
    case 8:
      candidate = QualityChoice::High;
      break;
    case 10:
      candidate = QualityChoice::Ultra;
      break;
    default:
      return std::nullopt;
  }
  if (current_quality(settings) == preset_values(candidate)) return candidate;
  return std::nullopt;
}

// Custom is sticky, even when the values happen to equal a preset. A remembered preset follows the
// settings: to another preset on a match, otherwise to Custom with the present values. Without a
// memory, the present values also become the custom ones.
QualityDecision decide_quality(const std::optional<QualityChoiceMemory>& memory,
                               const core::RenderSettings& settings) {
  const std::optional<QualityChoice> matched = match_quality_preset(settings);
  const QualityValues now = current_quality(settings);
  if (memory && memory->shown != QualityChoice::None) {
    if (memory->shown == QualityChoice::Custom || !matched) return {QualityChoice::Custom, now};
    return {*matched, memory->custom};
  }
  return {matched.value_or(QualityChoice::Custom), now};
}

}  // namespace zelvik::gui::render_settings
