#include "core/sim/lens/path_finder.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/sim/lens/tracer_surface.hpp"
#include "fixtures.hpp"

namespace zelvik::core {
namespace {

using test::five_element_lens;

// "R0 T1 O2" style summary of a path: kind letter and surface index per event.
std::string summary(const GhostPath& path) {
  std::string out;
  for (const PathEvent& e : path.events) {
    if (!out.empty()) out += ' ';
    out += e.kind == PathEventKind::Reflect ? 'R' : e.kind == PathEventKind::Refract ? 'T' : 'O';
    out += std::to_string(e.surface_index);
  }
  return out;
}

// The medium as a letter: a for air, otherwise the index of the face whose medium it is.
std::string medium_name(const TracerMedium& m, const std::vector<TracerSurface>& surfaces) {
  if (same_medium(m, air_medium())) return "a";
  for (std::size_t i = 0; i < surfaces.size(); ++i) {
    const auto* f = std::get_if<LensFaceSurface>(&surfaces[i]);
    if (f != nullptr && same_medium(f->medium, m)) return std::to_string(i);
  }
  return "?";
}

std::vector<TracerSurface> distinct_media_surfaces() {
  // Every face gets its own glass so that media can be told apart by value.
  auto elements = five_element_lens();
  elements[0].material_after = RefractiveIndex{1.5};
  elements[1].material_after = RefractiveIndex{1.6};
  elements[3].material_after = RefractiveIndex{1.7};
  return build_tracer_surfaces(elements);
}

TEST(PathFinder, StraightPathOfFiveElementLens) {
  const auto surfaces = distinct_media_surfaces();
  const auto paths = find_lens_paths(surfaces);
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(summary(paths[0]), "T0 T1 O2 T3 O4");
  const std::vector<std::pair<std::string, std::string>> media = {
      {"a", "0"}, {"0", "1"}, {"1", "1"}, {"1", "3"}, {"3", "3"}};
  ASSERT_EQ(paths[0].events.size(), media.size());
  for (std::size_t i = 0; i < media.size(); ++i) {
    EXPECT_EQ(medium_name(paths[0].events[i].medium_in, surfaces), media[i].first) << i;
    EXPECT_EQ(medium_name(paths[0].events[i].medium_out, surfaces), media[i].second) << i;
  }
}

TEST(PathFinder, TwoReflectionPathsInGhostIdOrder) {
  const auto surfaces = distinct_media_surfaces();
  const auto paths = find_lens_paths(surfaces);
  ASSERT_EQ(paths.size(), 4u);
  // (first, second reflection) = (L3, L0), (L3, L1), (L1, L0), each passing the iris as Observe.
  EXPECT_EQ(summary(paths[1]), "T0 T1 O2 R3 O2 T1 R0 T1 O2 T3 O4");
  EXPECT_EQ(summary(paths[2]), "T0 T1 O2 R3 O2 R1 O2 T3 O4");
  EXPECT_EQ(summary(paths[3]), "T0 R1 R0 T1 O2 T3 O4");
  // In (L3, L0) the ray meets L0 going backwards from inside L0's glass: the far side is air.
  const PathEvent& back_at_l0 = paths[1].events[6];
  EXPECT_EQ(medium_name(back_at_l0.medium_in, surfaces), "0");
  EXPECT_EQ(medium_name(back_at_l0.medium_out, surfaces), "a");
  // A reflection keeps the ray's medium; its far side is what a transmission would enter.
  const PathEvent& at_l3 = paths[1].events[3];
  EXPECT_EQ(medium_name(at_l3.medium_in, surfaces), "1");
  EXPECT_EQ(medium_name(at_l3.medium_out, surfaces), "3");
}

TEST(PathFinder, LensPathCountIsStraightPlusEveryPair) {
  // Eight faces, the stop in the middle: 1 + 8 * 7 / 2 paths, pairs grouped by the later face
  // from the back, then by the earlier face from the front.
  std::vector<Element> elements;
  for (int i = 0; i < 4; ++i)
    elements.push_back(test::sphere(i % 2 ? -60.0 : 60.0, 8.0, 2.0,
                                    i % 2 ? Material{Air{}} : Material{RefractiveIndex{1.5}}));
  elements.push_back(test::iris(2.0));
  for (int i = 0; i < 4; ++i)
    elements.push_back(test::sphere(i % 2 ? -60.0 : 60.0, 8.0, 2.0,
                                    i % 2 ? Material{Air{}} : Material{RefractiveIndex{1.5}}));
  elements.push_back(test::sensor());
  const auto surfaces = build_tracer_surfaces(elements);
  const auto paths = find_lens_paths(surfaces);
  ASSERT_EQ(paths.size(), 1u + 8u * 7u / 2u);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  for (std::size_t p = 1; p < paths.size(); ++p) {
    std::vector<std::uint64_t> reflections;
    for (const auto& e : paths[p].events) {
      if (e.kind == PathEventKind::Reflect) reflections.push_back(e.surface_index);
    }
    ASSERT_EQ(reflections.size(), 2u);
    pairs.emplace_back(reflections[0], reflections[1]);
  }
  const std::vector<std::uint64_t> faces = {0, 1, 2, 3, 5, 6, 7, 8};
  std::size_t k = 0;
  for (std::size_t j = faces.size() - 1; j >= 1; --j) {
    for (std::size_t i = 0; i < j; ++i, ++k) {
      EXPECT_EQ(pairs[k], std::make_pair(faces[j], faces[i])) << k;
    }
  }
  EXPECT_TRUE(find_lens_body_paths(surfaces).empty());
}

TEST(PathFinder, LensBodyPathsFromTheSensorSideForwards) {
  auto elements = five_element_lens();
  elements.insert(elements.begin() + 2, test::barrel(12.0, 0.0));  // index 2
  elements.insert(elements.begin() + 5, test::barrel(12.0, 0.0));  // index 5, before the sensor
  const auto surfaces = build_tracer_surfaces(elements);
  const auto body = find_lens_body_paths(surfaces);
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(summary(body[0]), "T0 T1 O3 T4 R5 O6");
  EXPECT_EQ(summary(body[1]), "T0 T1 R2 O3 T4 O6");
  // Barrels are transparent to the lens list.
  const auto lens = find_lens_paths(surfaces);
  ASSERT_EQ(lens.size(), 4u);
  EXPECT_EQ(summary(lens[0]), "T0 T1 O3 T4 O6");
  // A barrel event keeps the ray's medium on both sides.
  EXPECT_TRUE(same_medium(body[1].events[2].medium_in, body[1].events[2].medium_out));
}

TEST(PathFinder, DirectPathsFromTheIris) {
  const auto surfaces = distinct_media_surfaces();
  const auto forward = find_direct_path(surfaces, 2, 1, 1);
  ASSERT_TRUE(forward);
  EXPECT_EQ(summary(*forward), "T3 O4");
  EXPECT_EQ(medium_name(forward->events[0].medium_in, surfaces), "1");
  // Nothing in front of the lens to observe.
  EXPECT_FALSE(find_direct_path(surfaces, 2, -1, 1));
  test::expect_fatal([&] { (void)find_direct_path(surfaces, 2, 0, 1); },
                     "direction must be -1 or 1");
}

TEST(PathFinder, MediumIndexMustNameALensFace) {
  const auto surfaces = distinct_media_surfaces();
  test::expect_fatal([&] { (void)find_direct_path(surfaces, 2, 1, 2); },
                     "medium id must point to a transmissive face");
}

}  // namespace
}  // namespace zelvik::core
