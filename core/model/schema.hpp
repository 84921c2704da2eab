/*
 * Describes the model types at compile time, so that generic code can walk them without knowing
 * their members. Each record type gets a tuple that pairs a key with a pointer to member, and
 * enums and variants get arrays of names. Generic code picks the right kind of table through the
 * concepts, visits a record's entries with for_each_field, reaches each value through the member
 * pointer and can recurse on the field's type. The tables are constants and hold no state. A
 * member added to a model struct stays invisible to that code until it is listed here.
 */
#pragma once
// Field and variant tables of the model types.
//
// One table per type drives every serial form (JSON reading and writing, the compact binary
// form), so field names, orders and defaults live in exactly one place. The order of each table
// is the declaration order, which the JSON array form and the compact form read by position.

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <variant>

#include "core/model/preset.hpp"

namespace zelvik::core::schema {

// Whether the JSON reader may fill a missing field from the record's default (the member
// initialiser of the C++ type) or must fail naming it.
enum class Presence { Required, Defaulted };

// Owner and Type let generic code recover both types from the field object alone: for &Light3D::x
// they are Light3D and float. Since every entry can have a different type, the entries are kept in
// a tuple and not in an array.
template <class T, class M>
struct Field {
  using Owner = T;
  using Type = M;
  // A view that owns no text. The tables pass string literals, which live as long as the program.
  std::string_view name;
  // Holds no object, just which member is meant; object.*member then reads or assigns that member
  // in a given T.
  M T::*member;
  Presence presence;
  std::string_view alias{};  // a second key that reads the same field; never written
};

// T and M are deduced from the member pointer, so a table entry names just the key and the member.
// The braces fill Field by position, so reordering the members of Field means changing this and
// opt.
template <class T, class M>
constexpr Field<T, M> req(std::string_view name, M T::*member) {
  return {name, member, Presence::Required, {}};
}
// Defaulted speaks of a key that may be missing, not of a std::optional member; most entries built
// with opt are plain numbers, flags or nested records. An alias can be given here but not through
// req.
template <class T, class M>
constexpr Field<T, M> opt(std::string_view name, M T::*member, std::string_view alias = {}) {
  return {name, member, Presence::Defaulted, alias};
}

// Record<T>: `name` (the type's name in error texts) and `fields` (a tuple of Field).
template <class T>
struct Record;

// Enum<T> for payload-free enums, Variant<T> for std::variant tagged unions: `names` in
// declaration order, so a variant's index is its position.
template <class T>
struct Enum;
template <class T>
struct Variant;

// The primary templates are declared but not defined, so for a type without a specialisation the
// expression is invalid and the concept is simply false. The match is on the exact type:
// IsRecord<const Light3D> is false, so strip const and references first. A specialisation must be
// visible before the concept is first asked about its type, because the answer may not change
// later in the program.
template <class T>
concept IsRecord = requires {
  Record<T>::fields;
};
// Enum and Variant tables both have a member called names; it is the separate trait template that
// tells the two kinds apart.
template <class T>
concept IsEnum = requires {
  Enum<T>::names;
};
// Tests for a table, not for std::variant itself, so a variant type without a specialisation of
// Variant does not satisfy it.
template <class T>
concept IsVariant = requires {
  Variant<T>::names;
};

// Payload-free alternatives of a variant (Air) are unit variants.
template <class T>
inline constexpr bool kIsUnit = false;
// A further payload-free alternative needs its own specialisation like this one, since the general
// answer is false and would present it as carrying data.
template <>
inline constexpr bool kIsUnit<Air> = true;

// std::apply unpacks the tuple and the fold over the comma operator calls f once per entry,
// strictly in table order; for SimpleGlass that is ior, then dispersion. The callable must accept
// every Field type in the table, which usually means a generic lambda. Its results are discarded
// and there is no early exit, so a callback that meets an error has to record it and skip the
// remaining calls itself.
template <class T, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, Record<T>::fields);
}

// Counts table entries, not C++ members, so Light3D gives 3. The constexpr tuple is const, and
// that qualifier is stripped before its size is taken. The result is a constant that can be used
// in static_assert or as an array size.
template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

// ---- lens system ---------------------------------------------------------------------------

