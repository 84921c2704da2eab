#include <gtest/gtest.h>

#include "platform/usd/layer.hpp"

namespace zelvik::usd {
namespace {
TEST(Usda, ParsesMinimalLayer) {
  auto layer = parse_usda("#usda 1.0\n(\n upAxis = \"Z\"\n)\ndef Xform \"A\" { double3 xformOp:translate = (1, 2, 3) }\n", "x.usda");
  ASSERT_TRUE(layer) << layer.error();
}
}  // namespace
}  // namespace zelvik::usd
