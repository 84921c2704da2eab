/*
 * Drives a property set through the C function table that plug-ins call, then checks both the
 * returned status codes and the stored values, which it reads back through the C++ accessors. The
 * fixture defines one small set of properties of different types, sizes and access. GoogleTest
 * builds a new fixture for each test, so no test sees values written by another. The last test
 * builds its own set, because it needs to destroy it and then present the old handle.
 */
#include "tools/ofx-host/src/property_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace {

using zelvik::ofx_host::Access;
using zelvik::ofx_host::Dimension;
using zelvik::ofx_host::property_suite;
using zelvik::ofx_host::PropertySet;

struct Props : ::testing::Test {
  // The defaults also fix the starting size: "i" has two values, while "s" starts with none and
  // may grow. "ro" receives its 7 here, since read-only access restricts calls through the suite
  // and not the definition.
  Props() : set("test") {
    set.define_int("i", {1, 2});
    set.define_double("d", {0.5});
    set.define_string("s", {}, Dimension::Variable);
    set.define_pointer("p", nullptr);
    set.define_int("ro", {7}, Dimension::Fixed, Access::ReadOnly);
  }
  PropertySet set;
  const OfxPropertySuiteV1* suite = property_suite();
  OfxPropertySetHandle h() { return set.handle(); }
};

TEST_F(Props, SettersAndGettersFollowTypeDimensionAndAccess) {
  struct Case {
    const char* what;
    OfxStatus status;
    OfxStatus expected;
  };
  int iv = 0;
  double dv = 0;
  // The calls run while this array is being initialised, from top to bottom, so the order of rows
  // matters. "s" holds one value after index 0 is set, so index 2 would leave a gap and is
  // refused.
  const Case cases[] = {
      {"int at index 1", suite->propSetInt(h(), "i", 1, 5), kOfxStatOK},
      {"int beyond a fixed dimension", suite->propSetInt(h(), "i", 2, 5), kOfxStatErrBadIndex},
      {"negative index", suite->propSetInt(h(), "i", -1, 5), kOfxStatErrBadIndex},
      {"double into an int property", suite->propSetDouble(h(), "i", 0, 1.0), kOfxStatErrValue},
      {"unknown property", suite->propSetInt(h(), "nope", 0, 1), kOfxStatErrUnknown},
      {"read-only property", suite->propSetInt(h(), "ro", 0, 1), kOfxStatErrValue},
      {"variable grows at its end", suite->propSetString(h(), "s", 0, "a"), kOfxStatOK},
      {"variable does not skip", suite->propSetString(h(), "s", 2, "c"), kOfxStatErrBadIndex},
      {"null string", suite->propSetString(h(), "s", 0, nullptr), kOfxStatErrValue},
      {"get int", suite->propGetInt(h(), "i", 1, &iv), kOfxStatOK},
      {"get beyond the dimension", suite->propGetInt(h(), "i", 2, &iv), kOfxStatErrBadIndex},
      {"get with the wrong type", suite->propGetDouble(h(), "i", 0, &dv), kOfxStatErrValue},
      {"get unknown", suite->propGetInt(h(), "nope", 0, &iv), kOfxStatErrUnknown},
      {"bad handle", suite->propGetInt(reinterpret_cast<OfxPropertySetHandle>(&iv), "i", 0, &iv),
       kOfxStatErrBadHandle},
      {"null handle", suite->propSetInt(nullptr, "i", 0, 1), kOfxStatErrBadHandle},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
  // Refused calls must leave no trace: {1, 2} changed at index 1 alone.
  EXPECT_EQ(set.ints("i"), (std::vector<int>{1, 5}));
  EXPECT_EQ(set.strings("s"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(set.ints("ro"), (std::vector<int>{7}));
}

TEST_F(Props, NValueCallsSetAndGetWholeProperties) {
  const int values[2] = {8, 9};
  ASSERT_EQ(suite->propSetIntN(h(), "i", 2, values), kOfxStatOK);
  int back[2] = {0, 0};
  ASSERT_EQ(suite->propGetIntN(h(), "i", 2, back), kOfxStatOK);
  EXPECT_EQ(back[0], 8);
  EXPECT_EQ(back[1], 9);
  const char* strings[3] = {"x", "y", "z"};
  ASSERT_EQ(suite->propSetStringN(h(), "s", 3, strings), kOfxStatOK);
  int dim = 0;
  ASSERT_EQ(suite->propGetDimension(h(), "s", &dim), kOfxStatOK);
  EXPECT_EQ(dim, 3);
  // The buffer has two elements, so the request for three has to be refused before a third value
  // is written.
  EXPECT_EQ(suite->propGetIntN(h(), "i", 3, back), kOfxStatErrBadIndex);
}

TEST_F(Props, StringsStayValidWhileOtherIndicesGrow) {
  ASSERT_EQ(suite->propSetString(h(), "s", 0, "short"), kOfxStatOK);
  char* first = nullptr;
  ASSERT_EQ(suite->propGetString(h(), "s", 0, &first), kOfxStatOK);
  // The pointer must survive 63 appends. Short text is often stored inside the string object
  // itself, so moving the strings during growth would leave the pointer dangling.
  for (int i = 1; i < 64; ++i)
    ASSERT_EQ(suite->propSetString(h(), "s", i, "another value"), kOfxStatOK);
  EXPECT_STREQ(first, "short");
}

TEST_F(Props, ResetRestoresDefaultsAndSetOrderIsKept) {
  ASSERT_EQ(suite->propSetDouble(h(), "d", 0, 3.0), kOfxStatOK);
  ASSERT_EQ(suite->propSetInt(h(), "i", 0, 4), kOfxStatOK);
  ASSERT_EQ(suite->propSetDouble(h(), "d", 0, 4.0), kOfxStatOK);
  // Names appear in the order of their first set; the second write to "d" neither repeats nor
  // moves it.
  EXPECT_EQ(set.set_by_plugin(), (std::vector<std::string>{"d", "i"}));
  ASSERT_EQ(suite->propReset(h(), "d"), kOfxStatOK);
  EXPECT_EQ(set.doubles("d"), (std::vector<double>{0.5}));
  EXPECT_EQ(suite->propReset(h(), "ro"), kOfxStatErrValue);
  int x = 0;
  ASSERT_EQ(suite->propSetPointer(h(), "p", 0, &x), kOfxStatOK);
  void* back = nullptr;
  ASSERT_EQ(suite->propGetPointer(h(), "p", 0, &back), kOfxStatOK);
  EXPECT_EQ(back, &x);
}

TEST(PropsLifetime, DestroyedSetsAreBadHandles) {
  auto set = std::make_unique<PropertySet>("gone");
  set->define_int("i", {1});
  // Kept as a number: the test only hands the old address back, it never reads through it.
  auto stale_address = reinterpret_cast<std::uintptr_t>(set->handle());
  set.reset();
  // The empty assembly statement makes the number opaque to the optimiser, which then can't
  // connect it with the freed object.
  asm volatile("" : "+r"(stale_address));
  auto stale = reinterpret_cast<OfxPropertySetHandle>(stale_address);
  int v = 0;
  EXPECT_EQ(property_suite()->propGetInt(stale, "i", 0, &v), kOfxStatErrBadHandle);
}

}  // namespace