template <>
struct Record<FlatLens> {
  static constexpr std::string_view name = "FlatLens";
  // A static constexpr data member is implicitly inline, so this header can be included in many
  // source files without duplicate definitions. With one entry this is still a tuple, and
  // for_each_field works on it unchanged.
  static constexpr auto fields =
      std::make_tuple(req("aperture_radius_mm", &FlatLens::aperture_radius_mm));
};
template <>
struct Record<SphericalLens> {
  // This name is for error texts. The tag that selects a surface inside a variant comes from
  // Variant<LensSurface>, where it reads Spherical.
  static constexpr std::string_view name = "SphericalLens";
  static constexpr auto fields =
      std::make_tuple(req("curvature_radius_mm", &SphericalLens::curvature_radius_mm),
                      req("aperture_radius_mm", &SphericalLens::aperture_radius_mm));
};
// Begins with the same two entries as SphericalLens and adds the axis. All three are required, so
// leaving out axis_deg is an error and not an angle of zero.
template <>
struct Record<CylindricalLens> {
  static constexpr std::string_view name = "CylindricalLens";
  static constexpr auto fields =
      std::make_tuple(req("curvature_radius_mm", &CylindricalLens::curvature_radius_mm),
                      req("aperture_radius_mm", &CylindricalLens::aperture_radius_mm),
                      req("axis_deg", &CylindricalLens::axis_deg));
};
template <>
struct Variant<LensSurface> {
  static constexpr std::string_view name = "LensSurface";
  // Position is meaning here: index 0 is Flat, 1 is Spherical, 2 is Cylindrical. Swapping two
  // names without swapping the alternatives of the std::variant would attach a tag to the wrong
  // payload.
  static constexpr std::array<std::string_view, 3> names{"Flat", "Spherical", "Cylindrical"};
};
// Every entry is defaulted, so a record that gives just strength is valid and the other three keep
// the initialisers of Bump.
template <>
struct Record<Bump> {
  static constexpr std::string_view name = "Bump";
  static constexpr auto fields =
      std::make_tuple(opt("scale_x", &Bump::scale_x), opt("scale_y", &Bump::scale_y),
                      opt("octaves", &Bump::octaves), opt("strength", &Bump::strength));
};
template <>
struct Record<TextureMapping> {
  static constexpr std::string_view name = "TextureMapping";
  static constexpr auto fields = std::make_tuple(opt("scale_x", &TextureMapping::scale_x),
                                                 opt("scale_y", &TextureMapping::scale_y));
};
// The radius and the two extents are required; the other eight entries fall back to defaults.
// Required and defaulted entries are mixed because the order follows the struct, so do not regroup
// them by presence.
template <>
struct Record<BodyBarrel> {
  static constexpr std::string_view name = "BodyBarrel";
  // The keys eta and k are read as base_reflectance and fresnel_strength. As aliases are never
  // written, a record read with eta is saved again under base_reflectance.
  static constexpr auto fields = std::make_tuple(
      req("radius_mm", &BodyBarrel::radius_mm), opt("offset_z_mm", &BodyBarrel::offset_z_mm),
      req("forward_ext_mm", &BodyBarrel::forward_ext_mm),
      req("backward_ext_mm", &BodyBarrel::backward_ext_mm), opt("bump", &BodyBarrel::bump),
      opt("texture_mapping", &BodyBarrel::texture_mapping),
      opt("texture_strength", &BodyBarrel::texture_strength),
      opt("edge_fade", &BodyBarrel::edge_fade),
      opt("base_reflectance", &BodyBarrel::base_reflectance, "eta"),
      opt("fresnel_strength", &BodyBarrel::fresnel_strength, "k"),
      opt("absorbance", &BodyBarrel::absorbance));
};
// The three required entries come first here, so roundness and sharpness are the last two
// positions.
template <>
struct Record<Iris> {
  static constexpr std::string_view name = "Iris";
  static constexpr auto fields =
      std::make_tuple(req("blade_count", &Iris::blade_count),
                      req("default_opening_radius_mm", &Iris::default_opening_radius_mm),
                      req("rotation", &Iris::rotation), opt("roundness", &Iris::roundness),
                      opt("sharpness", &Iris::sharpness));
};
template <>
struct Record<SensorElement> {
  static constexpr std::string_view name = "SensorElement";
  static constexpr auto fields =
      std::make_tuple(req("effective_width_mm", &SensorElement::effective_width_mm),
                      req("effective_height_mm", &SensorElement::effective_height_mm));
};
template <>
struct Variant<ElementKind> {
  static constexpr std::string_view name = "ElementKind";
  // The tag Sensor differs from the record name SensorElement; changing either one does not change
  // the other. Sensor is at index 3.
  static constexpr std::array<std::string_view, 4> names{"LensFace", "BodyBarrel", "Iris",
                                                         "Sensor"};
};
template <>
struct Record<SimpleGlass> {
  static constexpr std::string_view name = "SimpleGlass";
  static constexpr auto fields =
      std::make_tuple(req("ior", &SimpleGlass::ior), req("dispersion", &SimpleGlass::dispersion));
};
// The three B coefficients come before the three C coefficients, so a positional array reads B1,
// B2, B3, C1, C2, C3 and not B1, C1, B2, C2. All six are required.
template <>
struct Record<SellmeierCoefficients> {
  static constexpr std::string_view name = "SellmeierCoefficients";
  static constexpr auto fields =
      std::make_tuple(req("B1", &SellmeierCoefficients::B1), req("B2", &SellmeierCoefficients::B2),
                      req("B3", &SellmeierCoefficients::B3), req("C1", &SellmeierCoefficients::C1),
                      req("C2", &SellmeierCoefficients::C2), req("C3", &SellmeierCoefficients::C3));
};
template <>
struct Variant<Material> {
  static constexpr std::string_view name = "Material";
  // Air, at index 0, is the alternative that kIsUnit marks as having no payload. A new material
  // belongs at the same position here as in the variant; inserting one before Sellmeier would move
  // Sellmeier from index 3 to 4.
  static constexpr std::array<std::string_view, 4> names{"Air", "Simple", "RefractiveIndex",
                                                         "Sellmeier"};
};
// Both values are required, although the coating entry of Element is defaulted: an element may
// leave out its coating, but a coating that is given must be complete.
template <>
struct Record<Coating> {
  static constexpr std::string_view name = "Coating";
  static constexpr auto fields =
      std::make_tuple(req("thickness_nm", &Coating::thickness_nm),
                      req("refractive_index", &Coating::refractive_index));
};
// The separation, kind and material_after have to be given, while offsets, coating and label may
// be missing. The table lists the fields one level deep; kind and material_after are described by
// their own Variant tables.
template <>
struct Record<Element> {
  static constexpr std::string_view name = "Element";
  static constexpr auto fields = std::make_tuple(
      req("default_separation_mm", &Element::default_separation_mm),
      opt("offset_x_mm", &Element::offset_x_mm), opt("offset_y_mm", &Element::offset_y_mm),
      req("kind", &Element::kind), req("material_after", &Element::material_after),
      opt("coating", &Element::coating), opt("label", &Element::label));
};
// Required means that the elements key must be present; the table sets no minimum length for the
// list.
template <>
struct Record<LensSystem> {
  static constexpr std::string_view name = "LensSystem";
  static constexpr auto fields =
      std::make_tuple(req("elements", &LensSystem::elements), opt("label", &LensSystem::label));
};

