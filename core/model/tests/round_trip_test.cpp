// Written text reads back to the same value, and writing that value again gives the same bytes.

#include <gtest/gtest.h>

#include "core/model/json.hpp"
#include "core/model/tests/sample_presets.hpp"

namespace zelvik::core {
namespace {

template <class T>
void expect_round_trip(const T& value) {
  auto first = write_json(value);
  ASSERT_TRUE(first) << first.error().message;
  auto back = read_json<T>(*first);
  ASSERT_TRUE(back) << back.error().to_string() << "\n" << *first;
  EXPECT_EQ(*back, value);
  auto second = write_json(*back);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
}

TEST(JsonRoundTrip, RenderPresets) {
  for (const RenderPreset& p : testing::sample_render_presets()) expect_round_trip(p);
}

TEST(JsonRoundTrip, Headers) {
  for (const PresetContainerHeader& h : testing::sample_headers()) expect_round_trip(h);
}

TEST(JsonRoundTrip, PresetWithoutThumbnail) {
  Preset p = preset_from(testing::sample_render_presets()[0]);
  p.metadata.author_name = "me";
  p.gui_state = testing::sample_headers()[2].gui_state;
  expect_round_trip(p);
}

TEST(JsonRoundTrip, ThumbnailSurvivesAsAnImage) {
  Preset p = preset_from(testing::sample_render_presets()[4]);
  Thumbnail t{16, 8, std::vector<std::uint8_t>(16 * 8 * 4, 255)};
  p.thumbnail = t;
  auto text = write_json(p);
  ASSERT_TRUE(text) << text.error().message;
  auto back = read_json<Preset>(*text);
  ASSERT_TRUE(back) << back.error().to_string();
  ASSERT_TRUE(back->thumbnail);
  EXPECT_EQ(back->thumbnail->width, 16u);
  EXPECT_EQ(back->thumbnail->height, 8u);
  // JPEG is lossy, but a flat white image stays white within a step or two.
  for (std::uint8_t v : back->thumbnail->rgba) EXPECT_GE(v, 250);
}

}  // namespace
}  // namespace zelvik::core
