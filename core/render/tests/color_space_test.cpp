// Conversions between the working colour spaces.

#include "core/render/color_space.hpp"

#include <gtest/gtest.h>

#include <array>

namespace zelvik::core {
namespace {

// Checks the 3x3 matrices that convert linear colour between working spaces, in three ways: exact
// identity for equal spaces, agreement with known matrices, and behaviour over pairs of the spaces
// listed here. The last two complement each other, since a wrong matrix could still keep white and
// invert cleanly. A space added to this list joins the identity and pair checks on its own, but
// the known matrices are a separate table.
constexpr std::array<WorkingColorSpace, 4> kSpaces{
    WorkingColorSpace::LinearRec709, WorkingColorSpace::LinearRec2020,
    WorkingColorSpace::LinearP3D65, WorkingColorSpace::AcesCg};

// The nine floats are read row by row, so m[0] to m[2] give the first output channel; a transposed
// matrix would fail the white check.
std::array<float, 3> apply(const std::array<float, 9>& m, std::array<float, 3> c) {
  return {m[0] * c[0] + m[1] * c[1] + m[2] * c[2], m[3] * c[0] + m[4] * c[1] + m[5] * c[2],
          m[6] * c[0] + m[7] * c[1] + m[8] * c[2]};
}

TEST(WorkingSpaceConversion, EqualSpacesGiveTheExactIdentity) {
  for (const auto space : kSpaces) {
    EXPECT_EQ(working_space_color_transform(space, space),
              (std::array<float, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  }
}

TEST(WorkingSpaceConversion, MatchesThePublishedMatrices) {
  struct Case {
    WorkingColorSpace from, to;
    std::array<float, 9> expected;
  };
  const Case cases[] = {
      {WorkingColorSpace::AcesCg,
       WorkingColorSpace::LinearRec709,
       {1.70505f, -0.62179f, -0.08326f, -0.13026f, 1.14080f, -0.01055f, -0.02400f, -0.12897f,
        1.15297f}},
      {WorkingColorSpace::LinearRec709,
       WorkingColorSpace::LinearRec2020,
       {0.62740f, 0.32928f, 0.04331f, 0.06910f, 0.91954f, 0.01136f, 0.01639f, 0.08801f, 0.89559f}},
      {WorkingColorSpace::LinearP3D65,
       WorkingColorSpace::LinearRec709,
       {1.22494f, -0.22494f, 0.0f, -0.04206f, 1.04206f, 0.0f, -0.01964f, -0.07864f, 1.09828f}},
  };
  for (const Case& c : cases) {
    const auto m = working_space_color_transform(c.from, c.to);
    // The expected values carry five decimals, hence a looser tolerance than the round trips use.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(m[i], c.expected[i], 2e-4) << i;
  }
}

TEST(WorkingSpaceConversion, WhiteStaysWhiteAndPairsInvertEachOther) {
  for (const auto from : kSpaces) {
    for (const auto to : kSpaces) {
      const auto there = working_space_color_transform(from, to);
      const auto white = apply(there, {1, 1, 1});
      // White is kept when each row sums to one, as in 1.70505 - 0.62179 - 0.08326 = 1.
      for (float v : white) EXPECT_NEAR(v, 1.0f, 1e-5f);
      const auto back = working_space_color_transform(to, from);
      // Three unequal channels, so that swapped or mixed channels show up.
      const auto colour = apply(back, apply(there, {0.2f, 0.5f, 0.9f}));
      EXPECT_NEAR(colour[0], 0.2f, 1e-5f);
      EXPECT_NEAR(colour[1], 0.5f, 1e-5f);
      EXPECT_NEAR(colour[2], 0.9f, 1e-5f);
    }
  }
}

}  // namespace
}  // namespace zelvik::core
