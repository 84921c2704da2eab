/*
 * Checks the conversion matrices between working colour spaces against fixed numbers and against
 * each other. The tests cover a space converted to itself, the RGB to XYZ matrices, and the
 * Rec.709 and P3 pair in both directions.
 */
#include <gtest/gtest.h>

#include "gui/colour/colour_matrices.hpp"

namespace zelvik::gui::colour {
namespace {

using core::WorkingColorSpace;

TEST(ColourMatrices, EqualSpacesGiveTheExactIdentity) {
  const Matrix3 identity{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  for (auto space : {WorkingColorSpace::LinearRec709, WorkingColorSpace::LinearRec2020,
                     WorkingColorSpace::LinearP3D65, WorkingColorSpace::AcesCg}) {
    // Compared without a tolerance, so a matrix multiplied by its computed inverse would fail here
    // if it left any rounding residue.
    EXPECT_EQ(view_color_matrix(space, space), identity);
  }
}

TEST(ColourMatrices, FirstRowsOfThePrimaryMatrices) {
  struct Case {
    WorkingColorSpace space;
    std::array<float, 3> row;
  };
  const Case cases[] = {
      {WorkingColorSpace::LinearRec709, {0.4123908f, 0.3575843f, 0.1804808f}},
      {WorkingColorSpace::LinearRec2020, {0.6369581f, 0.1446169f, 0.1688810f}},
      {WorkingColorSpace::LinearP3D65, {0.4865710f, 0.2656677f, 0.1982173f}},
      {WorkingColorSpace::AcesCg, {0.6522375f, 0.1282361f, 0.1699823f}},
  };
  for (const Case& c : cases) {
    // Row 0 holds each primary's share of X, one column per primary.
    for (int j = 0; j < 3; ++j)
      EXPECT_NEAR(rgb_to_xyz(c.space)[0][j], c.row[j], 2e-7) << int(c.space) << " " << j;
  }
}

TEST(ColourMatrices, Rec709IntoP3) {
  const Matrix3 m =
      view_color_matrix(WorkingColorSpace::LinearRec709, WorkingColorSpace::LinearP3D65);
  EXPECT_NEAR(m[0][0], 0.822462f, 1e-6);
  EXPECT_NEAR(m[0][1], 0.177538f, 1e-6);
  EXPECT_NEAR(m[0][2], 0.0f, 1e-6);
  // White stays white between D65 spaces, and the inverse takes P3 back.
  for (const auto& row : m) EXPECT_NEAR(row[0] + row[1] + row[2], 1.0f, 1e-6);
  const Matrix3 back =
      view_color_matrix(WorkingColorSpace::LinearP3D65, WorkingColorSpace::LinearRec709);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // Each sum is one entry of back times m, which must come out as the identity. The wider 1e-5
      // tolerance leaves room for float rounding in both matrices and in the sum.
      float sum = 0;
      for (int k = 0; k < 3; ++k) sum += back[i][k] * m[k][j];
      EXPECT_NEAR(sum, i == j ? 1.0f : 0.0f, 1e-5);
    }
}

}  // namespace
}  // namespace zelvik::gui::colour