// ---- ghost setups --------------------------------------------------------------------------

template <>
struct Enum<GhostKind> {
  static constexpr std::string_view name = "GhostKind";
  // The position of a name stands for the enumerator's value, so the array must follow the enum's
  // declaration order.
  static constexpr std::array<std::string_view, 2> names{"Lens", "LensBody"};
};
template <>
struct Enum<GhostVisibilityFilter> {
  static constexpr std::string_view name = "GhostVisibilityFilter";
  static constexpr std::array<std::string_view, 3> names{"None", "DirectLightOnly",
                                                         "IsolateSelected"};
};
// Strict in both parts: a path id without its kind is an error, not a guess at one.
template <>
struct Record<GhostIdentity> {
  static constexpr std::string_view name = "GhostIdentity";
  static constexpr auto fields =
      std::make_tuple(req("path_id", &GhostIdentity::path_id), req("kind", &GhostIdentity::kind));
};
// Since every entry is defaulted, a setup can change brightness alone and keep the initialisers of
// GhostTweaks for the rest.
template <>
struct Record<GhostTweaks> {
  static constexpr std::string_view name = "GhostTweaks";
  static constexpr auto fields = std::make_tuple(
      opt("render", &GhostTweaks::render), opt("brightness", &GhostTweaks::brightness),
      opt("red", &GhostTweaks::red), opt("green", &GhostTweaks::green),
      opt("blue", &GhostTweaks::blue),
      opt("add_refinement_steps", &GhostTweaks::add_refinement_steps),
      opt("additional_sampling_density", &GhostTweaks::additional_sampling_density));
};
// Holds path_id and kind directly, in the same order as GhostIdentity, and not as a nested
// identity record. With tweaks left out, the ghost gets default tweaks.
template <>
struct Record<GhostSetup> {
  static constexpr std::string_view name = "GhostSetup";
  static constexpr auto fields =
      std::make_tuple(req("path_id", &GhostSetup::path_id), req("kind", &GhostSetup::kind),
                      opt("tweaks", &GhostSetup::tweaks));
};
// An empty record is valid because all four entries are defaulted. The ghost_setups key itself is
// still required by RenderPreset and Preset.
template <>
struct Record<GhostSetups> {
  static constexpr std::string_view name = "GhostSetups";
  static constexpr auto fields =
      std::make_tuple(opt("lens_ghost_render_count", &GhostSetups::lens_ghost_render_count),
                      opt("body_ghost_render_count", &GhostSetups::body_ghost_render_count),
                      opt("lens_ghosts", &GhostSetups::lens_ghosts),
                      opt("lens_body_ghosts", &GhostSetups::lens_body_ghosts));
};

