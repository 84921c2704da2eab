/*
 * Checks the embedded built-in preset against the JSON source named by
 * ZELVIK_BUILTIN_PRESET_SOURCE, then exercises the tool functions that describe, seal and write
 * preset files. The helpers at the top supply the source text, that text parsed as a render
 * preset, and the embedded container bytes, so an unreadable source makes several tests fail
 * together. The optics tests work on the parsed source alone, while the print and seal tests go
 * through container bytes and compare the result with the source. The last test writes real files,
 * in a temporary folder of its own.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "assets/presets/builtin_preset.hpp"
#include "core/model/container.hpp"
#include "core/model/json.hpp"
#include "tools/zelvik-preset/preset_tool.hpp"

namespace zelvik {
namespace {

using core::Element;

// Uses EXPECT because ASSERT needs a function that returns void. After a failed read the empty
// string goes on to the caller, whose parse then fails as well.
std::string builtin_source_text() {
  auto bytes = tools::read_file_capped(ZELVIK_BUILTIN_PRESET_SOURCE);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The message is built only on the failing side, since error() may not be read while a value is
// held. A failed parse falls back to a default preset so that the dereference stays valid.
core::RenderPreset builtin_source() {
  auto preset = core::read_json<core::RenderPreset>(builtin_source_text());
  EXPECT_TRUE(preset.has_value()) << (preset ? "" : preset.error().to_string());
  return preset ? *preset : core::RenderPreset{};
}

std::vector<std::uint8_t> builtin_bytes() {
  auto span = assets::builtin_preset_container();
  return {span.begin(), span.end()};
}

bool is_lens_face(const Element& e) {
  return std::holds_alternative<core::LensSurface>(e.kind);
}

TEST(BuiltinPreset, EmbeddedContainerReadsAsItsSource) {
  auto preset = core::read_preset_container(builtin_bytes());
  ASSERT_TRUE(preset.has_value()) << core::preset_error_display(preset.error());
  EXPECT_EQ(core::render_preset_of(*preset), builtin_source());
  EXPECT_EQ(preset->metadata.author_name, std::optional<std::string>("Zelvik"));
  EXPECT_FALSE(preset->thumbnail.has_value());

  // The header is read a second time on its own, and its preview must agree with the counts and
  // label of the full body read above.
  auto header = core::read_preset_header(builtin_bytes());
  // The result is an expected around an optional, so both layers need checking before the double
  // dereference below.
  ASSERT_TRUE(header.has_value() && header->has_value());
  const auto& h = (*header)->header;
  EXPECT_EQ(h.version, 3u);
  EXPECT_EQ(h.preview.label, preset->lens_system.label);
  EXPECT_EQ(h.preview.element_count, preset->lens_system.elements.size());
  EXPECT_EQ(h.preview.lens_ghost_count, preset->ghost_setups.lens_ghosts.size());
  ASSERT_TRUE(h.preview.last_edited_utc.has_value());
  EXPECT_EQ(h.preview.last_edited_utc->year, 2025);
}

TEST(BuiltinPreset, SourceNamesEveryFieldAndNothingElse) {
  // A misspelt key would be skipped and its field defaulted: the source must be exactly what
  // the writer writes for the value it reads as.
  const std::string source = builtin_source_text();
  auto rewritten = core::write_json(builtin_source());
  ASSERT_TRUE(rewritten.has_value());
  // Comparing parsed documents makes whitespace and key order irrelevant, while a missing or extra
  // key still fails.
  EXPECT_EQ(nlohmann::json::parse(source), nlohmann::json::parse(*rewritten));
}

TEST(BuiltinPreset, LensIsTraceableAndGhostsFitItsPaths) {
  const core::RenderPreset p = builtin_source();
  const auto& elements = p.lens_system.elements;
  ASSERT_FALSE(elements.empty());
  EXPECT_TRUE(std::holds_alternative<core::SensorElement>(elements.back().kind));
  std::size_t faces = 0, irises = 0, sensors = 0, barrels = 0;
  for (const auto& e : elements) {
    faces += is_lens_face(e);
    irises += std::holds_alternative<core::Iris>(e.kind);
    sensors += std::holds_alternative<core::SensorElement>(e.kind);
    barrels += std::holds_alternative<core::BodyBarrel>(e.kind);
  }
  // Changing the number of lens faces in the source changes the number of ghost paths too, so this
  // count and the stored ghosts have to be edited together.
  EXPECT_EQ(faces, 14u);
  EXPECT_EQ(irises, 1u);
  EXPECT_EQ(sensors, 1u);
  // Lens paths: the straight one and every ordered pair of two reflections; one body path per
  // barrel.
  const std::uint64_t lens_paths = 1 + faces * (faces - 1) / 2;
  // With 14 faces there are 1 + 14 * 13 / 2 = 92 lens paths, so valid ids run from 0 to 91.
  for (const auto& g : p.ghost_setups.lens_ghosts) EXPECT_LT(g.path_id, lens_paths);
  for (const auto& g : p.ghost_setups.lens_body_ghosts) EXPECT_LT(g.path_id, barrels);
  EXPECT_EQ(p.ghost_setups.lens_ghosts.size(), lens_paths);
  EXPECT_LE(p.ghost_setups.lens_ghost_render_count, lens_paths);
}

// Evaluates the three-term Sellmeier formula. The wavelength goes from nanometres to micrometres
// before squaring, so 587.56 nm gives l2 of about 0.34523. Air has a fixed index, the same one the
// ray trace below starts with; std::get throws for a material that is neither air nor Sellmeier.
double sellmeier_index(const core::Material& m, double wavelength_nm) {
  if (std::holds_alternative<core::Air>(m)) return 1.000277;
  const auto& s = std::get<core::SellmeierCoefficients>(m);
  const double l2 = (wavelength_nm / 1000.0) * (wavelength_nm / 1000.0);
  return std::sqrt(1 + s.B1 * l2 / (l2 - s.C1) + s.B2 * l2 / (l2 - s.C2) + s.B3 * l2 / (l2 - s.C3));
}

TEST(BuiltinPreset, SensorSitsAtTheParaxialFocus) {
  // Trace a paraxial marginal ray from infinity at the d line; the last face's separation must
  // be the back focal distance, and the focal length that of the design.
  const auto& elements = builtin_source().lens_system.elements;
  // The ray enters at height y = 1, parallel to the axis, in air. nu is the index times the slope,
  // which stays constant between faces. For example, a face of radius 50 mm into index 1.5 gives
  // nu = -(1.5 - 1.000277) / 50, about -0.00999, and 3 mm further on y has dropped to about 0.980.
  double y = 1.0, nu = 0.0, n = 1.000277;
  std::size_t last_face = 0;
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    const Element& e = elements[i];
    const double n_after = sellmeier_index(e.material_after, 587.56);
    if (is_lens_face(e)) {
      const auto& surface = std::get<core::LensSurface>(e.kind);
      // A flat surface has zero curvature; anything other than a SphericalLens keeps that and
      // leaves nu unchanged.
      double c = 0.0;
      if (const auto* s = std::get_if<core::SphericalLens>(&surface))
        c = 1.0 / s->curvature_radius_mm;
      nu -= y * (n_after - n) * c;
      last_face = i;
    }
    n = n_after;
    // The step after the last element before the sensor is left out, so y stays the height at the
    // last face, as the back focal distance below needs.
    if (i + 2 < elements.size()) y += e.default_separation_mm * nu / n;
  }
  const double u = nu / n;
  // The last face must sit directly before the sensor; with another element between them, its
  // separation would not be the whole distance to the sensor.
  EXPECT_EQ(last_face + 2, elements.size());
  // A ray at height y with slope u meets the axis after -y / u. With an entry height of 1, -1 / u
  // is the focal length.
  EXPECT_NEAR(-y / u, elements[last_face].default_separation_mm, 1e-3);
  EXPECT_NEAR(-1.0 / u, 99.98, 0.05);
}

TEST(PresetTool, PrintShowsHeaderAndBody) {
  auto text = tools::describe_preset_file(builtin_bytes());
  ASSERT_TRUE(text.has_value()) << text.error();
  const auto json = nlohmann::json::parse(*text);
  EXPECT_EQ(json["layout"], "container");
  EXPECT_EQ(json["header"]["version"], 3);
  EXPECT_EQ(json["header"]["metadata"]["author_name"], "Zelvik");
  EXPECT_TRUE(json["thumbnail"].is_null());
  EXPECT_EQ(json["body"], nlohmann::json::parse(builtin_source_text()));

  // One flipped bit in the last byte must be enough for the whole file to be refused.
  std::vector<std::uint8_t> damaged = builtin_bytes();
  damaged.back() ^= 1;
  EXPECT_FALSE(tools::describe_preset_file(damaged).has_value());
}

// Seals a bare JSON payload without the container around it. The tool must then report the
// metadata at the top level instead of under a header, and still reduce the body to the render
// preset.
TEST(PresetTool, PrintShowsWhatALegacyFileHolds) {
  core::Preset preset = core::preset_from(builtin_source());
  preset.metadata.description = "old file";
  const std::string json = core::write_json(preset).value();
  auto sealed = core::seal_preset_payload(std::vector<std::uint8_t>(json.begin(), json.end()));
  ASSERT_TRUE(sealed.has_value());
  auto text = tools::describe_preset_file(*sealed);
  ASSERT_TRUE(text.has_value()) << text.error();
  const auto out = nlohmann::json::parse(*text);
  EXPECT_EQ(out["layout"], "legacy");
  EXPECT_EQ(out["metadata"]["description"], "old file");
  EXPECT_EQ(out["body"], nlohmann::json::parse(builtin_source_text()));
}

TEST(PresetTool, SealRefusesTextThatIsNoRenderPreset) {
  const auto when = tools::offset_date_time_from_unix(0, 0);
  // Valid JSON is not enough: an object without the preset's fields is refused just like text that
  // does not parse.
  EXPECT_FALSE(tools::seal_render_preset_json("{}", {}, when).has_value());
  EXPECT_FALSE(tools::seal_render_preset_json("not json", {}, when).has_value());
  auto ok = tools::seal_render_preset_json(builtin_source_text(), {}, when);
  ASSERT_TRUE(ok.has_value()) << ok.error();
}

TEST(PresetTool, SealKeepsTheThumbnailInTheHeader) {
  // Four bytes per pixel give 9 * 7 * 4 = 252 bytes. The unequal sides would reveal a swap of
  // width and height.
  core::Thumbnail picture{9, 7, std::vector<std::uint8_t>(9 * 7 * 4, 255)};
  auto sealed = tools::seal_render_preset_json(builtin_source_text(), {},
                                               tools::offset_date_time_from_unix(0, 0), picture);
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  auto header = core::read_preset_header(*sealed);
  ASSERT_TRUE(header && *header && (*header)->thumbnail);
  EXPECT_EQ((*header)->thumbnail->width, 9u);
  EXPECT_EQ((*header)->thumbnail->height, 7u);
}

TEST(PresetTool, UnixTimeToCalendar) {
  // Here day is the day of the year counted from 1, so 349 means 15 December in a common year but
  // 14 December in a leap year. The case of -1 second needs division that rounds down: it belongs
  // to the last day of 1969, not to day one of 1970.
  struct Case {
    std::int64_t seconds;
    int year;
    int day;
    int hour, minute, second;
  };
  const Case cases[] = {
      {0, 1970, 1, 0, 0, 0},
      {1765756800, 2025, 349, 0, 0, 0},     // 15 December of a common year
      {1734220799, 2024, 349, 23, 59, 59},  // 14 December of a leap year, last second
      {951782400, 2000, 60, 0, 0, 0},       // 29 February 2000
      {-1, 1969, 365, 23, 59, 59},
  };
  for (const auto& c : cases) {
    const auto t = tools::offset_date_time_from_unix(c.seconds, 7);
    EXPECT_EQ(t.year, c.year) << c.seconds;
    EXPECT_EQ(t.day_of_year, c.day) << c.seconds;
    EXPECT_EQ(t.hour, c.hour);
    EXPECT_EQ(t.minute, c.minute);
    EXPECT_EQ(t.second, c.second);
    EXPECT_EQ(t.nanosecond, 7u);
    EXPECT_EQ(t.offset_hours, 0);
  }
}

TEST(PresetTool, AtomicWriteReplacesWholeFile) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("zelvik-preset-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "out.zelvik";
  // The second content is shorter than the first, so bytes left over from the first write would
  // show.
  const std::vector<std::uint8_t> first(1000, 1), second = {2, 3};
  ASSERT_TRUE(tools::write_file_atomically(path, first).has_value());
  ASSERT_TRUE(tools::write_file_atomically(path, second).has_value());
  EXPECT_EQ(tools::read_file_capped(path).value(), second);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temp left
  EXPECT_FALSE(tools::read_file_capped(path, 1).has_value());
  // The writer must report a missing parent folder as a failure.
  EXPECT_FALSE(tools::write_file_atomically(dir / "missing" / "x", second).has_value());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelvik
