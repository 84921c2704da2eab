#pragma once
// The Automatic Controls: bulk edits of the lens from floating windows that preview live. Each
// window keeps a backup taken when it opened; Apply keeps the previewed lens, Cancel or the close
// button brings the backup back. While any window holds a backup the Lens System window allows no
// structural edit and no kind change, so the backup always names the faces it was taken from.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "core/model/lens_system.hpp"
#include "gui/widgets/lens_system_edits.hpp"

namespace zelvik::gui::widgets {

struct FaceBackup {
  std::optional<core::Coating> coating;
  core::Material material_after;
  std::uint64_t element_index = 0;
  double offset_x_mm = 0.0;
  double offset_y_mm = 0.0;
  bool operator==(const FaceBackup&) const = default;
};
struct FaceBackupSet {
  std::vector<FaceBackup> faces;  // in element order
  std::uint64_t first = 1;        // the range it was taken for, first <= last
  std::uint64_t last = 1;
  bool operator==(const FaceBackupSet&) const = default;
};

inline constexpr std::uint64_t range_end_unset = std::numeric_limits<std::uint64_t>::max();

// Each window's state: its backup while open (run by run_preview_dialog), its values, and
// `needs_retrace` while the preview made on opening is still to be reported.

struct SetCoatingsState {
  std::optional<FaceBackupSet> backup;
  std::uint64_t first = 1, last = range_end_unset;
  double thickness_nm = 250.0;
  double randomness_nm = 0.0;
  std::uint32_t seed = 0;
  bool open = false;
  bool needs_retrace = false;
  std::uint8_t preset = 0;  // "Custom"
};
struct SetDispersionsState {
  std::optional<FaceBackupSet> backup;
  std::uint64_t first = 1, last = range_end_unset;
  double dispersion = 0.0;
  double randomness = 0.0;
  std::uint32_t seed = 0;
  bool open = false;
  bool needs_retrace = false;
};
struct SetOffsetsState {
  std::optional<FaceBackupSet> backup;
  std::uint64_t first = 1, last = range_end_unset;
  double x_multiplier_mm = 0.01;
  double y_multiplier_mm = 0.01;
  std::uint32_t seed = 0;
  bool open = false;
  bool needs_retrace = false;
};
enum class RadiusSource : std::uint8_t { Previous = 0, Next = 1, Average = 2 };
struct GenerateBarrelsState {
  std::optional<std::vector<core::Element>> backup;
  double base_reflectance = 0.05;
  double fresnel_strength = 1.0;
  double absorbance = 0.95;
  double texture_strength = 0.0;
  double edge_fade = 0.1;
  double min_barrel_length = 4.0;
  double max_barrel_length = 16.0;
  double min_barrel_radius = 10.0;
  bool open = false;
  bool remove_previous = true;
  bool needs_retrace = false;
  RadiusSource radius_source = RadiusSource::Average;
};
struct ModifyBarrelsState {
  std::optional<std::vector<core::Element>> backup;
  double base_reflectance_multiplier = 1.0;
  double fresnel_strength_multiplier = 1.0;
  double absorbance_multiplier = 1.0;
  bool open = false;
  bool needs_retrace = false;
};
struct RemoveBarrelsState {
  std::optional<std::vector<core::Element>> backup;
  bool open = false;
  bool needs_retrace = false;
};

struct AutomaticControlsState {
  SetCoatingsState coatings;
  SetDispersionsState dispersions;
  SetOffsetsState offsets;
  GenerateBarrelsState generate_barrels;
  ModifyBarrelsState modify_barrels;
  RemoveBarrelsState remove_barrels;
  // Whether any window is open with a backup of the lens.
  bool holds_backup() const;
};

// The deterministic jitter in [-1, 1] of draw number `n` for `seed`.
double automatic_control_jitter(std::uint32_t seed, std::uint64_t n);

// The faces (LensFace elements) numbered min(a, b)..max(a, b), counting elements from 1.
FaceBackupSet collect_lens_faces(const std::vector<core::Element>& elements, std::size_t count,
                                 std::uint64_t a, std::uint64_t b);
// Writes a backup's values back; only into elements that are still lens faces.
void restore_lens_faces(const FaceBackupSet& backup, std::vector<core::Element>& elements);
// Restores the slot's backup and empties the slot; nothing when it is empty.
void cancel_automatic_control(std::optional<FaceBackupSet>& slot,
                              std::vector<core::Element>& elements);

void preview_automatic_control(SetCoatingsState& state, std::vector<core::Element>& elements);
void preview_lens_dispersions(SetDispersionsState& state, std::vector<core::Element>& elements);
void preview_automatic_control_alt(SetOffsetsState& state, std::vector<core::Element>& elements);
void preview_generated_body_barrels(GenerateBarrelsState& state,
                                    std::vector<core::Element>& elements);
void preview_modified_barrel_materials(ModifyBarrelsState& state,
                                       std::vector<core::Element>& elements);
std::vector<core::Element> without_body_barrels(const std::vector<core::Element>& elements);

// The range as the menu prepares it: first 1 when 0, else at most max(n, 1); last between first
// and max(n, 1).
void normalise_face_range(std::uint64_t& first, std::uint64_t& last, std::size_t element_count);

// The body of the "Automatic Controls" menu: opens a window after preparing it; returns what the
// opening did to the lens.
ChangeReport draw_automatic_controls_menu(AutomaticControlsState& dialogs,
                                          std::vector<core::Element>& elements);

// "From Element" and "To Element", clamped and put in order; true when the range changed.
bool lens_system_controls_row(std::size_t element_count, std::uint64_t& first, std::uint64_t& last);

// Draws every open window and carries out its buttons; returns the report of what they did.
ChangeReport draw_automatic_controls_dialogs(AutomaticControlsState& dialogs,
                                             std::vector<core::Element>& elements);

}  // namespace zelvik::gui::widgets