// ---- render settings -----------------------------------------------------------------------

template <>
struct Enum<WorkingColorSpace> {
  static constexpr std::string_view name = "WorkingColorSpace";
  // Index and enumerator value agree: LinearRec709 is 0 and AcesCg is 3. RenderSettings defaults
  // to AcesCg when the key is missing.
  static constexpr std::array<std::string_view, 4> names{"LinearRec709", "LinearRec2020",
                                                         "LinearP3D65", "AcesCg"};
};
template <>
struct Enum<RenderEngine> {
  static constexpr std::string_view name = "RenderEngine";
  static constexpr std::array<std::string_view, 2> names{"Standard", "Legacy"};
};
template <>
struct Enum<LightType> {
  static constexpr std::string_view name = "LightType";
  // Light3D is 0 and ScreenSpaceLight is 1. These are selector names; the positions themselves are
  // in the records of the same names.
  static constexpr std::array<std::string_view, 2> names{"Light3D", "ScreenSpaceLight"};
};
// Fields default one by one: a record with just width_mm set to 24 still gets the 1280 by 720
// format and zero crop and offsets.
template <>
struct Record<SensorWindow> {
  static constexpr std::string_view name = "SensorWindow";
  static constexpr auto fields = std::make_tuple(
      opt("width_mm", &SensorWindow::width_mm), opt("height_scale", &SensorWindow::height_scale),
      opt("format_width_px", &SensorWindow::format_width_px),
      opt("format_height_px", &SensorWindow::format_height_px),
      opt("crop_x", &SensorWindow::crop_x), opt("crop_y", &SensorWindow::crop_y),
      opt("offset_x_mm", &SensorWindow::offset_x_mm),
      opt("offset_y_mm", &SensorWindow::offset_y_mm));
};
// Strict, so a model is read complete or not at all; values from a file are not mixed with default
// ones.
template <>
struct Record<PinHoleModel> {
  static constexpr std::string_view name = "PinHoleModel";
  static constexpr auto fields =
      std::make_tuple(req("fx", &PinHoleModel::fx), req("fy", &PinHoleModel::fy),
                      req("px", &PinHoleModel::px), req("py", &PinHoleModel::py));
};
// The nested model may be missing as a whole, and then becomes 1, 1, 0, 0, but once present it
// must have all four of its fields.
template <>
struct Record<ProjectionSettings> {
  static constexpr std::string_view name = "ProjectionSettings";
  static constexpr auto fields = std::make_tuple(
      opt("auto_find_pinhole_parameters", &ProjectionSettings::auto_find_pinhole_parameters),
      opt("pinhole_model", &ProjectionSettings::pinhole_model));
};
template <>
struct Record<ImageSettings> {
  static constexpr std::string_view name = "ImageSettings";
  static constexpr auto fields = std::make_tuple(
      opt("exposure", &ImageSettings::exposure),
      opt("highlight_limit_enabled", &ImageSettings::highlight_limit_enabled),
      opt("clamping", &ImageSettings::clamping),
      opt("median_filter", &ImageSettings::median_filter),
      opt("dark_pixel_filter_enabled", &ImageSettings::dark_pixel_filter_enabled),
      opt("dark_pixel_filter_strength", &ImageSettings::dark_pixel_filter_strength),
      opt("diffraction_filter", &ImageSettings::diffraction_filter),
      opt("diffraction_filter_strength", &ImageSettings::diffraction_filter_strength));
};
template <>
struct Record<SimulationSettings> {
  static constexpr std::string_view name = "SimulationSettings";
  static constexpr auto fields =
      std::make_tuple(opt("wavelength_count", &SimulationSettings::wavelength_count),
                      opt("instance_count", &SimulationSettings::instance_count));
};
// Here quality is a plain integer, 30 by default; the key of the same name in LegacyRenderSettings
// holds a nested record.
template <>
struct Record<StandardRenderSettings> {
  static constexpr std::string_view name = "StandardRenderSettings";
  static constexpr auto fields = std::make_tuple(
      opt("spectral_interpolation_steps", &StandardRenderSettings::spectral_interpolation_steps),
      opt("quality", &StandardRenderSettings::quality),
      opt("ghost_batch_size", &StandardRenderSettings::ghost_batch_size),
      opt("additional_refinement", &StandardRenderSettings::additional_refinement));
};
template <>
struct Record<QualitySettings> {
  static constexpr std::string_view name = "QualitySettings";
  static constexpr auto fields =
      std::make_tuple(opt("smallest_detail_size", &QualitySettings::smallest_detail_size),
                      opt("refinement_steps", &QualitySettings::refinement_steps),
                      opt("sampling_density", &QualitySettings::sampling_density));
};
// The quality entry is a QualitySettings record, so its JSON value has a different shape from the
// number in StandardRenderSettings.
template <>
struct Record<LegacyRenderSettings> {
  static constexpr std::string_view name = "LegacyRenderSettings";
  static constexpr auto fields = std::make_tuple(opt("quality", &LegacyRenderSettings::quality));
};
// The engine choice and both settings records are separate entries, so the settings of the engine
// not chosen are part of the table too.
template <>
struct Record<RendererSettings> {
  static constexpr std::string_view name = "RendererSettings";
  static constexpr auto fields = std::make_tuple(opt("engine", &RendererSettings::engine),
                                                 opt("standard", &RendererSettings::standard),
                                                 opt("legacy", &RendererSettings::legacy));
};
// use_lens_system_aperture is the one entry that may be missing. The other four are required even
// when the flag is true, because presence does not depend on another field's value.
template <>
struct Record<StarburstApertureSettings> {
  static constexpr std::string_view name = "StarburstApertureSettings";
  static constexpr auto fields = std::make_tuple(
      opt("use_lens_system_aperture", &StarburstApertureSettings::use_lens_system_aperture),
      req("radius", &StarburstApertureSettings::radius),
      req("blade_count", &StarburstApertureSettings::blade_count),
      req("rotation_deg", &StarburstApertureSettings::rotation_deg),
      req("roundness", &StarburstApertureSettings::roundness));
};
// All five are required: a record with just a seed is an error, while leaving out the whole record
// gives seed 0 and the other initialisers.
template <>
struct Record<StarburstImperfectionSettings> {
  static constexpr std::string_view name = "StarburstImperfectionSettings";
  static constexpr auto fields =
      std::make_tuple(req("strength", &StarburstImperfectionSettings::strength),
                      req("density", &StarburstImperfectionSettings::density),
                      req("scale", &StarburstImperfectionSettings::scale),
                      req("seed", &StarburstImperfectionSettings::seed),
                      req("rotation_deg", &StarburstImperfectionSettings::rotation_deg));
};
template <>
struct Record<StarburstDirectionalBlurSettings> {
  static constexpr std::string_view name = "StarburstDirectionalBlurSettings";
  static constexpr auto fields =
      std::make_tuple(opt("strength", &StarburstDirectionalBlurSettings::strength));
};
template <>
struct Record<StarburstPlacementSettings> {
  static constexpr std::string_view name = "StarburstPlacementSettings";
  static constexpr auto fields =
      std::make_tuple(opt("center_x", &StarburstPlacementSettings::center_x),
                      opt("center_y", &StarburstPlacementSettings::center_y),
                      opt("scale", &StarburstPlacementSettings::scale),
                      opt("aspect", &StarburstPlacementSettings::aspect));
};
// Defaulting works per level. A missing aperture or imperfections entry takes the parent's
// default, but one that is present is checked against its own stricter table.
template <>
struct Record<StarburstSettings> {
  static constexpr std::string_view name = "StarburstSettings";
  static constexpr auto fields = std::make_tuple(
      opt("enabled", &StarburstSettings::enabled), opt("fft_size", &StarburstSettings::fft_size),
      opt("aperture", &StarburstSettings::aperture),
      opt("imperfections", &StarburstSettings::imperfections),
      opt("chromatic_aberration", &StarburstSettings::chromatic_aberration),
      opt("blur", &StarburstSettings::blur), opt("placement", &StarburstSettings::placement),
      opt("brightness", &StarburstSettings::brightness), opt("gamma", &StarburstSettings::gamma),
      opt("fade", &StarburstSettings::fade), opt("clamping", &StarburstSettings::clamping));
};
// Holds scale and aspect but no centre, unlike the starburst placement, so the two tables are not
// interchangeable by position: scale is entry 0 here and entry 2 there.
template <>
struct Record<GlowPlacementSettings> {
  static constexpr std::string_view name = "GlowPlacementSettings";
  static constexpr auto fields = std::make_tuple(opt("scale", &GlowPlacementSettings::scale),
                                                 opt("aspect", &GlowPlacementSettings::aspect));
};
template <>
struct Record<GlowSettings> {
  static constexpr std::string_view name = "GlowSettings";
  static constexpr auto fields = std::make_tuple(
      opt("enabled", &GlowSettings::enabled), opt("placement", &GlowSettings::placement),
      opt("brightness", &GlowSettings::brightness), opt("gamma", &GlowSettings::gamma));
};
// All three coordinates are required, so a light given as x and y without d is rejected.
template <>
struct Record<ScreenSpaceLight> {
  static constexpr std::string_view name = "ScreenSpaceLight";
  static constexpr auto fields =
      std::make_tuple(req("x", &ScreenSpaceLight::x), req("y", &ScreenSpaceLight::y),
                      req("d", &ScreenSpaceLight::d));
};
template <>
struct Record<Light3D> {
  static constexpr std::string_view name = "Light3D";
  static constexpr auto fields =
      std::make_tuple(req("x", &Light3D::x), req("y", &Light3D::y), req("z", &Light3D::z));
};
// The direction is a std::array and counts as one entry, so this table has four entries although
// the struct holds five floats.
template <>
struct Record<LightBlur> {
  static constexpr std::string_view name = "LightBlur";
  static constexpr auto fields =
      std::make_tuple(opt("direction", &LightBlur::direction), opt("radius", &LightBlur::radius),
                      opt("sigma", &LightBlur::sigma), opt("sigma_minor", &LightBlur::sigma_minor));
};
// A missing blur leaves the optional empty. A blur record that is present but has no fields gives
// a LightBlur with its defaults, such as radius 8.
template <>
struct Record<LightSettings> {
  static constexpr std::string_view name = "LightSettings";
  static constexpr auto fields =
      std::make_tuple(opt("color", &LightSettings::color),
                      opt("strength", &LightSettings::strength), opt("blur", &LightSettings::blur));
};
// All twelve entries are defaulted, so JSON objects with missing settings still read. By position
// the rule is harder: a setting inserted in the middle shifts every later entry, so data written
// before the change would be read into the wrong fields.
template <>
struct Record<RenderSettings> {
  static constexpr std::string_view name = "RenderSettings";
  static constexpr auto fields = std::make_tuple(
      opt("working_color_space", &RenderSettings::working_color_space),
      opt("sensor_window", &RenderSettings::sensor_window),
      opt("projection", &RenderSettings::projection), opt("image", &RenderSettings::image),
      opt("simulation", &RenderSettings::simulation), opt("rendering", &RenderSettings::rendering),
      opt("starburst", &RenderSettings::starburst), opt("glow", &RenderSettings::glow),
      opt("screen_light", &RenderSettings::screen_light),
      opt("light_3d", &RenderSettings::light_3d), opt("light_type", &RenderSettings::light_type),
      opt("light", &RenderSettings::light));
};

