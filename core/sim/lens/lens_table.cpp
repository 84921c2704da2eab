/*
 * Turns the text of a tab-separated lens prescription into rows, and those rows into a lens system
 * ready to trace. Text is checked line by line against column positions taken from a comment, and
 * the first bad line ends the parse with a message. The finished table then goes through a
 * paraxial trace whose back focal distance sets the gap to the sensor, while each row becomes one
 * element with a glass fitted to its nd and vd. Failures come back as error strings, and no state
 * is kept between calls.
 */
#include "core/sim/lens/lens_table.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/sim/optics/medium.hpp"

namespace zelvik::core {

namespace {

constexpr std::size_t kMaxTableBytes = 1 << 20;
constexpr std::size_t kMaxRows = 1000;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\r' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Empty parts are kept, so a blank cell still holds its column: "a,,b" split at ',' gives "a", ""
// and "b", and an empty line gives one empty part. The parts are views into `line` and must not
// outlive its text.
std::vector<std::string_view> split(std::string_view line, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = line.find(separator, start);
    parts.push_back(line.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

std::optional<double> parse_number(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  // std::from_chars takes a minus sign but no plus sign, so a leading plus is dropped first.
  if (text.front() == '+') text.remove_prefix(1);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text such as "12mm"; the finite check refuses "inf" and "nan",
  // which from_chars accepts. Range tests on parsed rows can therefore use plain comparisons.
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// Column positions in a row, counted from 0; -1 marks a column that the header does not name.
struct Columns {
  int radius = -1, thickness = -1, nd = -1, vd = -1, aperture = -1, note = -1;
  bool aperture_is_diameter = false;
};

std::optional<Columns> parse_header(std::string_view comment) {
  const auto names = split(comment, '\t');
  Columns c;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view n = trim(names[i]);
    const int index = static_cast<int>(i);
    if (n == "radius_mm")
      c.radius = index;
    else if (n == "thickness_mm")
      c.thickness = index;
    else if (n == "nd")
      c.nd = index;
    else if (n == "vd")
      c.vd = index;
    else if (n == "semi_aperture_mm")
      c.aperture = index;
    else if (n == "aperture_diameter_mm")
      c.aperture = index, c.aperture_is_diameter = true;
    else if (n == "note")
      c.note = index;
  }
  // nd, vd and note may be absent, and `field` then yields blanks for them. Unknown names are
  // skipped.
  if (c.radius < 0 || c.thickness < 0 || c.aperture < 0) return std::nullopt;
  return c;
}

std::optional<double> stated_focal_length(std::string_view comment) {
  const std::size_t at = comment.find("EFL ");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = comment.substr(at + 4);
  const std::size_t end = rest.find(' ');
  // For "EFL 50.2 mm" the cut at the first space leaves "50.2"; with no space the whole rest is
  // tried.
  return parse_number(rest.substr(0, end));
}

// A column that is absent and a row that ends early both read as empty, the same as a blank cell.
std::string_view field(const std::vector<std::string_view>& fields, int index) {
  return index >= 0 && static_cast<std::size_t>(index) < fields.size() ? trim(fields[index])
                                                                       : std::string_view{};
}

double sellmeier_index(double b, double c, double wavelength_nm) {
  // Nanometres become squared micrometres, the unit of `c`.
  const double l = (wavelength_nm * 0.001) * (wavelength_nm * 0.001);
  return std::sqrt(1.0 + b * l / (l - c));
}

Material glass(const LensTableRow& row) {
  if (!row.nd) return Air{};
  const double index_d = *row.nd * kAirIndex;
  if (row.vd) {
    // The Abbe number is (nd - 1) / (nF - nC), so the wanted dispersion is (nd - 1) / vd, scaled
    // to the tracer's air like the index. With nd 1.5 and vd 50 that is 0.01 before scaling. When
    // no fit exists, the glass falls back to a fixed index.
    if (auto fitted = fit_sellmeier(index_d, kAirIndex * (*row.nd - 1.0) / *row.vd)) {
      return *fitted;
    }
  }
  return RefractiveIndex{index_d};
}

}  // namespace

std::expected<LensTable, std::string> parse_lens_table(std::string_view text) {
  if (text.size() > kMaxTableBytes) return std::unexpected("lens table is larger than 1 MiB");
  LensTable table;
  std::optional<Columns> columns;
  std::size_t line_number = 0;
  for (std::string_view raw : split(text, '\n')) {
    ++line_number;
    const std::string_view line = trim(raw);
    if (line.empty()) continue;
    if (line.front() == '#') {
      std::string_view comment = trim(line.substr(1));
      // The first comment that starts with radius_mm and names the required columns is kept. One
      // that lacks a required column leaves `columns` empty, so a later comment can still supply
      // them.
      if (!columns && comment.starts_with("radius_mm")) columns = parse_header(comment);
      if (auto efl = stated_focal_length(comment)) table.stated_focal_length_mm = efl;
      continue;
    }
    if (!columns) {
      return std::unexpected(
          fmt::format("lens table line {}: surface row before the column names", line_number));
    }
    if (table.rows.size() == kMaxRows) return std::unexpected("lens table has too many rows");
    // Split the raw line, not the trimmed one: trimming would eat leading tabs and shift the later
    // cells into the wrong columns.
    const auto fields = split(raw, '\t');
    // Three outcomes: a number, an empty optional for a blank cell, or an error for text that is
    // not a number.
    const auto number = [&](int index,
                            const char* name) -> std::expected<std::optional<double>, std::string> {
      const std::string_view f = field(fields, index);
      if (f.empty()) return std::optional<double>{};
      auto value = parse_number(f);
      if (!value) {
        return std::unexpected(
            fmt::format("lens table line {}: {} is not a number: '{}'", line_number, name, f));
      }
      return value;
    };
    LensTableRow row;
    auto radius = number(columns->radius, "radius_mm");
    auto thickness = number(columns->thickness, "thickness_mm");
    auto nd = number(columns->nd, "nd");
    auto vd = number(columns->vd, "vd");
    auto aperture = number(columns->aperture, "aperture");
    // This tests for parse errors only; the next test looks one level deeper, at whether a
    // required cell was blank.
    for (const auto* r : {&radius, &thickness, &nd, &vd, &aperture}) {
      if (!*r) return std::unexpected(r->error());
    }
    if (!*radius || !*thickness || !*aperture) {
      return std::unexpected(fmt::format(
          "lens table line {}: radius, thickness and aperture are required", line_number));
    }
    row.radius_mm = **radius;
    row.thickness_mm = **thickness;
    row.nd = *nd;
    row.vd = *vd;
    row.semi_aperture_mm = columns->aperture_is_diameter ? **aperture / 2.0 : **aperture;
    row.is_iris = field(fields, columns->note) == "IRIS";
    if (row.thickness_mm < 0.0 || row.semi_aperture_mm <= 0.0) {
      return std::unexpected(fmt::format(
          "lens table line {}: thickness must not be negative and aperture must be positive",
          line_number));
    }
    if (row.nd && !(*row.nd >= 1.0 && *row.nd <= 3.0)) {
      return std::unexpected(fmt::format("lens table line {}: nd outside 1..3", line_number));
    }
    if (row.vd && !(*row.vd > 0.0)) {
      return std::unexpected(fmt::format("lens table line {}: vd must be positive", line_number));
    }
    table.rows.push_back(row);
  }
  if (table.rows.empty()) return std::unexpected("lens table has no surfaces");
  return table;
}

std::expected<LensTable, std::string> read_lens_table(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open lens table {}", path.string()));
  std::string text;
  char buffer[4096];
  // The last read usually comes up short and fails, yet leaves bytes in the buffer, and gcount
  // keeps them. Testing the size inside the loop stops a huge file from being loaded whole.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxTableBytes) return std::unexpected("lens table is larger than 1 MiB");
  }
  return parse_lens_table(text);
}

std::expected<ParaxialFigures, std::string> paraxial_figures(const LensTable& table) {
  // y-nu trace of a ray parallel to the axis at unit height, indices relative to air.
  double y = 1.0;
  // Index times ray angle. It changes only at curved faces, since a flat face and the iris add no
  // power; y changes only across gaps.
  double nu = 0.0;
  double n = 1.0;
  for (std::size_t i = 0; i < table.rows.size(); ++i) {
    const LensTableRow& row = table.rows[i];
    const double n_after = row.nd.value_or(1.0);
    // For radii 50 and -50, nd 1.5 and a 3 mm gap: nu becomes -0.01, y drops to 0.98 and nu ends
    // at -0.0198, so the focal length is about 50.5 and the back focal distance about 49.5.
    if (!row.is_iris && row.radius_mm != 0.0) nu = nu - y * (n_after - n) / row.radius_mm;
    n = n_after;
    if (i + 1 < table.rows.size()) y = y + row.thickness_mm * nu / n;
  }
  if (n != 1.0) return std::unexpected("lens table does not end in air");
  // The negated form refuses a NaN as well, ahead of the divisions by nu.
  if (!(std::fabs(nu) > 1e-12)) return std::unexpected("lens table is afocal");
  return ParaxialFigures{-1.0 / nu, -y / nu};
}

std::optional<SellmeierCoefficients> fit_sellmeier(double index_d, double dispersion_fc) {
  if (!(index_d > 1.0) || !(dispersion_fc > 0.0)) return std::nullopt;
  const double ld = (kFraunhoferD_nm * 0.001) * (kFraunhoferD_nm * 0.001);
  const double lf = (kFraunhoferF_nm * 0.001) * (kFraunhoferF_nm * 0.001);
  // Solving the one-term formula for b at the d line makes each trial c give index_d there, which
  // leaves c as the only unknown to bisect.
  const auto b_for = [&](double c) { return (index_d * index_d - 1.0) * (ld - c) / ld; };
  const auto dispersion = [&](double c) {
    const double b = b_for(c);
    return sellmeier_index(b, c, kFraunhoferF_nm) - sellmeier_index(b, c, kFraunhoferC_nm);
  };
  // The dispersion grows from 0 (no resonance) without bound as the resonance nears the F line.
  double lo = 0.0;
  // Stay just below the squared F wavelength, where l - c would be zero. A dispersion still out of
  // reach at this end has no fit.
  double hi = lf * 0.999;
  if (!(dispersion(hi) > dispersion_fc)) return std::nullopt;
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    (dispersion(mid) < dispersion_fc ? lo : hi) = mid;
  }
  const double c = 0.5 * (lo + hi);
  return SellmeierCoefficients{b_for(c), 0.0, 0.0, c, 0.0, 0.0};
}

std::expected<LensSystem, std::string> lens_system_from_table(const LensTable& table,
                                                              const LensTableOptions& options) {
  const auto figures = paraxial_figures(table);
  if (!figures) return std::unexpected(figures.error());
  // The distance becomes the last separation before the sensor, so it has to be positive.
  if (!(figures->back_focal_distance_mm > 0.0)) {
    return std::unexpected("lens table focuses before its last surface");
  }
  LensSystem system;
  for (std::size_t i = 0; i < table.rows.size(); ++i) {
    const LensTableRow& row = table.rows[i];
    Element e;
    e.default_separation_mm =
        i + 1 < table.rows.size() ? row.thickness_mm : figures->back_focal_distance_mm;
    e.material_after = glass(row);
    if (row.is_iris) {
      e.kind = Iris{options.iris_blade_count, row.semi_aperture_mm, 0.0, options.iris_roundness,
                    options.iris_sharpness};
    } else if (row.radius_mm == 0.0) {
      e.kind = LensSurface{FlatLens{row.semi_aperture_mm}};
    } else {
      e.kind = LensSurface{SphericalLens{row.radius_mm, row.semi_aperture_mm}};
    }
    if (!row.is_iris) e.coating = options.coating;
    system.elements.push_back(std::move(e));
  }
  Element sensor;
  sensor.kind = SensorElement{options.sensor_width_mm, options.sensor_height_mm};
  sensor.material_after = Air{};
  system.elements.push_back(std::move(sensor));
  return system;
}

}  // namespace zelvik::core
