/*
 * Asks a scene reader for Camera prims and turns a matching record into a CameraSample.
 * camera_query() names the fields and camera_sample_from_record() looks them up under the same
 * keys, so a key or kind changed in one must change in the other. read_camera() ties the two
 * together and adds the time, stage, reader id and revision, which belong to the query result and
 * not to the record.
 */
#include "usd/camera.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <algorithm>

namespace zelvik::usd::scene {
namespace {

// Turns a failed listing into text as well, so the error that asked for the listing is still
// reported.
std::string listing_text(const std::expected<std::vector<std::string>, SceneError>& listing) {
  if (!listing)
    return fmt::format("Could not list USD Camera prims: {}", listing.error().display());
  if (listing->empty()) return "No USD Camera prims found in this scene.";
  return fmt::format("Available USD Camera prims (copy a path into Camera Prim):\n  {}",
                     fmt::join(*listing, "\n  "));
}

// Fails in two ways: an error from the lookup is passed on unchanged, and a value of another type
// than T becomes an invalid-data error naming the camera and the field.
template <class T>
std::expected<T, SceneError> typed_field(const PrimRecord& record, std::string_view key,
                                         std::string_view what) {
  auto v = camera_field(record, key);
  if (!v) return std::unexpected(v.error());
  if (auto* t = std::get_if<T>(&*v)) return std::move(*t);
  return std::unexpected(
      SceneError::invalid_data(fmt::format("Camera {}: invalid {}", record.path, what)));
}

}  // namespace

SceneQuery camera_query(const std::string& camera_path) {
  SceneQuery q;
  q.root = camera_path;
  q.selector = {selector::TypeName{"Camera"}};
  q.result_bound = 10000;
  // The last argument is the kind the value is decoded to, and it decides which type typed_field()
  // must ask for: "matrix4" arrives as field::Matrix4, "vec2" as field::Vec2.
  q.fields = {
      query_field_from_operation("transform", "world_transform", "matrix4"),
      query_field_from_attribute("projection", "projection", "token"),
      query_field_from_attribute("focal", "focalLength", "double"),
      query_field_from_attribute("width", "horizontalAperture", "double"),
      query_field_from_attribute("height", "verticalAperture", "double"),
      query_field_from_attribute("offset_x", "horizontalApertureOffset", "double"),
      query_field_from_attribute("offset_y", "verticalApertureOffset", "double"),
      query_field_from_attribute("clip", "clippingRange", "vec2"),
  };
  return q;
}

// Stops at the first field that is missing or mistyped, so no half-filled sample is returned. The
// time, stage, reader id and revision keep their defaults for the caller to fill.
std::expected<CameraSample, SceneError> camera_sample_from_record(const PrimRecord& record) {
  CameraSample s;
  s.path = record.path;
  auto transform = typed_field<field::Matrix4>(record, "transform", "world transform");
  if (!transform) return std::unexpected(transform.error());
  s.transform = transform->value;
  auto projection = typed_field<field::Token>(record, "projection", "projection");
  if (!projection) return std::unexpected(projection.error());
  s.projection = std::move(projection->text);
  auto clip = typed_field<field::Vec2>(record, "clip", "clipping range");
  if (!clip) return std::unexpected(clip.error());
  s.clipping_range = clip->value;
  // Pairs each numeric key with the member it fills; the pointers refer to the local sample, which
  // must not move before the loop is done.
  const std::pair<const char*, double*> numbers[] = {
      {"focal", &s.focal_length},
      {"width", &s.horizontal_aperture},
      {"height", &s.vertical_aperture},
      {"offset_x", &s.horizontal_aperture_offset},
      {"offset_y", &s.vertical_aperture_offset},
  };
  for (const auto& [key, out] : numbers) {
    auto v = camera_field_f64(record, key);
    if (!v) return std::unexpected(v.error());
    *out = *v;
  }
  return s;
}

std::expected<CameraSample, SceneError> read_camera(SceneReader& reader,
                                                    const std::string& camera_path,
                                                    std::optional<double> time) {
  // The root is refused before any query runs, because it cannot be a camera itself.
  if (camera_path.empty() || camera_path == "/")
    return std::unexpected(SceneError::invalid_request("select a USD Camera prim"));
  auto result = query_scene_at_time(reader, camera_query(camera_path), time);
  if (!result) return std::unexpected(result.error());
  // Cameras nested below the named prim never stand in for it.
  auto it = std::find_if(result->records.begin(), result->records.end(),
                         [&](const PrimRecord& r) { return r.path == camera_path; });
  // The listing costs a second query, so it runs only on this failing path, and it passes no time
  // code.
  if (it == result->records.end())
    return std::unexpected(SceneError::invalid_data(
        fmt::format("{} is missing or is not a USD Camera\n{}", camera_path,
                    listing_text(list_camera_prims(reader)))));
  auto sample = camera_sample_from_record(*it);
  if (!sample) return std::unexpected(sample.error());
  sample->path = camera_path;
  // The time comes from the result, which may say something other than what the caller asked for.
  sample->time = result->time;
  sample->stage = result->stage;
  sample->reader_id = result->reader_id;
  sample->revision = result->revision;
  return sample;
}

// Uses the same type and bound as camera_query() but requests no fields, since the record paths
// are enough.
std::expected<std::vector<std::string>, SceneError> list_camera_prims(SceneReader& reader) {
  SceneQuery q;
  q.root = "/";
  q.selector = {selector::TypeName{"Camera"}};
  q.result_bound = 10000;
  auto result = query_scene_at_time(reader, q, std::nullopt);
  if (!result) return std::unexpected(result.error());
  std::vector<std::string> paths;
  paths.reserve(result->records.size());
  for (auto& r : result->records) paths.push_back(std::move(r.path));
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace zelvik::usd::scene