// ---- presets -------------------------------------------------------------------------------

template <>
struct Record<PresetMetadata> {
  static constexpr std::string_view name = "PresetMetadata";
  static constexpr auto fields = std::make_tuple(opt("author_name", &PresetMetadata::author_name),
                                                 opt("description", &PresetMetadata::description));
};
// The counts default to 0, so after reading, a count that was missing looks the same as a real
// zero. The label and edit time are optionals and can stay empty.
template <>
struct Record<PresetPreview> {
  static constexpr std::string_view name = "PresetPreview";
  static constexpr auto fields = std::make_tuple(
      opt("label", &PresetPreview::label), opt("element_count", &PresetPreview::element_count),
      opt("lens_ghost_count", &PresetPreview::lens_ghost_count),
      opt("body_ghost_count", &PresetPreview::body_ghost_count),
      opt("last_edited_utc", &PresetPreview::last_edited_utc));
};
template <>
struct Record<PresetCursorSettings> {
  static constexpr std::string_view name = "PresetCursorSettings";
  static constexpr auto fields = std::make_tuple(opt("color", &PresetCursorSettings::color),
                                                 opt("scale", &PresetCursorSettings::scale),
                                                 opt("render", &PresetCursorSettings::render));
};
// The two selections are optionals and stay empty when missing, but a selection that is given must
// be a full GhostIdentity with path id and kind.
template <>
struct Record<PresetGuiState> {
  static constexpr std::string_view name = "PresetGuiState";
  static constexpr auto fields =
      std::make_tuple(opt("ghost_visibility_filter", &PresetGuiState::ghost_visibility_filter),
                      opt("highlight_selected_ghost", &PresetGuiState::highlight_selected_ghost),
                      opt("active_ghost_kind", &PresetGuiState::active_ghost_kind),
                      opt("selected_lens_ghost", &PresetGuiState::selected_lens_ghost),
                      opt("selected_lens_body_ghost", &PresetGuiState::selected_lens_body_ghost),
                      opt("cursor", &PresetGuiState::cursor));
};
// All three parts must be present, even though the tables of RenderSettings and GhostSetups accept
// empty records.
template <>
struct Record<RenderPreset> {
  static constexpr std::string_view name = "RenderPreset";
  static constexpr auto fields =
      std::make_tuple(req("lens_system", &RenderPreset::lens_system),
                      req("render_settings", &RenderPreset::render_settings),
                      req("ghost_setups", &RenderPreset::ghost_setups));
};
// The first three entries match RenderPreset in name, order and presence, and the rest are
// defaulted. Keep those three in step with RenderPreset, as render_preset_of and preset_from copy
// exactly them.
template <>
struct Record<Preset> {
  static constexpr std::string_view name = "Preset";
  static constexpr auto fields = std::make_tuple(
      req("lens_system", &Preset::lens_system), req("render_settings", &Preset::render_settings),
      req("ghost_setups", &Preset::ghost_setups), opt("metadata", &Preset::metadata),
      opt("thumbnail", &Preset::thumbnail), opt("gui_state", &Preset::gui_state));
};
template <>
struct Record<PresetFileLegacy> {
  static constexpr std::string_view name = "PresetFileLegacy";
  static constexpr auto fields = std::make_tuple(req("version", &PresetFileLegacy::version),
                                                 req("preset", &PresetFileLegacy::preset));
};
// The version is required although the struct initialises it to 3, so a header without one is an
// error and is not taken as the current version. gui_state is the one defaulted entry and comes
// last; a header that lacks it gets a default PresetGuiState.
template <>
struct Record<PresetContainerHeader> {
  static constexpr std::string_view name = "PresetContainerHeader";
  static constexpr auto fields =
      std::make_tuple(req("version", &PresetContainerHeader::version),
                      req("metadata", &PresetContainerHeader::metadata),
                      req("preview", &PresetContainerHeader::preview),
                      opt("gui_state", &PresetContainerHeader::gui_state));
};

}  // namespace zelvik::core::schema
