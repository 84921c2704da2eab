// Each transform operation, their order, inversion, stack reset and the parent chain.

#include <cmath>

#include "platform/usd/tests/test_support.hpp"

namespace zelvik::usd {
namespace {

using testing::TempDir;

// One transform setup and its matrix. The name also becomes part of the test name, so it must be
// unique in the table.
struct OpCase {
  const char* name;
  const char* body;  // attributes of the prim, xformOpOrder included
  Matrix4 expected;  // column-vector form, translation in 3, 7, 11
};

// cos and sin of 90 degrees as the operations compute them.
const double c90 = std::cos(M_PI / 2), s90 = std::sin(M_PI / 2);
// The angles are 90 and 30 degrees in radians. In floating point the cosine of 90 degrees is a
// tiny non-zero number, so the table uses these names instead of 0 and 1.
const double c30 = std::cos(M_PI / 6), s30 = std::sin(M_PI / 6);

class XformOps : public ::testing::TestWithParam<OpCase> {};

TEST_P(XformOps, GiveTheHandComputedMatrix) {
  const auto& c = GetParam();
  TempDir dir;
  auto stage = testing::open_ok(
      dir.write("x.usda", std::string("#usda 1.0\ndef Xform \"P\" {\n") + c.body + "\n}\n"));
  ASSERT_TRUE(stage);
  // Evaluates at the default time, where plain attribute values apply.
  XformCache cache(*stage, std::nullopt);
  // The prim has no parent transform, so its world matrix equals its local one.
  auto m = cache.local_to_world(*stage->prim("/P"));
  ASSERT_TRUE(m) << m.error();
  for (int i = 0; i < 16; ++i)
    EXPECT_NEAR((*m)[i], c.expected[i], 1e-12) << c.name << " element " << i;
}

// Matrices are listed row by row. The quarter turn quaternion is rounded and slightly shorter than
// 1; meeting 0 and 1 within the tolerance requires its length to be divided out, as raw products
// would be off by about 3e-8. Scale before translate in the order list moves by 2 * 1 = 2, the
// reverse by 1. The pivot row's translation is p - R * p = (1 - c30, -s30, 0).
INSTANTIATE_TEST_SUITE_P(
    Table, XformOps,
    ::testing::Values(
        OpCase{"none", "", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
        OpCase{"translate",
               "double3 xformOp:translate = (1, 2, 3)\nuniform token[] xformOpOrder = "
               "[\"xformOp:translate\"]",
               {1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1}},
        OpCase{
            "scale float",
            "float3 xformOp:scale = (2, 3, 4)\nuniform token[] xformOpOrder = [\"xformOp:scale\"]",
            {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1}},
        OpCase{"rotateX",
               "float xformOp:rotateX = 90\nuniform token[] xformOpOrder = [\"xformOp:rotateX\"]",
               {1, 0, 0, 0, 0, c90, -s90, 0, 0, s90, c90, 0, 0, 0, 0, 1}},
        OpCase{"rotateY",
               "double xformOp:rotateY = 90\nuniform token[] xformOpOrder = [\"xformOp:rotateY\"]",
               {c90, 0, s90, 0, 0, 1, 0, 0, -s90, 0, c90, 0, 0, 0, 0, 1}},
        OpCase{"rotateZ half",
               "half xformOp:rotateZ = 90\nuniform token[] xformOpOrder = [\"xformOp:rotateZ\"]",
               {c90, -s90, 0, 0, s90, c90, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
        // X by 90 first, then Z by 90: Rz * Rx maps x->y, y->z, z->x.
        OpCase{"rotateXYZ",
               "float3 xformOp:rotateXYZ = (90, 0, 90)\nuniform token[] xformOpOrder = "
               "[\"xformOp:rotateXYZ\"]",
               {c90 * 1, -s90* c90, s90* s90, 0, s90, c90* c90, -c90* s90, 0, 0, s90, c90, 0, 0, 0,
                0, 1}},
        // Z first, then X: Rx * Rz.
        OpCase{
            "rotateZYX",
            "float3 xformOp:rotateZYX = (90, 0, 90)\nuniform token[] xformOpOrder = "
            "[\"xformOp:rotateZYX\"]",
            {c90, -s90, 0, 0, c90* s90, c90* c90, -s90, 0, s90* s90, s90* c90, c90, 0, 0, 0, 0, 1}},
        OpCase{"orient quarter turn about z",
               "quatf xformOp:orient = (0.70710677, 0, 0, 0.70710677)\nuniform token[] "
               "xformOpOrder = [\"xformOp:orient\"]",
               {0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
        OpCase{"transform is stored transposed",
               "matrix4d xformOp:transform = ((1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (5, 6, 7, "
               "1))\n"
               "uniform token[] xformOpOrder = [\"xformOp:transform\"]",
               {1, 0, 0, 5, 0, 1, 0, 6, 0, 0, 1, 7, 0, 0, 0, 1}},
        // First op outermost: T * S.
        OpCase{"order translate then scale",
               "double3 xformOp:translate = (1, 0, 0)\nfloat3 xformOp:scale = (2, 2, 2)\n"
               "uniform token[] xformOpOrder = [\"xformOp:translate\", \"xformOp:scale\"]",
               {2, 0, 0, 1, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1}},
        OpCase{"order scale then translate",
               "double3 xformOp:translate = (1, 0, 0)\nfloat3 xformOp:scale = (2, 2, 2)\n"
               "uniform token[] xformOpOrder = [\"xformOp:scale\", \"xformOp:translate\"]",
               {2, 0, 0, 2, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1}},
        // Pivot: T(p) * Rz(30) * T(-p) with p = (1, 0, 0).
        OpCase{"pivot with inverse",
               "float3 xformOp:translate:pivot = (1, 0, 0)\nfloat xformOp:rotateZ = 30\n"
               "uniform token[] xformOpOrder = [\"xformOp:translate:pivot\", \"xformOp:rotateZ\", "
               "\"!invert!xformOp:translate:pivot\"]",
               {c30, -s30, 0, 1 - c30, s30, c30, 0, -s30, 0, 0, 1, 0, 0, 0, 0, 1}},
        OpCase{"inverse scale",
               "float3 xformOp:scale = (2, 4, 8)\nuniform token[] xformOpOrder = "
               "[\"!invert!xformOp:scale\"]",
               {0.5, 0, 0, 0, 0, 0.25, 0, 0, 0, 0, 0.125, 0, 0, 0, 0, 1}},
        OpCase{"unused op is ignored",
               "double3 xformOp:translate = (1, 2, 3)\nuniform token[] xformOpOrder = []",
               {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}),
    [](const auto& info) {
      // GoogleTest accepts just letters, digits and underscores in these names, so spaces are
      // replaced in a copy.
      std::string n = info.param.name;
      // By reference, so that the change lands in the string itself.
      for (auto& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

// World matrices multiply from the outermost prim inwards. /A/S/B/C passes through a prim without
// operations, and /A/S/R drops what lies above it.
TEST(XformChain, ParentsComposeAndResetStops) {
  TempDir dir;
  auto stage = testing::open_ok(dir.write("x.usda", R"(#usda 1.0
def Xform "A"
{
    double3 xformOp:translate = (1, 0, 0)
    uniform token[] xformOpOrder = ["xformOp:translate"]
    def Scope "S"
    {
        def Xform "B"
        {
            float3 xformOp:scale = (2, 2, 2)
            uniform token[] xformOpOrder = ["xformOp:scale"]
            def Xform "C"
            {
                double3 xformOp:translate = (0, 1, 0)
                uniform token[] xformOpOrder = ["xformOp:translate"]
            }
        }
        def Xform "R"
        {
            double3 xformOp:translate = (0, 0, 5)
            uniform token[] xformOpOrder = ["!resetXformStack!", "xformOp:translate"]
        }
    }
}
)"));
  ASSERT_TRUE(stage);
  // One cache answers both queries, so the reset on R must hold even after A has been evaluated
  // for C.
  XformCache cache(*stage, std::nullopt);
  // world(C) = T(1,0,0) * S(2) * T(0,1,0): the Scope adds nothing.
  auto c = cache.local_to_world(*stage->prim("/A/S/B/C"));
  ASSERT_TRUE(c);
  // Compared exactly, since small whole numbers multiply without rounding.
  EXPECT_EQ((*c)[0], 2.0);
  EXPECT_EQ((*c)[3], 1.0);
  // C's own step of 1 along y is doubled by its parent's scale, while A's step along x lies
  // outside the scale and stays 1.
  EXPECT_EQ((*c)[7], 2.0);
  EXPECT_EQ((*c)[15], 1.0);
  auto r = cache.local_to_world(*stage->prim("/A/S/R"));
  ASSERT_TRUE(r);
  // A's x translation of 1 is gone, while R's own z translation, listed after the reset, remains.
  EXPECT_EQ((*r)[3], 0.0);
  EXPECT_EQ((*r)[11], 5.0);
}

// Four ways to fail: an operation name that is not known, a value type that cannot be a
// translation, the inverse of a scale with a zero factor, which does not exist, and an order
// attribute that is not a token list.
TEST(XformChain, BadOperationsAreErrors) {
  TempDir dir;
  auto stage = testing::open_ok(dir.write("x.usda", R"(#usda 1.0
def Xform "Unknown" { double xformOp:shear = 1
    uniform token[] xformOpOrder = ["xformOp:shear"] }
def Xform "WrongType" { token xformOp:translate = "x"
    uniform token[] xformOpOrder = ["xformOp:translate"] }
def Xform "Singular" { float3 xformOp:scale = (0, 1, 1)
    uniform token[] xformOpOrder = ["!invert!xformOp:scale"] }
def Xform "NotTokens" { int xformOpOrder = 3 }
)"));
  // Opening must succeed: the faults surface when a transform is evaluated, not when the layer is
  // read.
  ASSERT_TRUE(stage);
  for (const char* p : {"/Unknown", "/WrongType", "/Singular", "/NotTokens"}) {
    // A new cache for each prim keeps one failure from affecting the next result.
    XformCache cache(*stage, std::nullopt);
    EXPECT_FALSE(cache.local_to_world(*stage->prim(p))) << p;
  }
}

}  // namespace
}  // namespace zelvik::usd
