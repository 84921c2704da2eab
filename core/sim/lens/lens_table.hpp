#pragma once
// Lens prescriptions kept as tab-separated tables of surfaces (radius, thickness, glass, clear
// aperture), turned into lens systems.
//
// Table form: '#' lines are comments; the last comment before the first row names the columns
// (radius_mm, thickness_mm, nd, vd, then semi_aperture_mm or aperture_diameter_mm, note). A
// radius of 0 is a flat face; a blank nd is air; the row noted IRIS is the aperture stop.
//
// Glasses. The tables give nd and vd relative to air, while the tracer's air has an index of
// 1.000277, so indices are scaled by that figure (ratios, and with them focal lengths, are those
// of the design). A glass with an Abbe number becomes a one-term Sellmeier glass fitted to give
// exactly nd at the d line and exactly vd between the F and C lines: the dispersion of the design
// is kept without guessing a catalogue glass. A glass without one has a fixed index.
//
// The sensor is placed at the paraxial focus computed from the surfaces at the d line, not at the
// table's last gap, so that every table focuses whatever its last row says.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/lens_system.hpp"

namespace zelvik::core {

struct LensTableRow {
  double radius_mm = 0.0;  // 0 = flat
  double thickness_mm = 0.0;
  std::optional<double> nd;  // none = air
  std::optional<double> vd;
  double semi_aperture_mm = 0.0;
  bool is_iris = false;
};

struct LensTable {
  std::vector<LensTableRow> rows;
  std::optional<double> stated_focal_length_mm;  // from a comment "EFL <mm> mm", a check only
};

struct LensTableOptions {
  double sensor_width_mm = 36.0;
  double sensor_height_mm = 24.0;
  std::uint32_t iris_blade_count = 6;
  double iris_roundness = 0.5;
  double iris_sharpness = 1.0;
  std::optional<Coating> coating;  // given to every lens face, when present
};

inline constexpr double kFraunhoferD_nm = 587.5618;
inline constexpr double kFraunhoferF_nm = 486.1327;
inline constexpr double kFraunhoferC_nm = 656.2725;

std::expected<LensTable, std::string> parse_lens_table(std::string_view text);
std::expected<LensTable, std::string> read_lens_table(const std::filesystem::path& path);

// Paraxial figures at the d line, from the first surface to the last row (not counting its gap).
struct ParaxialFigures {
  double focal_length_mm = 0.0;
  double back_focal_distance_mm = 0.0;  // from the last surface to the focus
};
std::expected<ParaxialFigures, std::string> paraxial_figures(const LensTable& table);

// A one-term Sellmeier glass (B1, C1) with index `index_d` at the d line and the dispersion
// index_F - index_C = `dispersion_fc`; none when no such glass exists.
std::optional<SellmeierCoefficients> fit_sellmeier(double index_d, double dispersion_fc);

std::expected<LensSystem, std::string> lens_system_from_table(const LensTable& table,
                                                              const LensTableOptions& options = {});

}  // namespace zelvik::core
